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
    return all.find("win") != std::string::npos ? 1 : -1;
}

}  // namespace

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
            if (txt->has("os")) computerType = txt->stringValue("os") == "mac" ? 0 : 1;
            if (txt->has("encrypted")) {
                s->setSshEnabled(Value(txt->stringValue("encrypted")).asBool());
                if (txt->has("sshusername")) s->setSshUsername(txt->stringValue("sshusername"));
                if (txt->has("sshAddress")) s->setSshHost(txt->stringValue("sshAddress"));
                if (txt->has("sshPort")) {
                    int64_t port = 0;
                    leadingInteger(txt->stringValue("sshPort"), port);
                    if (port >= 1 && port <= 65535 && port != 22) s->setSshHost(s->sshHost() + ":" + std::to_string(port));
                }
            }
        }
    }
    s->setComputerType(computerType);
    s->setSoulname(s->name());
    s->setPassword("");
    s->setIsOnline(true);
    return s;
}

bool GameClient::startDiscoveringServersWithIdentifier(const std::string& identifier) {
    if (discovering_ || identifier.empty()) return false;
    onlineServers_.clear();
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
    if (implements(GameClientDelegate::kWillStopDiscoveringServers)) delegate_->gameClientWillStopDiscoveringServers(*this);
    if (browser_) {
        browser_->setDelegate(nullptr);
        browser_->stop();
    }
    browser_.reset();
    onlineServers_.clear();
    discovering_ = false;
}

std::vector<GameClient::PeerRef> GameClient::onlineServers() const {
    std::vector<PeerRef> out;
    for (const auto& [key, entry] : onlineServers_)
        if (entry.peer) out.push_back(entry.peer);
    return out;
}

void GameClient::tellOnlineServersChanged() {
    if (implements(GameClientDelegate::kDidUpdateOnlineServers)) delegate_->gameClientDidUpdateOnlineServers(*this);
}

void GameClient::browserDidAddService(NetServiceBrowser&, const BonjourService& service) {
    ServiceKey key = keyOf(service);
    OnlineServer& entry = onlineServers_[key];
    entry.instances.insert(service);
    if (!entry.peer && !entry.resolving) resolveOne(key);
}

void GameClient::browserDidRemoveService(NetServiceBrowser&, const BonjourService& service) {
    auto it = onlineServers_.find(keyOf(service));
    if (it == onlineServers_.end()) return;
    OnlineServer& entry = it->second;
    entry.instances.erase(service);
    if (entry.instances.empty()) {
        if (entry.resolving && browser_) browser_->cancelResolve(entry.resolving);
        bool hadPeer = entry.peer != nullptr;
        onlineServers_.erase(it);
        if (hadPeer) tellOnlineServersChanged();
    } else if (entry.peer && entry.resolvedFrom == service && !entry.resolving) {
        // Still announced elsewhere (another interface or address family): look again
        // there, keeping the peer meanwhile.
        resolveOne(it->first);
    }
}

void GameClient::resolveOne(const ServiceKey& key) {
    auto it = onlineServers_.find(key);
    if (it == onlineServers_.end() || it->second.instances.empty() || !browser_) return;
    // An IPv4 announcement first: its address is the one a saved computer has.
    const auto& instances = it->second.instances;
    auto pick = std::find_if(instances.begin(), instances.end(), [](const BonjourService& s) { return s.protocol == 0; });
    BonjourService from = pick != instances.end() ? *pick : *instances.begin();
    it->second.resolving = browser_->resolve(from, kResolveTimeout, [this, key, from](std::optional<BonjourResolution> r) {
        serviceResolved(key, from, std::move(r));
    });
}

void GameClient::serviceResolved(const ServiceKey& key, const BonjourService& from, std::optional<BonjourResolution> r) {
    auto it = onlineServers_.find(key);
    if (it == onlineServers_.end()) return;
    OnlineServer& entry = it->second;
    entry.resolving = 0;
    // A service that does not resolve, or to no usable address, is left out until it is
    // reported again.
    if (!r) return;
    auto address = numericSocketAddress(r->address, r->port);
    if (!address) return;
    PeerRef peer = GamePeer::withNameAndAddress(from.name, &*address);
    if (!peer) return;
    peer->setServerInfo(serverInfoForService(peer->name(), *r));
    entry.peer = std::move(peer);
    entry.resolvedFrom = from;
    tellOnlineServersChanged();
}

}  // namespace ql
