#include "session/rdp/RDPSettings.h"

#include <freerdp/settings.h>

#include <algorithm>
#include <cstring>

namespace ql::rdp {

namespace {
constexpr int kUSEnglish = 0x0409;

int desktopSide(int wanted, int fallback) {
    if (wanted <= 0) return fallback;
    return std::clamp(wanted, kMinDesktopSide, kMaxDesktopSide);
}

bool setString(rdpSettings* settings, size_t id, const std::string& value) {
    return freerdp_settings_set_string(settings, id, value.c_str());
}
}  // namespace

int desktopWidthFor(const ServerInfo& s) { return desktopSide(s.screenWidth(), 1024); }
int desktopHeightFor(const ServerInfo& s) { return desktopSide(s.screenHeight(), 768); }

int colorDepthFor(int quality) {
    switch (quality) {
        case 0: return 8;
        case 1: return 15;
        case 2: return 16;
        case 3: return 24;
        default: return 32;
    }
}

unsigned performanceFlagsFor(const ServerInfo& s) {
    unsigned flags = 0;
    if (s.rdpFontSmoothing()) flags |= PERF_ENABLE_FONT_SMOOTHING;
    if (s.rdpDisableWallpaper()) flags |= PERF_DISABLE_WALLPAPER;
    if (s.rdpDisableWindowDrag()) flags |= PERF_DISABLE_FULLWINDOWDRAG;
    if (s.rdpDisableMenuAnimations()) flags |= PERF_DISABLE_MENUANIMATIONS;
    if (s.rdpDisableTheming()) flags |= PERF_DISABLE_THEMING;
    return flags;
}

bool applyRecordSettings(rdpSettings* settings, const ServerInfo& s, const SessionSettingsInputs& in) {
    bool ok = true;
    auto str = [&](size_t id, const std::string& v) { ok = setString(settings, id, v) && ok; };
    auto flag = [&](size_t id, bool v) { ok = freerdp_settings_set_bool(settings, id, v ? TRUE : FALSE) && ok; };
    auto num = [&](size_t id, uint32_t v) { ok = freerdp_settings_set_uint32(settings, id, v) && ok; };

    // Where to connect. Through an SSH tunnel the connection goes to the tunnel's local
    // port, while the certificate names the computer itself.
    str(FreeRDP_ServerHostname, s.connectingAddress());
    num(FreeRDP_ServerPort, uint32_t(s.connectingPort()));
    if (s.sshEnabled() && !s.address().empty()) str(FreeRDP_CertificateName, s.address());

    // The login. Without both a user name and a password the computer's own logon screen
    // takes it, which network-level authentication cannot do.
    str(FreeRDP_Domain, s.rdpDomain());
    std::string password;
    if (!s.rdpUsername().empty()) {
        str(FreeRDP_Username, s.rdpUsername());
        password = sessionPasswordFor(s);
        if (!password.empty()) str(FreeRDP_Password, password);
    }
    const bool credentials = !s.rdpUsername().empty() && !password.empty();
    flag(FreeRDP_NlaSecurity, credentials);
    flag(FreeRDP_TlsSecurity, true);
    // Standard RDP security neither authenticates the server nor encrypts soundly: only
    // when the user allows it for this computer.
    flag(FreeRDP_RdpSecurity, !rdpEnforcesEncryption(s));
    flag(FreeRDP_ExtSecurity, false);
    flag(FreeRDP_AutoLogonEnabled, credentials);
    // Server certificates are always checked (trust on first use).
    flag(FreeRDP_IgnoreCertificate, false);
    num(FreeRDP_AuthenticationLevel, 2);

    // The gateway.
    if (s.isRdpGatewayEnabled()) {
        ok = freerdp_set_gateway_usage_method(settings, TSC_PROXY_MODE_DIRECT) && ok;
        str(FreeRDP_GatewayHostname, s.rdpGatewayHostname());
        num(FreeRDP_GatewayPort, uint32_t(gatewayPortFor(s)));
        flag(FreeRDP_GatewayUseSameCredentials, s.useRdpCredentialsForGateway());
        // (Without a user name or a password the library asks the session's hook, which
        // ends the attempt: nothing goes to the gateway.)
        str(FreeRDP_GatewayUsername, gatewayUsernameFor(s));
        std::string gatewayPassword = gatewayPasswordFor(s);
        if (!gatewayPassword.empty()) str(FreeRDP_GatewayPassword, gatewayPassword);
        const std::string domain = gatewayDomainFor(s);
        if (!domain.empty()) str(FreeRDP_GatewayDomain, domain);
    } else {
        ok = freerdp_set_gateway_usage_method(settings, TSC_PROXY_MODE_NONE_DIRECT) && ok;
    }

    // The remote desktop's look.
    flag(FreeRDP_AllowFontSmoothing, s.rdpFontSmoothing());
    flag(FreeRDP_DisableFullWindowDrag, s.rdpDisableWindowDrag());
    flag(FreeRDP_DisableWallpaper, s.rdpDisableWallpaper());
    flag(FreeRDP_DisableThemes, s.rdpDisableTheming());
    flag(FreeRDP_DisableMenuAnims, s.rdpDisableMenuAnimations());
    num(FreeRDP_PerformanceFlags, performanceFlagsFor(s));
    num(FreeRDP_ColorDepth, uint32_t(colorDepthFor(s.quality())));
    num(FreeRDP_DesktopWidth, uint32_t(desktopWidthFor(s)));
    num(FreeRDP_DesktopHeight, uint32_t(desktopHeightFor(s)));
    num(FreeRDP_KeyboardLayout, uint32_t(in.keyboardLayout == -1 ? kUSEnglish : in.keyboardLayout));

    // The program started at logon instead of the desktop, and its folder.
    if (!s.rdpStartupAppPath().empty()) str(FreeRDP_AlternateShell, s.rdpStartupAppPath());
    if (!s.rdpStartupAppDir().empty()) str(FreeRDP_ShellWorkingDirectory, s.rdpStartupAppDir());
    // The administrative (console) session; console audio leaves the sound on the
    // computer (sound is not played here).
    flag(FreeRDP_ConsoleSession, s.isRdpConsoleSession());
    flag(FreeRDP_RemoteConsoleAudio, s.isRdpAudioOn());
    flag(FreeRDP_AudioPlayback, false);
    flag(FreeRDP_AudioCapture, false);

    // Bitmaps only: no drawing orders (set again before connecting), no caches, no
    // codecs that need more than the plain bitmap path, nothing redirected.
    flag(FreeRDP_SoftwareGdi, true);
    flag(FreeRDP_BitmapCacheEnabled, false);
    num(FreeRDP_OffscreenSupportLevel, 0);
    num(FreeRDP_GlyphSupportLevel, GLYPH_SUPPORT_NONE);
    flag(FreeRDP_RemoteFxCodec, false);
    flag(FreeRDP_NSCodec, false);
    flag(FreeRDP_SupportGraphicsPipeline, false);
    flag(FreeRDP_RedirectClipboard, false);
    // No virtual channel at all: the library would load its device and sound channels for
    // network auto-detection and heartbeats, and a server that allows no channels (xrdp
    // can be set so) then fails the connection at the channel joins.
    flag(FreeRDP_DeviceRedirection, false);
    flag(FreeRDP_NetworkAutoDetect, false);
    flag(FreeRDP_SupportHeartbeatPdu, false);
    flag(FreeRDP_SupportMultitransport, false);
    flag(FreeRDP_AsyncInput, false);
    flag(FreeRDP_AsyncUpdate, false);
    flag(FreeRDP_AsyncChannels, false);
    num(FreeRDP_OsMajorType, 0);
    num(FreeRDP_OsMinorType, 0);

    str(FreeRDP_HomePath, in.cachePath);
    str(FreeRDP_ConfigPath, in.cachePath);
    return ok;
}

}  // namespace ql::rdp
