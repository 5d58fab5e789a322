/*
 * Drives one TCP socket from run-loop events: the stream reports opening, readable bytes, write
 * space, errors and the end, and each event is turned into consumer reads, delegate calls, queue
 * flushing or a close. Sending tries the socket first and queues the rest, which later write-space
 * events drain. With dontRead set, a separate watch on the raw socket replaces stream reading.
 * Failures, peer closes and explicit closes meet in invalidate(), which runs the teardown once.
 * Callbacks may close or release the connection, so the code holds a strong reference around them
 * and checks the closing flag afterwards.
 */
#include "session/transport/TCPConnection.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "platform/Strings.h"
#include "platform/SysLog.h"
#include "session/rfb/DataConsumer.h"
#include "session/transport/NetUtilities.h"

namespace ql {

namespace {

// Guards g_hooks. Readers take a copy under the lock and call the hooks after it is released, so a
// hook may itself install or fetch hooks without deadlock.
std::mutex g_hooksMutex;
TransportSessionHooks g_hooks;

// While a dontRead delegate leaves waiting bytes unread, look again after this long (of
// real time, whatever clock the loop keeps) instead of spinning the loop.
constexpr double kUnreadRecheckDelay = 0.02;

// One bytes-available event reads at most this much; the stream reports what is left on
// the run loop's next turn. A server that never pauses thus cannot keep the connection's
// thread to itself while sends, timers and the disconnect wait on the same loop.
constexpr int kMaxReadsPerEvent = 256;
// Checked between reads, so the last read of an event may carry the total past this figure.
constexpr int64_t kMaxBytesPerEvent = 4 * 1024 * 1024;

// Gives the peer's address or the socket's own one, or none when the system call fails, as
// getpeername does on a socket that is not connected.
std::optional<SocketAddress> socketAddressOf(int fd, bool peer) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int r = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                 : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    if (r != 0 || len == 0) return std::nullopt;
    return SocketAddress(reinterpret_cast<const sockaddr*>(&ss), len);
}

std::string orNull(const std::optional<std::string>& s) { return s ? *s : "(null)"; }

}  // namespace

void setTransportSessionHooks(TransportSessionHooks hooks) {
    std::lock_guard<std::mutex> l(g_hooksMutex);
    g_hooks = std::move(hooks);
}

TransportSessionHooks transportSessionHooks() {
    std::lock_guard<std::mutex> l(g_hooksMutex);
    return g_hooks;
}

// ---- creation ----

TCPConnection::TCPConnection(std::unique_ptr<SocketStream> stream, RunLoop& loop)
    : stream_(std::move(stream)), runLoop_(&loop) {}

void TCPConnection::open(double connectTimeout) {
    // The stream's callback holds only a weak reference. A strong one would form a cycle,
    // connection to stream to callback to connection, and the object would never be released.
    std::weak_ptr<TCPConnection> w = weak_from_this();
    stream_->open(
        *runLoop_,
        [w](StreamEvent ev) {
            if (auto self = w.lock()) self->handleEvent(ev);
        },
        connectTimeout);
}

std::shared_ptr<TCPConnection> TCPConnection::withSocketHandle(int fd) {
    if (fd < 0) return nullptr;
    return openNew<TCPConnection>(std::make_unique<SocketStream>(fd), 0);
}

std::shared_ptr<TCPConnection> TCPConnection::withRemoteAddress(const SocketAddress* address, double connectTimeout) {
    // Only IPv4 and IPv6 pass, because the numeric host text and the port are all that is handed
    // to the stream.
    if (!address || !(address->isIPv4() || address->isIPv6())) return nullptr;
    // The stream connects by numeric text, which keeps an IPv6 scope ("%eth0").
    char host[NI_MAXHOST];
    if (getnameinfo(address->get(), address->length(), host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
        return nullptr;
    return openNew<TCPConnection>(std::make_unique<SocketStream>(host, int(address->port())), connectTimeout);
}

std::shared_ptr<TCPConnection> TCPConnection::withRemoteHostName(const std::string& host, uint16_t port,
                                                                 double connectTimeout) {
    return openNew<TCPConnection>(std::make_unique<SocketStream>(host, int(port)), connectTimeout);
}

TCPConnection::~TCPConnection() {
    // Released without an explicit close: close quietly (the owner is going away and
    // hears nothing more).
    if (!invalidating_) {
        // The flag makes any late call return early. invalidate() is not used here: it would call
        // the delegate, and a virtual doInvalidate() called from a destructor no longer reaches a
        // subclass's version.
        invalidating_ = true;
        if (rawSource_) runLoop_->removeSource(rawSource_);
        if (stream_) stream_->close();
    }
}

// The operation mask is read once, here. A delegate whose set of operations changes later must be
// set again for the change to count.
void TCPConnection::setDelegate(TCPConnectionDelegate* delegate) {
    delegate_ = delegate;
    delegateMethods_ = delegate ? delegate->implementedConnectionOperations() : 0;
}

void TCPConnection::setUseEncryption(bool use) {
    useEncryption_ = use;
    // Each call with true starts a new encryptor, even if one was already installed, so calling it
    // in mid-stream restarts the counters.
    streamEncryptor_ = use ? std::make_shared<AESStreamEncryptor>() : nullptr;
}

void TCPConnection::setDontRead(bool dontRead) {
    dontRead_ = dontRead;
    // Before the open there is no socket to watch; initializeConnection() starts the watch then if
    // dontRead is still set.
    if (dontRead && opened_ && !invalidating_) {
        watchRawSocket();
    } else if (!dontRead && rawSource_) {
        runLoop_->removeSource(rawSource_);
        rawSource_ = 0;
    }
}

// ---- events ----

void TCPConnection::handleEvent(StreamEvent ev) {
    // A delegate may drop the last outside reference during its callback; this one keeps the
    // object alive until the event is finished.
    auto keep = shared_from_this();
    if (invalidating_) return;
    switch (ev) {
        case StreamEvent::OpenCompleted:
            // A repeated open event is ignored, so the delegate hears of the opening once.
            if (!opened_) initializeConnection();
            break;
        case StreamEvent::HasSpaceAvailable:
            if (opened_) flushPending();
            break;
        case StreamEvent::HasBytesAvailable:
            handleBytesAvailable();
            break;
        case StreamEvent::ErrorOccurred:
            failFromStream();
            break;
        case StreamEvent::EndEncountered:
            // An orderly end is no failure: the connection closes, failure() keeps its value and
            // no text is shown.
            invalidate();
            break;
    }
}

void TCPConnection::initializeConnection() {
    maxLength_ = 0;
    startLength_ = kInitialReadBufferLength;
    int fd = stream_->fd();
    if (fd < 0) throw std::logic_error("Unable to retrieve socket from the connection's stream");

    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_SNDLOWAT, &one, sizeof one);  // fixed at 1 on Linux
    setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
    auto hooks = transportSessionHooks();
    // The hook is asked once, at opening, so a later change of the setting does not touch a
    // connection that is already open.
    if (hooks.fastRefresh && hooks.fastRefresh()) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    local_ = socketAddressOf(fd, false);
    remote_ = socketAddressOf(fd, true);
    rawSocket_ = fd;
    // Set before the delegate is told, so that isValid() is true and the delegate can send from
    // within connectionDidOpen.
    opened_ = true;
    if (dontRead_) watchRawSocket();

    if (implements(TCPConnectionDelegate::kConnectionDidOpen)) delegate_->connectionDidOpen(*this);
    // Bytes that arrived with the open (a server greeting) are read now.
    if (!invalidating_ && !dontRead_) handleBytesAvailable();
}

void TCPConnection::handleBytesAvailable() {
    if (!opened_ || invalidating_ || dontRead_) return;  // dontRead: the raw watch tells
    if (consumer_)
        readIntoConsumer();
    else
        readForDelegate();
}

// The consumer takes bytes from the stream itself and returns how many it took: zero ends this
// turn, a negative value fails the connection. The loop tests the closing flag and the consumer
// again before each read, because handling the data may close the connection or remove the
// consumer.
void TCPConnection::readIntoConsumer() {
    int64_t bytes = 0;
    for (int reads = 0; reads < kMaxReadsPerEvent && bytes < kMaxBytesPerEvent && !invalidating_ && consumer_;
         ++reads) {
        int32_t r = consumer_->receiveDataOnStream(*stream_, streamEncryptor_.get());
        if (r < 0) {
            failFromStream();
            return;
        }
        bytes += r;
        if (r == 0 || !stream_->hasBytesAvailable()) return;
    }
}

// Fills one buffer from the stream until nothing waits, the buffer is full or the stream ends. The
// result points to readBuffer_, which the next call overwrites.
const Bytes* TCPConnection::readData(bool& ended) {
    ended = false;
    // The buffer doubles only after a read has filled it completely: 131072 bytes received into
    // 131072 make the next buffer 262144. maxLength_ is then smaller than startLength_ again, so
    // no further growth happens until the larger buffer is filled too.
    if (maxLength_ == startLength_ && startLength_ < kMaxReadBufferLength)
        startLength_ = std::min(startLength_ * 2, kMaxReadBufferLength);
    // The socket writes into scratch memory that is never cleared; the delegate's buffer
    // then holds exactly the bytes that arrived, so a large buffer costs nothing per read.
    if (readScratchLength_ < startLength_) {
        readScratch_.reset(new uint8_t[size_t(startLength_)]);
        readScratchLength_ = startLength_;
    }
    size_t got = 0;
    while (got < size_t(startLength_) && stream_->hasBytesAvailable()) {
        ssize_t n = stream_->read(readScratch_.get() + got, size_t(startLength_) - got);
        // Bytes were reported as waiting, so a result of zero or less means the end or an error.
        // What was read before it stays in the result.
        if (n < 1) {
            ended = true;
            break;
        }
        got += size_t(n);
    }
    readBuffer_.assign(readScratch_.get(), readScratch_.get() + got);
    maxLength_ = std::max(maxLength_, int32_t(got));
    return got ? &readBuffer_ : nullptr;
}

// Reads go on even when the delegate does not implement connectionDidReceiveData; the bytes are
// then dropped, and an end or error is still noticed.
void TCPConnection::readForDelegate() {
    int64_t bytes = 0;
    for (int reads = 0; reads < kMaxReadsPerEvent && bytes < kMaxBytesPerEvent; ++reads) {
        bool ended = false;
        const Bytes* data = readData(ended);
        if (data) bytes += int64_t(data->size());
        // Bytes read before an end or a failure are still delivered.
        if (data && implements(TCPConnectionDelegate::kConnectionDidReceiveData))
            delegate_->connectionDidReceiveData(*this, data);
        // The delegate may have closed the connection while handling the data. The stream must not
        // be touched after that.
        if (invalidating_) return;
        // The end is acted on only after delivery, so the delegate gets the last bytes before it
        // hears of the close.
        if (ended) {
            failFromStream();
            return;
        }
        if (!data || !stream_->hasBytesAvailable()) return;
    }
}

// Checking for waiting bytes first avoids a read with nothing to take. The count is capped so that
// the result fits the signed return type.
int32_t TCPConnection::readDataToBuffer(uint8_t* dest, uint32_t count) {
    if (!stream_ || !dest || !stream_->hasBytesAvailable()) return 0;
    return int32_t(stream_->read(dest, std::min<size_t>(count, INT32_MAX)));
}

// ---- dontRead: watch the socket without reading it ----

void TCPConnection::watchRawSocket() {
    // At most one watch exists at a time, so calling this again is harmless.
    if (rawSource_ || rawSocket_ < 0) return;
    std::weak_ptr<TCPConnection> w = weak_from_this();
    rawSource_ = runLoop_->addSource(rawSocket_, kSourceRead, [w](int, unsigned) {
        if (auto self = w.lock()) self->rawSocketReadable();
    });
}

// Peeks one byte to tell data from an end or an error without consuming anything, then tells the
// delegate, which does the reading itself. A second peek afterwards decides whether the watch
// restarts at once or after a pause.
void TCPConnection::rawSocketReadable() {
    auto keep = shared_from_this();
    if (invalidating_ || !dontRead_ || !rawSource_) return;
    auto peek = [this] {
        uint8_t b;
        ssize_t n;
        do {
            n = recv(rawSocket_, &b, 1, MSG_PEEK | MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        return n;
    };
    ssize_t n = peek();
    // A peek of zero bytes means the peer has closed its side and everything before that has been
    // read.
    if (n == 0) {
        invalidate();
        return;
    }
    if (n < 0) {
        // A wake-up with nothing to read is no error; the watch stays on and waits for the next
        // one.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        failWith(classify(StreamError{StreamError::Posix, errno}));
        return;
    }
    // The watch is muted while the delegate works. Otherwise a nested turn of the loop could
    // report the same bytes again.
    runLoop_->setSourceEvents(rawSource_, 0);
    if (delegate_) delegate_->connectionDidReceiveData(*this, nullptr);
    // The delegate may have closed the connection or switched dontRead off, and in both cases the
    // source is gone.
    if (invalidating_ || !rawSource_) return;
    if (peek() > 0) {
        // Left unread: look again shortly rather than on every turn. The delay is pacing,
        // no time-out: it passes on the real clock even while a test holds the loop's
        // clock still, so bytes left in the socket are always looked at again.
        if (rawRearmPending_) return;
        // One pending re-check is enough. The flag is cleared when the timer fires, and until then
        // further calls leave the re-arming to it.
        rawRearmPending_ = true;
        std::weak_ptr<TCPConnection> w = weak_from_this();
        runLoop_->performAfterRealDelay(
            [w] {
                auto self = w.lock();
                if (!self) return;
                self->rawRearmPending_ = false;
                // The state may have changed during the delay, so the source is re-armed only if
                // it still exists and the connection is not closing.
                if (self->rawSource_ && !self->invalidating_) self->runLoop_->setSourceEvents(self->rawSource_, kSourceRead);
            },
            kUnreadRecheckDelay);
    } else {
        // Nothing is left, or the second peek met an end or error. The re-armed watch reports
        // either of those on a later turn, where the first peek handles it.
        runLoop_->setSourceEvents(rawSource_, kSourceRead);
    }
}

// ---- writing ----

bool TCPConnection::sendData(const uint8_t* bytes, size_t len) {
    // A null pointer is accepted only with a zero length.
    if (!isValid() || (!bytes && len)) return false;
    Bytes encrypted;
    if (useEncryption_) {
        if (!streamEncryptor_) return false;
        // Encryption happens once per message and before any queueing, since each call advances
        // the cipher's counter. The queue therefore holds bytes ready for the wire, which must be
        // neither encrypted again nor reordered. The length stays the same.
        encrypted = streamEncryptor_->encryptData(bytes, len);
        bytes = encrypted.data();
    }
    if (len == 0) return true;
    auto keep = shared_from_this();
    // Writing directly is allowed only with an empty queue; otherwise this message would overtake
    // older bytes still waiting.
    if (pendingOutput() == 0) {
        pending_.clear();
        pendingPos_ = 0;
        size_t off = 0;
        while (off < len) {
            ssize_t n = stream_->write(bytes + off, len - off);
            if (n < 0) {
                failFromStream();
                return false;
            }
            // Zero means the socket is full for now. If 600 of 1000 bytes were taken, the
            // remaining 400 go to the queue below.
            if (n == 0) break;
            off += size_t(n);
        }
        if (off == len) return true;
        bytes += off;
        len -= off;
    }
    // Only the unsent bytes count towards the limit, and reaching it exactly is still allowed.
    // Part of this message may already be on the wire, so the connection is closed rather than
    // left with a cut-off message.
    if (pendingOutput() + len > kMaxPendingOutput) {
        sysLog(LogLevel::Error, "The peer is not reading; closing the connection");
        failWith(ConnectionFailure::Other);
        return false;
    }
    // Sent bytes are cut from the front only once they make up at least half of the buffer. With
    // 100 bytes stored and 60 sent, 40 are moved down; with 40 sent, nothing moves yet. This keeps
    // the copying small while the buffer cannot grow without end from bytes already sent.
    if (pendingPos_ > 0 && pendingPos_ >= pending_.size() / 2) {
        pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(pendingPos_));
        pendingPos_ = 0;
    }
    pending_.insert(pending_.end(), bytes, bytes + len);
    return true;
}

// Writes from pendingPos_ onwards and advances it by what the socket took, so a partial write
// resumes at the exact byte where it stopped.
void TCPConnection::flushPending() {
    while (pendingOutput() > 0) {
        ssize_t n = stream_->write(pending_.data() + pendingPos_, pendingOutput());
        if (n < 0) {
            failFromStream();
            return;
        }
        if (n == 0) return;  // the stream tells again when it can take more
        pendingPos_ += size_t(n);
    }
    pending_.clear();
    pendingPos_ = 0;
}

// ---- failures and closing ----

ConnectionFailure TCPConnection::classify(const StreamError& e) {
    if (e.domain == StreamError::Resolver) return ConnectionFailure::HostNotFound;
    if (e.domain != StreamError::Posix) return ConnectionFailure::None;
    switch (e.code) {
        case ETIMEDOUT:
            return ConnectionFailure::TimedOut;
        case ECONNREFUSED:
            return ConnectionFailure::Refused;
        case EHOSTUNREACH:
        case ENETUNREACH:
        case EHOSTDOWN:
        case ENETDOWN:
        case EADDRNOTAVAIL:
            return ConnectionFailure::HostUnreachable;
        case ECONNRESET:
        case ECONNABORTED:
        case EPIPE:
            return ConnectionFailure::Reset;
        default:
            return ConnectionFailure::Other;
    }
}

// None and Other have no text, so failWith() shows nothing for them. Other is still recorded in
// failure().
std::string TCPConnection::textForFailure(ConnectionFailure f) {
    switch (f) {
        case ConnectionFailure::TimedOut:
            return localizedString("CONNECTION_TIMED_OUT",
                                   "Connection timed out.  Please check your connectivity and connection settings "
                                   "and try again.");
        case ConnectionFailure::Refused:
            return localizedString("CONNECTION_REFUSED",
                                   "Connection refused.  You may have a firewall blocking access.  Please check your "
                                   "connection settings and try again.");
        case ConnectionFailure::HostUnreachable:
            return localizedString("CONNECTION_HOST_UNREACHABLE",
                                   "The computer cannot be reached.  Please check your connectivity and connection "
                                   "settings and try again.");
        case ConnectionFailure::HostNotFound:
            return localizedString("CONNECTION_HOST_NOT_FOUND",
                                   "The computer's name could not be found.  Please check the address in your "
                                   "connection settings and try again.");
        case ConnectionFailure::Reset:
            return localizedString("CONNECTION_RESET",
                                   "The connection was reset by the computer.  Please check your connection "
                                   "settings and try again.");
        default:
            return "";
    }
}

void TCPConnection::failFromStream() { failWith(classify(stream_->error())); }

// Records the reason and shows the text before closing, so the delegate can already read failure()
// in its close callback. None leaves an earlier reason in place.
void TCPConnection::failWith(ConnectionFailure f) {
    if (invalidating_) return;
    if (f != ConnectionFailure::None) failure_ = f;
    std::string text = showsFailures_ ? textForFailure(f) : std::string();
    if (!text.empty()) {
        auto hooks = transportSessionHooks();
        if (hooks.showConnectionError) hooks.showConnectionError(text);
    }
    invalidate();
}

void TCPConnection::invalidate() {
    if (invalidating_) return;
    // Set before the teardown, so that a delegate or subclass calling invalidate() again from
    // inside it returns at once.
    invalidating_ = true;
    // Keeps the object alive while the delegate is told, as it may release its reference there.
    // Locking the weak pointer gives null where shared_from_this() would throw.
    auto keep = weak_from_this().lock();
    doInvalidate();
}

// Order matters here: the queue gets its last write while the stream is open, the raw watch goes
// before the descriptor is closed, and the delegate comes last, when the connection is fully shut
// down. A subclass that overrides this must still reach it, or the socket stays open and the
// delegate hears nothing.
void TCPConnection::doInvalidate() {
    if (opened_ && pendingOutput() > 0) {
        // Best effort, never waiting: hand the kernel what it takes now.
        ssize_t n = stream_->write(pending_.data() + pendingPos_, pendingOutput());
        (void)n;
    }
    pending_.clear();
    pendingPos_ = 0;
    if (rawSource_) runLoop_->removeSource(rawSource_);
    rawSource_ = 0;
    stream_->close();
    consumer_ = nullptr;
    // Remembered before the flag is cleared, because it decides which of the two closing callbacks
    // the delegate gets.
    bool wasOpen = opened_;
    opened_ = false;
    if (wasOpen) {
        if (implements(TCPConnectionDelegate::kConnectionDidClose)) delegate_->connectionDidClose(*this);
    } else {
        if (implements(TCPConnectionDelegate::kConnectionDidFailOpening)) delegate_->connectionDidFailOpening(*this);
    }
}

// ---- addresses and description ----

std::optional<std::string> TCPConnection::localAddress() const {
    // The addresses are stored at opening and kept after the close, so they can still be logged
    // from the close callback. Before the opening there is none.
    return local_ ? NetStringFromAddress(&*local_, true, false) : std::nullopt;
}

std::optional<std::string> TCPConnection::remoteAddress() const {
    return remote_ ? NetStringFromAddress(&*remote_, true, false) : std::nullopt;
}

uint16_t TCPConnection::localPort() const { return local_ ? local_->port() : 0; }

// An address that is not known is printed as "(null)", so this works in every state of the
// connection.
std::string TCPConnection::description() const {
    char head[96];
    std::snprintf(head, sizeof head, "<%s = 0x%08X | valid = %i | local address = ", className(),
                  unsigned(reinterpret_cast<uintptr_t>(this)), int(isValid()));
    return std::string(head) + orNull(localAddress()) + " | remote address = " + orNull(remoteAddress()) + ">";
}

}  // namespace ql
