// The records that the account's XMPP tasks read from and write into stanzas: a peer's
// presence, a wake request, a current-application report, an execute request and an
// application list; and the host-address list with its one-line ";"-joined form.
#pragma once

#include <netinet/in.h>

#include <list>
#include <string>
#include <vector>

#include "account/xmpp/Jid.h"

namespace ql::buzz {

// An IPv4 or IPv6 address.
class IPAddress {
public:
    IPAddress() = default;
    explicit IPAddress(const in_addr& a) : family_(AF_INET), v4_(a) {}
    explicit IPAddress(const in6_addr& a) : family_(AF_INET6), v6_(a) {}
    // Parses a numeric address; an unparsable text gives an address of family AF_UNSPEC.
    static IPAddress FromString(const std::string& text);
    int family() const { return family_; }
    // The numeric text form ("" for AF_UNSPEC).
    std::string ToString() const;

private:
    int family_ = AF_UNSPEC;
    in_addr v4_{};
    in6_addr v6_{};
};

struct IPList {
    std::list<std::string> items;

    // The items with ";" between neighbours.
    std::string Join() const;
    // Replaces the contents with the pieces of `text` cut at every ";" (empty pieces
    // included); the empty text gives an empty list.
    bool Split(const std::string& text);
    bool SetFromAddresses(const std::vector<IPAddress>& addresses);
    bool operator==(const IPList&) const = default;
};

struct Status {
    Jid jid;
    bool available = false;
    bool isServer = false;
    bool isClient = false;
    bool oldServer = false;
    bool sshEnabled = false;
    bool autoManageVNCPwd = false;
    bool encryptionEnabled = false;
    std::string ostype;
    std::string serviceName;
    std::string appName;
    std::string appVersion;
    std::string sshUsername;
    std::string nickname;
    std::string hostId;
    std::string resourceId;
    std::string sshTunnelPort = "0";
    std::string colorSettings;
    std::string hostMacAddress;
    std::string routerMacAddress;
    IPList hostIPs;
    std::string vncVersion;
    bool supportsDHAuthentication = false;
    std::string macUsername;
    std::string osVersion;
    std::string rdpUsername;
};

struct Wol {
    Jid jid;
    std::string macAddress;
    std::string ips;  // the computer's addresses, ";"-joined, kept as one text
};

struct CurrentApplication {
    Jid jid;
    std::string name;
    std::string title;
};

struct ExecuteRequest {
    Jid jid;
    std::string request;
};

struct AvailableApp {
    std::string displayName;
    std::string name;
};

struct AvailableList {
    Jid jid;
    std::vector<AvailableApp> apps;
};

}  // namespace ql::buzz
