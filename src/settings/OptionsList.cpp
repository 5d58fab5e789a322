/*
 * Shows a table of three sections: switches supplied by the base screen, two links to web pages,
 * and one row leading to the connection method screen. numberOfRows, cellForRow and didSelectRow
 * each branch on the section number, so a change to the layout must be made in them together. The
 * bar button opens an about box, which reports its buttons back to this screen as its delegate.
 */
#include "settings/OptionsList.h"

#include "catalogue/BundleInfo.h"
#include "platform/Strings.h"
#include "settings/HelpWebviewController.h"
#include "settings/MailRequests.h"

namespace ql {

OptionsList::OptionsList()
    : GlobalOptionsScreen({kBonjour, kConfirmDisconnect, kAlternativeRightClick}) {
    setHidesBottomBarWhenPushed(true);
}

OptionsList::~OptionsList() {
    // The box holds a plain pointer to this screen, which must not outlive it.
    if (aboutAlert_) aboutAlert_->setDelegate(nullptr);
}

void OptionsList::loadView() {
    buildView();
    setTitle(L("OPTIONS"));
    std::weak_ptr<Responder> weak = weak_from_this();
    navigationItem().setRightBarButtonItem(
        std::make_shared<BarButtonItem>(L("ABOUT"), BarButtonItemStyle::Bordered, [weak](BarButtonItem&) {
            if (auto self = std::dynamic_pointer_cast<OptionsList>(weak.lock())) self->about();
        }));
}

int OptionsList::numberOfRows(TableView&, int section) {
    if (section == 0) return 3;
    // The maker's pages; the review row, which led nowhere, is left out.
    if (section == 1) return 2;
    return 1;
}

TableViewCellRef OptionsList::cellForRow(TableView&, const IndexPath& ip) {
    // The row number is cast straight to Option, so rows 0 to 2 depend on the values of that enum.
    if (ip.section == 0) return optionCell(Option(ip.row));
    if (ip.section == 2) return connectionMethodCell();
    auto cell = std::make_shared<TableViewCell>(TableViewCellStyle::Default, "");
    cell->textLabel()->setText(L(ip.row == 0 ? "FOLLOW_MAKER_PAGE" : "LIKE_QUENLO_ON_FACEBOOK"));
    cell->imageView()->setImage(Image::named(ip.row == 0 ? "twitter-icon2.png" : "facebook-icon2.png"));
    cell->setAccessoryType(TableViewCellAccessory::DisclosureIndicator);
    return cell;
}

void OptionsList::didSelectRow(TableView& table, const IndexPath& ip) {
    table.deselectRow(ip, true);
    if (ip.section == 1) openWebPage(ip.row == 0 ? MakerAddresses::kFollowPage : MakerAddresses::kFacebookPage);
    else if (ip.section == 2) pushConnectionMethodScreen();
}

std::string OptionsList::titleForFooter(TableView& table, int section) {
    return section == numberOfSections(table) - 1 ? companionFooterText() : "";
}

std::string OptionsList::aboutTitle() {
    return formatString("%@ v%@", {BundleInfo::displayName(), BundleInfo::version()});
}

void OptionsList::about() {
    aboutAlert_ = AlertView::make(aboutTitle(), L("TO_LEARN_HOW_TO_SETUP_AND_USE_QUENLO_WEBSITE"), this, L("OK"),
                                  {L("WEBSITE")});
    aboutAlert_->show();
}

void OptionsList::alertViewClickedButton(AlertView& alert, int buttonIndex) {
    // Button 0 is OK and 1 is WEBSITE; the pointer comparison ignores other alerts that use this
    // delegate.
    if (&alert == aboutAlert_.get() && buttonIndex == 1) launchWebsite();
}

void OptionsList::launchWebsite() { openWebPage(ServerInfo::getFullURL()); }

}  // namespace ql
