// Edits a server's SSH tunnel: on or off, the SSH user name and password, the SSH server,
// and whether the SSH password is saved. For a computer of the account the tunnel's server
// is fixed, so only the credentials are shown; for the hosted provider's computers the
// tunnel is always on (the switch shows it on and cannot be turned off).
#pragma once

#include "settings/ServerViewGenericDetailController.h"

namespace ql {

class ServerViewEncryption : public ServerViewGenericDetailController {
public:
    ServerViewEncryption();
    ~ServerViewEncryption() override;

    std::string getUniqueID() const override { return "SVEncrypt"; }
    void loadView() override;
    void viewDidAppear(bool animated) override;
    void updateViewFromServer() override;
    void updateServerFromView() override;
    bool canConnect() override;

    int numberOfRows(TableView&, int) override;
    TableViewCellRef cellForRow(TableView&, const IndexPath& ip) override;
    bool shouldHighlightRow(TableView&, const IndexPath&) override { return false; }

    void textFieldDidBeginEditing(TextField& field) override { currentlyEditingTextField_ = &field; }
    void textFieldDidEndEditing(TextField& field) override;

    // The on/off switch changed.
    void sshEnabledSwitched();

    Switch& encryptionEnabledSwitch() { return *encryptionEnabledSwitch_; }
    Switch& saveSwitch() { return *saveSwitch_; }
    TextField& usernameTextField() { return *encryptionUsernameTextField_; }
    TextField& passwordTextField() { return *encryptionPasswordTextField_; }
    TextField& hostTextField() { return *encryptionHostTextField_; }

private:
    bool isAccountServer() const { return si_ && si_->serverType() == 2; }
    std::shared_ptr<Switch> encryptionEnabledSwitch_, saveSwitch_;
    std::shared_ptr<TextField> encryptionUsernameTextField_, encryptionPasswordTextField_, encryptionHostTextField_;
    TextField* currentlyEditingTextField_ = nullptr;
};

}  // namespace ql
