// Where the account provider's XMPP service is: its server host, the port of each
// connection method, the provider's mail domains and the trusted authorities. All are
// user-defaults keys so that a deployment (or a test) can point them elsewhere.
#pragma once

#include <string>
#include <vector>

#include "account/xmpp/XmppClientSettings.h"
#include "account/xmpp/XmppEngine.h"

namespace ql {
class UserDefaults;
}

namespace ql::buzz {

// User-defaults keys.
inline const std::string kXmppServerHostKey = "xmppServerHost";
inline const std::string kXmppPortXMPPKey = "xmppServerPortXMPP";
inline const std::string kXmppPortHTTPSKey = "xmppServerPortHTTPS";
inline const std::string kXmppPortHTTPKey = "xmppServerPortHTTP";
inline const std::string kXmppMailDomainsKey = "xmppMailDomains";
inline const std::string kXmppCAFileKey = "xmppCAFile";
inline const std::string kXmppTLSServerNameKey = "xmppTLSServerName";

// The connection methods.
inline const std::string kConnectionXMPP = "JingleConnectionXMPP";
inline const std::string kConnectionHTTPS = "JingleConnectionHTTPS";
inline const std::string kConnectionHTTP = "JingleConnectionHTTP";

struct XmppServerSettings {
    std::string host = "xmpp.example.com";
    int portXMPP = 5222;
    int portHTTPS = 443;
    int portHTTP = 80;
    std::vector<std::string> mailDomains{"example.com"};
    std::string caFile;         // empty: the system trust store
    std::string tlsServerName;  // empty: the host (TLS from the first byte) or the domain

    // Reads the keys; a missing, empty or out-of-range value keeps the default.
    static XmppServerSettings fromDefaults(const UserDefaults& defaults);

    // The server address and TLS option of a connection method: STARTTLS on the XMPP
    // port, TLS from the first byte on the secure web port, STARTTLS on the web port
    // (also for any unknown method).
    SocketAddress addressFor(const std::string& connectionType) const;
    TlsOptions tlsFor(const std::string& connectionType) const;
    // Fills the server part of client settings for a method.
    void apply(XmppClientSettings& settings, const std::string& connectionType) const;
};

}  // namespace ql::buzz
