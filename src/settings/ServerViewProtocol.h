// Chooses a server's protocol, VNC or RDP. A change of protocol moves a port that was the
// old protocol's standard port to the new one's (a port of the user's own stays), marks an
// RDP computer as Windows (and gives it back the type it had when VNC is chosen again),
// and warns when the server's companion program does not offer the protocol.
#pragma once

#include "settings/ServerViewGenericDetailController.h"

namespace ql {

class ServerViewProtocol : public ServerViewGenericDetailController, public AlertViewDelegate {
public:
    static constexpr int kVNCPort = 5900;
    static constexpr int kRDPPort = 3389;
    // The standard port of a protocol (1 VNC, 2 RDP).
    static int defaultPortForProtocol(int protocol) { return protocol == 2 ? kRDPPort : kVNCPort; }

    std::string getUniqueID() const override { return "SVProtocol"; }
    void loadView() override;
    int numberOfRows(TableView&, int) override { return 2; }
    TableViewCellRef cellForRow(TableView&, const IndexPath& ip) override;
    void didSelectRow(TableView& table, const IndexPath& ip) override;
    ViewRef viewForFooter(TableView&, int section) override;
    double heightForFooter(TableView&, int) override { return 60; }

    void showQuenloConnectWarningForProtocolName(const std::string& name);
};

}  // namespace ql
