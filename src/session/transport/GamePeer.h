// The peer that stands for one server: its address and the session's TCP connection.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/Value.h"
#include "session/transport/SocketAddress.h"
#include "session/transport/TCPConnection.h"

namespace ql {

class GamePeer;
class ServerInfo;

// What a peer reports to its owner (the peer client). All three are always sent.
class GamePeerDelegate {
public:
    virtual ~GamePeerDelegate() = default;
    virtual void gamePeerDidConnect(GamePeer& peer) = 0;
    virtual void gamePeerDidDisconnect(GamePeer& peer) = 0;
    virtual void gamePeerDidReceiveData(GamePeer& peer, const Bytes& data, bool immediate) = 0;
};

class GamePeer : public TCPConnectionDelegate, public std::enable_shared_from_this<GamePeer> {
public:
    // "uniqueID:name" or just "name" (the unique id is then "random"). None when the
    // address is none.
    static std::shared_ptr<GamePeer> withNameAndAddress(const std::string& name, const SocketAddress* address);
    ~GamePeer() override;
    GamePeer(const GamePeer&) = delete;
    GamePeer& operator=(const GamePeer&) = delete;

    // Makes the connection on the calling thread's run loop. False when the peer already
    // has one or none could be made.
    bool connectUsingEncryption(bool useEncryption, double connectTimeout = TCPConnection::kDefaultConnectTimeout);
    bool sendData(const Bytes& data, bool immediate);
    void disconnect();

    const std::shared_ptr<ServerInfo>& serverInfo() const { return serverInfo_; }
    void setServerInfo(std::shared_ptr<ServerInfo> info) { serverInfo_ = std::move(info); }
    TCPConnection* connection() const { return connection_.get(); }
    const SocketAddress* socketAddress() const { return &address_; }
    // Numeric host and port (so that it never waits for a name server).
    std::string address() const;
    const std::string& name() const { return name_; }
    const std::string& uniqueID() const { return uniqueID_; }
    bool isLocal() const { return local_; }
    bool isService() const { return service_; }
    bool isServer() const { return server_; }
    GamePeerDelegate* delegate() const { return delegate_; }
    void setDelegate(GamePeerDelegate* d) { delegate_ = d; }
    bool isConnecting() const { return connection_ != nullptr; }
    bool isConnected() const { return false; }
    std::string description() const;

    // TCPConnectionDelegate
    uint64_t implementedConnectionOperations() const override {
        return kConnectionDidFailOpening | kConnectionDidOpen | kConnectionDidClose | kConnectionDidReceiveData;
    }
    void connectionDidFailOpening(TCPConnection&) override;
    void connectionDidOpen(TCPConnection&) override;
    void connectionDidClose(TCPConnection&) override;
    void connectionDidReceiveData(TCPConnection&, const Bytes* data) override;

private:
    GamePeer() = default;

    bool service_ = false;
    bool server_ = false;
    SocketAddress address_;
    bool local_ = false;
    std::string name_;
    std::string uniqueID_;
    std::shared_ptr<TCPConnection> connection_;
    std::shared_ptr<ServerInfo> serverInfo_;
    bool disconnecting_ = false;
    GamePeerDelegate* delegate_ = nullptr;
};

}  // namespace ql
