// What the kernel knows of a TCP connection's reception: whether it is established and how
// many bytes it has received. The RDP session watches its server's connection with it,
// since the library reads the socket itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ql::rdp {

struct TcpReception {
    bool established = false;
    uint64_t bytesReceived = 0;
};

// Of a TCP socket; none when the descriptor is no TCP socket or the kernel does not count
// the bytes it received (Linux before 4.1).
std::optional<TcpReception> tcpReception(int fd);

// What a host's port does with a connection: the library does not tell a refused
// connection from one that failed later, so after a failure with nothing received the
// session opens one itself (and closes it at once). `waitMs` bounds a connection that
// neither completes nor fails (real time).
enum class TcpAnswer { Refused, Unreachable, Accepted, Unknown };
TcpAnswer probeTcp(const std::string& host, int port, int waitMs);

}  // namespace ql::rdp
