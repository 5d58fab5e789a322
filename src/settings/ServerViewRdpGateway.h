// The RD gateway of an RDP server: on or off, the gateway's host and port, and which
// credentials sign in to it (the RDP login's, or the gateway's own on a screen of its
// own). Every touch of a switch stores the whole screen at once; typed text reaches the
// record then, when the screen is left or covered, and before a connection.
//
// A port outside 1..65535 is never stored: the record keeps its port. A gateway password
// is stored with the record only while "save password" is on; otherwise it is kept for
// this run only. A connection through a gateway whose user name or password is missing
// opens the credentials screen (or, when the gateway takes the RDP login, the password
// page) instead of connecting.
#pragma once

#include "settings/ServerViewGenericDetailController.h"

namespace ql {

class ServerViewRdpGateway : public ServerViewGenericDetailController {
public:
    ServerViewRdpGateway();
    ~ServerViewRdpGateway() override;

    std::string getUniqueID() const override { return "SVRdpGateway"; }
    void loadView() override;
    void viewWillAppear(bool animated) override;
    void updateViewFromServer() override;
    void updateServerFromView() override;

    int numberOfRows(TableView&, int) override { return gatewaySwitch_->isOn() ? 5 : 1; }
    TableViewCellRef cellForRow(TableView&, const IndexPath& ip) override;
    void didSelectRow(TableView&, const IndexPath& ip) override;
    bool shouldHighlightRow(TableView&, const IndexPath& ip) override { return ip.row == 3; }

    void textFieldDidEndEditing(TextField& field) override;

    // A touch on the switch ended.
    void settingsChanged();

    Switch& gatewaySwitch() { return *gatewaySwitch_; }
    TextField& gatewayHostTextField() { return *gatewayHostTextField_; }
    TextField& gatewayPortTextField() { return *gatewayPortTextField_; }
    // Whether the port field is marked as holding a port that cannot be stored.
    bool isPortMarked() const;

private:
    std::shared_ptr<Switch> gatewaySwitch_;
    std::shared_ptr<TextField> gatewayHostTextField_, gatewayPortTextField_;
};

class ServerViewRdpGatewayCredentials : public ServerViewGenericDetailController {
public:
    ServerViewRdpGatewayCredentials();
    ~ServerViewRdpGatewayCredentials() override;

    std::string getUniqueID() const override { return "SVRdpGatewayCredentials"; }
    void loadView() override;
    void viewWillAppear(bool animated) override;
    // The gateway's own user name or password, when one is missing, takes the focus.
    void viewDidAppear(bool animated) override;
    void updateViewFromServer() override;
    void updateServerFromView() override;
    // A gateway with a sign-in of its own connects only once both are typed.
    bool canConnect() override;

    int numberOfRows(TableView&, int) override { return useLoginCredentialsSwitch_->isOn() ? 1 : 5; }
    TableViewCellRef cellForRow(TableView&, const IndexPath& ip) override;
    bool shouldHighlightRow(TableView&, const IndexPath&) override { return false; }

    // A touch on either switch ended.
    void settingsChanged();

    Switch& useLoginCredentialsSwitch() { return *useLoginCredentialsSwitch_; }
    Switch& saveGatewayPasswordSwitch() { return *saveGatewayPasswordSwitch_; }
    TextField& gatewayUsernameTextField() { return *gatewayUsernameTextField_; }
    TextField& gatewayPasswordTextField() { return *gatewayPasswordTextField_; }
    TextField& gatewayDomainTextField() { return *gatewayDomainTextField_; }

private:
    std::shared_ptr<Switch> useLoginCredentialsSwitch_, saveGatewayPasswordSwitch_;
    std::shared_ptr<TextField> gatewayUsernameTextField_, gatewayPasswordTextField_, gatewayDomainTextField_;
};

}  // namespace ql
