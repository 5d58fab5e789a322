// The library's settings of a session, filled from the record.
#include <gtest/gtest.h>

#include <freerdp/settings.h>

#include <memory>

#include "session/rdp/RDPSettings.h"

namespace ql::rdp {
namespace {

// Checks how applyRecordSettings turns a server record into FreeRDP settings. Each test starts
// from rdpRecord, changes fields on the record, passes it through fill and reads the result back
// with str, flag and num. Because fill builds a new settings object on every call, one record can
// be altered and filled again within a test. The record itself keeps its values between fills, so
// later checks in a test depend on the setters called earlier in it.
struct SettingsDeleter {
    void operator()(rdpSettings* s) const { freerdp_settings_free(s); }
};
using Settings = std::unique_ptr<rdpSettings, SettingsDeleter>;

// A layout of -1 stands for a keyboard without a Windows id. EXPECT is used because a gtest ASSERT
// cannot return from a function with a result; after a failure the settings are still returned and
// the caller's checks still run.
Settings fill(const ServerInfo& s, int layout = -1) {
    Settings out(freerdp_settings_new(0));
    SessionSettingsInputs in;
    in.keyboardLayout = layout;
    in.cachePath = "/tmp/quenlo-rdp-settings-test";
    EXPECT_TRUE(applyRecordSettings(out.get(), s, in));
    return out;
}

ServerInfoRef rdpRecord() {
    auto s = ServerInfo::create();
    s->setProtocol(2);
    // Port 3390 differs from the RDP default of 3389, so a port that was never copied from the
    // record shows up. User name and password are left for each test to set.
    s->setAddress("desk.example");
    s->setPort(3390);
    return s;
}

// FreeRDP returns a null pointer for a string that is not set, and a std::string must not be built
// from null. The marker also keeps an absent string apart from an empty one.
std::string str(const Settings& s, size_t id) {
    const char* v = freerdp_settings_get_string(s.get(), id);
    return v ? v : "(none)";
}
bool flag(const Settings& s, size_t id) { return freerdp_settings_get_bool(s.get(), id); }
uint32_t num(const Settings& s, size_t id) { return freerdp_settings_get_uint32(s.get(), id); }

TEST(RDPSettings, AddressLoginAndSecurity) {
    auto s = rdpRecord();
    s->setRdpUsername("anna");
    s->setRdpPassword("saved-pw");
    s->setRdpDomain("CORP");
    auto full = fill(*s);
    EXPECT_EQ(str(full, FreeRDP_ServerHostname), "desk.example");
    EXPECT_EQ(num(full, FreeRDP_ServerPort), 3390u);
    EXPECT_EQ(str(full, FreeRDP_Username), "anna");
    EXPECT_EQ(str(full, FreeRDP_Password), "saved-pw");
    EXPECT_EQ(str(full, FreeRDP_Domain), "CORP");
    EXPECT_TRUE(flag(full, FreeRDP_NlaSecurity));
    EXPECT_TRUE(flag(full, FreeRDP_TlsSecurity));
    EXPECT_TRUE(flag(full, FreeRDP_AutoLogonEnabled));
    EXPECT_FALSE(flag(full, FreeRDP_RdpSecurity)) << "standard RDP security only when allowed";
    EXPECT_FALSE(flag(full, FreeRDP_IgnoreCertificate));

    // The password for this session only, when the saved one is not used.
    s->setShouldSavePassword(false);
    // "saved-pw" is still in the record here, so getting "once" shows that the save flag picks the
    // password, not whether a saved one exists.
    s->setTempPassword("once");
    EXPECT_EQ(str(fill(*s), FreeRDP_Password), "once");

    // Without a password (or a user name) the computer's logon screen takes the login:
    // no network-level authentication, no automatic logon; certificates are still checked.
    s->setTempPassword("");
    // The user name "anna" remains and saving is still off, so the empty session password counts
    // as no password even though "saved-pw" is stored.
    auto partial = fill(*s);
    EXPECT_FALSE(flag(partial, FreeRDP_NlaSecurity));
    EXPECT_TRUE(flag(partial, FreeRDP_TlsSecurity));
    EXPECT_FALSE(flag(partial, FreeRDP_AutoLogonEnabled));
    EXPECT_FALSE(flag(partial, FreeRDP_IgnoreCertificate));
    EXPECT_EQ(str(partial, FreeRDP_Password), "(none)");
    auto noUser = rdpRecord();
    noUser->setRdpPassword("pw");
    auto anonymous = fill(*noUser);
    EXPECT_EQ(str(anonymous, FreeRDP_Username), "(none)");
    EXPECT_EQ(str(anonymous, FreeRDP_Password), "(none)") << "no password without a user name";
    EXPECT_FALSE(flag(anonymous, FreeRDP_NlaSecurity));

    // The record still has no usable password at this point, so the switch is seen to work without
    // a complete login.
    s->setRdpAllowStandardSecurity(true);
    EXPECT_TRUE(flag(fill(*s), FreeRDP_RdpSecurity));
}

TEST(RDPSettings, ThroughAnSSHTunnelTheLocalPortButTheComputersName) {
    auto s = rdpRecord();
    s->setSshEnabled(true);
    s->setSshHost("gate.example");
    s->setSshListenPort(40123);
    auto out = fill(*s);
    EXPECT_EQ(str(out, FreeRDP_ServerHostname), "127.0.0.1");
    EXPECT_EQ(num(out, FreeRDP_ServerPort), 40123u);
    EXPECT_EQ(str(out, FreeRDP_CertificateName), "desk.example");
}

TEST(RDPSettings, DisplayColourKeyboardAndStartupProgram) {
    auto s = rdpRecord();
    s->setRdpFontSmoothing(true);
    s->setRdpDisableWallpaper(true);
    s->setRdpDisableWindowDrag(true);
    s->setRdpDisableMenuAnimations(true);
    s->setRdpDisableTheming(true);
    s->setScreenWidth(1280);
    s->setScreenHeight(800);
    s->setRdpStartupAppPath("C:\\Tools\\app.exe");
    s->setRdpStartupAppDir("C:\\Tools");
    s->setIsRdpConsoleSession(true);
    s->setIsRdpAudioOn(true);
    auto out = fill(*s, 0x407);
    // The five display switches set above each add one bit: wallpaper 0x01, window drag 0x02, menu
    // animations 0x04, theming 0x08 and font smoothing 0x80, together 0x8F.
    EXPECT_EQ(num(out, FreeRDP_PerformanceFlags), 0x8Fu);
    EXPECT_TRUE(flag(out, FreeRDP_DisableWallpaper));
    EXPECT_TRUE(flag(out, FreeRDP_AllowFontSmoothing));
    EXPECT_EQ(num(out, FreeRDP_DesktopWidth), 1280u);
    EXPECT_EQ(num(out, FreeRDP_DesktopHeight), 800u);
    EXPECT_EQ(num(out, FreeRDP_KeyboardLayout), 0x407u);
    EXPECT_EQ(str(out, FreeRDP_AlternateShell), "C:\\Tools\\app.exe");
    EXPECT_EQ(str(out, FreeRDP_ShellWorkingDirectory), "C:\\Tools");
    EXPECT_TRUE(flag(out, FreeRDP_ConsoleSession));
    // With the record's audio switched on, sound stays at the remote computer, so playback on this
    // side has to be off.
    EXPECT_TRUE(flag(out, FreeRDP_RemoteConsoleAudio));
    EXPECT_FALSE(flag(out, FreeRDP_AudioPlayback));
    // Bitmaps only.
    EXPECT_FALSE(flag(out, FreeRDP_RemoteFxCodec));
    EXPECT_FALSE(flag(out, FreeRDP_NSCodec));
    EXPECT_FALSE(flag(out, FreeRDP_SupportGraphicsPipeline));
    EXPECT_FALSE(flag(out, FreeRDP_BitmapCacheEnabled));

    // The record's quality, not the effective one, picks the colour depth.
    const std::pair<int, uint32_t> depths[] = {{0, 8}, {1, 15}, {2, 16}, {3, 24}, {4, 32}, {5, 32}, {6, 32}};
    for (auto [quality, depth] : depths) {
        s->setQuality(quality);
        // If the effective quality were read by mistake, every round would give 8 bits, and the
        // rounds from quality 1 upwards would fail.
        s->setEffectiveQuality(0);
        EXPECT_EQ(num(fill(*s), FreeRDP_ColorDepth), depth) << "quality " << quality;
    }

    // A layout without a Windows id announces US English; display switches off give 0.
    auto plain = rdpRecord();
    // Theming is not set here, so the zero flags below also depend on the record's default for it.
    plain->setRdpFontSmoothing(false);
    plain->setRdpDisableWallpaper(false);
    plain->setRdpDisableWindowDrag(false);
    plain->setRdpDisableMenuAnimations(false);
    auto out2 = fill(*plain, -1);
    EXPECT_EQ(num(out2, FreeRDP_KeyboardLayout), 0x409u);
    EXPECT_EQ(num(out2, FreeRDP_PerformanceFlags), 0u);
    EXPECT_EQ(str(out2, FreeRDP_AlternateShell), "(none)");
}

// A size of 0 by 0 becomes 1024 by 768. Otherwise width and height are limited separately to 200
// to 8192, so 20000 by 9000 becomes a square 8192 by 8192 and the proportions are not kept.
TEST(RDPSettings, DesktopSizeWithinWhatRDPAllows) {
    const struct {
        int w, h;
        uint32_t ew, eh;
    } cases[] = {{0, 0, 1024, 768}, {100, 50, 200, 200}, {20000, 9000, 8192, 8192}, {960, 640, 960, 640}};
    for (const auto& c : cases) {
        auto s = rdpRecord();
        s->setScreenWidth(c.w);
        s->setScreenHeight(c.h);
        auto out = fill(*s);
        EXPECT_EQ(num(out, FreeRDP_DesktopWidth), c.ew) << c.w;
        EXPECT_EQ(num(out, FreeRDP_DesktopHeight), c.eh) << c.h;
    }
}

TEST(RDPSettings, TheGatewayIsReallyUsed) {
    auto s = rdpRecord();
    s->setRdpUsername("anna");
    s->setRdpPassword("login-pw");
    s->setRdpDomain("CORP");
    s->setIsRdpGatewayEnabled(true);
    s->setRdpGatewayHostname("gw.example");
    s->setRdpGatewayPort(8443);
    // With the login's credentials (the default), host and port still come from the
    // gateway fields.
    auto same = fill(*s);
    EXPECT_TRUE(flag(same, FreeRDP_GatewayEnabled));
    EXPECT_EQ(num(same, FreeRDP_GatewayUsageMethod), uint32_t(TSC_PROXY_MODE_DIRECT));
    EXPECT_EQ(str(same, FreeRDP_GatewayHostname), "gw.example");
    EXPECT_EQ(num(same, FreeRDP_GatewayPort), 8443u);
    EXPECT_TRUE(flag(same, FreeRDP_GatewayUseSameCredentials));
    EXPECT_EQ(str(same, FreeRDP_GatewayUsername), "anna");
    EXPECT_EQ(str(same, FreeRDP_GatewayPassword), "login-pw");
    EXPECT_EQ(str(same, FreeRDP_GatewayDomain), "CORP");
    s->setShouldSavePassword(false);
    s->setTempPassword("once");
    // The gateway copies the password after the choice between saved and session password, so it
    // follows the login's switch.
    EXPECT_EQ(str(fill(*s), FreeRDP_GatewayPassword), "once") << "the password chosen as the session's";

    // The gateway's own credentials: saved, or for this session only; no domain when empty.
    s->setUseRdpCredentialsForGateway(false);
    s->setRdpGatewayUsername("gw-user");
    s->setRdpGatewayPassword("gw-saved");
    s->setTempGatewayPassword("gw-once");
    auto own = fill(*s);
    EXPECT_FALSE(flag(own, FreeRDP_GatewayUseSameCredentials));
    EXPECT_EQ(str(own, FreeRDP_GatewayUsername), "gw-user");
    // Saving was switched off above for the login password only; the gateway password has its own
    // switch, so the saved one still wins over "gw-once".
    EXPECT_EQ(str(own, FreeRDP_GatewayPassword), "gw-saved");
    // The login's domain "CORP" is still in the record and must not leak into the gateway's own
    // credentials.
    EXPECT_EQ(str(own, FreeRDP_GatewayDomain), "(none)");
    s->setShouldSaveGatewayPassword(false);
    EXPECT_EQ(str(fill(*s), FreeRDP_GatewayPassword), "gw-once");

    // A port outside 1-65535 is the standard 443; switched off, no gateway at all.
    s->setRdpGatewayPort(0);
    EXPECT_EQ(num(fill(*s), FreeRDP_GatewayPort), 443u);
    s->setIsRdpGatewayEnabled(false);
    auto off = fill(*s);
    // The gateway host name is still filled in, so the switch alone decides.
    EXPECT_FALSE(flag(off, FreeRDP_GatewayEnabled));
}

}  // namespace
}  // namespace ql::rdp
