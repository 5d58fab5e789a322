/*
 * Runs one TCP connection without blocking the caller, turning a host, a list of numeric addresses
 * or an accepted descriptor into a stream that reports events on a run loop. open() posts its work
 * to the loop, and names are looked up on a separate thread whose result is posted back. Connects
 * to the candidate addresses then race, and the winner becomes the stream's one descriptor. From
 * there events are one-shot: each report switches itself off until read() or write() asks for it
 * again. The working state sits in a shared Impl that callbacks hold weakly, so a handler may
 * close or destroy the stream from inside its own call.
 */
#include "platform/SocketStream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace ql {

// Resolver codes and errno values overlap as numbers, so the domain picks the table. EAI_SYSTEM
// means "see errno", which is not kept here, hence the fixed text.
std::string StreamError::message() const {
    switch (domain) {
        case None:
            return "";
        case Posix:
            return std::strerror(code);
        case Resolver:
            if (code == EAI_SYSTEM) return "name resolution failed";
            return gai_strerror(code);
    }
    return "";
}

namespace {

// A copy of one resolver entry, so the list outlives freeaddrinfo() and can travel between threads
// by value.
struct Address {
    sockaddr_storage addr;
    socklen_t len;
};

// Keeps the resolver's order and drops entries that are neither IPv4 nor IPv6 or would not fit.
// The result may therefore be empty even after a successful lookup; startConnect() reports that as
// a name not found.
std::vector<Address> toAddresses(const addrinfo* list) {
    std::vector<Address> out;
    for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
        if (!ai->ai_addr || ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        Address a{};
        std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
        a.len = ai->ai_addrlen;
        out.push_back(a);
    }
    return out;
}

// The order in which addresses are tried: the families alternate, starting with the
// resolver's first choice (RFC 8305, section 4), so that one family that does not work
// here cannot hold up the other.
std::vector<Address> interleaveFamilies(const std::vector<Address>& in) {
    // For example, v6a, v6b, v6c, v4a gives v6a, v4a, v6b, v6c: once the shorter family runs out,
    // the rest of the longer one follows in its own order.
    if (in.empty()) return in;
    const auto first = in[0].addr.ss_family;
    std::vector<Address> preferred, other, out;
    for (const Address& a : in) (a.addr.ss_family == first ? preferred : other).push_back(a);
    for (size_t i = 0; i < preferred.size() || i < other.size(); ++i) {
        if (i < preferred.size()) out.push_back(preferred[i]);
        if (i < other.size()) out.push_back(other[i]);
    }
    return out;
}

// How long one connection attempt has the field to itself before the next address is
// tried beside it (RFC 8305's "Connection Attempt Delay").
constexpr double kConnectionAttemptDelay = 0.25;

// Shared with the resolver thread, which must not post to the loop once the stream has
// been closed.
struct ResolveState {
    // Held by the resolver thread across both its check of `cancelled` and its post, so after a
    // canceller has released it the thread no longer touches `loop`.
    std::mutex m;
    RunLoop* loop = nullptr;
    bool cancelled = false;
};

}  // namespace

// The stream's state, kept apart from the stream so that it can outlive it for the length of a
// callback. Loop callbacks and timers take a weak_ptr and do nothing once the Impl is gone;
// `owner` is cleared when the stream is destroyed, so it is tested before each use.
struct SocketStream::Impl : std::enable_shared_from_this<SocketStream::Impl> {
    SocketStream* owner = nullptr;
    RunLoop* loop = nullptr;
    std::shared_ptr<EventFn> fn;
    int fd = -1;
    RunLoop::SourceId source = 0;
    // What the loop currently watches `fd` for. A bit is cleared when its event is reported and
    // set again by the next read() or write().
    unsigned interest = 0;
    TimerRef timeout;
    std::shared_ptr<ResolveState> resolve;
    std::vector<Address> addrs;
    size_t nextAddr = 0;
    // Connects under way, one per address tried so far; the first to succeed wins.
    struct Attempt {
        int fd;
        RunLoop::SourceId source;
    };
    std::vector<Attempt> attempts;
    TimerRef nextAttemptTimer;
    int lastErrno = ECONNREFUSED;
    bool connecting = false;
    bool closed = false;
    bool failed = false;
    // read() at the end of the data arms reading again, so the end can be seen more than once;
    // this keeps EndEncountered to a single report.
    bool endReported = false;

    void emit(StreamEvent ev) {
        if (closed) return;
        // A second reference keeps the handler's function object alive while it runs, whatever the
        // handler does to the stream.
        auto f = fn;
        if (f && *f) (*f)(ev);
    }

    // Events raised from inside read() or write() reach the handler on a later turn, never
    // inside the caller's own call.
    void post(StreamEvent ev) {
        // Held weakly, and emit() checks `closed` when the turn comes, so an event still queued
        // when the stream closes is dropped.
        std::weak_ptr<Impl> w = weak_from_this();
        loop->perform([w, ev] {
            if (auto self = w.lock()) self->emit(ev);
        });
    }

    void setInterest(unsigned ev) {
        if (source == 0 || closed) return;
        if (ev != interest) {
            interest = ev;
            loop->setSourceEvents(source, ev);
        }
    }
    void arm(unsigned ev) { setInterest(interest | ev); }
    void disarm(unsigned ev) { setInterest(interest & ~ev); }

    void dropSource() {
        if (source) loop->removeSource(source);
        source = 0;
        interest = 0;
    }

    void stopTimeout() {
        if (timeout) timeout->invalidate();
        timeout.reset();
    }

    // Records the error; the handler hears of it now (from a loop callback) or on a later
    // turn (from inside read/write).
    void fail(StreamError::Domain domain, int code, bool deferred) {
        // Only the first error counts; later ones neither replace error_ nor reach the handler.
        if (closed || failed) return;
        failed = true;
        connecting = false;
        stopTimeout();
        dropAttempts();
        dropSource();
        // The stream must show the error and be marked not open before the handler runs, since the
        // handler may ask for both. Emitting comes last because it may destroy the stream. The
        // connected descriptor stays open until close().
        if (owner) {
            owner->error_ = StreamError{domain, code};
            owner->open_ = false;
        }
        if (deferred)
            post(StreamEvent::ErrorOccurred);
        else
            emit(StreamEvent::ErrorOccurred);
    }

    void stopNextAttemptTimer() {
        if (nextAttemptTimer) nextAttemptTimer->invalidate();
        nextAttemptTimer.reset();
    }

    // Ends every connect still under way, except `keep`'s socket (closed as well when -1).
    void dropAttempts(int keep = -1) {
        stopNextAttemptTimer();
        for (const Attempt& at : attempts) {
            // The source goes before the descriptor is closed; otherwise the loop could be
            // watching a number that the system has already given to another file. The kept socket
            // loses its connect source too, and watch() gives it a new one.
            loop->removeSource(at.source);
            if (at.fd != keep) ::close(at.fd);
        }
        attempts.clear();
    }

    void startConnect(std::vector<Address> list) {
        if (closed || failed) return;
        addrs = interleaveFamilies(list);
        nextAddr = 0;
        if (addrs.empty()) {
            fail(StreamError::Resolver, EAI_NONAME, false);
            return;
        }
        startAttempt();
    }

    // Starts connecting to the next address. While earlier attempts are still under way,
    // the one after it starts when the attempt delay has passed without an answer, or at
    // once when an attempt fails; the first connection made wins.
    void startAttempt() {
        // This is also reached early, when an attempt fails before the delay is over; a timer left
        // running would then start one address too many. With three silent addresses the attempts
        // begin at 0, 0.25 and 0.5 seconds; if the second is refused at 0.3, the third begins at
        // 0.3.
        stopNextAttemptTimer();
        while (!closed && !failed && nextAddr < addrs.size()) {
            const Address& a = addrs[nextAddr++];
            int s = ::socket(a.addr.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (s < 0) {
                lastErrno = errno;
                // An address that fails on the spot, such as one whose family this machine lacks,
                // costs no delay: the loop goes straight to the next.
                continue;
            }
            int r;
            do {
                r = ::connect(s, reinterpret_cast<const sockaddr*>(&a.addr), a.len);
            } while (r != 0 && errno == EINTR);
            if (r == 0) {
                won(s);
                return;
            }
            if (errno == EINPROGRESS) {
                std::weak_ptr<Impl> w = weak_from_this();
                // The callback knows its attempt by descriptor, not by position, because positions
                // in `attempts` shift when a failed one is erased.
                RunLoop::SourceId id = loop->addSource(s, kSourceWrite, [w, s](int, unsigned ev) {
                    if (auto self = w.lock()) self->onAttemptEvents(s, ev);
                });
                attempts.push_back({s, id});
                if (nextAddr < addrs.size())
                    nextAttemptTimer = loop->addTimer(kConnectionAttemptDelay, false, [w](Timer&) {
                        if (auto self = w.lock()) self->startAttempt();
                    });
                return;
            }
            lastErrno = errno;
            ::close(s);
        }
        // Running out of addresses is a failure only when no connect is still under way, since an
        // earlier, slower one may yet succeed. The error reported is that of the latest attempt to
        // fail.
        if (!closed && !failed && attempts.empty()) fail(StreamError::Posix, lastErrno, false);
    }

    void onAttemptEvents(int s, unsigned ev) {
        // Keeps the Impl alive to the end of this call even if the handler destroys the stream.
        auto keep = shared_from_this();
        if (closed || failed || !connecting) return;
        int err = 0;
        socklen_t len = sizeof err;
        // A non-blocking connect leaves its outcome in SO_ERROR; being writable alone does not
        // mean that it succeeded.
        if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err == 0 && !(ev & (kSourceWrite | kSourceError | kSourceHangup))) return;
        if (err == 0) {
            won(s);
            return;
        }
        lastErrno = err;
        for (auto it = attempts.begin(); it != attempts.end(); ++it) {
            if (it->fd != s) continue;
            loop->removeSource(it->source);
            ::close(it->fd);
            attempts.erase(it);
            // The erase has invalidated the iterator, so the search must stop here.
            break;
        }
        startAttempt();  // the next address at once
    }

    void won(int s) {
        dropAttempts(s);
        fd = s;
        // The source has to exist before connected_() runs, because setInterest() does nothing
        // without one.
        watch(0);
        connected_();
    }

    void watch(unsigned events) {
        std::weak_ptr<Impl> w = weak_from_this();
        interest = events;
        source = loop->addSource(fd, events, [w](int, unsigned ev) {
            if (auto self = w.lock()) self->onEvents(ev);
        });
    }

    // Shared by won() and the accepted-descriptor path. The stream gets its descriptor and open
    // flag before OpenCompleted, so the handler can read or write at once. Both interests are set
    // first, so the first data and the first free space are reported without a prior read() or
    // write().
    void connected_() {
        connecting = false;
        stopTimeout();
        if (owner) {
            owner->fd_ = fd;
            owner->open_ = true;
        }
        setInterest(kSourceRead | kSourceWrite);
        emit(StreamEvent::OpenCompleted);
    }

    void onEvents(unsigned ev) {
        auto keep = shared_from_this();
        if (closed || failed || connecting) return;
        // While reading is watched, the peek below finds the error itself. Without that interest
        // nothing would fetch it, so it is taken from SO_ERROR here.
        if ((ev & kSourceError) && !(interest & kSourceRead)) {
            int err = 0;
            socklen_t len = sizeof err;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) {
                fail(StreamError::Posix, err, false);
                return;
            }
        }
        if ((interest & kSourceRead) && (ev & (kSourceRead | kSourceError | kSourceHangup))) {
            uint8_t b;
            ssize_t n;
            do {
                // Peeking at one byte tells data, end and error apart while leaving the data for
                // read().
                n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
            } while (n < 0 && errno == EINTR);
            if (n > 0) {
                // Disarmed before the handler is called: a read() inside the handler arms it
                // again, and disarming afterwards would undo that and stall the stream.
                disarm(kSourceRead);
                emit(StreamEvent::HasBytesAvailable);
            } else if (n == 0) {
                disarm(kSourceRead);
                if (owner) owner->atEnd_ = true;
                if (!endReported) {
                    endReported = true;
                    emit(StreamEvent::EndEncountered);
                }
            } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
                fail(StreamError::Posix, errno, false);
                return;
            }
        }
        // The handler may have closed the stream or met an error during the read events above.
        if (closed || failed) return;
        // A hangup or an error counts as space too, so that a writer waiting for room wakes up and
        // learns the state from write().
        if ((interest & kSourceWrite) && (ev & (kSourceWrite | kSourceHangup | kSourceError))) {
            disarm(kSourceWrite);
            emit(StreamEvent::HasSpaceAvailable);
        }
    }

    // One limit covers the name lookup and all connection attempts together; connected_() ends it.
    void onTimeout() {
        if (closed || failed || !connecting) return;
        if (resolve) {
            std::lock_guard<std::mutex> l(resolve->m);
            resolve->cancelled = true;
        }
        dropAttempts();
        fail(StreamError::Posix, ETIMEDOUT, false);
    }

    // Can be called repeatedly: a second call finds no sources, no attempts and a descriptor of
    // -1. The lookup itself runs without the mutex, so closing does not wait for a slow name
    // server.
    void shutdown() {
        if (resolve) {
            std::lock_guard<std::mutex> l(resolve->m);
            resolve->cancelled = true;
        }
        stopTimeout();
        dropAttempts();
        dropSource();
        closed = true;
        connecting = false;
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

SocketStream::SocketStream(std::string host, int port) : host_(std::move(host)), port_(port) {}

SocketStream::SocketStream(std::vector<std::string> numericHosts, int port)
    : hosts_(std::move(numericHosts)), port_(port) {}

// Takes over a connected descriptor: close() closes it even when open() was never called.
SocketStream::SocketStream(int fd) : fd_(fd) {}

SocketStream::~SocketStream() {
    close();
    // A handler further up the stack may still hold the Impl, which must not reach back into the
    // destroyed stream.
    if (impl_) impl_->owner = nullptr;
}

// Outcomes found here, even a bad port, are posted to the loop rather than reported from inside
// this call. The loop is kept as a plain pointer and must outlive the stream's use of it.
void SocketStream::open(RunLoop& loop, EventFn fn, double timeout) {
    if (impl_) return;  // a stream opens once
    impl_ = std::make_shared<Impl>();
    Impl& im = *impl_;
    im.owner = this;
    im.loop = &loop;
    im.fn = std::make_shared<EventFn>(std::move(fn));

    if (fd_ >= 0) {
        // An accepted connection: already open.
        int fl = fcntl(fd_, F_GETFL);
        if (fl >= 0) fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
        im.fd = fd_;
        im.connecting = true;
        std::weak_ptr<Impl> w = impl_;
        loop.perform([w] {
            // The stream may have been closed since open(), and its descriptor is then -1.
            if (auto self = w.lock(); self && !self->closed) {
                self->watch(0);
                self->connected_();
            }
        });
        return;
    }

    im.connecting = true;
    // Zero or less means no limit of the stream's own.
    if (timeout > 0) {
        std::weak_ptr<Impl> w = impl_;
        im.timeout = loop.addTimer(timeout, false, [w](Timer&) {
            if (auto self = w.lock()) self->onTimeout();
        });
    }

    std::weak_ptr<Impl> w = impl_;
    auto failLater = [&loop, w](StreamError::Domain d, int code) {
        loop.perform([w, d, code] {
            if (auto self = w.lock()) self->fail(d, code, false);
        });
    };

    if (port_ < 1 || port_ > 65535) {
        failLater(StreamError::Posix, EINVAL);
        return;
    }
    if (!hosts_.empty()) {
        // Several addresses of one computer: numeric only, no name server involved.
        std::vector<Address> list;
        // One entry that is not a numeric address fails the whole list, even if others are good.
        // Each is copied so that its brackets can be removed: "[::1]" becomes "::1".
        for (std::string h : hosts_) {
            if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
            addrinfo* res = nullptr;
            // c_str() ends at the first NUL, so text with one inside would otherwise be looked up
            // as only its first part.
            if (h.empty() || h.find('\0') != std::string::npos ||
                getaddrinfo(h.c_str(), std::to_string(port_).c_str(), &hints, &res) != 0) {
                failLater(StreamError::Resolver, EAI_NONAME);
                return;
            }
            auto more = toAddresses(res);
            freeaddrinfo(res);
            list.insert(list.end(), more.begin(), more.end());
        }
        loop.perform([w, list] {
            if (auto self = w.lock()) self->startConnect(list);
        });
        return;
    }
    std::string host = host_;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (host.empty() || host.find('\0') != std::string::npos) {
        failLater(StreamError::Resolver, EAI_NONAME);
        return;
    }
    std::string service = std::to_string(port_);

    // Numeric addresses need no name server: resolve them here.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc == 0) {
        auto list = toAddresses(res);
        freeaddrinfo(res);
        loop.perform([w, list] {
            if (auto self = w.lock()) self->startConnect(list);
        });
        return;
    }
    // With AI_NUMERICHOST, EAI_NONAME says only that the text is no numeric address, so it goes on
    // to a real lookup. Any other code is a failure already.
    if (rc != EAI_NONAME) {
        failLater(StreamError::Resolver, rc);
        return;
    }

    // A name: resolve on a thread of its own so a slow name server never stalls the loop.
    im.resolve = std::make_shared<ResolveState>();
    im.resolve->loop = &loop;
    auto rs = im.resolve;
    try {
        // The detached thread can outlast the stream, so it owns copies of the strings and a share
        // of the ResolveState, and never touches the stream directly.
        std::thread([rs, w, host, service] {
            addrinfo h{};
            h.ai_family = AF_UNSPEC;
            h.ai_socktype = SOCK_STREAM;
            h.ai_flags = AI_NUMERICSERV;
            addrinfo* r = nullptr;
            int code = getaddrinfo(host.c_str(), service.c_str(), &h, &r);
            std::vector<Address> list;
            if (code == 0) {
                list = toAddresses(r);
                freeaddrinfo(r);
            }
            std::lock_guard<std::mutex> l(rs->m);
            if (rs->cancelled) return;
            rs->loop->perform([w, code, list] {
                auto self = w.lock();
                if (!self) return;
                if (code != 0)
                    self->fail(StreamError::Resolver, code, false);
                else
                    self->startConnect(list);
            });
        }).detach();
    } catch (const std::system_error&) {
        // No thread could be started. The handler gets this as an ordinary stream error instead of
        // open() throwing.
        failLater(StreamError::Posix, EAGAIN);
    }
}

// After open() the Impl holds the same descriptor number, so just one of the two branches closes
// it. No event reaches the handler after this, including those already queued.
void SocketStream::close() {
    if (impl_) {
        impl_->shutdown();
    } else if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = -1;
    open_ = false;
}

// Returns the bytes read, -1 once closed or failed, and 0 when there is nothing to give now;
// atEnd_ tells the end of the data from a mere wait.
ssize_t SocketStream::read(uint8_t* buf, size_t len) {
    if (fd_ < 0 || !impl_ || impl_->closed || impl_->failed) return -1;
    if (!open_) return 0;
    // Must come before recv(), whose 0 for an empty buffer would be taken for the end.
    if (len == 0) return 0;
    ssize_t n;
    do {
        n = ::recv(fd_, buf, len, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        // Arms even when more data is already waiting: with 10000 bytes queued and a 4096-byte
        // buffer, the remainder brings another HasBytesAvailable.
        impl_->arm(kSourceRead);
        return n;
    }
    if (n == 0) {
        atEnd_ = true;
        impl_->arm(kSourceRead);  // lets the loop report the end if it has not yet
        return 0;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        impl_->arm(kSourceRead);
        return 0;
    }
    // Deferred, so the caller sees -1 first and the handler hears of the error on a later turn.
    impl_->fail(StreamError::Posix, errno, true);
    return -1;
}

// May take fewer than `len` bytes, and 0 when the socket is full; the caller keeps the rest for
// HasSpaceAvailable. That event follows each write once and stays quiet until the next one.
// MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE.
ssize_t SocketStream::write(const uint8_t* buf, size_t len) {
    if (fd_ < 0 || !impl_ || impl_->closed || impl_->failed) return -1;
    if (!open_) return 0;
    if (len == 0) return 0;
    ssize_t n;
    do {
        n = ::send(fd_, buf, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) {
        impl_->arm(kSourceWrite);
        return n;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
        impl_->arm(kSourceWrite);
        return 0;
    }
    impl_->fail(StreamError::Posix, errno, true);
    return -1;
}

bool SocketStream::hasBytesAvailable() const {
    if (fd_ < 0 || !open_) return false;
    uint8_t b;
    ssize_t n;
    do {
        n = ::recv(fd_, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    // A peek that reports the socket's error (a reset) also clears it: keep it, or the
    // stream would later look merely closed by the peer.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && impl_) impl_->fail(StreamError::Posix, errno, true);
    // False both when nothing has arrived and at the end of the data.
    return n > 0;
}

std::string SocketStream::peerAddress() const {
    if (fd_ < 0) return "";
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
    // Zeroed so that a peer of another family, such as a local socket, gives an empty string.
    char buf[INET6_ADDRSTRLEN] = {0};
    if (ss.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
    } else if (ss.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
    }
    return buf;
}

int SocketStream::peerPort() const {
    if (fd_ < 0) return 0;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
    // Ports are stored in network byte order: the bytes 0x1F 0x90 come out as 8080.
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return 0;
}

}  // namespace ql
