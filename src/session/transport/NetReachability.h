// Is an address reachable now without first bringing a link up, and over a mobile
// (WWAN) link? Answered from the kernel's routing tables and interface states; with
// startNotifier() a change is posted as "kNetworkReachabilityChangedNotification"
// (object: the NetReachability*) on the creating thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/RunLoop.h"
#include "session/transport/SocketAddress.h"

namespace ql {

class NetReachability {
public:
    enum Flags : uint32_t {
        kTransientConnection = 1,
        kReachable = 2,
        kConnectionRequired = 4,
        kIsLocalAddress = 0x10000,
        kIsDirect = 0x20000,
        kIsWWAN = 0x40000,
    };
    static constexpr const char* kChangedNotification = "kNetworkReachabilityChangedNotification";
    // Reads the current flags for an address; false when they cannot be read.
    using FlagsReader = std::function<bool(const SocketAddress&, uint32_t& flags)>;

    // YES: 0.0.0.0 (any route out); NO: 169.254.0.0 (the local link).
    static std::unique_ptr<NetReachability> withDefaultRoute(bool defaultRoute);
    static std::unique_ptr<NetReachability> withIPv4Address(uint32_t hostOrderAddress);
    // None when the address is none or neither IPv4 nor IPv6.
    static std::unique_ptr<NetReachability> withAddress(const SocketAddress* address);
    ~NetReachability();
    NetReachability(const NetReachability&) = delete;
    NetReachability& operator=(const NetReachability&) = delete;

    bool isReachable() const;
    bool isUsingCell() const;
    bool getFlags(uint32_t& flags) const;
    std::string description() const;

    // Watches routing and address changes (netlink; a periodic check where that is not
    // available) on the creating thread's run loop. Call on that thread.
    bool startNotifier();
    void stopNotifier();
    // Compares the flags with the last ones seen and posts the notification on a change.
    void checkForChange();

    // Replaces the flag source (tests); the default reads the kernel's tables.
    void setFlagsReader(FlagsReader reader) { reader_ = std::move(reader); }
    static bool systemFlags(const SocketAddress& address, uint32_t& flags);

private:
    explicit NetReachability(const SocketAddress& address);
    void drainNetlink();

    RunLoop* runLoop_;
    SocketAddress address_;
    FlagsReader reader_;
    int netlink_ = -1;
    RunLoop::SourceId source_ = 0;
    TimerRef timer_;
    std::optional<uint32_t> lastFlags_;
};

namespace detail {
// Flags for an address from /proc/net/route and /proc/net/ipv6_route texts, the
// interfaces' up-and-running states and the machine's own addresses.
uint32_t reachabilityFlagsFromTables(const SocketAddress& address, const std::string& ipv4Routes,
                                     const std::string& ipv6Routes, const std::map<std::string, bool>& interfaceUp,
                                     const std::vector<SocketAddress>& ownAddresses);
}  // namespace detail

}  // namespace ql
