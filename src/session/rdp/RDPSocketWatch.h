// What the kernel knows of a TCP connection's reception: whether it is established and how
// many bytes it has received. The RDP session watches its server's connection with it,
// since the library reads the socket itself.
#pragma once

#include <cstdint>
#include <optional>

namespace ql::rdp {

struct TcpReception {
    bool established = false;
    uint64_t bytesReceived = 0;
};

// Of a TCP socket; none when the descriptor is no TCP socket or the kernel does not count
// the bytes it received (Linux before 4.1).
std::optional<TcpReception> tcpReception(int fd);

}  // namespace ql::rdp
