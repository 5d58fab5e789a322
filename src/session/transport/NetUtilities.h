// Small network helpers shared by the transports, discovery and the account sign-in.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "session/transport/SocketAddress.h"

struct ifaddrs;

namespace ql {

// The install identifier, lower-cased and without ":". Throws std::logic_error
// ("Unable to retrieve unique ID") when there is no identifier.
std::string NetCopyUniqueID();
// Where NetCopyUniqueID takes the install identifier from. The default reads the
// "application_uuid" user default; the application installs the catalogue's own source,
// which also creates the identifier on first use. An empty result means "missing".
void NetSetUniqueIDSource(std::function<std::string()> source);

// The machine's user-visible name (the friendly device name: the pretty host name, else
// the host name), read once and kept for the process.
const std::string& NetCopyDeviceName();

// True for an IPv4 address on the subnet of one of this machine's non-loopback
// interfaces.
bool NetIsLocalIPv4Address(const SocketAddress* address);

// "host:service", or the host alone when the service is 0. Without numericHost the host
// is looked up in the name service (which may take time: not for the main thread).
std::optional<std::string> NetStringFromAddress(const SocketAddress* address, bool numericHost, bool numericService);

// "host", "host:port", "a.b.c.d:port" or "v6::address:port" (the text after the last ":"
// is the port). Names are resolved, so this may block: call it off the main thread.
// A name with a port outside 1...65535 gives none.
std::optional<SocketAddress> NetAddressFromString(const std::string& text);

namespace detail {
// NetIsLocalIPv4Address against a given interface list.
bool isLocalIPv4AddressAmong(const SocketAddress& address, const ifaddrs* interfaces);
// The integer value of a text, read as a leading optionally signed decimal number after
// blanks (0 when there is none), saturating at the int range.
int intValueOfText(const std::string& text);
}  // namespace detail

}  // namespace ql
