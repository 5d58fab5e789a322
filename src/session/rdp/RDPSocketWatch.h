// What the kernel knows of a TCP connection's reception: whether it is established, how
// long ago data last arrived, and whether any ever did. The RDP session watches its
// server's connection with it, since the library reads the socket itself.
#pragma once

#include <optional>

namespace ql::rdp {

struct TcpReception {
    bool established = false;
    double secondsSinceData = 0;  // since the last data, or since the connection was made
    bool anyData = true;          // (true when the kernel does not say)
};

// Of a TCP socket; none when the descriptor is no TCP socket.
std::optional<TcpReception> tcpReception(int fd);

}  // namespace ql::rdp
