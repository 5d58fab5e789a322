/*
 * Fills an empty server list with a picture, a line of text and a single table row that opens the
 * matching help. The type given at construction and the flag set through hasHadServers together
 * choose the row's target, while the flag alone chooses its wording. Layout stacks the parts from
 * the top down, each kept below the one before it. A tap switches to the Help tab, returns it to
 * its first screen and asks that screen for the target.
 */
#include "settings/NoServerHelp.h"

#include <cmath>

#include "platform/Strings.h"
#include "settings/HelpContent.h"
#include "settings/HelpTab.h"

namespace ql {

namespace {

constexpr int kHelpTabIndex = 4;

}  // namespace

// A type other than kAccount or kDiscovered gets the manual picture: type 3 on a phone gives
// "noserver-manual-light.png".
std::string NoServerHelpPlaceholder::pictureName(int type, bool tablet) {
    const char* stem = type == kAccount ? "noserver-cloud%@" : type == kDiscovered ? "noserver-radar%@" : "noserver-manual%@";
    return formatString(stem, {"-light"}) + formatString("%@.png", {tablet ? "-ipad" : ""});
}

// A type outside 1 to 3 is moved to the nearest end, so 0 acts as kAccount and 7 as kManual.
NoServerHelpPlaceholder::NoServerHelpPlaceholder(const Rect& frame, int noServerHelpType)
    : NoServerHelpView(frame), noServerHelpType_(std::clamp(noServerHelpType, 1, 3)) {
    setBackgroundColor(Color::whiteColor());
    infoLabel_ = std::make_shared<Label>();
    infoLabel_->setTextColor(Color::rgb255(75, 75, 75));
    infoLabel_->setFont(Font::boldSystemFont(17.5));
    infoLabel_->setBackgroundColor(Color::clear());
    infoLabel_->setTextAlignment(TextAlignment::Center);
    bool tablet = Application::shared().userInterfaceIdiom() == InterfaceIdiom::Pad;
    imageView_ = std::make_shared<ImageView>(Image::named(pictureName(noServerHelpType_, tablet)));
    helpTable_ = std::make_shared<QLTableView>(Rect{}, TableViewStyle::Grouped);
    helpTable_->setBackgroundColor(Color::whiteColor());
    helpTable_->setScrollEnabled(false);
    helpTable_->setDataSource(this);
    helpTable_->setDelegate(this);
    addSubview(infoLabel_);
    addSubview(imageView_);
    addSubview(helpTable_);
}

NoServerHelpPlaceholder::~NoServerHelpPlaceholder() {
    // The table is held by shared pointer and another owner may keep it longer than this object,
    // so its plain pointers back here are cleared first.
    helpTable_->setDelegate(nullptr);
    helpTable_->setDataSource(nullptr);
}

void NoServerHelpPlaceholder::hasHadServers(bool had) {
    hasHadServers_ = had;
    helpTable_->reloadData();
}

std::string NoServerHelpPlaceholder::helpTarget() const {
    switch (noServerHelpType_) {
        case kAccount: return hasHadServers_ ? "internet-troubleshoot" : "setup";
        case kDiscovered: return hasHadServers_ ? "discovered-troubleshoot" : "discovered";
        default: return "manual";
    }
}

void NoServerHelpPlaceholder::layoutSubviews() {
    if (superview()) setFrame(superview()->bounds());
    double W = bounds().width(), H = bounds().height();
    infoLabel_->setText(L("NO_SERVERS_FOUND"));
    infoLabel_->sizeToFit();
    Size pic = imageView_->image() ? imageView_->image()->size() : Size{0, 0};
    // A picture larger than the room above the text is shown smaller, whole.
    double room = std::max(0.0, std::floor(H * 0.75) - 30);
    // The height limit comes first, then the width limit may shrink k further. With W 320, H 480
    // and a 400 by 400 picture, room is 330 and k is 0.825; the width of 330 exceeds 300, so k
    // becomes 0.75 and the picture 300 by 300.
    double k = (pic.height > room && pic.height > 0) ? room / pic.height : 1;
    if (pic.width * k > W - 20 && pic.width > 0) k = std::max(0.0, (W - 20) / pic.width);
    double w = std::floor(pic.width * k), h = std::floor(pic.height * k);
    imageView_->setContentMode(ContentMode::ScaleAspectFit);
    imageView_->setFrame({std::floor((W - w) * 0.5), std::floor((H - h) * 0.3), w, h});
    Size t = infoLabel_->bounds().size;
    double ty = std::floor((H - t.height) * 0.75);
    // Never over the picture.
    ty = std::max(ty, imageView_->frame().maxY() + 8);
    infoLabel_->setFrame({std::floor((W - t.width) * 0.5), ty, t.width, t.height});
    double tableY = std::max(std::floor(H * 0.8), infoLabel_->frame().maxY() + 4);
    helpTable_->setFrame({0, tableY, W, std::max(0.0, H - tableY)});
}

TableViewCellRef NoServerHelpPlaceholder::cellForRow(TableView&, const IndexPath&) {
    auto cell = std::make_shared<TableViewCell>(TableViewCellStyle::Default, "noserver");
    cell->setSelectionStyle(TableViewCellSelectionStyle::Blue);
    cell->setAccessoryType(TableViewCellAccessory::DisclosureIndicator);
    cell->textLabel()->setTextAlignment(TextAlignment::Center);
    cell->textLabel()->setText(hasHadServers_ ? L("WHERE_ARE_MY_SERVERS") : L("HELP_ELLIPSIS"));
    return cell;
}

void NoServerHelpPlaceholder::didSelectRow(TableView& table, const IndexPath& ip) {
    table.deselectRow(ip, true);
    TabBarController* tabs = rootTabBarController();
    // The index counts from 0, so at least five tabs must exist before the fifth is selected;
    // otherwise the tap does nothing more.
    if (!tabs || int(tabs->viewControllers().size()) <= kHelpTabIndex) return;
    tabs->setSelectedIndex(kHelpTabIndex);
    auto* nav = dynamic_cast<NavigationController*>(tabs->selectedViewController());
    if (!nav) return;
    // Screens left open in the Help tab are dropped without animation, so the help opens from the
    // HelpTab at the bottom of the stack.
    nav->popToRootViewController(false);
    auto* helpTab = nav->viewControllers().empty() ? nullptr : dynamic_cast<HelpTab*>(nav->viewControllers().front().get());
    if (!helpTab) return;
    std::string target = helpTarget();
    if (target == "setup")
        helpTab->showHelp(true);
    else
        helpTab->webViewHelpForSection(target);
}

}  // namespace ql
