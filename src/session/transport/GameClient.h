// The session's peer client: makes the peer for a server record, connects it, keeps
// track of which peers are connecting and which are connected, and turns their events
// into calls on its delegate (the session controller). Everything runs on the session's
// connection thread.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/Value.h"
#include "session/transport/GamePeer.h"
#include "session/transport/NetServiceBrowser.h"

namespace ql {

class GameClient;

// Every operation is optional: a delegate lists the ones it implements in
// implementedClientOperations(), and only those are called.
class GameClientDelegate {
public:
    enum Operation : uint64_t {
        kDidStartDiscoveringServers = 1,
        kDidUpdateOnlineServers = 2,
        kWillStopDiscoveringServers = 4,
        kDidFailConnectingToServer = 8,
        kDidConnectToServer = 16,
        kDidReceiveData = 32,
        kDidDisconnectFromServer = 64,
    };
    virtual ~GameClientDelegate() = default;
    virtual uint64_t implementedClientOperations() const = 0;

    virtual void gameClientDidStartDiscoveringServers(GameClient&) {}
    virtual void gameClientDidUpdateOnlineServers(GameClient&) {}
    virtual void gameClientWillStopDiscoveringServers(GameClient&) {}
    // Part of the protocol; this client reports a failed open through the connection's
    // error text instead and never sends it.
    virtual void gameClientDidFailConnectingToServer(GameClient&, GamePeer&) {}
    virtual void gameClientDidConnectToServer(GameClient&, GamePeer&) {}
    virtual void gameClientDidReceiveData(GameClient&, const Bytes&, GamePeer&, bool /*immediate*/) {}
    virtual void gameClientDidDisconnectFromServer(GameClient&, GamePeer&) {}
};

class GameClient : public GamePeerDelegate, public NetServiceBrowserDelegate {
public:
    using PeerRef = std::shared_ptr<GamePeer>;

    // An empty name takes the device name. The property list is only kept.
    explicit GameClient(const std::string& name = "", Value infoPlist = {});
    ~GameClient() override;
    GameClient(const GameClient&) = delete;
    GameClient& operator=(const GameClient&) = delete;

    void setDelegate(GameClientDelegate* delegate);
    GameClientDelegate* delegate() const { return delegate_; }
    const std::string& name() const { return name_; }
    const Value& infoPlist() const { return plist_; }

    // The peer for a record: "connectingAddress:connectingPort" through
    // NetAddressFromString, named after the record. None when the address does not
    // resolve (this may block on a name server: call it on the connection thread).
    template <class Info>
    static PeerRef serverWithInfo(const std::shared_ptr<Info>& info) {
        if (!info) return nullptr;
        PeerRef p = serverWithName(info->name(), info->connectingAddress(), int(info->connectingPort()));
        if (p) p->setServerInfo(info);
        return p;
    }
    static PeerRef serverWithName(const std::string& name, const std::string& connectingAddress, int connectingPort);

    bool connectToServer(const PeerRef& peer, bool useEncryption,
                         double connectTimeout = TCPConnection::kDefaultConnectTimeout);
    // Sends only to a connected peer.
    bool sendData(const Bytes& data, GamePeer& peer, bool immediate);
    void disconnectFromServer(GamePeer& peer);

    // ---- discovery of servers on the local network (on the thread that started it) ----
    // How long a found service may take to resolve. One that does not (or resolves to no
    // address) is tried again for as long as it is announced: after kResolveRetryDelay,
    // then after twice as long each time, up to kResolveRetryMaxDelay.
    static constexpr double kResolveTimeout = 5.0;
    static constexpr double kResolveRetryDelay = 1.0;
    static constexpr double kResolveRetryMaxDelay = 60.0;
    // Services resolved at the same time; the others wait their turn (the daemon refuses a
    // client more than about a thousand lookups at once).
    static constexpr size_t kMaxResolving = 32;
    // Browses for "_<identifier>._tcp." in the default domains. False when already
    // discovering, for an empty identifier, or when browsing cannot start.
    bool startDiscoveringServersWithIdentifier(const std::string& identifier);
    void stopDiscoveringServers();
    bool isDiscoveringServers() const { return discovering_; }
    bool isDiscovering() const { return discovering_; }
    // The peers online now, each carrying the record made from its announcement; empty
    // when not discovering.
    std::vector<PeerRef> onlineServers() const;
    // The record of a resolved service announced under `peerName` (its TXT keys read).
    static std::shared_ptr<ServerInfo> serverInfoForService(const std::string& peerName,
                                                            const BonjourResolution& resolution);
    // NetServiceBrowserDelegate
    uint64_t implementedBrowserOperations() const override {
        return kBrowserDidAddService | kBrowserDidRemoveService;
    }
    void browserDidAddService(NetServiceBrowser& browser, const BonjourService& service) override;
    void browserDidRemoveService(NetServiceBrowser& browser, const BonjourService& service) override;
    size_t connectedServerCount() const { return connected_.size(); }
    bool isConnecting(const GamePeer& peer) const;
    bool isConnected(const GamePeer& peer) const;
    std::string description() const;

    // GamePeerDelegate
    void gamePeerDidConnect(GamePeer& peer) override;
    void gamePeerDidDisconnect(GamePeer& peer) override;
    void gamePeerDidReceiveData(GamePeer& peer, const Bytes& data, bool immediate) override;

protected:
    bool implements(uint64_t op) const { return delegate_ && (delegateMethods_ & op); }
    bool discovering_ = false;

private:
    static PeerRef find(const std::set<PeerRef>& set, const GamePeer& peer);
    // One service as the network sees it: the same name, type and domain on every
    // interface and address family is one computer.
    struct OnlineServer {
        std::set<BonjourService> instances;
        BonjourService resolvedFrom;
        PeerRef peer;
        uint64_t resolving = 0;  // the browser's id of the resolution under way
        uint64_t attempt = 0;    // its token (0: none under way)
        int failures = 0;
        bool waiting = false;    // in the queue
    };
    using ServiceKey = std::tuple<std::string, std::string, std::string>;
    static ServiceKey keyOf(const BonjourService& s) { return {s.name, s.type, s.domain}; }
    // Queues a service for resolving; the queue is worked off kMaxResolving at a time.
    void queueResolve(const ServiceKey& key);
    void resolveWaiting();
    void resolveOne(const ServiceKey& key);
    void cancelResolving(OnlineServer& entry);
    void serviceResolved(const ServiceKey& key, uint64_t attempt, const BonjourService& from,
                         std::optional<BonjourResolution> r);
    void tellOnlineServersChanged();

    std::unique_ptr<NetServiceBrowser> browser_;
    std::map<ServiceKey, OnlineServer> onlineServers_;
    std::deque<ServiceKey> resolveQueue_;
    std::set<uint64_t> resolvingNow_;  // tokens of the resolutions under way
    uint64_t nextAttempt_ = 0;
    std::shared_ptr<int> discoveryAlive_;  // replaced at each start, so late retries find out

    std::set<PeerRef> connected_;
    std::string name_;
    Value plist_;
    std::set<PeerRef> connecting_;
    GameClientDelegate* delegate_ = nullptr;
    uint64_t delegateMethods_ = 0;
};

}  // namespace ql
