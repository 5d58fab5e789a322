// Edits a server's credentials: for VNC the login kind, the Mac user name and the password;
// for RDP the user name, password and domain; whether the password is saved; and the way to
// the encryption settings. The password field's return key is Go: typing the password and
// pressing Go connects.
#pragma once

#include "settings/ServerViewGenericDetailController.h"

namespace ql {

class ServerViewPassword : public ServerViewGenericDetailController {
public:
    ServerViewPassword();
    ~ServerViewPassword() override;

    std::string getUniqueID() const override { return "SVPassword"; }
    void initSectionIDs();
    void setServer(const ServerInfoRef& server) override;
    void loadView() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;
    void updateViewFromServer() override;
    void updateServerFromView() override;
    bool canConnect() override;

    int numberOfRows(TableView&, int) override { return kPasswordRowLabelTotal; }
    TableViewCellRef cellForRow(TableView&, const IndexPath& ip) override;
    void didSelectRow(TableView& table, const IndexPath& ip) override;
    bool shouldHighlightRow(TableView&, const IndexPath&) override { return false; }
    // The rows that open a screen take the keyboard focus, though none shows a selection.
    bool rowTakesKeyboardFocus(TableView&, const IndexPath& ip) override;
    // An RDP computer that needs its password says so above the fields while none is given.
    std::string titleForHeader(TableView&, int section) override;
    std::string titleForFooter(TableView&, int section) override;

    void textFieldDidEndEditing(TextField& field) override;

    // What the encryption row says.
    std::string encryptionTitle() const;

    TextField& usernameTextField() { return *usernameTextField_; }
    TextField& passwordTextField() { return *passwordTextField_; }
    TextField& domainTextField() { return *domainTextField_; }
    Switch& saveSwitch() { return *saveSwitch_; }

    // Row identifiers of the one section (-1 when absent) and the row count.
    int kPasswordRowLabelAuthentication = 0, kPasswordRowLabelUsername = 0, kPasswordRowLabelPassword = 0,
        kPasswordRowLabelDomain = 0, kPasswordRowLabelSavePassword = 0, kPasswordRowLabelEncryption = 0,
        kPasswordRowLabelTotal = 0;

private:
    // The encryption row leads to the SSH screen (not for an account computer without SSH).
    bool encryptionRowOpensSSH() const;
    std::shared_ptr<TextField> usernameTextField_, passwordTextField_, domainTextField_;
    std::shared_ptr<Switch> saveSwitch_;
};

}  // namespace ql
