/*
 * Carries a connector through its stages: Listen opens the loopback port, OnAccept takes one
 * connection and closes the listener, OpenTunnel asks for the peer stream, and StartRelay hands
 * both ends to the relay. Failure, time-out, a closed end and Shutdown all lead to Dispose, which
 * deletes the object on a later turn of the main context. closedReported_ keeps OnTunnelClosed to
 * one call across these paths, and disposing_ makes events that arrive before the deletion
 * harmless. Posted callbacks test a weak reference to alive_ before they touch the object.
 */
#include "account/tunnel/JingleSocketConnector.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "account/tunnel/SocketStream.h"
#include "account/tunnel/StreamRelay.h"
#include "account/tunnel/TunnelSessionClient.h"
#include "account/xmpp/Jid.h"
#include "account/xmpp/SignallingThread.h"
#include "account/xmpp/XmppLog.h"

namespace ql::tunnel {

JingleSocketConnector::JingleSocketConnector(JingleSocketConnectorDelegate* delegate,
                                             TunnelSessionClient* tunnelClient, std::string remoteJid,
                                             int serviceType)
    : delegate_(delegate), tunnelClient_(tunnelClient), remoteJid_(std::move(remoteJid)),
      serviceType_(serviceType) {}

JingleSocketConnector::~JingleSocketConnector() {
    // Comes first so that callbacks still queued on the context find the object gone.
    alive_.reset();
    if (delegate_) delegate_->OnConnectorDisposed(this);
    relay_.reset();  // closes and deletes both streams
    // Still set only if the relay never took the stream, so it is not freed twice; localFd_ below
    // follows the same rule.
    if (tunnel_) {
        tunnel_->SignalEvent.disconnect(tunnelConn_);
        delete tunnel_;
    }
    CloseListener();
    if (localFd_ >= 0) ::close(localFd_);
    if (context_) g_main_context_unref(context_);
}

void JingleSocketConnector::Listen() {
    context_ = g_main_context_ref_thread_default();
    // Without a tunnel client the descriptor stays -1, every later step is skipped, and the
    // delegate is told port 0.
    int fd = tunnelClient_ ? ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0) : -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The address was zeroed, so bind asks for port 0 and the system picks a free one; getsockname
    // then reads the real number back into the same structure.
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 5) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        listenFd_ = fd;
        port_ = ntohs(a.sin_port);
        listenSource_ = g_unix_fd_source_new(fd, G_IO_IN);
        g_source_set_callback(listenSource_, G_SOURCE_FUNC(&JingleSocketConnector::onListenerEvent), this, nullptr);
        g_source_attach(listenSource_, context_);
        std::weak_ptr<int> alive = alive_;
        listenTimer_ = contextPost(
            context_,
            [this, alive] {
                if (alive.expired()) return;
                // A one-shot timer: the reference is given up here so that CloseListener, reached
                // through Shutdown, does not destroy the source while it runs.
                g_source_unref(listenTimer_);
                listenTimer_ = nullptr;
                if (listenFd_ < 0) return;
                buzz::XmppLog(buzz::LS_INFO, "Nobody connected to the tunnel port; closing it");
                Shutdown();
            },
            kListenTimeoutMs, true);
    } else if (fd >= 0) {
        ::close(fd);
    }
    delegate_->OnLocalListening(port_, this);
    // The delegate has heard of the failure by now, and the connector removes itself.
    if (port_ == 0) Dispose();
}

// Whether the process at the other end of an accepted loopback connection runs as this
// user. TCP has no SO_PEERCRED; the kernel's socket table names the owner of the
// connecting socket (the entry whose local address is our peer and whose remote address
// is us).
bool JingleSocketConnector::sameUser(int fd) {
    sockaddr_in peer{}, self{};
    socklen_t pl = sizeof peer, sl = sizeof self;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &sl) != 0 || peer.sin_family != AF_INET)
        return false;
    char want[64];
    std::snprintf(want, sizeof want, "%08X:%04X %08X:%04X", peer.sin_addr.s_addr, ntohs(peer.sin_port),
                  self.sin_addr.s_addr, ntohs(self.sin_port));
    FILE* f = std::fopen("/proc/net/tcp", "re");
    if (!f) return false;
    char line[512];
    // Stays false if no row matches, so a connection whose owner cannot be found is refused.
    bool same = false;
    // Skipped fields do not count in sscanf's result, so a socket row gives 3; the heading row
    // fails at the first number and is passed over.
    while (std::fgets(line, sizeof line, f)) {
        char local[64], remote[64];
        unsigned uid = 0;
        // sl local rem st tx:rx tr:when retrnsmt uid
        if (std::sscanf(line, " %*d: %63s %63s %*x %*x:%*x %*x:%*x %*x %u", local, remote, &uid) != 3) continue;
        if (std::string(local) + " " + remote == want) {
            same = uid == ::getuid();
            break;
        }
    }
    std::fclose(f);
    return same;
}

gboolean JingleSocketConnector::onListenerEvent(gint, GIOCondition, gpointer self) {
    static_cast<JingleSocketConnector*>(self)->OnAccept();
    // After a successful accept, CloseListener has already destroyed this source and the return
    // value no longer matters; in the other cases it keeps the listener going.
    return G_SOURCE_CONTINUE;
}

void JingleSocketConnector::OnAccept() {
    if (listenFd_ < 0) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // nothing taken: keep listening
    // The port is reachable by every process of the machine: only this user's own take
    // the tunnel.
    if (!sameUser(fd)) {
        buzz::XmppLog(buzz::LS_INFO, "Refused a tunnel connection from another user");
        ::close(fd);
        return;
    }
    // One connector serves one connection. A refused one returns above and leaves both the
    // listener and its time limit running.
    CloseListener();
    OpenTunnel(fd);
}

void JingleSocketConnector::OpenTunnel(int fd) {
    localFd_ = fd;
    if (!tunnelClient_) {
        // Takes the same path as a tunnel that closes, so the delegate is told and the connector
        // disposed of.
        OnTunnelEvent(nullptr, SE_CLOSE, ENOTCONN);
        return;
    }
    tunnel_ = tunnelClient_->CreateTunnel(buzz::Jid(remoteJid_), descriptionFor(serviceType_));
    tunnelConn_ = tunnel_->SignalEvent.connect(
        [this](StreamInterface* s, int events, int error) { OnTunnelEvent(s, events, error); });
    // The tunnel may already have failed while it was being made.
    if (tunnel_->GetState() == SS_CLOSED) OnTunnelEvent(tunnel_, SE_CLOSE, ECONNREFUSED);
}

void JingleSocketConnector::OnTunnelEvent(StreamInterface*, int events, int error) {
    if (disposing_) return;
    // Tested before SE_OPEN: if both bits arrive together, no relay is started.
    if (events & SE_CLOSE) {
        buzz::XmppLog(buzz::LS_INFO,
                      error == 0 ? "Socket closed" : "Socket closed with error: " + std::to_string(error));
        if (!closedReported_) {
            closedReported_ = true;
            delegate_->OnTunnelClosed(this);
        }
        Dispose();
        return;
    }
    if (events & SE_OPEN) StartRelay();
}

void JingleSocketConnector::StartRelay() {
    auto* local = new SocketStream(localFd_);
    // Ownership moves here: the local stream now closes the descriptor, and clearing the member
    // keeps the destructor from closing it again.
    localFd_ = -1;
    // From here on the relay reports the end through SignalClosed; a handler left connected would
    // dispose of the connector behind the relay's back.
    tunnel_->SignalEvent.disconnect(tunnelConn_);
    StreamInterface* tunnel = tunnel_;
    tunnel_ = nullptr;
    relay_ = std::make_unique<StreamRelay>(local, tunnel, kBufferSize);
    relay_->SignalClosed.connect([this](StreamRelay*, int error) { OnRelayClosed(error); });
    std::weak_ptr<int> alive = alive_;
    relay_->Start();
    // Start may end the relay at once, and OnRelayClosed then runs inside the call. This keeps the
    // delegate from hearing "accepted" after "closed", or from a deleted object.
    if (alive.expired() || disposing_) return;
    delegate_->OnTunnelAccepted(this);
}

void JingleSocketConnector::OnRelayClosed(int) {
    if (!closedReported_) {
        closedReported_ = true;
        delegate_->OnTunnelClosed(this);
    }
    Dispose();
}

void JingleSocketConnector::Shutdown() {
    if (disposing_) return;
    CloseListener();
    // A relay that has already closed is left for the destructor.
    if (relay_ && !relay_->closed()) {
        relay_.reset();
    }
    if (!closedReported_) {
        closedReported_ = true;
        delegate_->OnTunnelClosed(this);
    }
    Dispose();
}

// Can be called repeatedly: each handle is cleared once released.
void JingleSocketConnector::CloseListener() {
    if (listenTimer_) {
        g_source_destroy(listenTimer_);
        g_source_unref(listenTimer_);
        listenTimer_ = nullptr;
    }
    if (listenSource_) {
        // The source goes before the descriptor is closed, so the context never polls a number
        // that may have been reused.
        g_source_destroy(listenSource_);
        g_source_unref(listenSource_);
        listenSource_ = nullptr;
    }
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        listenFd_ = -1;
    }
}

// Deletion waits for the thread's next turn: the connector may be deep inside one of its
// own callbacks now.
void JingleSocketConnector::Dispose() {
    if (disposing_) return;
    disposing_ = true;
    std::weak_ptr<int> alive = alive_;
    // context_ is null if Shutdown comes before Listen; the calling thread's default context
    // serves then. The weak reference prevents a second deletion if the owner deletes the
    // connector first.
    contextPost(context_ ? context_ : g_main_context_get_thread_default(), [this, alive] {
        if (!alive.expired()) delete this;
    });
}

}  // namespace ql::tunnel
