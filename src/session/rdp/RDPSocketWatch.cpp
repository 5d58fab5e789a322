/*
 * Asks the kernel two things about TCP: how far an open socket's reception has come, and how a
 * host's port answers a fresh connection. The two functions share no state, and both report doubt
 * in their result (nullopt or Unknown) instead of throwing. The probe resolves the name, picks one
 * address, connects without blocking, waits in poll and turns the socket's error into an answer.
 */
#include "session/rdp/RDPSocketWatch.h"

// The kernel's own tcp_info (the C library's lacks the byte counts).
#include <linux/tcp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace ql::rdp {

namespace {
constexpr uint8_t kStateEstablished = 1;  // the kernel's TCP_ESTABLISHED
}

std::optional<TcpReception> tcpReception(int fd) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
    // The kernel writes back how many bytes it filled. If it stops before the counter, the field
    // still holds its initial 0, which would pass for a connection that received nothing.
    if (len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) return std::nullopt;
    TcpReception r;
    r.established = info.tcpi_state == kStateEstablished;
    r.bytesReceived = info.tcpi_bytes_received;
    return r;
}

TcpAnswer probeTcp(const std::string& host, int port, int waitMs) {
    if (host.empty() || port < 1 || port > 65535) return TcpAnswer::Unknown;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0 || !found)
        return TcpAnswer::Unknown;
    // The library's choice: the first IPv4 address when the first is IPv6 and others follow.
    const addrinfo* a = found;
    if (a->ai_family == AF_INET6 && a->ai_next)
        for (const addrinfo* b = a->ai_next; b; b = b->ai_next)
            if (b->ai_family == AF_INET) {
                a = b;
                break;
            }
    TcpAnswer answer = TcpAnswer::Unknown;
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0) {
        int error = 0;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            error = errno;
            if (error == EINPROGRESS) {
                // A pending connection turns writable both when it completes and when it fails, so
                // SO_ERROR has to tell which; it gives 0 for success. A timeout is recorded as
                // ETIMEDOUT, which matches no case below and leaves Unknown.
                pollfd p{fd, POLLOUT, 0};
                int n;
                do {
                    n = ::poll(&p, 1, waitMs);
                } while (n < 0 && errno == EINTR);
                socklen_t len = sizeof error;
                if (n <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) error = ETIMEDOUT;
            }
        }
        switch (error) {
            case 0: answer = TcpAnswer::Accepted; break;
            case ECONNREFUSED: answer = TcpAnswer::Refused; break;
            case EHOSTUNREACH:
            case ENETUNREACH: answer = TcpAnswer::Unreachable; break;
            default: break;
        }
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return answer;
}

}  // namespace ql::rdp
