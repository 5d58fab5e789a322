/*
 * Accepts TCP connections on a run loop and keeps a record of the live ones. The loop's read
 * source wakes acceptPending, which empties the accept queue and hands each descriptor to the
 * virtual handleNewConnection; the server version consults its delegate, applies the connection
 * limit, wraps the descriptor and records the result. Closing runs the other way: an invalidated
 * connection reports to its server, which tells the delegate and then drops it. stopService is the
 * one teardown behind failed starts, stops and destructors. The connection set is guarded by a
 * mutex that is released before any delegate call.
 */
#include "session/transport/TCPServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "platform/SysLog.h"
#include "session/transport/NetUtilities.h"

namespace ql {

namespace {
std::string orNull(const std::optional<std::string>& s) { return s ? *s : "(null)"; }
}  // namespace

// ---- TCPService ----

TCPService::TCPService(uint16_t port) : port_(port) {}

// Calls the non-virtual teardown directly. Repeating it after a derived destructor has already
// stopped the service does nothing, because each handle was cleared the first time.
TCPService::~TCPService() { stopService(); }

bool TCPService::startUsingRunLoop(RunLoop& loop) {
    // runLoop_ is set before the socket is opened, so it marks a start in progress as well as a
    // finished one. A failed start clears it again through stop(), which allows another attempt.
    if (running_ || runLoop_ || !loop.isCurrent()) return false;
    runLoop_ = &loop;
    // The listener must be non-blocking: acceptPending calls accept4 until it reports EAGAIN, and
    // a blocking socket would hold up the whole run loop there.
    socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (socket_ < 0) {
        stop();
        return false;
    }
    int one = 1;
    // Lets a restarted service bind the same port while connections of the previous run still
    // linger in TIME_WAIT.
    setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    SocketAddress bindTo = SocketAddress::ipv4(INADDR_LOOPBACK, port_);
    if (::bind(socket_, bindTo.get(), bindTo.length()) != 0 || ::listen(socket_, SOMAXCONN) != 0) {
        sysLog(LogLevel::Error, "Cannot listen on 127.0.0.1:" + std::to_string(port_));
        stop();
        return false;
    }
    // With port 0 the kernel picks the port during bind, so the real address has to be read back
    // before localPort() can report it.
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (getsockname(socket_, reinterpret_cast<sockaddr*>(&bound), &len) != 0) {
        stop();  // nothing stays open behind the exception
        throw std::logic_error("Unable to retrieve socket address");
    }
    local_ = SocketAddress(reinterpret_cast<const sockaddr*>(&bound), len);
    source_ = loop.addSource(socket_, kSourceRead, [this](int, unsigned) { acceptPending(); });
    // Set only once everything has succeeded. The stop() calls on the failure paths above
    // therefore find the service not running, and TCPServer::stop sends no serverWillStop for a
    // start that never completed.
    running_ = true;
    return true;
}

void TCPService::stop() { stopService(); }

// The source is removed before the socket is closed, so the loop never watches a descriptor number
// that may already belong to something else, and runLoop_ is cleared only after that removal has
// used it. port_ is kept, so the service can be started again.
void TCPService::stopService() {
    running_ = false;
    if (resumeTimer_) resumeTimer_->invalidate();
    resumeTimer_.reset();
    acceptPaused_ = false;
    if (source_ && runLoop_) runLoop_->removeSource(source_);
    source_ = 0;
    if (socket_ >= 0) ::close(socket_);
    socket_ = -1;
    runLoop_ = nullptr;
    local_.reset();
}

void TCPService::acceptPending() {
    // Checked on each pass because handling a connection can stop the service, which sets socket_
    // to -1.
    while (socket_ >= 0) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        int fd = ::accept4(socket_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            // The failure is logged once per shortage: acceptPaused_ stays set through the retries
            // until an accept succeeds or the service stops. Four failed tries in a second give
            // one log line.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The connection stays queued and the socket stays readable: accepting
                // again at once would spin. Pause, and try again when resources may be free.
                if (!acceptPaused_) sysLog(LogLevel::Error, std::string("Cannot accept a connection: ") +
                                                                std::strerror(errno) + "; trying again shortly");
                pauseAccepting();
            }
            return;  // EAGAIN, or a connection that went away before it was taken
        }
        acceptPaused_ = false;
        std::optional<SocketAddress> remote;
        if (len >= sizeof(sockaddr_in)) remote = SocketAddress(reinterpret_cast<const sockaddr*>(&ss), len);
        handleNewConnection(fd, remote ? &*remote : nullptr);
    }
}

void TCPService::pauseAccepting() {
    if (!source_ || !runLoop_) return;
    acceptPaused_ = true;
    // An empty event mask silences the source but keeps it registered, so the timer only has to
    // restore the mask.
    runLoop_->setSourceEvents(source_, 0);
    if (resumeTimer_) return;
    // A one-shot timer. It forgets itself first so that another failure can schedule a new one,
    // and stopService invalidates it because the callback uses this object.
    resumeTimer_ = runLoop_->addTimer(kAcceptRetryDelay, false, [this](Timer&) {
        resumeTimer_.reset();
        if (source_ && runLoop_) runLoop_->setSourceEvents(source_, kSourceRead);
    });
}

void TCPService::handleNewConnection(int fd, const SocketAddress*) {
    ::close(fd);
    sysLog(LogLevel::Error, "TCPService: accepted a connection without a handler");
}

std::optional<std::string> TCPService::localAddress() const {
    return local_ ? NetStringFromAddress(&*local_, true, false) : std::nullopt;
}

std::string TCPService::description() const {
    char head[96];
    std::snprintf(head, sizeof head, "<TCPService = 0x%08X | running = %i | local address = ",
                  unsigned(reinterpret_cast<uintptr_t>(this)), int(running_));
    return std::string(head) + orNull(localAddress()) + ">";
}

// ---- TCPServerConnection ----

void TCPServerConnection::doInvalidate() {
    // removeConnection may drop the last reference to this connection; the local one keeps the
    // object alive until this method returns.
    auto keep = weak_from_this().lock();
    TCPServer* server = server_;
    TCPConnection::doInvalidate();
    if (server) server->removeConnection(*this);
}

// ---- TCPServer ----

TCPServer::TCPServer(uint16_t port) : TCPService(port) {}

// The delegate is dropped first, so stop() closes the connections without calling it. The stop has
// to happen here, while connections_ still exists: the base destructor tears down only the
// listener.
TCPServer::~TCPServer() {
    delegate_ = nullptr;
    delegateMethods_ = 0;
    stop();
}

void TCPServer::setDelegate(TCPServerDelegate* delegate) {
    delegate_ = delegate;
    // The mask is read once, here. A delegate whose set of operations changes must be set again to
    // have the change noticed.
    delegateMethods_ = delegate ? delegate->implementedServerOperations() : 0;
}

bool TCPServer::startUsingRunLoop(RunLoop& loop) {
    if (!TCPService::startUsingRunLoop(loop)) return false;
    if (implements(TCPServerDelegate::kServerDidStart)) delegate_->serverDidStart(*this);
    return true;
}

void TCPServer::stop() {
    // The delegate hears of the stop while the address is still known. The listener then closes
    // before the connections do, so no new one arrives meanwhile, and the loop walks a copy
    // because invalidated connections erase themselves from the set.
    if (isRunning() && implements(TCPServerDelegate::kServerWillStop)) delegate_->serverWillStop(*this);
    stopService();
    for (auto& c : allConnections()) c->invalidate();
}

std::vector<std::shared_ptr<TCPServerConnection>> TCPServer::allConnections() const {
    std::lock_guard<std::mutex> l(connectionsMutex_);
    return {connections_.begin(), connections_.end()};
}

std::shared_ptr<TCPServerConnection> TCPServer::makeConnection(int fd) {
    if (fd < 0) return nullptr;
    return TCPServerConnection::openNew<TCPServerConnection>(std::make_unique<SocketStream>(fd), 0);
}

void TCPServer::handleNewConnection(int fd, const SocketAddress* remote) {
    // The delegate is asked before the limit is checked, so it may approve a connection that is
    // then refused. Without this operation, the limit alone decides.
    if (implements(TCPServerDelegate::kServerShouldAcceptConnection) &&
        !delegate_->serverShouldAcceptConnectionFromAddress(*this, remote)) {
        ::close(fd);
        return;
    }
    size_t live;
    {
        std::lock_guard<std::mutex> l(connectionsMutex_);
        live = connections_.size();
    }
    // With the default limit of 1, a second connection finds live == 1 and is closed; a limit of 0
    // refuses all of them.
    if (live >= maxConnections_) {
        sysLog(LogLevel::Info, "Refusing a further connection to the local listener");
        ::close(fd);
        return;
    }
    auto c = makeConnection(fd);
    if (c) addConnection(c);
}

void TCPServer::addConnection(const std::shared_ptr<TCPServerConnection>& c) {
    {
        std::lock_guard<std::mutex> l(connectionsMutex_);
        connections_.insert(c);
        c->server_ = this;
    }
    // Called with the mutex released: a delegate that asks for allConnections() would otherwise
    // deadlock on it.
    if (implements(TCPServerDelegate::kServerDidOpenConnection)) delegate_->serverDidOpenConnection(*this, c);
}

void TCPServer::removeConnection(TCPServerConnection& c) {
    std::shared_ptr<TCPServerConnection> ref;
    {
        std::lock_guard<std::mutex> l(connectionsMutex_);
        for (auto& x : connections_)
            if (x.get() == &c) ref = x;
    }
    // A connection that is no longer in the set was already reported, so a repeated removal does
    // not notify the delegate twice.
    if (!ref) return;
    // The delegate still sees the connection in allConnections() and its server() still set; both
    // are undone afterwards. ref is declared before the lock, so it is released after the mutex
    // is.
    if (implements(TCPServerDelegate::kServerDidCloseConnection)) delegate_->serverDidCloseConnection(*this, ref);
    std::lock_guard<std::mutex> l(connectionsMutex_);
    ref->server_ = nullptr;
    connections_.erase(ref);
}

std::string TCPServer::description() const {
    char head[96];
    std::snprintf(head, sizeof head, "<TCPServer = 0x%08X | running = %i | local address = ",
                  unsigned(reinterpret_cast<uintptr_t>(this)), int(isRunning()));
    return std::string(head) + orNull(localAddress()) + " | " + std::to_string(allConnections().size()) +
           " connections>";
}

}  // namespace ql
