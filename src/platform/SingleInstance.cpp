#include "platform/SingleInstance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/RunLoop.h"
#include "platform/SysLog.h"

namespace ql {

namespace {

constexpr char kMagic[4] = {'Q', 'L', 'N', '1'};
constexpr char kTaken = 'Y', kRefused = 'N';

double monotonicNow() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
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
    char name[40];
    std::snprintf(name, sizeof name, "/i-%016llx", static_cast<unsigned long long>(fnv1a(storePath)));
    socketPath_ = folder_ + name + ".sock";
    lockPath_ = folder_ + name + ".lock";
    sockaddr_un a;
    if (!fillAddress(socketPath_, a)) {
        problem_ = "the path " + socketPath_ + " is too long for a socket";
        folder_.clear();
    }
}

SingleInstance::~SingleInstance() {
    if (thread_.joinable()) {
        if (alive_) *alive_ = false;
        char c = 0;
        ssize_t ignored = ::write(wakeFds_[1], &c, 1);
        (void)ignored;
        thread_.join();
    }
    for (int& fd : wakeFds_)
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        listenFd_ = -1;
        // Still ours: the lock is held until the line below.
        ::unlink(socketPath_.c_str());
    }
    if (lockFd_ >= 0) ::close(lockFd_);
}

SingleInstance::Role SingleInstance::claimOrHandOver(const std::string& message, std::string* error) {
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
    const double deadline = monotonicNow() + kHandOverTimeout;
    for (;;) {
        if (::flock(lockFd_, LOCK_EX | LOCK_NB) == 0) return Role::Primary;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return fail(Role::Alone, "cannot lock " + lockPath_ + ": " + errnoText(errno));

        // Another process holds the lock: hand the message to it.
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return fail(Role::Failed, "cannot make a socket: " + errnoText(errno));
        sockaddr_un a;
        fillAddress(socketPath_, a);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            int flags = ::fcntl(fd, F_GETFL);
            ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
            uint8_t header[8];
            std::memcpy(header, kMagic, 4);
            uint32_t n = uint32_t(message.size());
            header[4] = uint8_t(n >> 24);
            header[5] = uint8_t(n >> 16);
            header[6] = uint8_t(n >> 8);
            header[7] = uint8_t(n);
            char answer = 0;
            bool ok = writeAll(fd, header, sizeof header, deadline) &&
                      writeAll(fd, message.data(), message.size(), deadline) && readAll(fd, &answer, 1, deadline);
            ::close(fd);
            if (ok && answer == kTaken) return Role::HandedOver;
            if (ok) return fail(Role::Failed, "the running Quenlo did not take it");
            // It went away mid-way (or is stuck): look at the lock again.
        } else {
            // Not listening yet (it is starting), or gone (then the lock is free at once).
            ::close(fd);
        }
        if (monotonicNow() >= deadline)
            return fail(Role::Failed, "another Quenlo is running but does not answer; end it or wait for it");
        ::usleep(100 * 1000);
    }
}

bool SingleInstance::listen(RunLoop& loop, std::function<bool(const std::string&)> check,
                            std::function<void(const std::string&)> handler, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        if (listenFd_ >= 0) ::close(listenFd_);
        listenFd_ = -1;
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
    if (::listen(listenFd_, 8) != 0) return fail("cannot listen on " + socketPath_ + ": " + errnoText(errno));
    if (::pipe2(wakeFds_, O_CLOEXEC | O_NONBLOCK) != 0) return fail("cannot make a pipe: " + errnoText(errno));
    loop_ = &loop;
    check_ = std::move(check);
    handler_ = std::move(handler);
    alive_ = std::make_shared<std::atomic<bool>>(true);
    thread_ = std::thread([this] { serve(); });
    return true;
}

void SingleInstance::serve() {
    for (;;) {
        pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
        int r = ::poll(p, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || p[1].revents) return;
        if (!(p[0].revents & POLLIN)) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) continue;
        handleConnection(fd);
        ::close(fd);
    }
}

void SingleInstance::handleConnection(int fd) {
    // Only this user's own processes (the folder keeps others out; this says so again).
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
        sysLog(LogLevel::Error, "instance: refused a connection from another user");
        return;
    }
    const double deadline = monotonicNow() + kReadTimeout;
    uint8_t header[8];
    if (!readAll(fd, header, sizeof header, deadline) || std::memcmp(header, kMagic, 4) != 0) return;
    uint32_t n = uint32_t(header[4]) << 24 | uint32_t(header[5]) << 16 | uint32_t(header[6]) << 8 | header[7];
    char answer = kRefused;
    std::string message;
    if (n <= kMaxMessage) {
        message.resize(n);
        if (!readAll(fd, message.data(), n, deadline)) return;
        if (message.find('\0') == std::string::npos && (!check_ || check_(message))) answer = kTaken;
    }
    if (answer == kTaken) {
        auto alive = alive_;
        auto handler = handler_;
        loop_->perform([alive, handler, message] {
            if (*alive && handler) handler(message);
        });
    } else {
        sysLog(LogLevel::Error, "instance: refused what another process handed over");
    }
    writeAll(fd, &answer, 1, deadline);
}

}  // namespace ql
