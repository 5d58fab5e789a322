/*
 * Wraps one BonjourBrowser for a single service type and passes its findings on to a delegate.
 * startUsingRunLoop() creates the platform browser and stop() destroys it, so each start gets a
 * new one, and resolving works only between the two. Delegate calls go through implements(), which
 * checks both the pointer and the stored operation mask.
 */
#include "session/transport/NetServiceBrowser.h"

#include <cstdio>

#include "platform/RunLoop.h"

namespace ql {

NetServiceBrowser::NetServiceBrowser(const std::string& domain, const std::string& type) : domain_(domain), type_(type) {}

std::unique_ptr<NetServiceBrowser> NetServiceBrowser::tcpBrowser(const std::string& domain,
                                                                 const std::string& applicationProtocol) {
    return std::make_unique<NetServiceBrowser>(domain, serviceTypeString(applicationProtocol, "tcp"));
}

NetServiceBrowser::~NetServiceBrowser() { stop(); }

void NetServiceBrowser::setDelegate(NetServiceBrowserDelegate* delegate) {
    delegate_ = delegate;
    // The mask is read once, here; a delegate whose answer changes later has to be set again.
    delegateMethods_ = delegate ? delegate->implementedBrowserOperations() : 0;
}

bool NetServiceBrowser::startUsingRunLoop(RunLoop& loop) {
    // runLoop_ doubles as the "already started" mark. The empty type is refused here because
    // back() below needs at least one character.
    if (runLoop_ || type_.empty()) return false;
    runLoop_ = &loop;
    netBrowser_ = std::make_unique<BonjourBrowser>();
    // avahi names types without the final dot.
    std::string type = type_.back() == '.' ? type_.substr(0, type_.size() - 1) : type_;
    bool ok = netBrowser_->start(type, domain_, loop, [this](const BonjourService& s, bool removed) {
        if (removed) {
            if (implements(NetServiceBrowserDelegate::kBrowserDidRemoveService)) delegate_->browserDidRemoveService(*this, s);
        } else if (implements(NetServiceBrowserDelegate::kBrowserDidAddService)) {
            delegate_->browserDidAddService(*this, s);
        }
    });
    if (!ok) {
        // Clears runLoop_ so that another start is possible. running_ is still false, so the
        // delegate gets no browserWillStop.
        stop();
        return false;
    }
    running_ = true;
    if (implements(NetServiceBrowserDelegate::kBrowserDidStart)) delegate_->browserDidStart(*this);
    return true;
}

void NetServiceBrowser::stop() {
    if (running_) {
        // Sent while the platform browser still exists, so the delegate can still cancel its
        // resolves from this call.
        if (implements(NetServiceBrowserDelegate::kBrowserWillStop)) delegate_->browserWillStop(*this);
        running_ = false;
    }
    if (netBrowser_) netBrowser_->stop();
    netBrowser_.reset();
    runLoop_ = nullptr;
}

std::string NetServiceBrowser::description() const {
    char buf[96];
    std::snprintf(buf, sizeof buf, "<NetServiceBrowser = 0x%08X | running = %i>",
                  unsigned(reinterpret_cast<uintptr_t>(this)), int(running_));
    return buf;
}

uint64_t NetServiceBrowser::resolve(const BonjourService& service, double timeout, BonjourBrowser::ResolveHandler done) {
    // Without a started browser the id is 0 and the handler is dropped without being called.
    return netBrowser_ ? netBrowser_->resolve(service, timeout, std::move(done)) : 0;
}

void NetServiceBrowser::cancelResolve(uint64_t id) {
    if (netBrowser_) netBrowser_->cancelResolve(id);
}

}  // namespace ql
