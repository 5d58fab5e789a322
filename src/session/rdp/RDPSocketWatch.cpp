#include "session/rdp/RDPSocketWatch.h"

// The kernel's own tcp_info (the C library's lacks the byte counts).
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace ql::rdp {

namespace {
constexpr uint8_t kStateEstablished = 1;  // the kernel's TCP_ESTABLISHED
}

std::optional<TcpReception> tcpReception(int fd) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
    if (len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) return std::nullopt;
    TcpReception r;
    r.established = info.tcpi_state == kStateEstablished;
    r.bytesReceived = info.tcpi_bytes_received;
    return r;
}

}  // namespace ql::rdp
