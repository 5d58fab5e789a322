// The discovery half of the peer client: browsing, resolving and the records made from
// what the services announce.
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>

#include "catalogue/ServerInfo.h"
#include "platform/RunLoop.h"
#include "platform/TextScan.h"
#include "platform/TxtRecord.h"
#include "session/transport/GameClient.h"

namespace ql {

namespace {

// The values of the TXT key "type" that mark one of the maker's companion servers.
bool isCompanionMarker(const std::string& v) { return v == "raveziruzaza" || v == "TessaryConnect"; }

// Accepts only a numeric host: with AI_NUMERICHOST a name fails at once instead of blocking on a
// name server. The first result is used, and the address object is built before the list that
// ai_addr points into is freed.
std::optional<SocketAddress> numericSocketAddress(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) return std::nullopt;
    SocketAddress a(res->ai_addr, res->ai_addrlen);
    freeaddrinfo(res);
    return a;
}

// 1 when the record's text (keys and values, read as ASCII) says "win", -1 otherwise and
// for anything that is not ASCII.
int computerTypeFromText(const TxtRecord& txt) {
    std::string all;
    for (const auto& it : txt.items()) {
        all += it.key;
        if (it.hasValue) all += "=" + std::string(it.value.begin(), it.value.end());
        all += ' ';
    }
    if (std::any_of(all.begin(), all.end(), [](char c) { return (unsigned char)c >= 0x80; })) return -1;
    // Keys count as much as values, and case matters: "os=win " gives 1, "os=Win " gives -1.
    return all.find("win") != std::string::npos ? 1 : -1;
}

}  // namespace

// Fills the record in layers. Every service starts as type 1 with the announced name, address and
// port; a companion marker raises it to type 3 and lets further TXT keys refine it. A TXT record
// that does not parse leaves type 1 and computer type -1.
std::shared_ptr<ServerInfo> GameClient::serverInfoForService(const std::string& peerName, const BonjourResolution& r) {
    auto s = ServerInfo::create();
    s->setServerType(1);
    s->setPort(r.port);
    s->setName(peerName);
    s->setAddress(r.address);
    std::optional<TxtRecord> txt = TxtRecord::parse(r.txt);
    int computerType = -1;
    if (txt) {
        computerType = computerTypeFromText(*txt);
        if (isCompanionMarker(txt->stringValue("type"))) {
            for (const char* suffix : {" (tessaryshare)", " (TessaryConnect)"}) {
                // Everything from the suffix on is cut, so "Studio" plus a suffix plus " (2)" also
                // becomes "Studio". Only the first suffix that matches is handled.
                size_t at = peerName.find(suffix);
                if (at != std::string::npos) {
                    s->setName(peerName.substr(0, at));
                    break;
                }
            }
            s->setServerType(3);
            s->setWayglyph(txt->stringValue("wayglyph"));
            int64_t externalPort = 0;
            leadingInteger(txt->stringValue("externalPort"), externalPort);
            s->setExternalPort(externalPort >= 0 && externalPort <= 65535 ? int(externalPort) : 0);
            s->setExternalAddress(txt->stringValue("externalAddress"));
            // An "os" key outranks the guess from the text: exactly "mac" gives 0, any other value
            // 1.
            if (txt->has("os")) computerType = txt->stringValue("os") == "mac" ? 0 : 1;
            if (txt->has("encrypted")) {
                s->setSshEnabled(Value(txt->stringValue("encrypted")).asBool());
                if (txt->has("sshusername")) s->setSshUsername(txt->stringValue("sshusername"));
                if (txt->has("sshAddress")) s->setSshHost(txt->stringValue("sshAddress"));
                if (txt->has("sshPort")) {
                    int64_t port = 0;
                    leadingInteger(txt->stringValue("sshPort"), port);
                    // The port is appended to the host, so this must follow the sshAddress step,
                    // which would overwrite it. Port 2222 adds ":2222"; 22, the SSH default, adds
                    // nothing.
                    if (port >= 1 && port <= 65535 && port != 22) s->setSshHost(s->sshHost() + ":" + std::to_string(port));
                }
            }
        }
    }
    s->setComputerType(computerType);
    // Read back from the record rather than from peerName, so that it has the name after any
    // suffix was cut.
    s->setSoulname(s->name());
    s->setPassword("");
    s->setIsOnline(true);
    return s;
}

bool GameClient::startDiscoveringServersWithIdentifier(const std::string& identifier) {
    if (discovering_ || identifier.empty()) return false;
    onlineServers_.clear();
    resolveQueue_.clear();
    resolvingNow_.clear();
    discoveryAlive_ = std::make_shared<int>(0);
    // The flag and the browser's delegate are set before the start, so the client's state is ready
    // for the first announcement; a failed start undoes the flag, and discovery can be tried
    // again.
    discovering_ = true;
    browser_ = NetServiceBrowser::tcpBrowser("", identifier);
    browser_->setDelegate(this);
    if (!browser_->startUsingRunLoop(RunLoop::current())) {
        browser_.reset();
        discovering_ = false;
        return false;
    }
    if (implements(GameClientDelegate::kDidStartDiscoveringServers)) delegate_->gameClientDidStartDiscoveringServers(*this);
    return true;
}

void GameClient::stopDiscoveringServers() {
    if (!discovering_) return;
    // The delegate is told before anything is cleared, so onlineServers() still gives the full
    // list inside this callback.
    if (implements(GameClientDelegate::kWillStopDiscoveringServers)) delegate_->gameClientWillStopDiscoveringServers(*this);
    if (browser_) {
        browser_->setDelegate(nullptr);
        browser_->stop();
    }
    browser_.reset();
    onlineServers_.clear();
    resolveQueue_.clear();
    resolvingNow_.clear();
    discoveryAlive_.reset();
    discovering_ = false;
}

std::vector<GameClient::PeerRef> GameClient::onlineServers() const {
    std::vector<PeerRef> out;
    // Services still resolving, or whose lookups have all failed so far, have no peer and are left
    // out. The order is that of the key: name, type, domain.
    for (const auto& [key, entry] : onlineServers_)
        if (entry.peer) out.push_back(entry.peer);
    return out;
}

void GameClient::tellOnlineServersChanged() {
    if (implements(GameClientDelegate::kDidUpdateOnlineServers)) delegate_->gameClientDidUpdateOnlineServers(*this);
}

void GameClient::browserDidAddService(NetServiceBrowser&, const BonjourService& service) {
    ServiceKey key = keyOf(service);
    // The first announcement creates the entry; the same service on a second interface only adds
    // an instance, and starts no lookup if there is a peer or one is under way.
    OnlineServer& entry = onlineServers_[key];
    entry.instances.insert(service);
    if (!entry.peer && !entry.attempt) {
        // Announced anew: it has its full number of tries again.
        entry.failures = 0;
        queueResolve(key);
    }
}

void GameClient::browserDidRemoveService(NetServiceBrowser&, const BonjourService& service) {
    auto it = onlineServers_.find(keyOf(service));
    if (it == onlineServers_.end()) return;
    OnlineServer& entry = it->second;
    entry.instances.erase(service);
    if (entry.instances.empty()) {
        // Done before the erase, because the entry holds the token and id needed to call the
        // lookup off. That may free a slot, hence resolveWaiting at the end.
        cancelResolving(entry);
        bool hadPeer = entry.peer != nullptr;
        onlineServers_.erase(it);  // a place it held in the queue is passed over
        if (hadPeer) tellOnlineServersChanged();
        resolveWaiting();
    } else if (entry.peer && entry.resolvedFrom == service && !entry.attempt) {
        // Still announced elsewhere (another interface or address family): look again
        // there, keeping the peer meanwhile.
        queueResolve(it->first);
    }
}

void GameClient::queueResolve(const ServiceKey& key) {
    auto it = onlineServers_.find(key);
    // A service has at most one live queue place or one lookup, so repeated requests, such as a
    // delayed retry after a new announcement, do nothing here.
    if (it == onlineServers_.end() || it->second.waiting || it->second.attempt) return;
    it->second.waiting = true;
    resolveQueue_.push_back(key);
    resolveWaiting();
}

void GameClient::resolveWaiting() {
    // With 40 services queued, 32 lookups start and 8 wait; each answer that frees a slot comes
    // back here for the next.
    while (browser_ && resolvingNow_.size() < kMaxResolving && !resolveQueue_.empty()) {
        ServiceKey key = std::move(resolveQueue_.front());
        resolveQueue_.pop_front();
        auto it = onlineServers_.find(key);
        // A key can be in the queue twice if its service left and returned meanwhile. The first
        // copy clears the waiting flag, so the second is skipped.
        if (it == onlineServers_.end() || !it->second.waiting) continue;
        it->second.waiting = false;
        resolveOne(key);
    }
}

void GameClient::cancelResolving(OnlineServer& entry) {
    if (!entry.attempt) return;
    // Removing the token frees the slot and also makes serviceResolved ignore an answer that still
    // arrives.
    resolvingNow_.erase(entry.attempt);
    if (entry.resolving && browser_) browser_->cancelResolve(entry.resolving);
    entry.attempt = 0;
    entry.resolving = 0;
}

void GameClient::resolveOne(const ServiceKey& key) {
    auto it = onlineServers_.find(key);
    if (it == onlineServers_.end() || it->second.instances.empty() || !browser_) return;
    // An IPv4 announcement first: its address is the one a saved computer has.
    const auto& instances = it->second.instances;
    auto pick = std::find_if(instances.begin(), instances.end(), [](const BonjourService& s) { return s.protocol == 0; });
    // Copied, because the instance may leave the set before the answer comes.
    BonjourService from = pick != instances.end() ? *pick : *instances.begin();
    // The count is not reset when discovery restarts, so a late answer from an earlier run cannot
    // match a newer lookup.
    const uint64_t attempt = ++nextAttempt_;
    it->second.attempt = attempt;
    resolvingNow_.insert(attempt);
    it->second.resolving = browser_->resolve(from, kResolveTimeout, [this, key, attempt, from](std::optional<BonjourResolution> r) {
        serviceResolved(key, attempt, from, std::move(r));
    });
}

void GameClient::serviceResolved(const ServiceKey& key, uint64_t attempt, const BonjourService& from,
                                 std::optional<BonjourResolution> r) {
    // A resolution called off (its service left) is not counted any more.
    if (!resolvingNow_.erase(attempt)) return;
    // Even when the entry is gone or has moved on to another attempt, the slot was freed above, so
    // the queue must be worked off.
    auto it = onlineServers_.find(key);
    if (it == onlineServers_.end() || it->second.attempt != attempt) {
        resolveWaiting();
        return;
    }
    OnlineServer& entry = it->second;
    entry.resolving = 0;
    entry.attempt = 0;
    PeerRef peer;
    if (r) {
        if (auto address = numericSocketAddress(r->address, r->port)) peer = GamePeer::withNameAndAddress(from.name, &*address);
    }
    if (!peer) {
        // No answer in time (a busy network or daemon), or no usable address: tried again
        // a little later, and less often each time, for as long as it is announced.
        if (!entry.peer) {
            // The wait doubles with each failure: 1, 2, 4, 8, 16, 32 seconds, then 64, which is
            // cut to 60 below. Capping the exponent at 6 also keeps the shift in range however
            // long the failures go on. An entry that already has a peer skips this and keeps that
            // peer.
            double delay = kResolveRetryDelay * double(1u << std::min(entry.failures, 6));
            ++entry.failures;
            std::weak_ptr<int> alive = discoveryAlive_;
            RunLoop::current().perform(
                [this, alive, key] {
                    // The token is checked before this client is touched: stopping discovery,
                    // which the destructor also does, releases it, and the retry then does
                    // nothing.
                    if (alive.lock()) queueResolve(key);
                },
                std::min(delay, kResolveRetryMaxDelay));
        }
        resolveWaiting();
        return;
    }
    entry.failures = 0;
    peer->setServerInfo(serverInfoForService(peer->name(), *r));
    entry.peer = std::move(peer);
    // Remembered so that browserDidRemoveService can tell whether the instance that left is the
    // one this peer's address came from.
    entry.resolvedFrom = from;
    // The delegate may stop discovery from this call, which clears the map and leaves entry
    // dangling. Nothing after it may use entry; resolveWaiting checks browser_ for itself.
    tellOnlineServersChanged();
    resolveWaiting();
}

}  // namespace ql
