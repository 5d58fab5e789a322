// Browses the local network for one DNS-SD service type and reports services as they come
// and go, on the run loop it was started on. A thin layer over the platform's Bonjour
// browser (avahi), which also resolves the services it found.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/Bonjour.h"

namespace ql {

class NetServiceBrowser;
class RunLoop;

// Every operation is optional: a delegate lists the ones it implements, and only those
// are called.
class NetServiceBrowserDelegate {
public:
    enum Operation : uint64_t {
        kBrowserDidStart = 1,
        kBrowserDidAddService = 2,
        kBrowserDidRemoveService = 4,
        kBrowserWillStop = 8,
    };
    virtual ~NetServiceBrowserDelegate() = default;
    virtual uint64_t implementedBrowserOperations() const = 0;
    virtual void browserDidStart(NetServiceBrowser&) {}
    virtual void browserDidAddService(NetServiceBrowser&, const BonjourService&) {}
    virtual void browserDidRemoveService(NetServiceBrowser&, const BonjourService&) {}
    virtual void browserWillStop(NetServiceBrowser&) {}
};

class NetServiceBrowser {
public:
    // An empty domain means the default domains.
    NetServiceBrowser(const std::string& domain, const std::string& type);
    // Type "_<protocol>._tcp."; none when the protocol is empty.
    static std::unique_ptr<NetServiceBrowser> tcpBrowser(const std::string& domain, const std::string& applicationProtocol);
    ~NetServiceBrowser();
    NetServiceBrowser(const NetServiceBrowser&) = delete;
    NetServiceBrowser& operator=(const NetServiceBrowser&) = delete;

    const std::string& domain() const { return domain_; }
    const std::string& type() const { return type_; }
    void setDelegate(NetServiceBrowserDelegate* delegate);
    NetServiceBrowserDelegate* delegate() const { return delegate_; }

    // False when already started or the platform browser cannot start.
    bool startUsingRunLoop(RunLoop& loop);
    void stop();
    bool isRunning() const { return running_; }
    std::string description() const;

    // Resolves a service this browser reported (see BonjourBrowser::resolve).
    uint64_t resolve(const BonjourService& service, double timeout, BonjourBrowser::ResolveHandler done);
    void cancelResolve(uint64_t id);

private:
    bool implements(uint64_t op) const { return delegate_ && (delegateMethods_ & op); }
    std::string domain_;
    std::string type_;
    NetServiceBrowserDelegate* delegate_ = nullptr;
    uint64_t delegateMethods_ = 0;
    RunLoop* runLoop_ = nullptr;
    std::unique_ptr<BonjourBrowser> netBrowser_;
    bool running_ = false;
};

}  // namespace ql
