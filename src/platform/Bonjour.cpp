/*
 * Keeps a live set of DNS-SD services and resolves them on demand, carrying avahi's callbacks over
 * to one run loop. A started browser owns an Impl with avahi's threaded poll, its client, one
 * service browser and the open resolutions. Once the client is running, clientCallback starts the
 * browsing, browseCallback updates the known set, and post() takes each change to the loop. An
 * open resolution ends by its answer, its timeout, a cancel, the loss of the daemon or stop().
 * Both threads use the client and the resolutions, so resolve() and cancelResolve() take the poll
 * lock, while stop() ends avahi's thread first.
 */
#include "platform/Bonjour.h"

#include <arpa/inet.h>
#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/thread-watch.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <map>
#include <set>

#include "platform/RunLoop.h"
#include "platform/SysLog.h"

namespace ql {

// Without the check an empty protocol over "tcp" would give "_._tcp.", which names no service
// type.
std::string serviceTypeString(const std::string& applicationProtocol, const std::string& transport) {
    if (applicationProtocol.empty() || transport.empty()) return "";
    return "_" + applicationProtocol + "._" + transport + ".";
}

// Everything below the public calls runs either on avahi's thread (the callbacks, which
// avahi runs with its poll lock held) or on the owner's loop with that lock taken.
struct BonjourBrowser::Impl {
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    AvahiServiceBrowser* browser = nullptr;
    AvahiTimeout* reconnect = nullptr;
    std::string type, domain;
    RunLoop* loop = nullptr;
    EventHandler onEvent;
    // Cleared by stop() on the loop: posts that arrive later are dropped.
    std::shared_ptr<bool> alive;
    std::set<BonjourService> known;
    bool full = false;  // services were left out for want of room
    struct Pending {
        AvahiServiceResolver* resolver = nullptr;
        ResolveHandler done;
    };
    std::map<uint64_t, Pending> resolves;
    uint64_t nextId = 1;

    // The closure shares ownership of the flag, so it can still read it when the loop runs it
    // after stop() has let go of the Impl. stop() clears the flag on that same loop, so it cannot
    // slip in between the check and the call.
    void post(std::function<void()> fn) {
        auto a = alive;
        loop->perform([a, fn = std::move(fn)] {
            if (*a) fn();
        });
    }
    void report(const BonjourService& s, bool removed) {
        EventHandler h = onEvent;
        post([h, s, removed] { h(s, removed); });
    }
    // The daemon went away: its services with it.
    void forgetAll() {
        // The removals are posted before the set is emptied, so the owner can drop what it was
        // told of, and a later browser can announce the same services as new.
        for (const auto& s : known) report(s, true);
        known.clear();
        if (browser) avahi_service_browser_free(browser);
        browser = nullptr;
        // Open resolutions are answered with nothing here. Their timers find no entry afterwards,
        // so they do not answer a second time.
        for (auto& [id, p] : resolves) {
            if (p.resolver) avahi_service_resolver_free(p.resolver);
            ResolveHandler done = std::move(p.done);
            post([done] { done(std::nullopt); });
        }
        resolves.clear();
    }
    void startBrowsing(AvahiClient* c);
    bool makeClient(std::string* error);
};

namespace {

// Null strings become empty ones. Interface and protocol take part in the comparison, so one name
// announced over IPv4 and IPv6 on interface 2 makes two entries in the known set.
BonjourService serviceOf(AvahiIfIndex interface, AvahiProtocol protocol, const char* name, const char* type,
                         const char* domain) {
    BonjourService s;
    s.interfaceIndex = interface;
    s.protocol = protocol;
    s.name = name ? name : "";
    s.type = type ? type : "";
    s.domain = domain ? domain : "";
    return s;
}

// Lets getnameinfo() write the text, because it adds the "%interface" suffix when a scope is set.
// An unknown family or a failed conversion gives "", which resolveCallback turns into "no result".
std::string numericAddress(const AvahiAddress* a, AvahiIfIndex interface, uint16_t port) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (a->proto == AVAHI_PROTO_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&ss);
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        // avahi holds the address in network byte order already, so unlike the port it is not
        // converted.
        in->sin_addr.s_addr = a->data.ipv4.address;
        len = sizeof(sockaddr_in);
    } else if (a->proto == AVAHI_PROTO_INET6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        std::memcpy(in6->sin6_addr.s6_addr, a->data.ipv6.address, 16);
        // A link-local address means nothing without its interface.
        if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr) && interface > 0) in6->sin6_scope_id = uint32_t(interface);
        len = sizeof(sockaddr_in6);
    } else {
        return "";
    }
    char host[1025], serv[32];
    if (getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return "";
    return host;
}

// Each string takes a length byte plus at most 255 bytes. For "a=1" and "bc=2", need is 4 + 5 = 9,
// the buffer gets 10 bytes and is cut back to the 9 written. An empty list still has room for the
// single zero byte that stands for an empty TXT record.
Bytes txtWire(AvahiStringList* txt) {
    size_t need = 0;
    for (AvahiStringList* l = txt; l; l = avahi_string_list_get_next(l))
        need += 1 + std::min<size_t>(avahi_string_list_get_size(l), 255);
    Bytes out(std::max<size_t>(need, 1) + 1, 0);
    size_t n = avahi_string_list_serialize(txt, out.data(), out.size());
    out.resize(std::min(n, out.size()));
    return out;
}

// Runs on avahi's thread with the poll lock held. avahi passes the resolver and not our id, so the
// entry is found by comparing pointers.
void resolveCallback(AvahiServiceResolver* r, AvahiIfIndex interface, AvahiProtocol, AvahiResolverEvent event,
                     const char*, const char*, const char*, const char* hostName, const AvahiAddress* a,
                     uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags, void* userdata) {
    auto* impl = static_cast<BonjourBrowser::Impl*>(userdata);
    auto it = impl->resolves.begin();
    while (it != impl->resolves.end() && it->second.resolver != r) ++it;
    // The first answer is enough: a resolver left in place would go on reporting changes. Erasing
    // the entry below also makes the later timeout a no-op.
    avahi_service_resolver_free(r);
    if (it == impl->resolves.end()) return;
    BonjourBrowser::ResolveHandler done = std::move(it->second.done);
    impl->resolves.erase(it);
    std::optional<BonjourResolution> result;
    if (event == AVAHI_RESOLVER_FOUND && a) {
        BonjourResolution res;
        res.hostName = hostName ? hostName : "";
        res.address = numericAddress(a, interface, port);
        res.port = port;
        res.txt = txtWire(txt);
        // A resolution without a usable address is reported like a failed one, so a handler that
        // gets a value can count on an address.
        if (!res.address.empty()) result = std::move(res);
    }
    impl->post([done, result] { done(result); });
}

void browseCallback(AvahiServiceBrowser* b, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                    const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* userdata) {
    auto* impl = static_cast<BonjourBrowser::Impl*>(userdata);
    switch (event) {
        case AVAHI_BROWSER_NEW: {
            BonjourService s = serviceOf(interface, protocol, name, type, domain);
            // With 4096 services known, the next one is logged and dropped, and full keeps further
            // ones from logging again. A removal that brings the set to 4095 clears full, so a new
            // overflow is logged once more.
            if (impl->known.size() >= BonjourBrowser::kMaxServices) {
                if (!impl->full)
                    sysLog(LogLevel::Error, "bonjour: more than " + std::to_string(BonjourBrowser::kMaxServices) +
                                                " services are announced; the others are left out");
                impl->full = true;
                return;
            }
            // A repeated announcement of a known service is not reported twice.
            if (!impl->known.insert(s).second) return;
            impl->report(s, false);
            break;
        }
        case AVAHI_BROWSER_REMOVE: {
            BonjourService s = serviceOf(interface, protocol, name, type, domain);
            // A service left out for want of room was never reported, so its removal is not
            // reported either.
            if (impl->known.erase(s)) impl->report(s, true);
            if (impl->known.size() < BonjourBrowser::kMaxServices) impl->full = false;
            break;
        }
        case AVAHI_BROWSER_FAILURE:
            sysLog(LogLevel::Error, std::string("bonjour: browsing failed: ") +
                                        avahi_strerror(avahi_client_errno(avahi_service_browser_get_client(b))));
            break;
        default: break;
    }
}

// Runs from avahi's loop, outside any client callback, which is why the old client can be freed
// here. forgetAll() has already freed the browser and resolvers that belonged to it.
void reconnectCallback(AvahiTimeout* t, void* userdata) {
    auto* impl = static_cast<BonjourBrowser::Impl*>(userdata);
    const AvahiPoll* api = avahi_threaded_poll_get(impl->poll);
    api->timeout_free(t);
    impl->reconnect = nullptr;
    if (impl->client) avahi_client_free(impl->client);
    impl->client = nullptr;
    impl->makeClient(nullptr);
}

void clientCallback(AvahiClient* c, AvahiClientState state, void* userdata) {
    auto* impl = static_cast<BonjourBrowser::Impl*>(userdata);
    if (state == AVAHI_CLIENT_S_RUNNING) {
        impl->startBrowsing(c);
    } else if (state == AVAHI_CLIENT_FAILURE) {
        impl->forgetAll();
        // The daemon went away: wait for it to come back with a new client (a client cannot
        // be freed inside its own callback).
        if (avahi_client_errno(c) == AVAHI_ERR_DISCONNECTED && impl->poll && !impl->reconnect) {
            const AvahiPoll* api = avahi_threaded_poll_get(impl->poll);
            struct timeval tv {};
            // A zero time already lies in the past, so the timer fires as soon as avahi's loop
            // comes round again.
            impl->reconnect = api->timeout_new(api, &tv, reconnectCallback, impl);
        } else {
            sysLog(LogLevel::Error, std::string("bonjour: ") + avahi_strerror(avahi_client_errno(c)));
        }
    } else if (state == AVAHI_CLIENT_CONNECTING) {
        impl->forgetAll();
    }
}

}  // namespace

// Takes the client as an argument because the first callback can come from inside
// avahi_client_new(), before the client member is set. The check keeps a repeated running state
// from adding a second browser.
void BonjourBrowser::Impl::startBrowsing(AvahiClient* c) {
    if (browser) return;
    browser = avahi_service_browser_new(c, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type.c_str(),
                                        domain.empty() ? nullptr : domain.c_str(), AvahiLookupFlags(0), browseCallback,
                                        this);
    if (!browser)
        sysLog(LogLevel::Error, std::string("bonjour: cannot browse: ") + avahi_strerror(avahi_client_errno(c)));
}

// Called by start() before avahi's thread exists, and by reconnectCallback() on that thread.
// AVAHI_CLIENT_NO_FAIL lets the client be made while the daemon is absent; it then stays in the
// connecting state until the daemon appears.
bool BonjourBrowser::Impl::makeClient(std::string* error) {
    int err = 0;
    // The client may call back (and start browsing) before it returns.
    AvahiClient* c = avahi_client_new(avahi_threaded_poll_get(poll), AVAHI_CLIENT_NO_FAIL, clientCallback, this, &err);
    if (!c) {
        std::string why = avahi_strerror(err);
        sysLog(LogLevel::Error, "bonjour: " + why);
        if (error) *error = why;
        return false;
    }
    client = c;
    return true;
}

BonjourBrowser::BonjourBrowser() = default;

BonjourBrowser::~BonjourBrowser() { stop(); }

bool BonjourBrowser::start(const std::string& type, const std::string& domain, RunLoop& loop, EventHandler onEvent,
                           std::string* error) {
    if (impl_) return false;
    auto impl = std::make_shared<Impl>();
    impl->type = type;
    impl->domain = domain;
    impl->loop = &loop;
    impl->onEvent = std::move(onEvent);
    impl->alive = std::make_shared<bool>(true);
    impl->poll = avahi_threaded_poll_new();
    if (!impl->poll) {
        if (error) *error = "cannot make avahi's event loop";
        return false;
    }
    if (!impl->makeClient(error)) {
        avahi_threaded_poll_free(impl->poll);
        return false;
    }
    if (avahi_threaded_poll_start(impl->poll) < 0) {
        if (error) *error = "cannot start avahi's thread";
        avahi_client_free(impl->client);
        avahi_threaded_poll_free(impl->poll);
        return false;
    }
    // Set only once everything has started, so a failed start() leaves the browser stopped and it
    // can be tried again.
    impl_ = std::move(impl);
    return true;
}

// Must run on the owner's loop, and without the poll lock, since it waits for avahi's thread to
// end. Handlers of open resolutions are dropped without being called.
void BonjourBrowser::stop() {
    if (!impl_) return;
    *impl_->alive = false;
    avahi_threaded_poll_stop(impl_->poll);
    // avahi's thread has ended: no callback runs from here on.
    for (auto& [id, p] : impl_->resolves)
        if (p.resolver) avahi_service_resolver_free(p.resolver);
    impl_->resolves.clear();
    // The order matters: freeing the client also frees the browsers and resolvers attached to it,
    // so they go first, and the poll they all run on goes last.
    if (impl_->browser) avahi_service_browser_free(impl_->browser);
    if (impl_->reconnect) avahi_threaded_poll_get(impl_->poll)->timeout_free(impl_->reconnect);
    if (impl_->client) avahi_client_free(impl_->client);
    avahi_threaded_poll_free(impl_->poll);
    impl_.reset();
}

bool BonjourBrowser::isRunning() const { return impl_ != nullptr; }

// Without a running browser or a handler it returns 0 and calls nothing. When the client is not
// ready or avahi refuses the resolver it also returns 0, but the handler gets an empty result on
// the loop.
uint64_t BonjourBrowser::resolve(const BonjourService& s, double timeout, ResolveHandler done) {
    if (!impl_ || !done) return 0;
    Impl* impl = impl_.get();
    // Held until the entry is in the map, so that resolveCallback cannot run before there is an
    // entry for it to find.
    avahi_threaded_poll_lock(impl->poll);
    uint64_t id = 0;
    if (impl->client && avahi_client_get_state(impl->client) == AVAHI_CLIENT_S_RUNNING) {
        AvahiServiceResolver* r = avahi_service_resolver_new(
            impl->client, s.interfaceIndex, s.protocol, s.name.c_str(), s.type.c_str(),
            s.domain.empty() ? nullptr : s.domain.c_str(),
            // The address of the family the service was announced on (an IPv4 announcement
            // resolves to its IPv4 address).
            s.protocol == AVAHI_PROTO_INET || s.protocol == AVAHI_PROTO_INET6 ? AvahiProtocol(s.protocol) : AVAHI_PROTO_UNSPEC,
            AvahiLookupFlags(0), resolveCallback, impl);
        if (r) {
            id = impl->nextId++;
            impl->resolves[id] = Impl::Pending{r, std::move(done)};
        }
    }
    avahi_threaded_poll_unlock(impl->poll);
    if (id == 0) {
        // Not resolvable now: say so on a later turn, as a resolution would.
        impl->post([done] { done(std::nullopt); });
        return 0;
    }
    std::weak_ptr<Impl> weak = impl_;
    auto alive = impl_->alive;
    // The timer is not taken back when an answer comes first; it then finds no entry for its id.
    // The closure uses this only after checking the flag, which the destructor clears through
    // stop().
    impl_->loop->perform(
        [this, weak, alive, id] {
            if (*alive && weak.lock()) cancelResolve(id, true);
        },
        timeout);
    return id;
}

void BonjourBrowser::cancelResolve(uint64_t id) { cancelResolve(id, false); }

// Whoever erases the entry under the lock owns the handler, so an answer and a timeout cannot both
// deliver. A plain cancel drops the handler silently.
void BonjourBrowser::cancelResolve(uint64_t id, bool timedOut) {
    if (!impl_ || id == 0) return;
    ResolveHandler done;
    avahi_threaded_poll_lock(impl_->poll);
    auto it = impl_->resolves.find(id);
    if (it != impl_->resolves.end()) {
        if (it->second.resolver) avahi_service_resolver_free(it->second.resolver);
        done = std::move(it->second.done);
        impl_->resolves.erase(it);
    }
    avahi_threaded_poll_unlock(impl_->poll);
    // Already on the loop, so the handler is called directly, and with the lock released so that
    // it may start another resolution.
    if (timedOut && done) done(std::nullopt);
}

}  // namespace ql
