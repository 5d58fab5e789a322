// Browsing and resolving DNS-SD services on the local network through the avahi daemon.
// avahi runs on a thread of its own; every result is handed to the run loop given at
// start, so nothing here ever blocks that loop, and nothing arrives after stop().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Value.h"

namespace ql {

class RunLoop;

// One announced service instance, as the browser reports it.
struct BonjourService {
    int interfaceIndex = -1;  // -1: any
    int protocol = -1;        // 0 IPv4, 1 IPv6, -1 any
    std::string name;         // the instance name ("Office Mac")
    std::string type;         // "_rfb._tcp"
    std::string domain;       // "local"
    auto operator<=>(const BonjourService&) const = default;
};

// Where a resolved service is.
struct BonjourResolution {
    std::string hostName;  // "office.local"
    std::string address;   // numeric, an IPv6 link-local one with its "%interface"
    int port = 0;
    Bytes txt;             // the TXT record in its wire form
};

class BonjourBrowser {
public:
    // removed: the service went away (or the daemon did).
    using EventHandler = std::function<void(const BonjourService& service, bool removed)>;
    using ResolveHandler = std::function<void(std::optional<BonjourResolution>)>;

    // At most this many services are tracked at once; more are ignored (and logged) until
    // some leave.
    static constexpr size_t kMaxServices = 4096;

    BonjourBrowser();
    ~BonjourBrowser();
    BonjourBrowser(const BonjourBrowser&) = delete;
    BonjourBrowser& operator=(const BonjourBrowser&) = delete;

    // Browses for `type` ("_rfb._tcp") in `domain` ("" for the default ones). Events run on
    // `loop`. Waits for the daemon when it is not running yet; false (with a reason) only
    // when there is no system bus or avahi cannot start at all.
    bool start(const std::string& type, const std::string& domain, RunLoop& loop, EventHandler onEvent,
               std::string* error = nullptr);
    void stop();
    bool isRunning() const;

    // Resolves a service without waiting; `done` runs once on the loop, with nothing when
    // the service does not answer within `timeout` seconds. Returns an id for
    // cancelResolve (0 when not running: `done` is then not called).
    uint64_t resolve(const BonjourService& service, double timeout, ResolveHandler done);
    void cancelResolve(uint64_t id);

    struct Impl;

private:
    void cancelResolve(uint64_t id, bool timedOut);
    std::shared_ptr<Impl> impl_;
};

// The DNS-SD service type of an application protocol and a transport, "_rfb._tcp."; ""
// when either is empty.
std::string serviceTypeString(const std::string& applicationProtocol, const std::string& transport);

}  // namespace ql
