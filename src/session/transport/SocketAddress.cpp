/*
 * Keeps any socket address as raw bytes plus a length, and reads or changes IPv4 and IPv6 fields
 * through typed views of those bytes. Ports and IPv4 addresses are converted between host and
 * network byte order here, so callers handle host order only.
 */
#include "session/transport/SocketAddress.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace ql {

SocketAddress::SocketAddress(const sockaddr* sa, socklen_t len) {
    if (!sa || len == 0) return;
    len_ = std::min<socklen_t>(len, sizeof ss_);
    std::memcpy(&ss_, sa, len_);
}

SocketAddress SocketAddress::ipv4(uint32_t hostOrderAddress, uint16_t port) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(hostOrderAddress);
    return SocketAddress(reinterpret_cast<const sockaddr*>(&sin), sizeof sin);
}

uint16_t SocketAddress::port() const {
    if (isIPv4()) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss_)->sin_port);
    if (isIPv6()) return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss_)->sin6_port);
    return 0;
}

// Other families, and an empty address, are left unchanged.
void SocketAddress::setPort(uint16_t port) {
    if (isIPv4()) reinterpret_cast<sockaddr_in*>(&ss_)->sin_port = htons(port);
    if (isIPv6()) reinterpret_cast<sockaddr_in6*>(&ss_)->sin6_port = htons(port);
}

uint32_t SocketAddress::ipv4Address() const {
    return isIPv4() ? ntohl(reinterpret_cast<const sockaddr_in*>(&ss_)->sin_addr.s_addr) : 0;
}

// Two empty addresses are equal, since their zero lengths match and no bytes are compared.
bool SocketAddress::operator==(const SocketAddress& o) const {
    return len_ == o.len_ && std::memcmp(&ss_, &o.ss_, len_) == 0;
}

}  // namespace ql
