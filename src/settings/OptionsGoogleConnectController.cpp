/*
 * Lets the user pick the Google connection method and mail the application log. The first table
 * section lists the methods, with the row number serving directly as the stored type; the other
 * section holds the log row. The shared ServerManager keeps the choice, and the cells read it
 * again whenever they are drawn, so the screen holds no copy of its own.
 */
#include "settings/OptionsGoogleConnectController.h"

#include "catalogue/Device.h"
#include "platform/Strings.h"
#include "settings/MailRequests.h"

namespace ql {

OptionsGoogleConnectController::OptionsGoogleConnectController() : sm_(ServerManager::sharedManager()) {
    setHidesBottomBarWhenPushed(true);
}

OptionsGoogleConnectController::~OptionsGoogleConnectController() {
    // The table exists only once loadView has run, so a screen destroyed before being shown has
    // nothing to detach.
    if (myTableView_) {
        myTableView_->setDelegate(nullptr);
        myTableView_->setDataSource(nullptr);
    }
}

void OptionsGoogleConnectController::loadView() {
    myTableView_ = makeScreenTable(*this, TableViewStyle::Grouped);
    setTitle(L("GOOGLE_CONNECT_METHOD"));
}

void OptionsGoogleConnectController::viewWillAppear(bool animated) {
    ViewController::viewWillAppear(animated);
    // Redrawing on each appearance picks up a type that was changed while the screen was hidden.
    if (myTableView_) myTableView_->reloadData();
}

TableViewCellRef OptionsGoogleConnectController::cellForRow(TableView&, const IndexPath& ip) {
    auto cell = std::make_shared<TableViewCell>(TableViewCellStyle::Default, ip.section == 0 ? "GoogleConnectList"
                                                                                             : "GoogleConnectLog");
    cell->setSelectionStyle(TableViewCellSelectionStyle::Blue);
    if (ip.section == 0) {
        cell->textLabel()->setText(ServerManager::stringFromJingleConnectionType(ip.row));
        // The checkmark follows the option every time the row is drawn.
        cell->setAccessoryType(ip.row == sm_.jingleConnectionType() ? TableViewCellAccessory::Checkmark
                                                                   : TableViewCellAccessory::None);
    } else {
        cell->textLabel()->setText(L("EMAIL_LOG"));
        cell->textLabel()->setTextAlignment(TextAlignment::Center);
    }
    return cell;
}

void OptionsGoogleConnectController::didSelectRow(TableView& table, const IndexPath& ip) {
    if (ip.section == 0) {
        if (ip.row != sm_.jingleConnectionType()) {
            sm_.setJingleConnectionType(ip.row);
            // Kept at once: a choice is not lost when the application ends before the
            // next save of the options.
            sm_.savePrefs();
        }
        // The whole section is redrawn because two rows change: the old choice loses its checkmark
        // and the new one gains it. The row is then selected again without animation so that its
        // highlight can fade out on the new cell.
        table.reloadSections({0}, TableViewRowAnimation::None);
        table.selectRow(ip, false);
        table.deselectRow(ip, true);
        return;
    }
    table.deselectRow(ip, true);
    emailLog();
}

void OptionsGoogleConnectController::emailLog() {
    MailMessage m;
    std::string device = deviceUserVisibleName();
    m.recipients = {MakerAddresses::kSupportMail};
    m.subject = formatString(L("QUENLO_LOG_FROM"), {device});
    m.attachment = logAttachment();
    // Nothing is mailed here: the message goes out only after the user chooses Send in the
    // preview.
    previewAndMailLog(*this, m);
}

}  // namespace ql
