// The application's own launch URL, which opens a session from outside:
//   quenlo://[user[:password]@]host[:port][?key=value&...]
// Query keys: vncPassword, computerType, port, bonjourID, name, sshUsername, sshPassword,
// sshHost, sshEnabled, temporary, savePassword, forceConnection.
#pragma once

#include <optional>
#include <string>

#include "catalogue/ServerInfo.h"

namespace ql {

inline constexpr const char* kLaunchURLScheme = "quenlo";

struct LaunchRequest {
    ServerInfoRef server;          // a new record made from the URL
    bool forceConnection = false;  // connect even when the catalogue does not know the host
};

// The URL's parts as a URL parser gives them (no percent-decoding of the authority).
struct LaunchURLParts {
    std::string scheme, user, password, host, port, query;
    bool hasPort = false;
};
std::optional<LaunchURLParts> splitLaunchURL(const std::string& url);

// A record made from a launch URL; none when the URL is not of our scheme or has no host.
std::optional<LaunchRequest> parseLaunchURL(const std::string& url);

// Text read as a boolean the way the platform does: true when, after leading blanks and
// zeros, it starts with Y, y, T, t or a digit 1 to 9.
bool textBoolValue(const std::string& text);
// Leading integer of a text (0 when none).
int textIntValue(const std::string& text);

// Where a launch URL leads, given what the catalogue holds for it.
enum class LaunchDecision {
    ConnectSaved,     // the saved record for the same address and port
    ConnectNew,       // the URL's own record, which carries no saved secret
    ShowDetailPage,   // an unknown host without forceConnection
};
// `known` is what the catalogue matched for the URL's record (or none). A saved record is
// only used when it names the same address and port: its password never goes to a host
// the URL chose.
LaunchDecision decideLaunch(const LaunchRequest& request, const ServerInfoRef& known);

}  // namespace ql
