// The RDP library's settings of one session, filled from the server record.
#pragma once

#include <string>

#include "catalogue/ServerInfo.h"

struct rdp_settings;

namespace ql::rdp {

// What the settings need besides the record.
struct SessionSettingsInputs {
    // The Windows keyboard layout id of the record's layout (-1: none, US English is
    // announced).
    int keyboardLayout = -1;
    // The library's home and configuration folder.
    std::string cachePath;
};

// The desktop sides RDP allows, each way.
inline constexpr int kMinDesktopSide = 200;
inline constexpr int kMaxDesktopSide = 8192;
inline constexpr bool isAcceptedDesktopSide(long long side) { return side >= kMinDesktopSide && side <= kMaxDesktopSide; }

// The desktop size asked for: the record's, within what RDP allows; a record without a
// size asks for 1024 x 768.
int desktopWidthFor(const ServerInfo& s);
int desktopHeightFor(const ServerInfo& s);
// The colour depth of the record's quality (0 8-bit ... 4 32-bit; others 32-bit).
int colorDepthFor(int quality);
// The performance flags of the record's display switches.
unsigned performanceFlagsFor(const ServerInfo& s);
// The password of the session: the saved one, or the one for this session only.
inline std::string sessionPasswordFor(const ServerInfo& s) {
    return s.shouldSavePassword() ? s.rdpPassword() : s.tempPassword();
}
// The gateway's user name, password and domain: the RDP login's when the gateway takes
// it, else the gateway's own (its password saved, or for this session only).
inline std::string gatewayUsernameFor(const ServerInfo& s) {
    return s.useRdpCredentialsForGateway() ? s.rdpUsername() : s.rdpGatewayUsername();
}
inline std::string gatewayPasswordFor(const ServerInfo& s) {
    if (s.useRdpCredentialsForGateway()) return sessionPasswordFor(s);
    return s.shouldSaveGatewayPassword() ? s.rdpGatewayPassword() : s.tempGatewayPassword();
}
inline std::string gatewayDomainFor(const ServerInfo& s) {
    return s.useRdpCredentialsForGateway() ? s.rdpDomain() : s.rdpGatewayDomain();
}
// The gateway's port as the library is given it (a record's port outside 1 to 65535 gives
// the standard 443).
inline int gatewayPortFor(const ServerInfo& s) {
    const int port = s.rdpGatewayPort();
    return port >= 1 && port <= 65535 ? port : 443;
}
// Whether the gateway can be signed in to: it takes NTLM, which needs a user name and a
// password. Without both nothing is sent to it; the person is asked first.
inline bool hasGatewayLogin(const ServerInfo& s) {
    return !gatewayUsernameFor(s).empty() && !gatewayPasswordFor(s).empty();
}

// Whether every connection to this computer is encrypted: TLS, or TLS with network-level
// authentication, never standard RDP security (which the record may allow).
inline bool rdpEnforcesEncryption(const ServerInfo& s) { return !s.rdpAllowStandardSecurity(); }

// Fills the settings from the record. False when the library refuses a value.
bool applyRecordSettings(rdp_settings* settings, const ServerInfo& s, const SessionSettingsInputs& in);

}  // namespace ql::rdp
