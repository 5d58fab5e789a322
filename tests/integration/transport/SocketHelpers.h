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
#include <cerrno>
#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/Value.h"

namespace ql::test {

// A socket listening on 127.0.0.1 on a free port.
inline int listenLoopback(int backlog, uint16_t& port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
inline Bytes recvSome(int fd, size_t n, int timeoutMs = 5000) {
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

// Reads a pipe until its end (or 10 s without data).
inline Bytes recvSomeFd(int fd) {
    Bytes out;
    uint8_t buf[256];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 10000) <= 0) break;
        ssize_t r = read(fd, buf, sizeof buf);
        if (r <= 0) break;
        out.insert(out.end(), buf, buf + r);
        if (std::find(out.begin(), out.end(), '\n') != out.end()) break;
    }
    return out;
}

// One accepted connection served by `script` on its own thread.
class ScriptedPeer {
public:
    explicit ScriptedPeer(std::function<void(int fd)> script) {
        listen_ = listenLoopback(4, port_);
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
