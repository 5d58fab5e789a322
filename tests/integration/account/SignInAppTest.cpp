// The application signing in to the account from its sign-in form on a private X display,
// against the prosody peer with the companion signed in to the same account: the
// companion appears in the account tab under its status; a wrong password brings the
// manager's alert and leaves the form signed out; signing out brings the form back. Screenshots of every step go to
// <build>/test-artefacts/account-app.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/UserDefaults.h"
#include "support/AppProcess.h"
#include "support/Peer.h"

using namespace ql;
using namespace ql::test;

namespace {

constexpr int kW = 1024, kH = 768;
// Where the form's parts are in a 1024x768 window: the navigation bar (44), then the logo
// (116), the heading (64), the address and password rows (44 each), centred in a
// 540-point column.
constexpr int kUserNameY = 44 + 116 + 64 + 22;
constexpr int kPasswordY = kUserNameY + 44;

class SignInApp : public ::testing::Test {
protected:
    void SetUp() override {
        work = std::string(QUENLO_BINARY_DIR) + "/account-app-" + std::to_string(::getpid());
        std::filesystem::remove_all(work);
        std::filesystem::create_directories(work + "/home/config/quenlo");
        artefacts = std::string(QUENLO_BINARY_DIR) + "/test-artefacts/account-app";
        std::filesystem::create_directories(artefacts);
    }
    void TearDown() override {
        app.stop();
        if (!HasFailure()) std::filesystem::remove_all(work);
    }
    std::string defaultsPath() const { return work + "/home/config/quenlo/defaults.plist"; }
    // The account service is the prosody peer (over STARTTLS, its own CA), and its mail
    // domain the peer's.
    void pointAtPeer(const Peer& prosody) {
        UserDefaults d(defaultsPath());
        d.setObject("xmppServerHost", prosody.host());
        d.setObject("xmppServerPortXMPP", prosody.port());
        d.setObject("xmppCAFile", prosody.get("CA_FILE"));
        d.setObject("xmppMailDomains", Value(Value::Array{Value(prosody.get("DOMAIN", "localhost"))}));
        d.setObject("jingleConnectionType", 2);
        ASSERT_TRUE(d.synchronize());
    }
    std::vector<std::string> env() const {
        return {"DISPLAY=" + x.display,
                "HOME=" + work + "/home",
                "XDG_CONFIG_HOME=" + work + "/home/config",
                "XDG_DATA_HOME=" + work + "/home/data",
                "XDG_CACHE_HOME=" + work + "/home/cache",
                "WAYLAND_DISPLAY=",
                "SDL_VIDEODRIVER=",
                "ASAN_OPTIONS=detect_leaks=0"};
    }
    std::string appLog() const { return slurp(work + "/app.log"); }
    bool launch() {
        app = spawn({QUENLO_BINARY_DIR "/src/app/quenlo", "--size", std::to_string(kW) + "x" + std::to_string(kH)}, env(),
                    work + "/app.log");
        return waitFor(
            [&] {
                std::istringstream ids(run("DISPLAY=" + x.display + " xdotool search --name '^Quenlo$' 2>/dev/null"));
                return bool(ids >> window);
            },
            60);
    }
    void click(int px, int py) {
        run("DISPLAY=" + x.display + " xdotool mousemove --window " + window + " " + std::to_string(px) + " " +
            std::to_string(py) + " click 1");
    }
    void type(const std::string& text) { run("DISPLAY=" + x.display + " xdotool type --delay 40 '" + text + "'"); }
    void key(const std::string& k) { run("DISPLAY=" + x.display + " xdotool key " + k); }
    void settle() {
        std::vector<uint8_t> last;
        waitFor(
            [&] {
                Shot s = grab(x.display, window);
                bool same = !s.rgb.empty() && s.rgb == last;
                last = std::move(s.rgb);
                return same;
            },
            10);
    }
    void save(const std::string& name) {
        settle();
        run("DISPLAY=" + x.display + " import -window " + window + " '" + artefacts + "/" + name + ".png'");
    }
    // Pixels of a band that are not white.
    int ink(int y0, int y1, int x0 = 0, int x1 = kW) {
        Shot s = grab(x.display, window);
        if (s.w < kW || s.h < kH) return -1;
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int xx = x0; xx < x1; ++xx)
                if (s.at(xx, y) != 0xffffff) ++n;
        return n;
    }
    // The middle of the window is dimmed (an alert is up): its white parts are grey.
    bool dimmed() {
        Shot s = grab(x.display, window);
        if (s.w < kW || s.h < kH) return false;
        uint32_t p = s.at(20, kH / 2);
        return p != 0xffffff && ((p >> 16) & 255) < 200;
    }
    Value stored(const std::string& key) {
        UserDefaults d(defaultsPath());
        return d.objectForKey(key);
    }

    std::string work, artefacts, window;
    PrivateX x;
    Child app;
};

TEST_F(SignInApp, SignsInFromTheFormAndShowsTheCompanion) {
    Peer prosody("prosody"), companion("companion");
    QL_REQUIRE_PEER(prosody);
    QL_REQUIRE_PEER(companion);  // signed in as "Test Desk", the row to look for
    pointAtPeer(prosody);
    ASSERT_TRUE(x.start(work, std::to_string(kW) + "x" + std::to_string(kH) + "x24")) << slurp(work + "/xvfb.log");
    ASSERT_TRUE(launch()) << appLog();
    settle();
    save("01-form");

    // A wrong password: the manager's alert, and the form stays.
    click(kW / 2, kUserNameY);
    type(prosody.get("USER"));  // a bare name: the form adds the peer's mail domain
    key("Return");              // on to the password
    type("not-" + prosody.get("USER_PASSWORD"));
    save("02-typed");
    key("Return");  // signs in
    EXPECT_TRUE(waitFor([&] { return dimmed(); }, 60)) << appLog();
    save("03-wrong-password");
    key("Return");  // the alert's OK
    EXPECT_TRUE(waitFor([&] { return !dimmed(); }, 30));
    save("04-after-alert");
    EXPECT_EQ(stored("jingleUsername").asString(), prosody.get("USER_JID"));

    // The right one, through the navigation bar's button: the companion appears with its
    // status in the account tab.
    click(kW / 2, kPasswordY);
    key("ctrl+a");
    type(prosody.get("USER_PASSWORD"));
    click(kW - 50, 22);  // Sign In
    bool listed = waitFor([&] { return ink(44 + 22, 44 + 22 + 44, 60, kW - 60) > 300 && !dimmed(); }, 60);
    save("05-signed-in");
    EXPECT_TRUE(listed) << appLog();

    // Signing out brings the form back (its logo under the bar), and the application ends
    // cleanly.
    click(kW - 50, 22);  // Sign Out
    bool form = waitFor(
        [&] {
            Shot s = grab(x.display, window);
            if (s.w < kW || s.h < kH) return false;
            uint32_t logo = s.at(kW / 2, 44 + 30);
            return (logo & 255) > 150 && ((logo >> 16) & 255) < 100;
        },
        60);
    save("06-signed-out");
    EXPECT_TRUE(form) << appLog();
    ::kill(app.pid, SIGTERM);
    EXPECT_EQ(app.wait(30), 0) << appLog();
    EXPECT_EQ(stored("jingleUsername").asString(), prosody.get("USER_JID"));
}

}  // namespace
