/*
 * Helpers for the session's network identity and for IP addresses: the unique id and device name
 * shown to peers, a test for addresses on a local subnet, and conversion between socket addresses
 * and "host:port" text. Parsing tries a numeric host first and asks the resolver for a name only
 * when that fails, so it can block on a lookup. Failures come back as false or an empty optional,
 * except that a missing unique id throws.
 */
#include "session/transport/NetUtilities.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "catalogue/Device.h"
#include "catalogue/QLCrypt.h"
#include "platform/TextScan.h"

namespace ql {

namespace {

// Guards g_uniqueIDSource, which one thread may replace while another asks for the id.
std::mutex g_uniqueIDMutex;
std::function<std::string()> g_uniqueIDSource;

// The install identifier, made and kept on first use.
std::string defaultUniqueID() { return UUIDMigration::getApplicationUUID(); }

}  // namespace

void NetSetUniqueIDSource(std::function<std::string()> source) {
    std::lock_guard<std::mutex> l(g_uniqueIDMutex);
    g_uniqueIDSource = std::move(source);
}

std::string NetCopyUniqueID() {
    std::function<std::string()> source;
    {
        std::lock_guard<std::mutex> l(g_uniqueIDMutex);
        // Copied under the lock but called after its release, so a slow source does not hold up
        // other threads and one that calls NetSetUniqueIDSource() does not deadlock.
        source = g_uniqueIDSource;
    }
    std::string id = source ? source() : defaultUniqueID();
    if (id.empty()) throw std::logic_error("Unable to retrieve unique ID");
    std::string out;
    out.reserve(id.size());
    // Colons are dropped because GamePeer splits "uniqueID:name" at the first one; "AB:12-Cd"
    // becomes "ab12-cd". The cast keeps negative char values out of tolower(), where they would be
    // undefined.
    for (char c : id)
        if (c != ':') out.push_back(char(std::tolower((unsigned char)c)));
    return out;
}

const std::string& NetCopyDeviceName() {
    // Read once and kept for the life of the process, so a later rename of the device is not seen.
    static const std::string name = deviceUserVisibleName();
    return name;
}

namespace detail {

bool isLocalIPv4AddressAmong(const SocketAddress& address, const ifaddrs* interfaces) {
    if (!address.isIPv4()) return false;
    uint32_t a = address.ipv4Address();
    for (const ifaddrs* i = interfaces; i; i = i->ifa_next) {
        if (!i->ifa_name || std::strncmp(i->ifa_name, "lo", 2) == 0) continue;
        if (!i->ifa_addr || !i->ifa_netmask) continue;
        if (i->ifa_addr->sa_family != AF_INET || i->ifa_netmask->sa_family != AF_INET) continue;
        uint32_t ia = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
        uint32_t mask = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
        if (((ia ^ a) & mask) == 0) return true;
    }
    return false;
}

int intValueOfText(const std::string& text) {
    // Clamped before narrowing, since a plain cast could wrap a huge number into a valid port:
    // 4294967376 would become 80.
    return int(std::clamp<int64_t>(leadingInteger(text), INT_MIN, INT_MAX));
}

}  // namespace detail

bool NetIsLocalIPv4Address(const SocketAddress* address) {
    if (!address || !address->isIPv4()) return false;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool local = detail::isLocalIPv4AddressAmong(*address, list);
    freeifaddrs(list);
    return local;
}

std::optional<std::string> NetStringFromAddress(const SocketAddress* address, bool numericHost, bool numericService) {
    if (!address || address->empty()) return std::nullopt;
    char host[1025];
    char service[32];
    int flags = NI_NOFQDN | (numericHost ? NI_NUMERICHOST : 0) | (numericService ? NI_NUMERICSERV : 0);
    if (getnameinfo(address->get(), address->length(), host, sizeof host, service, sizeof service, flags) != 0)
        return std::nullopt;
    // A port without a service name may leave the text empty; the number is then asked for
    // instead.
    if (!numericService && service[0] == 0) {
        if (getnameinfo(address->get(), address->length(), nullptr, 0, service, sizeof service, NI_NUMERICSERV) != 0)
            return std::nullopt;
    }
    if (service[0] == '0') return std::string(host);
    return std::string(host) + ":" + service;
}

namespace {

std::optional<SocketAddress> firstAddress(const char* host, const char* service, const addrinfo* hints,
                                          bool inetOnly) {
    addrinfo* res = nullptr;
    if (getaddrinfo(host, service, hints, &res) != 0 || !res) return std::nullopt;
    std::optional<SocketAddress> out;
    const addrinfo* ai = res;
    // Only the resolver's first result is considered; with inetOnly, another family there gives
    // none, even if an IP address follows in the list.
    if (ai->ai_addr && (!inetOnly || ai->ai_family == AF_INET || ai->ai_family == AF_INET6))
        out = SocketAddress(ai->ai_addr, ai->ai_addrlen);
    freeaddrinfo(res);
    return out;
}

}  // namespace

std::optional<SocketAddress> NetAddressFromString(const std::string& text) {
    if (text.empty()) return std::nullopt;
    // The last colon separates the port, so an IPv6 host keeps its own: "::1:80" splits into "::1"
    // and "80".
    size_t colon = text.rfind(':');
    if (colon == std::string::npos) {
        auto a = firstAddress(text.c_str(), nullptr, nullptr, false);
        if (a) a->setPort(0);
        return a;
    }
    std::string host = text.substr(0, colon);
    std::string portText = text.substr(colon + 1);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // Keeps this first attempt from doing a name lookup: a host that is not a numeric address
    // fails at once and falls through to the code below.
    hints.ai_flags = AI_NUMERICHOST;
    in_addr v4;
    in6_addr v6;
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1)
        hints.ai_family = AF_INET;
    else if (inet_pton(AF_INET6, host.c_str(), &v6) == 1)
        hints.ai_family = AF_INET6;
    if (auto a = firstAddress(host.c_str(), portText.c_str(), &hints, false)) {
        // The resolver takes a decimal port modulo 65536: a port beyond the TCP range
        // would quietly reach another one.
        if (detail::intValueOfText(portText) > 65535) return std::nullopt;
        return a;
    }

    // A host name (or a port that is not a plain number): resolve the name alone and put
    // the port in. A port outside the TCP range would connect somewhere else: refuse it.
    int port = detail::intValueOfText(portText);
    // Port 0 is refused as well, which also covers text that yields no positive number.
    if (port <= 0 || port > 65535) return std::nullopt;
    auto a = firstAddress(host.c_str(), nullptr, nullptr, true);
    if (!a) return std::nullopt;
    a->setPort(uint16_t(port));
    return a;
}

}  // namespace ql
