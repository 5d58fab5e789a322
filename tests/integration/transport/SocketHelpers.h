// Plain-socket peers on 127.0.0.1 for the transport tests: a listener whose accepted
// socket is handed to a script on a thread of its own, and small blocking helpers.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/Value.h"

namespace ql::test {

// A socket listening on 127.0.0.1 on a free port. A `receiveBuffer` above 0 fixes the
// SO_RCVBUF of the sockets it accepts (set before listen, so that the window offered in
// the handshake already fits it).
inline int listenLoopback(int backlog, uint16_t& port, int receiveBuffer = 0) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) setsockopt(s, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, backlog) != 0) {
        close(s);
        return -1;
    }
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return s;
}

// A listener on 127.0.0.1 whose accept queue is full: one connection that nobody accepts
// fills it (backlog 0), so further connects get no answer at all, as from a black-holed
// address. Close the listener and `filler` when done.
struct FullListener {
    int listener = -1;
    int filler = -1;
    uint16_t port = 0;
    bool ok() const { return listener >= 0 && filler >= 0; }
    void close() {
        if (filler >= 0) ::close(filler);
        if (listener >= 0) ::close(listener);
        filler = listener = -1;
    }
};
inline FullListener fullListener() {
    FullListener f;
    f.listener = listenLoopback(0, f.port);
    if (f.listener < 0) return f;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(f.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Established (and so in the queue) before anyone else tries.
    pollfd p{fd, POLLOUT, 0};
    int err = 1;
    socklen_t len = sizeof err;
    if (poll(&p, 1, 30000) == 1) getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
        ::close(fd);
        fd = -1;
    }
    f.filler = fd;
    return f;
}

// A free port with nothing listening on it (bound, then closed).
inline uint16_t closedPort() {
    uint16_t port = 0;
    int s = listenLoopback(1, port);
    close(s);
    return port;
}

inline bool sendAll(int fd, const void* p, size_t n) {
    auto* b = static_cast<const uint8_t*>(p);
    while (n) {
        ssize_t w = send(fd, b, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        b += w;
        n -= size_t(w);
    }
    return true;
}

// Reads until `n` bytes arrived, the peer closed, or `timeoutMs` passed without data.
inline Bytes recvSome(int fd, size_t n, int timeoutMs = 60000) {
    Bytes out;
    uint8_t buf[65536];
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) break;
        ssize_t r = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (r <= 0) break;
        out.insert(out.end(), buf, buf + r);
    }
    return out;
}

// Reads a pipe until a line ends, the pipe ends, or two minutes pass without data.
inline Bytes recvSomeFd(int fd) {
    Bytes out;
    uint8_t buf[256];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 120000) <= 0) break;
        ssize_t r = read(fd, buf, sizeof buf);
        if (r <= 0) break;
        out.insert(out.end(), buf, buf + r);
        if (std::find(out.begin(), out.end(), '\n') != out.end()) break;
    }
    return out;
}

// One accepted connection served by `script` on its own thread. `receiveBuffer` (bytes,
// 0 for the system's own sizing) bounds what the peer's socket takes in without reading.
class ScriptedPeer {
public:
    explicit ScriptedPeer(std::function<void(int fd)> script, int receiveBuffer = 0) {
        listen_ = listenLoopback(4, port_, receiveBuffer);
        thread_ = std::thread([this, script] {
            pollfd p{listen_, POLLIN, 0};
            if (poll(&p, 1, 20000) <= 0) return;
            int fd = accept(listen_, nullptr, nullptr);
            if (fd < 0) return;
            script(fd);
            close(fd);
        });
    }
    ~ScriptedPeer() {
        if (thread_.joinable()) thread_.join();
        if (listen_ >= 0) close(listen_);
    }
    uint16_t port() const { return port_; }

private:
    int listen_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

// A fixed, small send buffer: what the kernel takes of a write before it backs up no
// longer depends on the machine's TCP memory settings.
inline void setSendBuffer(int fd, int bytes) { setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes); }

// A one-way signal between test threads, waited for with a deadline.
class Gate {
public:
    void open() {
        {
            std::lock_guard<std::mutex> l(m_);
            open_ = true;
        }
        cv_.notify_all();
    }
    // True when opened, false when the deadline passed first.
    bool wait(std::chrono::seconds deadline) {
        std::unique_lock<std::mutex> l(m_);
        return cv_.wait_for(l, deadline, [&] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// This machine's first IPv4 address that is not on a loopback interface.
inline std::optional<std::string> nonLoopbackIPv4() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> out;
    for (ifaddrs* i = list; i && !out; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
        auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
        if ((ntohl(sin->sin_addr.s_addr) >> 24) == 127) continue;
        char buf[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
        out = buf;
    }
    freeifaddrs(list);
    return out;
}

// A blocking connect with a time-out; the errno of the failure, or 0 on success (the
// socket is then returned through fd).
inline int connectTo(const std::string& ip, uint16_t port, int& fd, int timeoutMs = 3000) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    int r = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int err = r == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, timeoutMs) <= 0) {
            err = ETIMEDOUT;
        } else {
            socklen_t len = sizeof err;
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        }
    }
    if (err) {
        close(fd);
        fd = -1;
    } else {
        // Back to blocking for the simple helpers.
        int flags = fcntl(fd, F_GETFL);
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    return err;
}

}  // namespace ql::test
