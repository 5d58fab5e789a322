// Listening sockets. A TCPService owns a socket listening on the loopback interface
// only (127.0.0.1: a local forward must never be reachable from other machines); a
// TCPServer turns accepted sockets into TCPServerConnections on the listener's run loop
// and serves at most maxConnections() of them at a time (one by default), refusing
// more.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/RunLoop.h"
#include "session/transport/SocketAddress.h"
#include "session/transport/TCPConnection.h"

namespace ql {

class TCPServer;

class TCPService {
public:
    // Port 0 takes a free port (see localPort() once started).
    explicit TCPService(uint16_t port);
    virtual ~TCPService();
    TCPService(const TCPService&) = delete;
    TCPService& operator=(const TCPService&) = delete;

    // Binds 127.0.0.1:port and listens, accepting on `loop` (which must be the calling
    // thread's). False if already started or the port cannot be had.
    virtual bool startUsingRunLoop(RunLoop& loop);
    virtual void stop();
    bool isRunning() const { return running_; }
    uint16_t localPort() const { return local_ ? local_->port() : 0; }
    uint32_t localIPv4Address() const { return local_ ? local_->ipv4Address() : 0; }
    std::optional<std::string> localAddress() const;
    virtual std::string description() const;

protected:
    // Takes ownership of the accepted socket. The base has no use for it and closes it.
    virtual void handleNewConnection(int fd, const SocketAddress* remote);
    void stopService();

public:
    // After accept fails for want of descriptors or memory, accepting pauses this long.
    static constexpr double kAcceptRetryDelay = 0.25;

private:
    void acceptPending();
    void pauseAccepting();

    uint16_t port_;
    RunLoop* runLoop_ = nullptr;
    int socket_ = -1;
    RunLoop::SourceId source_ = 0;
    std::optional<SocketAddress> local_;
    bool running_ = false;
    bool acceptPaused_ = false;
    TimerRef resumeTimer_;
};

class TCPServerConnection : public TCPConnection {
public:
    TCPServer* server() const { return server_; }

protected:
    using TCPConnection::TCPConnection;
    void doInvalidate() override;
    const char* className() const override { return "TCPServerConnection"; }

private:
    friend class TCPConnection;
    friend class TCPServer;
    TCPServer* server_ = nullptr;
};

// Every operation is optional: a delegate lists the ones it implements in
// implementedServerOperations(), and only those are called.
class TCPServerDelegate {
public:
    enum Operation : uint64_t {
        kServerDidStart = 1,
        kServerDidEnableBonjour = 2,
        kServerShouldAcceptConnection = 4,
        kServerDidOpenConnection = 8,
        kServerDidCloseConnection = 16,
        kServerWillDisableBonjour = 32,
        kServerWillStop = 64,
    };
    virtual ~TCPServerDelegate() = default;
    virtual uint64_t implementedServerOperations() const = 0;

    virtual void serverDidStart(TCPServer&) {}
    virtual bool serverShouldAcceptConnectionFromAddress(TCPServer&, const SocketAddress* /*address*/) { return true; }
    virtual void serverDidOpenConnection(TCPServer&, const std::shared_ptr<TCPServerConnection>&) {}
    virtual void serverDidCloseConnection(TCPServer&, const std::shared_ptr<TCPServerConnection>&) {}
    virtual void serverWillStop(TCPServer&) {}
};

class TCPServer : public TCPService {
public:
    static bool useConnectionThreads() { return false; }

    explicit TCPServer(uint16_t port);
    ~TCPServer() override;

    void setDelegate(TCPServerDelegate* delegate);
    TCPServerDelegate* delegate() const { return delegate_; }
    // Live connections served at once; a connection beyond it is closed at once.
    void setMaxConnections(size_t n) { maxConnections_ = n; }
    size_t maxConnections() const { return maxConnections_; }

    bool startUsingRunLoop(RunLoop& loop) override;
    void stop() override;
    // A copy of the live connections (thread-safe).
    std::vector<std::shared_ptr<TCPServerConnection>> allConnections() const;
    std::string description() const override;

protected:
    void handleNewConnection(int fd, const SocketAddress* remote) override;
    virtual std::shared_ptr<TCPServerConnection> makeConnection(int fd);

private:
    friend class TCPServerConnection;
    void addConnection(const std::shared_ptr<TCPServerConnection>& c);
    void removeConnection(TCPServerConnection& c);
    bool implements(uint64_t op) const { return delegate_ && (delegateMethods_ & op); }

    std::set<std::shared_ptr<TCPServerConnection>> connections_;
    mutable std::mutex connectionsMutex_;
    TCPServerDelegate* delegate_ = nullptr;
    uint64_t delegateMethods_ = 0;
    size_t maxConnections_ = 1;
};

}  // namespace ql
