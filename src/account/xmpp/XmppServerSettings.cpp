/*
 * Reads the XMPP service's location from user defaults and turns a connection method into a server
 * address and TLS option. fromDefaults() starts from the struct's built-in values and replaces
 * those that have usable settings; apply() copies the result into client settings, taking port and
 * TLS option from the same method name so that they match.
 */
#include "account/xmpp/XmppServerSettings.h"

#include "platform/UserDefaults.h"

namespace ql::buzz {

namespace {
// A port outside 1 to 65535 counts as unset: 0 and 70000 give def, 8443 is used.
int portOr(const UserDefaults& d, const std::string& key, int def) {
    Value v = d.objectForKey(key);
    if (v.isNull()) return def;
    int64_t p = v.asInt(-1);
    return (p >= 1 && p <= 65535) ? int(p) : def;
}

std::string textOr(const UserDefaults& d, const std::string& key, const std::string& def) {
    std::string s = d.stringForKey(key);
    return s.empty() ? def : s;
}
}  // namespace

XmppServerSettings XmppServerSettings::fromDefaults(const UserDefaults& d) {
    XmppServerSettings s;
    s.host = textOr(d, kXmppServerHostKey, s.host);
    s.portXMPP = portOr(d, kXmppPortXMPPKey, s.portXMPP);
    s.portHTTPS = portOr(d, kXmppPortHTTPSKey, s.portHTTPS);
    s.portHTTP = portOr(d, kXmppPortHTTPKey, s.portHTTP);
    Value domains = d.objectForKey(kXmppMailDomainsKey);
    if (domains.isArray()) {
        std::vector<std::string> list;
        for (auto& v : domains.array())
            if (v.isString() && !v.asString().empty()) list.push_back(v.asString());
        // A list without any non-empty string keeps the default domains; one usable entry is
        // enough to replace them all.
        if (!list.empty()) s.mailDomains = list;
    } else if (domains.isString() && !domains.asString().empty()) {
        s.mailDomains = {domains.asString()};
    }
    // No default to fall back on: empty has a meaning for both.
    s.caFile = d.stringForKey(kXmppCAFileKey);
    s.tlsServerName = d.stringForKey(kXmppTLSServerNameKey);
    return s;
}

SocketAddress XmppServerSettings::addressFor(const std::string& connectionType) const {
    if (connectionType == kConnectionXMPP) return {host, portXMPP};
    if (connectionType == kConnectionHTTPS) return {host, portHTTPS};
    return {host, portHTTP};
}

TlsOptions XmppServerSettings::tlsFor(const std::string& connectionType) const {
    return connectionType == kConnectionHTTPS ? TLS_REQUIRED : TLS_ENABLED;
}

void XmppServerSettings::apply(XmppClientSettings& settings, const std::string& connectionType) const {
    settings.set_server(addressFor(connectionType));
    settings.set_use_tls(tlsFor(connectionType));
    settings.set_ca_file(caFile);
    settings.set_tls_server_domain(tlsServerName);
}

}  // namespace ql::buzz
