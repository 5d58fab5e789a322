#include "platform/SingleInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/RunLoop.h"
#include "platform/SysLog.h"

namespace ql {

namespace {

constexpr char kMagic[4] = {'Q', 'L', 'N', '2'};
// The magic, the message's length (4 bytes, big-endian), then the sender's deadline (8
// bytes, big-endian: milliseconds on the monotonic clock).
constexpr size_t kHeaderSize = 16;
// The answers: taken, not taken, and not taken because the deadline passed first.
constexpr char kTaken = 'Y', kRefused = 'N', kTooLate = 'L';

// Where a message handed to the loop stands. Both the loop and the serving thread move it
// on from kPending; whichever does so first decides whether it is handled or given up.
enum Verdict : int { kPending, kHandling, kTakenByLoop, kNotTaken, kGivenUp };

void answer(int fd, char a) {
    ssize_t ignored = ::send(fd, &a, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)ignored;
}

// Seconds on the monotonic clock, which all processes of the machine share: the sender's
// deadline means the same instant to the receiver.
double monotonicNow() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

std::string errnoText(int err) { return std::strerror(err); }

// A folder only this user can enter: made when missing; refused when it is a link, belongs
// to someone else or lets others in (its mode is put right when it is ours).
bool privateDir(const std::string& path, std::string* why) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        *why = "cannot create " + path + ": " + errnoText(errno);
        return false;
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        *why = "cannot look at " + path + ": " + errnoText(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *why = path + " is not a folder";
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        *why = path + " belongs to another user";
        return false;
    }
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) {
        *why = path + " can be entered by other users";
        return false;
    }
    return true;
}

uint64_t fnv1a(const std::string& s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

bool fillAddress(const std::string& path, sockaddr_un& a) {
    std::memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) return false;
    std::memcpy(a.sun_path, path.data(), path.size());
    return true;
}

// Waits until `fd` is ready for `events` or `deadline` (monotonic seconds) passes.
bool waitReady(int fd, short events, double deadline) {
    for (;;) {
        double left = deadline - monotonicNow();
        if (left <= 0) return false;
        pollfd p{fd, events, 0};
        int r = ::poll(&p, 1, int(left * 1000) + 1);
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
    }
}

bool writeAll(int fd, const void* data, size_t n, double deadline) {
    auto* p = static_cast<const uint8_t*>(data);
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w > 0) {
            p += w;
            n -= size_t(w);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitReady(fd, POLLOUT, deadline)) return false;
        } else {
            return false;
        }
    }
    return true;
}

bool readAll(int fd, void* data, size_t n, double deadline) {
    auto* p = static_cast<uint8_t*>(data);
    while (n > 0) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r > 0) {
            p += r;
            n -= size_t(r);
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitReady(fd, POLLIN, deadline)) return false;
        } else {
            return false;  // closed early, or an error
        }
    }
    return true;
}

}  // namespace

// Wakes the serving thread: when the loop has decided about a message, and when it is time
// to stop.
struct SingleInstance::Wake {
    int fds[2] = {-1, -1};
    std::atomic<bool> stop{false};
    ~Wake() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    void poke() {
        char c = 0;
        ssize_t ignored = ::write(fds[1], &c, 1);
        (void)ignored;
    }
    void drain() {
        char buf[64];
        while (::read(fds[0], buf, sizeof buf) > 0) {
        }
    }
};

// A whole message on its way to the loop: shared by the serving thread and the work handed
// to the loop, so that whichever decides answers the sender on a descriptor that is still
// open (it is closed when both have let go of it).
struct SingleInstance::Handover {
    int fd = -1;
    double deadline = 0;  // the sender's: nothing is handled after it
    std::atomic<int> verdict{kPending};
    ~Handover() {
        if (fd >= 0) ::close(fd);
    }
};

// One sender being served.
struct SingleInstance::Connection {
    int fd = -1;               // also the handover's, once there is one
    double deadline = 0;       // for its message to arrive, then the sender's own
    std::string bytes;         // the header, then the message
    size_t expected = kHeaderSize;
    double senderDeadline = 0;
    std::shared_ptr<Handover> handover;  // once the message is with the loop
};

std::string SingleInstance::nameFor(const std::string& storePath) {
    char name[40];
    std::snprintf(name, sizeof name, "i-%016llx", static_cast<unsigned long long>(fnv1a(storePath)));
    return name;
}

std::string SingleInstance::privateFolder(std::string* error) {
    std::string why;
    std::string base;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat st;
    // The desktop's runtime folder is the user's own (mode 0700); one that is not is not used.
    if (runtime && runtime[0] == '/' && ::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 077) == 0) {
        base = std::string(runtime) + "/quenlo";
    } else {
        base = "/tmp/quenlo-" + std::to_string(::geteuid());
    }
    if (!privateDir(base, &why)) {
        if (error) *error = why;
        return "";
    }
    return base;
}

SingleInstance::SingleInstance(const std::string& storePath) {
    folder_ = privateFolder(&problem_);
    if (folder_.empty()) return;
    const std::string name = "/" + nameFor(storePath);
    socketPath_ = folder_ + name + ".sock";
    lockPath_ = folder_ + name + ".lock";
    sockaddr_un a;
    if (!fillAddress(socketPath_, a)) {
        problem_ = "the path " + socketPath_ + " is too long for a socket";
        folder_.clear();
    }
}

SingleInstance::~SingleInstance() {
    stopListening();
    if (lockFd_ >= 0) ::close(lockFd_);
}

SingleInstance::Role SingleInstance::claimOrHandOver(const std::string& message, std::string* error, double timeout) {
    auto fail = [&](Role r, const std::string& why) {
        if (error) *error = why;
        return r;
    };
    if (folder_.empty()) return fail(Role::Alone, problem_);
    if (message.size() > kMaxMessage) return fail(Role::Failed, "what was given is too long to hand over");
    if (lockFd_ < 0) {
        lockFd_ = ::open(lockPath_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (lockFd_ < 0) return fail(Role::Alone, "cannot open " + lockPath_ + ": " + errnoText(errno));
    }
    const double deadline = monotonicNow() + timeout;
    for (;;) {
        if (::flock(lockFd_, LOCK_EX | LOCK_NB) == 0) return Role::Primary;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return fail(Role::Alone, "cannot lock " + lockPath_ + ": " + errnoText(errno));

        // Another process holds the lock: hand the message to it. (Not blocking: one whose
        // backlog is full is tried again, like one that is not listening yet.)
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return fail(Role::Failed, "cannot make a socket: " + errnoText(errno));
        sockaddr_un a;
        fillAddress(socketPath_, a);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            uint8_t header[kHeaderSize];
            std::memcpy(header, kMagic, 4);
            const uint32_t n = uint32_t(message.size());
            for (int i = 0; i < 4; ++i) header[4 + i] = uint8_t(n >> (24 - 8 * i));
            const uint64_t ms = uint64_t(deadline * 1000);
            for (int i = 0; i < 8; ++i) header[8 + i] = uint8_t(ms >> (56 - 8 * i));
            // The running one decides by the deadline; its answer may take a moment longer
            // when its handler began just before it.
            char reply = 0;
            bool ok = writeAll(fd, header, sizeof header, deadline) &&
                      writeAll(fd, message.data(), message.size(), deadline) &&
                      readAll(fd, &reply, 1, deadline + kAnswerGrace);
            ::close(fd);
            if (ok && reply == kTaken) return Role::HandedOver;
            if (ok && reply == kTooLate)
                return fail(Role::Failed, "another Quenlo is running but does not answer; end it or wait for it");
            if (ok) return fail(Role::Failed, "the running Quenlo did not take it");
            // It went away mid-way (it is closing, or stuck): look at the lock again.
        } else {
            // Not listening yet (it is starting), too busy, or gone (then the lock is free at once).
            ::close(fd);
        }
        if (monotonicNow() >= deadline)
            return fail(Role::Failed, "another Quenlo is running but does not answer; end it or wait for it");
        ::usleep(100 * 1000);
    }
}

bool SingleInstance::listen(RunLoop& loop, std::function<bool(const std::string&)> check,
                            std::function<bool(const std::string&)> handler, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        if (listenFd_ >= 0) ::close(listenFd_);
        listenFd_ = -1;
        wake_.reset();
        return false;
    };
    if (lockFd_ < 0 || thread_.joinable()) return fail("not the running instance");
    // The lock is ours: a socket left here belongs to a process that is gone.
    ::unlink(socketPath_.c_str());
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listenFd_ < 0) return fail("cannot make a socket: " + errnoText(errno));
    sockaddr_un a;
    fillAddress(socketPath_, a);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return fail("cannot listen on " + socketPath_ + ": " + errnoText(errno));
    ::chmod(socketPath_.c_str(), 0600);
    if (::listen(listenFd_, int(2 * kMaxConnections)) != 0)
        return fail("cannot listen on " + socketPath_ + ": " + errnoText(errno));
    wake_ = std::make_shared<Wake>();
    if (::pipe2(wake_->fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail("cannot make a pipe: " + errnoText(errno));
    loopId_ = loop.id();
    check_ = std::move(check);
    handler_ = std::move(handler);
    thread_ = std::thread([this] { serve(); });
    return true;
}

void SingleInstance::stopListening() {
    if (thread_.joinable()) {
        wake_->stop = true;
        wake_->poke();
        thread_.join();
    }
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        listenFd_ = -1;
        // Still ours: the lock is held until this process lets go of it.
        ::unlink(socketPath_.c_str());
    }
}

void SingleInstance::serve() {
    std::vector<Connection> connections;
    std::vector<pollfd> p;
    for (;;) {
        // The pipe, the socket while there is room for another sender, then each sender
        // (while its message comes in, and while the loop has it: then only to see it leave).
        double now = monotonicNow();
        double next = now + 3600;
        p.assign({{wake_->fds[0], POLLIN, 0}, {connections.size() < kMaxConnections ? listenFd_ : -1, POLLIN, 0}});
        for (const Connection& c : connections) {
            p.push_back({c.fd, POLLIN, 0});
            next = std::min(next, c.deadline);
        }
        int r = ::poll(p.data(), p.size(), connections.empty() ? -1 : int(std::max(0.0, next - now) * 1000) + 1);
        if (r < 0 && errno != EINTR) break;
        if (wake_->stop) break;
        if (p[0].revents) wake_->drain();

        now = monotonicNow();
        std::vector<Connection> kept;
        for (size_t i = 0; i < connections.size(); ++i) {
            Connection& c = connections[i];
            const bool ready = r > 0 && p[i + 2].revents != 0;
            bool keep = true;
            if (c.handover) {
                // The loop answers what it handles. Otherwise the sender went (or sent more
                // than its message), or its deadline passed: the message is not taken.
                int pending = kPending;
                if (c.handover->verdict.load() != kPending) {
                    keep = false;
                } else if (ready || now >= c.deadline) {
                    keep = false;
                    if (c.handover->verdict.compare_exchange_strong(pending, kGivenUp)) {
                        if (!ready) answer(c.fd, kTooLate);
                        ::shutdown(c.fd, SHUT_RDWR);
                    }
                }
                if (!keep) c.handover.reset();  // closes the descriptor once the loop's work let go too
            } else if (ready) {
                keep = readFrom(c, now);
                if (!keep && !c.handover) ::close(c.fd);
                if (!keep) c.handover.reset();
            } else if (now >= c.deadline) {
                keep = false;  // too slow to say what it wanted
                ::close(c.fd);
            }
            if (keep) kept.push_back(std::move(c));
        }
        if (r > 0 && (p[1].revents & POLLIN)) {
            while (kept.size() < kMaxConnections) {
                int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) break;
                // Only this user's own processes (the folder keeps others out; this says so again).
                ucred cred{};
                socklen_t len = sizeof cred;
                if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
                    sysLog(LogLevel::Error, "instance: refused a connection from another user");
                    ::close(fd);
                    continue;
                }
                Connection c;
                c.fd = fd;
                c.deadline = now + kReadTimeout;
                kept.push_back(std::move(c));
            }
        }
        connections = std::move(kept);
    }
    // Stopping: what the loop has not begun to handle it never will; the senders try again
    // (they see the connection end). What it is handling, it answers itself.
    for (Connection& c : connections) {
        if (!c.handover) {
            ::close(c.fd);
            continue;
        }
        int pending = kPending;
        if (c.handover->verdict.compare_exchange_strong(pending, kGivenUp)) ::shutdown(c.fd, SHUT_RDWR);
        c.handover.reset();
    }
}

bool SingleInstance::readFrom(Connection& c, double now) {
    char buf[4096];
    while (c.bytes.size() < c.expected) {
        ssize_t r = ::recv(c.fd, buf, std::min(sizeof buf, c.expected - c.bytes.size()), 0);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;  // the rest comes later
        if (r <= 0) return false;                                              // closed early, or an error
        c.bytes.append(buf, size_t(r));
        if (c.bytes.size() != kHeaderSize) continue;
        if (std::memcmp(c.bytes.data(), kMagic, 4) != 0) return false;
        const auto* h = reinterpret_cast<const uint8_t*>(c.bytes.data());
        uint32_t n = 0;
        for (int i = 4; i < 8; ++i) n = n << 8 | h[i];
        uint64_t ms = 0;
        for (int i = 8; i < 16; ++i) ms = ms << 8 | h[i];
        if (n > kMaxMessage) {
            sysLog(LogLevel::Error, "instance: refused what another process handed over");
            answer(c.fd, kRefused);
            return false;
        }
        c.expected = kHeaderSize + n;
        // Never later than a sender may ask for; earlier is always safe (it is told).
        c.senderDeadline = std::min(double(ms) / 1000, now + handOverTimeout_);
    }
    return received(c, now);
}

bool SingleInstance::received(Connection& c, double now) {
    std::string message = c.bytes.substr(kHeaderSize);
    c.bytes = std::string();
    if (message.find('\0') != std::string::npos || (check_ && !check_(message))) {
        sysLog(LogLevel::Error, "instance: refused what another process handed over");
        answer(c.fd, kRefused);
        return false;
    }
    // A sender that has given up already (its time ran out while this process could not
    // run) takes its message with it.
    char after;
    if (::recv(c.fd, &after, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return false;
    if (now >= c.senderDeadline) {
        answer(c.fd, kTooLate);
        return false;
    }
    // The loop decides (before the sender's deadline, or not at all) and answers.
    auto handover = std::make_shared<Handover>();
    handover->fd = c.fd;
    handover->deadline = c.senderDeadline;
    auto wake = wake_;
    auto handler = handler_;
    bool posted = RunLoop::performOn(loopId_, [handover, wake, handler, message] {
        int pending = kPending;
        if (monotonicNow() >= handover->deadline) {
            // The serving thread tells the sender, at the deadline.
            wake->poke();
            return;
        }
        if (!handover->verdict.compare_exchange_strong(pending, kHandling)) return;  // its sender is gone
        const bool taken = handler && handler(message);
        handover->verdict.store(taken ? kTakenByLoop : kNotTaken);
        answer(handover->fd, taken ? kTaken : kRefused);
        wake->poke();
    });
    if (!posted) {
        answer(c.fd, kRefused);
        handover->fd = -1;  // still the connection's, which closes it
        return false;
    }
    c.handover = std::move(handover);
    c.deadline = c.senderDeadline;
    return true;
}

}  // namespace ql
