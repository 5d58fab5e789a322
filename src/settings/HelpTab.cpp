/*
 * Runs the Help tab: a fixed table of rows whose taps push a help screen, start a mail or open a
 * web page. The row texts, the row counts in the header and the switch in didSelectRow describe
 * the same layout and must change together. One setup menu is created up front and reused, while
 * the gesture screen is made anew for each tap. A saved server brings the tab back to its root,
 * and the first appearance with an empty catalogue schedules the setup menu.
 */
#include "settings/HelpTab.h"

#include "catalogue/BundleInfo.h"
#include "catalogue/Device.h"
#include "catalogue/ServerInfo.h"
#include "catalogue/ServerManager.h"
#include "platform/RunLoop.h"
#include "platform/Strings.h"
#include "settings/HelpControls.h"
#include "settings/HelpSetupMenu.h"
#include "settings/HelpWebviewController.h"
#include "settings/MailRequests.h"

namespace ql {

namespace {

struct Row {
    const char* text;
    const char* icon;
};

// Indexed by section and row. The first two sections fill two of their four places and the rest
// hold null texts, so numberOfRows must not report more than 2, 2 and 4. A null icon means the row
// has no picture.
const Row kRows[3][4] = {
    {{"SETUP", nullptr}, {"GESTURE_HINTS", nullptr}},
    {{"EMAIL_SUPPORT", nullptr}, {"SEND_FEATURE_REQUEST", nullptr}},
    {{"TELL_A_FRIEND", "share_icon.png"},
     {"WRITE_A_REVIEW", "redheart.png"},
     {"FOLLOW_MAKER_PAGE", "twitter-icon2.png"},
     {"LIKE_QUENLO_ON_FACEBOOK", "facebook-icon2.png"}},
};

}  // namespace

void WPLabel::drawRect(GraphicsContext& ctx, const Rect&) {
    Rect b = bounds();
    Rect inner{b.x() + leftInset, b.y() + topInset, b.width() - leftInset - rightInset,
               b.height() - topInset - bottomInset};
    // Insets can use up the whole label: a width of 20 with 10 on either side leaves 0, and then
    // nothing is drawn.
    if (inner.width() <= 0 || inner.height() <= 0 || text().empty()) return;
    Color c = isHighlighted() ? highlightedTextColor() : textColor();
    ctx.drawText(text(), inner, fittedFont(), c, textAlignment(),
                 numberOfLines() == 1 ? lineBreakMode() : LineBreakMode::WordWrap, numberOfLines(), true);
}

HelpTab::HelpTab() {
    setTitle(L("HELP"));
    tabBarItem().setImage(Image::named("help_icon.png"));
    helpSetupMenu_ = std::make_shared<HelpSetupMenu>();
    // The callback holds a plain pointer to this tab, which is valid only because the destructor
    // removes the observer.
    NotificationCenter::defaultCenter().addObserver(this, kServerManagerServerSavedNotification,
                                                    [this](const Notification& n) { serverSaved(n); });
}

HelpTab::~HelpTab() {
    NotificationCenter::defaultCenter().removeObserver(this);
    // The alert can still be on screen, held by others, when the tab goes away. Clearing the
    // delegate stops its button click from reaching a destroyed object.
    if (aboutAlert_) aboutAlert_->setDelegate(nullptr);
    if (myTableView_) {
        myTableView_->setDelegate(nullptr);
        myTableView_->setDataSource(nullptr);
    }
}

void HelpTab::loadView() {
    myTableView_ = makeScreenTable(*this, TableViewStyle::Plain);
    // Held weakly, as the button is owned by this controller's navigation item and a strong
    // capture would form a cycle.
    std::weak_ptr<Responder> weak = weak_from_this();
    navigationItem().setRightBarButtonItem(
        std::make_shared<BarButtonItem>(L("ABOUT"), BarButtonItemStyle::Plain, [weak](BarButtonItem&) {
            if (auto self = std::dynamic_pointer_cast<HelpTab>(weak.lock())) self->about();
        }));
}

void HelpTab::viewWillAppear(bool animated) {
    ViewController::viewWillAppear(animated);
    if (auto nav = navigationController()) nav->navigationBar().setBarStyle(BarStyle::Default);
    // The first visit of a run with nothing in the catalogue goes to the setup guides.
    if (!hasAppeared_) {
        // Set before the catalogue is looked at, so only the first appearance counts: if servers
        // exist then and are deleted later, the menu does not open by itself in this run.
        hasAppeared_ = true;
        if (ServerManager::sharedManager().numberOfSavedServers() == 0) {
            std::weak_ptr<Responder> weak = weak_from_this();
            // Pushing is put off to the run loop because the tab is still in the middle of
            // appearing. The weak reference covers a tab destroyed before the block runs.
            RunLoop::main().perform([weak] {
                if (auto self = std::dynamic_pointer_cast<HelpTab>(weak.lock())) self->showHelp(false);
            });
        }
    }
}

void HelpTab::showHelp(bool animated) {
    auto nav = navigationController();
    if (!nav) return;
    // Nothing to do when the menu is already in front; popping and pushing it again would only
    // flicker.
    if (nav->topViewController() == helpSetupMenu_.get()) return;
    // The menu is a single object, so it must leave the stack before it is pushed again. From
    // root, menu, guide the stack becomes root, then root, menu.
    nav->popToRootViewController(false);
    nav->pushViewController(helpSetupMenu_, animated);
}

void HelpTab::webViewHelpForSection(const std::string& section) { HelpWebviewController::openSection(section); }

void HelpTab::serverSaved(const Notification&) {
    // Whichever help screen is open is closed without animation, so the tab shows its table on the
    // next visit.
    if (auto nav = navigationController()) nav->popToRootViewController(false);
}

std::string HelpTab::titleForHeader(TableView&, int section) {
    static const char* const headers[] = {"GENERAL", "CONTACT_OPTIONS", "SHARE_FEEDBACK"};
    return section >= 0 && section < 3 ? L(headers[section]) : "";
}

ViewRef HelpTab::viewForFooter(TableView&, int) {
    // A label without text draws nothing, so this is just a clear spacer; its height comes from
    // heightForFooter.
    auto footer = std::make_shared<WPLabel>();
    footer->setBackgroundColor(Color::clear());
    return footer;
}

TableViewCellRef HelpTab::cellForRow(TableView&, const IndexPath& ip) {
    auto cell = std::make_shared<TableViewCell>(TableViewCellStyle::Default, "HelpTab");
    // No bounds check here: the index relies on numberOfSections and numberOfRows.
    const Row& row = kRows[ip.section][ip.row];
    cell->textLabel()->setText(L(row.text));
    cell->textLabel()->setTextColor(Color::black());
    cell->textLabel()->setFont(Font::systemFont(18));
    cell->setAccessoryType(TableViewCellAccessory::DisclosureIndicator);
    cell->setSelectionStyle(TableViewCellSelectionStyle::Blue);
    if (row.icon) cell->imageView()->setImage(Image::named(row.icon));
    return cell;
}

void HelpTab::didSelectRow(TableView& table, const IndexPath& ip) {
    if (auto* cell = table.cellForRow(ip)) cell->setSelected(false, true);
    auto nav = navigationController();
    // Packs section and row into one number: section 2, row 3 gives 23. This stays unambiguous as
    // long as a section has at most ten rows.
    switch (ip.section * 10 + ip.row) {
        case 0: showHelp(true); break;
        case 1:
            if (nav) nav->pushViewController(std::make_shared<HelpControls>(), true);
            break;
        case 10: handleMailRequestOfType(kSupportMail); break;
        case 11: handleMailRequestOfType(kFeatureRequestMail); break;
        case 20: handleMailRequestOfType(kRecommendationMail); break;
        case 21: openWebPage(MakerAddresses::kReviewPage); break;
        case 22: openWebPage(MakerAddresses::kFollowPage); break;
        case 23: openWebPage(MakerAddresses::kFacebookPage); break;
        default: break;
    }
    table.deselectRow(ip, true);
}

std::string HelpTab::deviceBlock() {
    // The last line joins the two version strings with a dot: "2.1" and "45" give "Version:
    // 2.1.45".
    return formatString("Device: %@\nOS: %@\nVersion: %@.%@",
                        {genericModelName(), operatingSystemVersion(), BundleInfo::shortVersion(), BundleInfo::version()});
}

void HelpTab::handleMailRequestOfType(int type) {
    MailMessage m;
    std::string device = deviceUserVisibleName();
    switch (type) {
        case kSupportMail:
            m.recipients = {MakerAddresses::kSupportMail};
            m.subject = formatString("Support request received from: %@", {device});
            m.body = formatString(L("PLEASE_DO_NOT_WRITE_BELOW_THIS_LINE_DEVICE"), {deviceBlock()});
            m.attachment = logAttachment();
            // The log leaves only after the user has seen what it holds.
            previewAndMailLog(*this, m);
            // Leaves before the composeMail call at the end, since the preview step takes over
            // this mail.
            return;
        case kFeatureRequestMail:
            m.recipients = {MakerAddresses::kFeedbackMail};
            m.subject = formatString("Feature idea / Feedback from: %@", {device});
            m.body = formatString(L("PLEASE_DO_NOT_WRITE_BELOW_THIS_LINE_DEVICE"), {deviceBlock()});
            break;
        case kRecommendationMail:
            // No recipient is set, because the user picks the friend in the mail form.
            m.subject = L("CHECK_OUT_QUENLO");
            m.body = L("TELL_A_FRIEND_MESSAGE");
            break;
        // An unknown type sends nothing, rather than opening an empty mail.
        default: return;
    }
    composeMail(m, {}, this);
}

std::string HelpTab::aboutTitle() {
    return formatString("%@ v%@", {BundleInfo::displayName(),
                                   formatString("%@.%@", {BundleInfo::shortVersion(), BundleInfo::version()})});
}

void HelpTab::about() {
    // Kept in a member so that the click handler can recognise this alert and the destructor can
    // detach it.
    aboutAlert_ = AlertView::make(aboutTitle(), L("TO_LEARN_HOW_TO_SETUP_AND_USE_QUENLO_WEBSITE"), this, "",
                                  {L("OK"), L("WEBSITE")});
    aboutAlert_->show();
}

void HelpTab::alertViewClickedButton(AlertView& alert, int buttonIndex) {
    if (&alert == aboutAlert_.get()) {
        // Index 1 is the website button; another index needs no action here.
        if (buttonIndex == 1) launchWebsite();
    }
}

void HelpTab::launchWebsite() { openWebPage(ServerInfo::getFullURL()); }

}  // namespace ql
