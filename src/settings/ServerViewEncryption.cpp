/*
 * Binds two switches and three text fields to the SSH settings of a ServerInfo record. Reading the
 * record fills the controls; a changed switch or a finished edit writes all of them back and saves
 * through the generic controller. The tunnel switch also adds or removes the rows below it, and
 * the row count comes from the record, so the record has to be written before the table changes.
 * When connecting is refused for lack of a password, the generic connect calls viewDidAppear here
 * to move the focus.
 */
#include "settings/ServerViewEncryption.h"

#include "platform/Strings.h"
#include "session/ConnectionManager.h"

namespace ql {

ServerViewEncryption::ServerViewEncryption() {
    encryptionEnabledSwitch_ = std::make_shared<Switch>();
    // This switch changes the number of rows as well as the record, so it has its own handler; the
    // save switch below only writes the record.
    encryptionEnabledSwitch_->addTarget(kControlEventValueChanged, [this](Control&, unsigned) { sshEnabledSwitched(); });
    saveSwitch_ = std::make_shared<Switch>();
    saveSwitch_->addTarget(kControlEventValueChanged, [this](Control&, unsigned) { updateServerFromView(); });
    encryptionUsernameTextField_ = makeTextField();
    encryptionUsernameTextField_->setPlaceholder(L("REQUIRED"));
    encryptionPasswordTextField_ = makeTextField();
    encryptionPasswordTextField_->setSecureTextEntry(true);
    encryptionPasswordTextField_->setPlaceholder(L("REQUIRED"));
    encryptionHostTextField_ = makeTextField();
    encryptionHostTextField_->setPlaceholder(L("OPTIONAL"));
    encryptionHostTextField_->setKeyboardType(KeyboardType::URL);
    for (auto* f : {encryptionUsernameTextField_.get(), encryptionPasswordTextField_.get(), encryptionHostTextField_.get()})
        f->setDelegate(this);
}

// Cells share ownership of these controls, so their links back to the screen are cut before it
// goes.
ServerViewEncryption::~ServerViewEncryption() {
    for (auto* f : {encryptionUsernameTextField_.get(), encryptionPasswordTextField_.get(), encryptionHostTextField_.get()})
        f->setDelegate(nullptr);
    encryptionEnabledSwitch_->removeAllTargets();
    saveSwitch_->removeAllTargets();
}

void ServerViewEncryption::loadView() {
    ServerViewGenericDetailController::loadView();
    setTitle(L("SSH_PROXY"));
}

void ServerViewEncryption::updateViewFromServer() {
    if (si_) {
        saveSwitch_->setOn(si_->shouldSaveSSHPassword());
        encryptionEnabledSwitch_->setOn(si_->sshEnabled());
        // The hosted provider's computers are reached only through their tunnel.
        encryptionEnabledSwitch_->setEnabled(si_->computerType() != 5);
        encryptionUsernameTextField_->setText(si_->sshUsername());
        // What was typed for this session only stays in the field while it is not saved.
        encryptionPasswordTextField_->setText(si_->shouldSaveSSHPassword() ? si_->sshPassword() : si_->tempSSHPassword());
        encryptionHostTextField_->setText(si_->sshHost());
    }
    ServerViewGenericDetailController::updateViewFromServer();
}

void ServerViewEncryption::updateServerFromView() {
    if (!si_) return;
    bool save = saveSwitch_->isOn();
    si_->setShouldSaveSSHPassword(save);
    // A password is taken exactly as typed.
    std::string password = encryptionPasswordTextField_->text();
    // The password is kept in one place and the other is emptied. Turning saving off thus moves it
    // from the saved slot to the session slot, and updateViewFromServer picks the slot by the same
    // flag.
    if (save) {
        si_->setSshPassword(password);
        si_->setTempSSHPassword("");
    } else {
        si_->setTempSSHPassword(password);
        si_->setSshPassword("");
    }
    if (si_->computerType() != 5) si_->setSshEnabled(encryptionEnabledSwitch_->isOn());
    si_->setSshUsername(encryptionUsernameTextField_->text());
    si_->setSshHost(encryptionHostTextField_->text());
    ServerViewGenericDetailController::updateServerFromView();
}

// Looks at the field and not the record, so a password still being typed counts. Without a tunnel
// nothing is required here.
bool ServerViewEncryption::canConnect() {
    if (si_ && si_->sshEnabled()) return !encryptionPasswordTextField_->text().empty();
    return true;
}

// With the tunnel on, an empty user name gets the focus before an empty password. It may run again
// without a new appearance, when connect is refused.
void ServerViewEncryption::viewDidAppear(bool animated) {
    if (si_ && si_->sshEnabled()) {
        auto cc = ConnectionManager::sharedManager().connectionController();
        if (encryptionUsernameTextField_->text().empty())
            encryptionUsernameTextField_->becomeFirstResponder();
        else if (cc && cc->incorrectSSHPassword())
            encryptionUsernameTextField_->becomeFirstResponder();
        else if (encryptionPasswordTextField_->text().empty())
            encryptionPasswordTextField_->becomeFirstResponder();
    }
    ServerViewGenericDetailController::viewDidAppear(animated);
}

void ServerViewEncryption::sshEnabledSwitched() {
    // The record must change first: numberOfRows answers from it, and the table checks its row
    // changes against that answer.
    updateServerFromView();
    if (!myTableView_ || !si_) return;
    // The rows follow what the record reports, so the table never disagrees with it.
    bool on = si_->sshEnabled();
    // The tunnel layout has one row when off and five when on. An account computer shows three, so
    // neither branch below touches its rows.
    int shown = myTableView_->numberOfRows(0);
    std::vector<IndexPath> rows = {{0, 4}, {0, 3}, {0, 2}, {0, 1}};
    myTableView_->beginUpdates();
    if (on && shown == 1) {
        myTableView_->insertRows(rows, TableViewRowAnimation::Fade);
    } else if (!on && shown == 5) {
        // A field in a row about to vanish must give up the focus first; ending its edit stores
        // its text once more.
        endEditing();
        myTableView_->deleteRows(rows, TableViewRowAnimation::Fade);
    }
    myTableView_->endUpdates();
    // The reload waits for a later run loop call, after the switch's event is done, and is dropped
    // if the screen is gone by then.
    performLater([](ServerViewGenericDetailController& self) {
        if (self.myTableView()) self.myTableView()->reloadData();
    });
}

int ServerViewEncryption::numberOfRows(TableView&, int) {
    // Tested before the tunnel state, so the credentials show even when the record reports the
    // tunnel off.
    if (isAccountServer()) return 3;
    return si_ && si_->sshEnabled() ? 5 : 1;
}

TableViewCellRef ServerViewEncryption::cellForRow(TableView&, const IndexPath& ip) {
    auto cell = freshCell(TableViewCellStyle::Default);
    cell->setSelectionStyle(TableViewCellSelectionStyle::None);
    // Rows of the account layout are the tunnel layout's rows 1, 2 and 4.
    int row = ip.row;
    // Account rows 0, 1 and 2 become 1, 2 and 4, which leaves out the tunnel switch and the host.
    if (isAccountServer()) row = row == 2 ? 4 : row + 1;
    switch (row) {
        case 0:
            cell->textLabel()->setText(L("SSH_PROXY"));
            cell->setAccessoryView(encryptionEnabledSwitch_);
            break;
        case 1:
            cell->textLabel()->setText(L("USERNAME"));
            addFieldToCell(*cell, encryptionUsernameTextField_);
            break;
        case 2:
            cell->textLabel()->setText(L("PASSWORD"));
            addFieldToCell(*cell, encryptionPasswordTextField_);
            break;
        case 3:
            cell->textLabel()->setText(L("HOST"));
            addFieldToCell(*cell, encryptionHostTextField_);
            break;
        default:
            cell->textLabel()->setText(L("SAVE_PASSWORD"));
            cell->setAccessoryView(saveSwitch_);
            break;
    }
    return cell;
}

// The text is trimmed before the write, so the record gets the name or host without its outer
// blanks.
void ServerViewEncryption::textFieldDidEndEditing(TextField& field) {
    if (currentlyEditingTextField_ == &field) currentlyEditingTextField_ = nullptr;
    // Blanks around a user name or a host are dropped; a password is taken as typed.
    if (&field != encryptionPasswordTextField_.get()) trimFieldText(field);
    updateServerFromView();
}

}  // namespace ql
