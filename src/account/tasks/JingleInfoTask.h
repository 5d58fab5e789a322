// Asks the account's server for its STUN and relay (TURN) servers, through the XMPP
// external service discovery (XEP-0215), and signals what it learnt once.
#pragma once

#include <string>
#include <vector>

#include "account/xmpp/Signal.h"
#include "account/xmpp/XmppClientSettings.h"
#include "account/xmpp/XmppTask.h"

namespace ql::buzz {

struct RelayServer {
    std::string host;
    int port = 0;
    std::string username;
    std::string password;
    std::string transport;  // "udp" or "tcp"
};

struct JingleInfo {
    std::vector<SocketAddress> stunHosts;
    std::vector<RelayServer> relayHosts;
};

class JingleInfoTask : public XmppTask {
public:
    static constexpr size_t kMaxServices = 16;

    explicit JingleInfoTask(XmppClient* client);
    // Sends the query when the task starts.
    void RefreshJingleInfoNow() { wanted_ = true; }
    bool HandleStanza(const XmlElement* stanza) override;
    static JingleInfo Parse(const XmlElement& services);

    Signal<const JingleInfo&> SignalJingleInfo;

protected:
    int ProcessStart() override;
    int ProcessResponse() override;

private:
    bool wanted_ = false;
    std::string queryId_;
    Jid server_;
};

}  // namespace ql::buzz
