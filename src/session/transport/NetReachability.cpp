/*
 * Works out reachability flags by matching an address against the kernel's route tables, the
 * interface states and the machine's own addresses. systemFlags() gathers those inputs and
 * reachabilityFlagsFromTables() decides from them alone, without system calls; the query methods
 * go through the replaceable reader_. While the notifier runs, a netlink message or a timer tick
 * leads to checkForChange(), which compares a fresh reading with lastFlags_ and posts only on a
 * difference. startNotifier() refuses to start on a thread other than the one whose run loop was
 * current at construction.
 */
#include "session/transport/NetReachability.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/route.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/NotificationCenter.h"

namespace ql {

namespace {

constexpr double kPollInterval = 2.0;

std::string readText(const char* path) {
    std::ifstream in(path);
    if (!in) return {};
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool isWWANInterface(const std::string& name) { return name.rfind("wwan", 0) == 0 || name.rfind("ww", 0) == 0; }

bool hexToBytes(const std::string& hex, uint8_t* out, size_t n) {
    // The exact length is required first, which keeps every two-digit read inside the string: 16
    // bytes need 32 digits.
    if (hex.size() != n * 2) return false;
    for (size_t i = 0; i < n; ++i) {
        unsigned v;
        if (std::sscanf(hex.c_str() + 2 * i, "%2x", &v) != 1) return false;
        out[i] = uint8_t(v);
    }
    return true;
}

// Compares the leading bits of two addresses in network byte order, a byte at a time. For 10 bits
// the first byte is compared whole and the second under the mask 0xC0. With 0 bits nothing is
// compared, so a default route matches every address.
bool prefixMatches(const uint8_t* a, const uint8_t* net, unsigned bits) {
    for (unsigned i = 0; i < 16 && bits > 0; ++i) {
        unsigned take = bits >= 8 ? 8 : bits;
        uint8_t mask = uint8_t(0xFF << (8 - take));
        if ((a[i] & mask) != (net[i] & mask)) return false;
        bits -= take;
    }
    return true;
}

struct RouteMatch {
    bool found = false;
    // Below any real prefix length, so that a default route of length 0 can still become the best
    // match.
    int prefix = -1;
    bool gateway = false;
    std::string iface;
};

void consider(RouteMatch& best, int prefix, bool gateway, const std::string& iface) {
    // The longest prefix wins whatever the order of the rows; between equal lengths the earlier
    // row stays, as the metric is not compared.
    if (prefix > best.prefix) best = RouteMatch{true, prefix, gateway, iface};
}

// A hexadecimal column; false for anything else.
bool hex(const std::string& text, unsigned long& out) {
    // At most eight digits, so the value fits the 32-bit words it is later cast to.
    if (text.empty() || text.size() > 8) return false;
    char* end = nullptr;
    out = std::strtoul(text.c_str(), &end, 16);
    return end && *end == 0;
}

bool interfaceUsable(const std::map<std::string, bool>& up, const std::string& name) {
    auto it = up.find(name);
    // An interface missing from the map counts as down, and its routes are then skipped.
    return it != up.end() && it->second;
}

}  // namespace

namespace detail {

uint32_t reachabilityFlagsFromTables(const SocketAddress& address, const std::string& ipv4Routes,
                                     const std::string& ipv6Routes, const std::map<std::string, bool>& interfaceUp,
                                     const std::vector<SocketAddress>& ownAddresses) {
    uint32_t flags = 0;
    bool loopback = false;
    RouteMatch best;
    if (address.isIPv4()) {
        uint32_t a = address.ipv4Address();
        loopback = (a >> 24) == 127;
        // Columns: Iface Destination Gateway Flags RefCnt Use Metric Mask ...; addresses
        // are the in-memory (network order) words printed in hex.
        std::istringstream in(ipv4Routes);
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            std::istringstream ls(line);
            std::string iface, dest, gw, fl, refcnt, use, metric, mask;
            if (!(ls >> iface >> dest >> gw >> fl >> refcnt >> use >> metric >> mask)) continue;
            unsigned long d, m, f;
            if (!hex(dest, d) || !hex(mask, m) || !hex(fl, f)) continue;
            if (!(f & RTF_UP) || (f & RTF_REJECT) || !interfaceUsable(interfaceUp, iface)) continue;
            uint32_t an = htonl(a);
            if ((an & uint32_t(m)) != (uint32_t(d) & uint32_t(m))) continue;
            // Counting the mask's set bits gives the prefix length in either byte order:
            // 0x00FFFFFF gives 24.
            consider(best, __builtin_popcount(uint32_t(m)), (f & RTF_GATEWAY) != 0, iface);
        }
    } else if (address.isIPv6()) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(address.get());
        const uint8_t* a = sin6->sin6_addr.s6_addr;
        loopback = IN6_IS_ADDR_LOOPBACK(&sin6->sin6_addr);
        // Columns: dest plen src splen nexthop metric refcnt use flags iface.
        std::istringstream in(ipv6Routes);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream ls(line);
            std::string dest, plen, src, splen, hop, metric, refcnt, use, fl, iface;
            if (!(ls >> dest >> plen >> src >> splen >> hop >> metric >> refcnt >> use >> fl >> iface)) continue;
            uint8_t d[16];
            if (!hexToBytes(dest, d, 16)) continue;
            unsigned long p, f;
            // The prefix length is hexadecimal too: "40" means 64 bits.
            if (!hex(plen, p) || !hex(fl, f)) continue;
            if (p > 128 || !(f & RTF_UP) || (f & RTF_REJECT) || !interfaceUsable(interfaceUp, iface)) continue;
            if (!prefixMatches(a, d, unsigned(p))) continue;
            consider(best, int(p), (f & RTF_GATEWAY) != 0, iface);
        }
    } else {
        return 0;
    }

    bool own = false;
    // Only the address itself is compared; the port plays no part.
    for (auto& o : ownAddresses) {
        if (o.family() != address.family()) continue;
        if (address.isIPv4() && o.ipv4Address() == address.ipv4Address()) own = true;
        if (address.isIPv6() &&
            std::memcmp(&reinterpret_cast<const sockaddr_in6*>(o.get())->sin6_addr,
                        &reinterpret_cast<const sockaddr_in6*>(address.get())->sin6_addr, 16) == 0)
            own = true;
    }
    // Loopback and own addresses are settled before the routes are consulted, so they count as
    // reachable without a matching row. Loopback still needs "lo" to be up and running.
    if (loopback) {
        if (!interfaceUsable(interfaceUp, "lo")) return 0;
        return NetReachability::kReachable | NetReachability::kIsLocalAddress | NetReachability::kIsDirect;
    }
    if (own) return NetReachability::kReachable | NetReachability::kIsLocalAddress | NetReachability::kIsDirect;
    if (!best.found) return 0;
    flags = NetReachability::kReachable;
    // A route without a gateway leads straight onto the link, so the target counts as direct.
    if (!best.gateway) flags |= NetReachability::kIsDirect;
    if (isWWANInterface(best.iface)) flags |= NetReachability::kIsWWAN;
    return flags;
}

}  // namespace detail

// False means the state could not be read, while true with flags of 0 means it was read and no way
// to the address was found. checkForChange() treats these as different states.
bool NetReachability::systemFlags(const SocketAddress& address, uint32_t& flags) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    std::map<std::string, bool> up;
    std::vector<SocketAddress> own;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_name) continue;
        bool usable = (i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_RUNNING);
        // getifaddrs() lists an interface once for each of its addresses, so the entries are
        // merged: one usable entry makes the name usable.
        up[i->ifa_name] = up[i->ifa_name] || usable;
        // An entry may have no address at all, hence the null test before the family is read.
        if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET)
            own.emplace_back(i->ifa_addr, socklen_t(sizeof(sockaddr_in)));
        else if (i->ifa_addr && i->ifa_addr->sa_family == AF_INET6)
            own.emplace_back(i->ifa_addr, socklen_t(sizeof(sockaddr_in6)));
    }
    freeifaddrs(list);
    std::string v4 = readText("/proc/net/route");
    std::string v6 = readText("/proc/net/ipv6_route");
    // A readable IPv4 table has at least its header line, so empty text means the read failed. An
    // empty IPv6 table is accepted as having no routes.
    if (address.isIPv4() && v4.empty()) return false;
    flags = detail::reachabilityFlagsFromTables(address, v4, v6, up, own);
    return true;
}

NetReachability::NetReachability(const SocketAddress& address)
    : runLoop_(&RunLoop::current()), address_(address), reader_(&NetReachability::systemFlags) {}

std::unique_ptr<NetReachability> NetReachability::withDefaultRoute(bool defaultRoute) {
    return withIPv4Address(defaultRoute ? 0 : 0xA9FE0000);  // 169.254.0.0
}

std::unique_ptr<NetReachability> NetReachability::withIPv4Address(uint32_t hostOrderAddress) {
    SocketAddress a = SocketAddress::ipv4(hostOrderAddress, 0);
    return withAddress(&a);
}

std::unique_ptr<NetReachability> NetReachability::withAddress(const SocketAddress* address) {
    if (!address || !(address->isIPv4() || address->isIPv6())) return nullptr;
    return std::unique_ptr<NetReachability>(new NetReachability(*address));
}

NetReachability::~NetReachability() { stopNotifier(); }

bool NetReachability::getFlags(uint32_t& flags) const {
    // Cleared first, so a caller that ignores a failure does not read an uninitialised value.
    flags = 0;
    return reader_ && reader_(address_, flags);
}

bool NetReachability::isReachable() const {
    uint32_t f;
    if (!getFlags(f)) return false;
    // The table reader does not set kConnectionRequired; the test matters for a reader installed
    // with setFlagsReader().
    return (f & kReachable) && !(f & kConnectionRequired);
}

bool NetReachability::isUsingCell() const {
    uint32_t f;
    if (!getFlags(f)) return false;
    return (f & kReachable) && !(f & kConnectionRequired) && (f & kIsWWAN);
}

std::string NetReachability::description() const {
    char buf[96];
    std::snprintf(buf, sizeof buf, "<NetReachability = 0x%08X | reachable = %i>",
                  unsigned(reinterpret_cast<uintptr_t>(this)), int(isReachable()));
    return buf;
}

bool NetReachability::startNotifier() {
    if (source_ || timer_) return true;
    if (!runLoop_->isCurrent()) return false;
    uint32_t f;
    // The baseline for later comparisons, taken before listening starts. Without it the first
    // event would be compared with an empty or outdated value and could post a change that did not
    // happen.
    lastFlags_ = getFlags(f) ? std::optional<uint32_t>(f) : std::nullopt;
    netlink_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (netlink_ >= 0) {
        sockaddr_nl nl{};
        nl.nl_family = AF_NETLINK;
        nl.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_IFADDR | RTMGRP_IPV6_ROUTE;
        if (::bind(netlink_, reinterpret_cast<sockaddr*>(&nl), sizeof nl) == 0) {
            // The callback holds a plain pointer to this object, so the source must be gone before
            // the object is; the destructor sees to that through stopNotifier().
            source_ = runLoop_->addSource(netlink_, kSourceRead, [this](int, unsigned) { drainNetlink(); });
            return true;
        }
        ::close(netlink_);
        netlink_ = -1;
    }
    // No route notifications here: look every few seconds instead.
    timer_ = runLoop_->addTimer(kPollInterval, true, [this](Timer&) { checkForChange(); });
    return true;
}

void NetReachability::stopNotifier() {
    // The source is removed before its descriptor is closed, so the run loop is not left watching
    // a closed or reused number. Each member is then reset, which makes a second call harmless and
    // a restart possible.
    if (source_) runLoop_->removeSource(source_);
    source_ = 0;
    if (netlink_ >= 0) ::close(netlink_);
    netlink_ = -1;
    if (timer_) timer_->invalidate();
    timer_.reset();
}

void NetReachability::drainNetlink() {
    char buf[8192];
    // The messages serve only as a signal and their contents are dropped. Reading until nothing is
    // left lets a burst of route changes end in a single check.
    while (netlink_ >= 0 && ::recv(netlink_, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
    checkForChange();
}

void NetReachability::checkForChange() {
    uint32_t f;
    // An unreadable state is kept as an empty value, so going from readable to unreadable, or
    // back, is also a change.
    std::optional<uint32_t> now = getFlags(f) ? std::optional<uint32_t>(f) : std::nullopt;
    if (now == lastFlags_) return;
    // Stored before posting, so an observer that calls checkForChange() itself does not set off
    // the same notification again.
    lastFlags_ = now;
    NotificationCenter::defaultCenter().post(kChangedNotification, this);
}

}  // namespace ql
