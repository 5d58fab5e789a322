// The application's own launch URL, which opens a session from outside:
//   quenlo://[user[:password]@]host[:port][?key=value&...]
// Query keys: vncPassword, computerType, port, bonjourID, name, sshUsername, sshPassword,
// sshHost, sshEnabled, temporary, savePassword, forceConnection.
#pragma once

#include <cstddef>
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

// What a launch URL may carry at most: it comes from outside (another application, a
// web page), and what it carries is saved with the record.
inline constexpr size_t kMaxLaunchURLLength = 4096;
inline constexpr size_t kMaxLaunchURLHostLength = 253;  // the longest DNS name
inline constexpr size_t kMaxLaunchURLValueLength = 256;  // characters of any other value

// A record made from a launch URL. None when the URL is not of our scheme, has no host,
// carries more than the limits above, has a control character in a value (see
// hasControlCharacter) or names a port outside 1..65535; `why` then says
// so in the user's words.
std::optional<LaunchRequest> parseLaunchURL(const std::string& url, std::string* why = nullptr);

// Text read as a boolean the way the platform does: true when, after leading blanks and
// zeros, it starts with Y, y, T, t or a digit 1 to 9.
bool textBoolValue(const std::string& text);
// Leading integer of a text (0 when none).
int textIntValue(const std::string& text);

// Where a launch URL leads. The session always runs on the URL's own record, never on a
// saved one (whose password must not go to a host the URL chose); whether the catalogue
// knows the computer only decides if it may start without forceConnection.
enum class LaunchDecision {
    Connect,         // forced, or a computer the catalogue knows
    ShowDetailPage,  // an unknown computer without forceConnection
};
LaunchDecision decideLaunch(const LaunchRequest& request, bool knownToCatalogue);

}  // namespace ql
