/*
 * A non-blocking TCP connection that can switch to TLS, run by sources on the GLib context of the
 * thread that calls Connect(). Connect() resolves the host, tries the addresses in turn and ends
 * in SignalConnected or a close event; StartTls() then takes the open socket through a handshake
 * to SignalSSLConnected. Written bytes go into queue_, drain() sends them when the state allows,
 * and updateWatch() keeps the polled conditions in step. Failures that end the connection go
 * through raiseClose(), which reports once and later. Handlers may delete the socket, so callbacks
 * test a weak reference to alive_ before touching members.
 */
#include "account/xmpp/XmppSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "account/xmpp/SignallingThread.h"
#include "account/xmpp/XmppLog.h"
#include "platform/GioApi.h"

namespace ql::buzz {

// base must come first: GLib allocates the block at the size given to g_source_new() and hands
// back a GSource*, which XmppSocketAccess casts to this type.
struct XmppSocket::FdSource {
    GSource base;
    XmppSocket* owner;
};

namespace {

gboolean fdDispatch(GSource* s, GSourceFunc, gpointer);

GSourceFuncs g_fdFuncs = {nullptr, nullptr, fdDispatch, nullptr, nullptr, nullptr};

bool isIpLiteral(const std::string& host) {
    in6_addr a6;
    in_addr a4;
    return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

std::string opensslErrors() {
    std::string s;
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!s.empty()) s += "; ";
        s += buf;
    }
    return s;
}

}  // namespace

// The GLib dispatch function reaches its socket through this friend.
struct XmppSocketAccess {
    static void fire(GSource* s) {
        reinterpret_cast<XmppSocket::FdSource*>(s)->owner->onFdEvents(GIOCondition(0));
    }
    static void setOwner(GSource* s, XmppSocket* o) { reinterpret_cast<XmppSocket::FdSource*>(s)->owner = o; }
    static size_t size() { return sizeof(XmppSocket::FdSource); }
};

XmppSocket::XmppSocket(TlsOptions tls) : tls_(tls) { queue_.reserve(4096); }

XmppSocket::~XmppSocket() {
    if (state_ == STATE_OPEN) Close();
    // From here on pending callbacks find alive_ expired. The lookup cancelled below still
    // completes later and then frees its own data without using the socket.
    alive_.reset();
    clearTimeout();
    stopWatching();
    if (cancel_) {
        gio_->cancellable_cancel(cancel_);
        gio_->object_unref(cancel_);
    }
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
    if (context_) g_main_context_unref(context_);
}

namespace {
// Owned by the lookup: the callback frees it in every outcome, and uses self after alive has shown
// that the socket still exists.
struct ResolveData {
    std::weak_ptr<int> alive;
    XmppSocket* self;
    int port;
};
}  // namespace

bool XmppSocket::Connect(const SocketAddress& addr) {
    // A socket connects once: a failed attempt has raised its close for good (the client
    // makes a new socket for every sign-in), and a second one would leak the first's state.
    if (connecting_ || fd_ >= 0 || cancel_) return false;
    if (addr.host.empty() || addr.port <= 0 || addr.port > 65535) return false;
    std::string why;
    gio_ = gioApi(&why);
    if (!gio_) {
        XmppLog(LS_ERROR, "Cannot connect: the network library could not be loaded (" + why + ")");
        return false;
    }
    context_ = g_main_context_ref_thread_default();
    connecting_ = true;
    cancel_ = gio_->cancellable_new();

    // One deadline for resolving and connecting.
    std::weak_ptr<int> alive = alive_;
    timeout_ = contextPost(
        context_,
        [this, alive] {
            if (alive.expired()) return;
            if (timeout_) {
                g_source_unref(timeout_);
                timeout_ = nullptr;
            }
            if (connecting_) {
                // Cleared before the lookup is cancelled, so that resolved(), called later with
                // ECANCELED, returns at its first line and ETIMEDOUT stays the reported error.
                connecting_ = false;
                if (cancel_) gio_->cancellable_cancel(cancel_);
                stopWatching();
                if (fd_ >= 0) {
                    ::close(fd_);
                    fd_ = -1;
                }
                raiseClose(ETIMEDOUT);
            }
        },
        unsigned(kConnectTimeoutSeconds * 1000), true);

    GResolver* resolver = gio_->resolver_get_default();
    auto* data = new ResolveData{alive_, this, addr.port};
    gio_->resolver_lookup_by_name_async(
        resolver, addr.host.c_str(), cancel_,
        [](GObject* src, GAsyncResult* res, gpointer p) {
            std::unique_ptr<ResolveData> d(static_cast<ResolveData*>(p));
            const GioApi* gio = gioApi();
            GError* err = nullptr;
            GList* list = gio->resolver_lookup_by_name_finish(reinterpret_cast<GResolver*>(src), res, &err);
            if (d->alive.expired()) {
                if (err) g_error_free(err);
                gio->resolver_free_addresses(list);
                return;
            }
            std::vector<std::vector<uint8_t>> addrs;
            for (GList* l = list; l; l = l->next) {
                GSocketAddress* sa = gio->inet_socket_address_new(static_cast<GInetAddress*>(l->data), guint16(d->port));
                gssize n = gio->socket_address_get_native_size(sa);
                if (n > 0) {
                    std::vector<uint8_t> buf(static_cast<size_t>(n));
                    if (gio->socket_address_to_native(sa, buf.data(), buf.size(), nullptr)) addrs.push_back(buf);
                }
                gio->object_unref(sa);
            }
            gio->resolver_free_addresses(list);
            int code = 0;
            if (err) {
                code = gio->isCancelled(err) ? ECANCELED : EHOSTUNREACH;
                g_error_free(err);
            }
            d->self->resolved(std::move(addrs), code);
        },
        data);
    gio_->object_unref(resolver);
    return true;
}

void XmppSocket::resolved(std::vector<std::vector<uint8_t>> addrs, int error) {
    if (!connecting_) return;
    if (error || addrs.empty()) {
        connecting_ = false;
        clearTimeout();
        raiseClose(error == ECANCELED ? ECANCELED : EHOSTUNREACH);
        return;
    }
    addrs_ = std::move(addrs);
    lastConnectError_ = ECONNREFUSED;
    tryNextAddress();
}

// Takes addresses in the resolver's order, one at a time and each once. With two addresses, a
// refusal of the first brings connectFinished() back here for the second; if that fails as well,
// the list is empty and the last error is reported. The deadline set in Connect() covers them all
// together.
void XmppSocket::tryNextAddress() {
    while (!addrs_.empty()) {
        auto sa = addrs_.front();
        addrs_.erase(addrs_.begin());
        auto* native = reinterpret_cast<const sockaddr*>(sa.data());
        int fd = ::socket(native->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            lastConnectError_ = errno;
            continue;
        }
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        int r = ::connect(fd, native, socklen_t(sa.size()));
        // EINPROGRESS is the usual result of a non-blocking connect; the outcome comes later as a
        // G_IO_OUT event, which updateWatch() asks for while connecting_ is set.
        if (r == 0 || errno == EINPROGRESS) {
            fd_ = fd;
            updateWatch();
            if (r == 0) connectFinished(0);
            return;
        }
        lastConnectError_ = errno;
        ::close(fd);
    }
    connecting_ = false;
    clearTimeout();
    raiseClose(lastConnectError_);
}

void XmppSocket::connectFinished(int err) {
    if (err) {
        lastConnectError_ = err;
        stopWatching();
        ::close(fd_);
        fd_ = -1;
        tryNextAddress();
        return;
    }
    // Cleared before updateWatch(), which would otherwise keep waiting for the connect. The signal
    // comes last, because a handler may start TLS, write or delete the socket.
    connecting_ = false;
    clearTimeout();
    state_ = STATE_OPEN;
    updateWatch();
    SignalConnected();
}

void XmppSocket::clearTimeout() {
    if (timeout_) {
        g_source_destroy(timeout_);
        g_source_unref(timeout_);
        timeout_ = nullptr;
    }
}

void XmppSocket::stopWatching() {
    if (watch_) {
        g_source_destroy(watch_);
        g_source_unref(watch_);
        watch_ = nullptr;
        watchTag_ = nullptr;
    }
}

void XmppSocket::updateWatch() {
    if (fd_ < 0 || closeRaised_) {
        stopWatching();
        return;
    }
    // Once the connection is open, G_IO_OUT is asked for only when there is something to send: an
    // idle socket is normally writable and would wake the loop without pause.
    int cond = G_IO_ERR | G_IO_HUP;
    if (connecting_) {
        cond |= G_IO_OUT;
    } else if (state_ == STATE_TLS_CONNECTING) {
        // The queue waits for the handshake; only the handshake's own wishes count.
        cond |= G_IO_IN;
        if (wantWrite_) cond |= G_IO_OUT;
    } else {
        cond |= G_IO_IN;
        if (queuedBytes() > 0 || wantWrite_) cond |= G_IO_OUT;
    }
    if (!watch_) {
        watch_ = g_source_new(&g_fdFuncs, guint(XmppSocketAccess::size()));
        XmppSocketAccess::setOwner(watch_, this);
        watchTag_ = g_source_add_unix_fd(watch_, fd_, GIOCondition(cond));
        g_source_attach(watch_, context_);
    } else {
        g_source_modify_unix_fd(watch_, watchTag_, GIOCondition(cond));
    }
}

namespace {
gboolean fdDispatch(GSource* s, GSourceFunc, gpointer) {
    XmppSocketAccess::fire(s);
    return G_SOURCE_CONTINUE;
}
}  // namespace

// The conditions come from the source, not from the argument. While connecting or in a handshake
// the event belongs to that step alone; afterwards sending comes before reading.
void XmppSocket::onFdEvents(GIOCondition) {
    if (!watch_) return;
    GIOCondition cond = g_source_query_unix_fd(watch_, watchTag_);
    std::weak_ptr<int> alive = alive_;
    if (connecting_) {
        if (cond & (G_IO_OUT | G_IO_ERR | G_IO_HUP)) {
            int err = 0;
            socklen_t len = sizeof err;
            if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
            if (err == 0 && (cond & (G_IO_ERR | G_IO_HUP)) && !(cond & G_IO_OUT)) err = ECONNREFUSED;
            connectFinished(err);
        }
        return;
    }
    if (state_ == STATE_TLS_CONNECTING) {
        handshake();
        return;
    }
    if (cond & G_IO_ERR) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err) {
            raiseClose(err);
            return;
        }
    }
    if ((cond & G_IO_OUT) || (wantWrite_ && (cond & G_IO_IN))) {
        // Read() sets wantWrite_ when SSL_read() stopped because TLS had to write first. The flag
        // is taken down before the retry, which sets it again if TLS still cannot write, and
        // SignalRead lets the reader try again.
        bool resumeRead = wantWrite_;
        wantWrite_ = false;
        drain();
        if (alive.expired()) return;
        if (resumeRead) SignalRead();
        if (alive.expired()) return;
    }
    if (cond & (G_IO_IN | G_IO_HUP)) {
        SignalRead();
        if (alive.expired()) return;
        if ((cond & G_IO_HUP) && !closeRaised_) {
            // Take whatever is still buffered, then report the hang-up once.
            raiseClose(0);
        }
    }
    if (!alive.expired()) updateWatch();
}


// Returns true with at least one byte. False covers both nothing to read yet and the end of the
// connection; the latter also raises the close event, with 0 for an orderly end. Under TLS a
// reader should go on until false, since bytes already decrypted inside OpenSSL do not make the
// descriptor readable.
bool XmppSocket::Read(char* data, size_t len, size_t* len_read) {
    if (fd_ < 0 || closeRaised_ || len == 0) return false;
    if (state_ == STATE_OPEN) {
        ssize_t n = ::recv(fd_, data, len, 0);
        if (n > 0) {
            if (len_read) *len_read = size_t(n);
            return true;
        }
        if (n == 0) raiseClose(0);
        else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) raiseClose(errno);
        return false;
    }
    if (state_ == STATE_TLS_OPEN) {
        // SSL_get_error() also looks at the thread's error queue, so entries left by earlier calls
        // have to go first.
        ERR_clear_error();
        int n = SSL_read(ssl_, data, len > INT32_MAX ? INT32_MAX : int(len));
        if (n > 0) {
            if (len_read) *len_read = size_t(n);
            return true;
        }
        int e = SSL_get_error(ssl_, n);
        if (e == SSL_ERROR_WANT_READ) return false;
        if (e == SSL_ERROR_WANT_WRITE) {
            wantWrite_ = true;
            updateWatch();
            return false;
        }
        if (e == SSL_ERROR_ZERO_RETURN) {
            raiseClose(0);
        } else if (e == SSL_ERROR_SYSCALL) {
            raiseClose(errno ? errno : ECONNRESET);
        } else {
            XmppLog(LS_ERROR, "TLS read failed: " + opensslErrors());
            raiseClose(EPROTO);
        }
        return false;
    }
    return false;
}

// True means queued, not sent. The subtraction is capped so that it cannot wrap below zero: with a
// limit of 100 and 90 queued, 10 bytes are accepted and 11 close the connection with ENOBUFS; the
// unsent queue is then dropped.
bool XmppSocket::Write(const char* data, size_t len) {
    if (len > kMaxQueuedBytes - std::min(kMaxQueuedBytes, queuedBytes())) {
        // A server that takes nothing in must not make the queue grow without end.
        XmppLog(LS_ERROR, "The server is not reading what is sent; closing the connection");
        queue_.clear();
        queue_.shrink_to_fit();
        head_ = 0;
        raiseClose(ENOBUFS);
        return false;
    }
    if (head_ > 0 && head_ == queue_.size()) {
        queue_.clear();
        head_ = 0;
    }
    queue_.insert(queue_.end(), data, data + len);
    drain();
    return true;
}

// Sends from head_, the first unsent byte, until the queue is empty or the kernel or TLS takes no
// more. What stays queued makes updateWatch() ask for G_IO_OUT, which leads back here.
void XmppSocket::drain() {
    if (fd_ < 0 || closeRaised_) return;
    if (state_ != STATE_OPEN && state_ != STATE_TLS_OPEN) return;  // queued until open
    int failure = 0;
    while (queuedBytes() > 0) {
        size_t want = queuedBytes();
        const char* p = queue_.data() + head_;
        ssize_t n;
        if (state_ == STATE_OPEN) {
            n = ::send(fd_, p, want, MSG_NOSIGNAL);
            if (n <= 0) {
                failure = (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ? errno : 0;
                break;
            }
        } else {
            ERR_clear_error();
            int r = SSL_write(ssl_, p, want > INT32_MAX ? INT32_MAX : int(want));
            if (r <= 0) {
                int e = SSL_get_error(ssl_, r);
                if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) break;
                failure = e == SSL_ERROR_SYSCALL && errno ? errno : EPROTO;
                break;
            }
            n = r;
        }
        head_ += size_t(n);
    }
    // Sent bytes are cut off once they pass both 64 KiB and half the queue, so that erasing stays
    // cheap on average. With 200000 bytes in queue_, a head_ of 70000 is left alone; at 120000 the
    // remaining 80000 move to the front.
    if (head_ == queue_.size()) {
        queue_.clear();
        head_ = 0;
    } else if (head_ > 65536 && head_ > queue_.size() / 2) {
        queue_.erase(queue_.begin(), queue_.begin() + long(head_));
        head_ = 0;
    }
    if (failure) XmppLog(LS_ERROR, "Send error: " + std::to_string(failure));
    updateWatch();
}

bool XmppSocket::Close() {
    if (state_ != STATE_OPEN) return false;
    stopWatching();
    if (fd_ >= 0) {
        if (::close(fd_) != 0) return false;
        fd_ = -1;
    }
    state_ = STATE_CLOSED;
    SignalClosed();
    return true;
}

// Needs a connected plain socket, a TLS option other than TLS_DISABLED, a name to verify and no
// earlier TLS object. True means that the handshake is due, not that it succeeded;
// SignalSSLConnected or a close event tells.
bool XmppSocket::StartTls(const std::string& domainname) {
    if (tls_ == TLS_DISABLED) return false;
    if (state_ != STATE_OPEN || fd_ < 0 || ssl_) return false;
    if (domainname.empty()) return false;
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) return false;
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    // With SSL_VERIFY_PEER a certificate that does not chain to the loaded authorities or match
    // the name set below aborts the handshake, so no application data follows.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    int ok = caFile_.empty() ? SSL_CTX_set_default_verify_paths(ctx_)
                             : SSL_CTX_load_verify_locations(ctx_, caFile_.c_str(), nullptr);
    if (ok != 1) {
        tlsFailure_ = caFile_.empty() ? "no system trust store" : "cannot read the CA file " + caFile_;
        XmppLog(LS_ERROR, tlsFailure_);
        return false;
    }
    ssl_ = SSL_new(ctx_);
    if (!ssl_) return false;
    // queue_ may grow or be compacted between two tries of the same SSL_write(). OpenSSL refuses a
    // retry from another address unless moving buffers are accepted; partial writes let head_
    // advance record by record.
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // SNI carries host names, not addresses, so an IP literal is matched against the certificate's
    // IP entries instead. For names, a certificate for *.example.com may match but one for
    // f*.example.com may not.
    if (isIpLiteral(domainname)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), domainname.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl_, domainname.c_str());
        SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        if (SSL_set1_host(ssl_, domainname.c_str()) != 1) return false;
    }
    SSL_set_fd(ssl_, fd_);
    SSL_set_connect_state(ssl_);
    tlsFailure_.clear();
    // From now on drain() holds written bytes back until STATE_TLS_OPEN, so nothing can go out in
    // clear between the handshake's records.
    state_ = STATE_TLS_CONNECTING;
    // The handshake runs from the event loop, so that callers finish their step first.
    std::weak_ptr<int> alive = alive_;
    contextPost(context_, [this, alive] {
        if (!alive.expired() && state_ == STATE_TLS_CONNECTING) handshake();
    });
    return true;
}

// Called again on later events until SSL_connect() returns 1; WANT_READ and WANT_WRITE just set
// the watch for the next call.
void XmppSocket::handshake() {
    if (closeRaised_ || !ssl_) return;
    ERR_clear_error();
    int r = SSL_connect(ssl_);
    if (r == 1) {
        verifyResult_ = SSL_get_verify_result(ssl_);
        if (verifyResult_ != X509_V_OK) {  // cannot happen with SSL_VERIFY_PEER; kept as a guard
            tlsFailure_ = X509_verify_cert_error_string(verifyResult_);
            raiseClose(EPROTO);
            return;
        }
        state_ = STATE_TLS_OPEN;
        std::weak_ptr<int> alive = alive_;
        SignalSSLConnected();
        if (alive.expired()) return;
        drain();
        if (alive.expired()) return;
        // Application data may already sit decrypted in the TLS buffer.
        if (SSL_pending(ssl_) > 0) SignalRead();
        return;
    }
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ) {
        wantWrite_ = false;
        updateWatch();
        return;
    }
    if (e == SSL_ERROR_WANT_WRITE) {
        wantWrite_ = true;
        updateWatch();
        return;
    }
    // The verify result stays X509_V_OK unless a certificate check failed, which separates an
    // untrusted server from other handshake errors.
    verifyResult_ = SSL_get_verify_result(ssl_);
    if (verifyResult_ != X509_V_OK)
        tlsFailure_ = std::string("certificate not trusted: ") + X509_verify_cert_error_string(verifyResult_);
    else {
        std::string detail = opensslErrors();
        tlsFailure_ = "TLS handshake failed" + (detail.empty() ? std::string() : ": " + detail);
    }
    XmppLog(LS_ERROR, tlsFailure_);
    raiseClose(e == SSL_ERROR_SYSCALL && errno ? errno : EPROTO);
}

// The first caller's error wins; later ones return. Setting closeRaised_ also stops reads, sends
// and watching before the event is delivered.
void XmppSocket::raiseClose(int err) {
    if (closeRaised_) return;
    closeRaised_ = true;
    stopWatching();
    // Reported from the event loop, never from inside the caller's read or write.
    std::weak_ptr<int> alive = alive_;
    GMainContext* ctx = context_ ? context_ : g_main_context_get_thread_default();
    contextPost(ctx, [this, alive, err] {
        if (!alive.expired()) SignalCloseEvent(err);
    });
}

}  // namespace ql::buzz
