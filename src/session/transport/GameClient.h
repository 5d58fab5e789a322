// The session's peer client: makes the peer for a server record, connects it, keeps
// track of which peers are connecting and which are connected, and turns their events
// into calls on its delegate (the session controller). Everything runs on the session's
// connection thread.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "platform/Value.h"
#include "session/transport/GamePeer.h"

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

class GameClient : public GamePeerDelegate {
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

    bool isDiscovering() const { return discovering_; }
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

    std::set<PeerRef> connected_;
    std::string name_;
    Value plist_;
    std::set<PeerRef> connecting_;
    GameClientDelegate* delegate_ = nullptr;
    uint64_t delegateMethods_ = 0;
};

}  // namespace ql
