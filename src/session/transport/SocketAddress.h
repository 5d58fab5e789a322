// A socket address together with its length (IPv4, IPv6 or any other family). Every
// copy, comparison and conversion uses that length, never the size of a larger type.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace ql {

class SocketAddress {
public:
    SocketAddress() = default;
    // Copies `len` bytes (at most the size of sockaddr_storage).
    SocketAddress(const sockaddr* sa, socklen_t len);
    // An IPv4 address (host byte order) and port.
    static SocketAddress ipv4(uint32_t hostOrderAddress, uint16_t port);

    bool empty() const { return len_ == 0; }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&ss_); }
    socklen_t length() const { return len_; }
    int family() const { return len_ ? ss_.ss_family : AF_UNSPEC; }
    bool isIPv4() const { return family() == AF_INET && len_ >= sizeof(sockaddr_in); }
    bool isIPv6() const { return family() == AF_INET6 && len_ >= sizeof(sockaddr_in6); }
    // Port of an IPv4 or IPv6 address, else 0 (host byte order).
    uint16_t port() const;
    void setPort(uint16_t port);
    // The IPv4 address in host byte order (0 for other families).
    uint32_t ipv4Address() const;

    bool operator==(const SocketAddress& o) const;

private:
    sockaddr_storage ss_{};
    socklen_t len_ = 0;
};

}  // namespace ql
