// Joins one loopback TCP connection to one peer-to-peer tunnel: listens on 127.0.0.1 at a
// port the system picks, accepts one connection from this user's own processes, asks for
// a tunnel to the peer whose description names the service, and relays the two.
#pragma once

#include <glib.h>

#include <memory>
#include <string>

#include "account/tunnel/StreamInterface.h"

namespace ql::tunnel {

class JingleSocketConnector;
class StreamRelay;
class TunnelSessionClient;

class JingleSocketConnectorDelegate {
public:
    virtual void OnConnectorDisposed(JingleSocketConnector* connector) = 0;
    virtual void OnLocalListening(int port, JingleSocketConnector* connector) = 0;
    virtual void OnTunnelAccepted(JingleSocketConnector* connector) = 0;
    virtual void OnTunnelClosed(JingleSocketConnector* connector) = 0;
    virtual void OnIncomingTunnel(JingleSocketConnector* connector) = 0;

protected:
    ~JingleSocketConnectorDelegate() = default;
};

class JingleSocketConnector {
public:
    static constexpr int kBufferSize = 65536;
    // A listener that nobody connects to closes after this long.
    static constexpr unsigned kListenTimeoutMs = 30000;

    static const char* descriptionFor(int serviceType) { return serviceType == 1 ? "cindralTunnelRdp" : "cindralTunnel"; }

    // Everything from Listen() on runs on the calling thread's GLib main context.
    JingleSocketConnector(JingleSocketConnectorDelegate* delegate, TunnelSessionClient* tunnelClient,
                          std::string remoteJid, int serviceType);
    ~JingleSocketConnector();
    JingleSocketConnector(const JingleSocketConnector&) = delete;
    JingleSocketConnector& operator=(const JingleSocketConnector&) = delete;

    // Opens the listener and reports its port (0 when it could not be opened, or when
    // there is no tunnel client).
    void Listen();
    // Ends the connector now, whatever it is doing (sign-out): the delegate hears
    // OnTunnelClosed, and the connector disposes of itself.
    void Shutdown();
    // The tunnel client is going (sign-out).
    void ForgetTunnelClient() { tunnelClient_ = nullptr; }

    std::string remote_jid() const { return remoteJid_; }
    int serviceType() const { return serviceType_; }
    int port() const { return port_; }

private:
    static gboolean onListenerEvent(gint fd, GIOCondition cond, gpointer self);
    static bool sameUser(int fd);
    void OnAccept();
    void OpenTunnel(int fd);
    void OnTunnelEvent(StreamInterface* stream, int events, int error);
    void StartRelay();
    void OnRelayClosed(int error);
    void CloseListener();
    void Dispose();

    JingleSocketConnectorDelegate* delegate_;
    TunnelSessionClient* tunnelClient_;
    std::string remoteJid_;
    int serviceType_;
    int listenFd_ = -1;
    GSource* listenSource_ = nullptr;
    GSource* listenTimer_ = nullptr;
    int localFd_ = -1;  // owned until the relay takes it
    int port_ = 0;
    StreamInterface* tunnel_ = nullptr;  // owned until the relay takes it
    uint64_t tunnelConn_ = 0;
    std::unique_ptr<StreamRelay> relay_;
    bool closedReported_ = false;
    bool disposing_ = false;
    GMainContext* context_ = nullptr;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace ql::tunnel
