/*
 * Shows the application-wide options in a table of three sections: five option switches with the
 * export row below them, the usage reporting switch, and the account connection method. The option
 * cells and the method's cell and screen are inherited; the export, the usage switch and the
 * footers are added here. One switch object serves the usage row for the life of the screen and
 * passes each change straight to RegistrationManager. The export turns the manual servers into a
 * file in memory and hands it to the mail composer, or says why it can't.
 */
#include "settings/SettingsTab.h"

#include "catalogue/Device.h"
#include "catalogue/RegistrationManager.h"
#include "catalogue/ServerListFile.h"
#include "platform/Strings.h"
#include "settings/MailRequests.h"

namespace ql {

namespace {

// A grey, centred footer text of up to `lines` lines in a holder of the table's width.
ViewRef footerText(const std::string& text, double width, double height, int lines) {
    // The label is inset by 10 at each side and 2 above and below: a holder of 320 by 40 gives a
    // label of 300 by 36. A table narrower than 20 gives a width of 0, not a negative one.
    auto holder = std::make_shared<View>(Rect{0, 0, width, height});
    holder->setAutoresizingMask(kAutoresizingFlexibleWidth);
    auto label = std::make_shared<Label>(Rect{10, 2, std::max(0.0, width - 20), height - 4});
    label->setFont(Font::systemFont(14));
    label->setTextColor(Color::gray());
    label->setTextAlignment(TextAlignment::Center);
    label->setNumberOfLines(lines);
    label->setLineBreakMode(LineBreakMode::WordWrap);
    label->setBackgroundColor(Color::clear());
    label->setText(text);
    label->setAutoresizingMask(kAutoresizingFlexibleWidth);
    holder->addSubview(label);
    return holder;
}

}  // namespace

SettingsTab::SettingsTab()
    : GlobalOptionsScreen({kBonjour, kConfirmDisconnect, kAlternativeRightClick, kStatusBar, kAutoZoom}) {
    setTitle(L("SETTINGS"));
    tabBarItem().setImage(Image::named("settings_icon.png"));
    usageSwitch_ = std::make_shared<Switch>();
    usageSwitch_->addTarget(kControlEventValueChanged, [this](Control&, unsigned) {
        RegistrationManager::sharedRegistrationManager().setEnabled(usageSwitch_->isOn());
    });
}

// A table cell may still share the switch after this screen is gone, so the handler, which
// captures this, is taken off.
SettingsTab::~SettingsTab() { usageSwitch_->removeAllTargets(); }

void SettingsTab::loadView() { buildView(); }

void SettingsTab::viewWillAppear(bool animated) {
    GlobalOptionsScreen::viewWillAppear(animated);
    // Read again at each appearance, so that a state changed elsewhere shows.
    usageSwitch_->setOn(RegistrationManager::sharedRegistrationManager().isEnabled());
}

int SettingsTab::numberOfRows(TableView&, int section) { return section == kOptionsSection ? 6 : 1; }

bool SettingsTab::shouldHighlightRow(TableView&, const IndexPath& ip) {
    // The same two rows that didSelectRow acts on; the others are worked by their switches. Keep
    // both methods in step.
    return (ip.section == kOptionsSection && ip.row == kExportRow) || ip.section == kMethodSection;
}

std::string SettingsTab::titleForHeader(TableView&, int section) {
    return section == kUsageSection ? L("USAGE_REPORTS") : "";
}

TableViewCellRef SettingsTab::cellForRow(TableView&, const IndexPath& ip) {
    if (ip.section == kOptionsSection) {
        // The row number is cast straight to an Option, so the option values have to run from 0 to
        // 4 in the order of the rows. Another option would also move kExportRow and the row count
        // of 6.
        if (ip.row < kExportRow) return optionCell(Option(ip.row));
        auto cell = std::make_shared<TableViewCell>(TableViewCellStyle::Default, "");
        cell->textLabel()->setText(L("EXPORT_SERVERS"));
        cell->setAccessoryType(TableViewCellAccessory::DisclosureIndicator);
        return cell;
    }
    if (ip.section == kUsageSection) {
        auto cell = std::make_shared<TableViewCell>(TableViewCellStyle::Default, "");
        cell->setSelectionStyle(TableViewCellSelectionStyle::None);
        cell->textLabel()->setText(L("SEND_USAGE_REPORTS"));
        cell->textLabel()->setAdjustsFontSizeToFitWidth(true);
        cell->textLabel()->setMinimumScaleFactor(0.7);
        // The switch may still sit in the cell of an earlier build, so it is detached before this
        // one takes it.
        usageSwitch_->removeFromSuperview();
        usageSwitch_->sizeToFit();
        cell->setAccessoryView(usageSwitch_);
        return cell;
    }
    return connectionMethodCell();
}

void SettingsTab::didSelectRow(TableView& table, const IndexPath& ip) {
    table.deselectRow(ip, true);
    if (ip.section == kOptionsSection && ip.row == kExportRow) exportServers();
    else if (ip.section == kMethodSection) pushConnectionMethodScreen();
}

ViewRef SettingsTab::viewForFooter(TableView& table, int section) {
    double width = table.bounds().width();
    if (section == kUsageSection) return footerText(L("USAGE_REPORTS_FOOTER"), width, heightForFooter(table, section), 6);
    // The 40 has to match heightForFooter, which reserves the space for this view.
    if (section == kMethodSection) return footerText(companionFooterText(), width, 40, 2);
    return nullptr;
}

double SettingsTab::heightForFooter(TableView& table, int section) {
    if (section == kMethodSection) return 40;
    if (section == kUsageSection) {
        // As tall as the explanation needs, within six lines.
        double w = std::max(0.0, table.bounds().width() - 20);
        auto lines = layoutTextLines(L("USAGE_REPORTS_FOOTER"), Font::systemFont(14), w, 6, LineBreakMode::WordWrap);
        return std::ceil(double(lines.size()) * textMeasurer().lineHeight(Font::systemFont(14))) + 8;
    }
    return 0;
}

void SettingsTab::exportServers() {
    // An absent file has two meanings, nothing to export or a failed write, and this flag tells
    // them apart below.
    bool empty = sm_.manualServerList().empty();
    std::optional<Bytes> file;
    if (!empty) file = exportServerListFile(sm_.getManualServerListForExport());
    // Tested before the empty list, so without a mail program the mail path is taken even when
    // there is no server, then with no attachment.
    if (!MailComposer::canSendMail()) {
        // No mail program: said first, the file (when there is one) kept where the user
        // can find it.
        MailMessage m;
        if (file) m.attachment = MailAttachment{*file, kServerListFileName, kServerListMimeType};
        composeMail(m);
        return;
    }
    if (empty) {
        auto alert = AlertView::make(L("NO_SERVERS_FOUND"), L("NO_MANUAL_SERVERS_FOUND"), nullptr, L("OK"));
        alert->setTag(1);
        alert->show();
        return;
    }
    if (!file) {
        AlertView::make(L("EMAIL_FAILED"), L("THE_SERVER_LIST_COULD_NOT_BE_WRITTEN"), nullptr, L("OK"))->show();
        return;
    }
    MailMessage m;
    m.subject = formatString(L("EXPORT_SERVERS_SUBJECT"), {deviceUserVisibleName()});
    m.body = L("SERVER_IMPORT_INSTRUCTIONS");
    // Both the empty list and the failed write have returned by now, so the file holds a value.
    m.attachment = MailAttachment{*file, kServerListFileName, kServerListMimeType};
    composeMail(m, {}, this);
}

}  // namespace ql
