// The application on a desktop whose keyring is new (a private bus whose keyring daemon
// has no default keyring yet, from tests/support/with-new-account-keyring.sh; its prompt
// shows on the test's own X display) and on one with no session bus at all. The window
// draws at once and a session that needs no secret never asks the keyring; the keyring's
// prompt comes only when a saved password is first needed, and the window goes on
// working while it is open; once it is dismissed the passwords stay in the file, the user
// is told (remembered once the alert is answered), and the next start does not ask again.
// Without a bus none is launched.
// Screenshots go to <build>/test-artefacts/shell-keyring.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>

#include "catalogue/QLCrypt.h"
#include "catalogue/ServerInfo.h"
#include "platform/Keychain.h"
#include "platform/UserDefaults.h"
#include "support/AppUnderX.h"
#include "support/Peer.h"

using namespace ql;
using namespace ql::test;

namespace {

constexpr int kW = 800, kH = 644;  // the peer's 800x600 screen at 1:1 below the 44-point bar

class KeyringApp : public ::testing::Test {
protected:
    void SetUp() override {
        const char* mode = std::getenv("QUENLO_TEST_PRIVATE_KEYRING");
        if (!mode || std::string(mode) != "new-account") GTEST_SKIP() << "runs only inside with-new-account-keyring.sh";
        work = std::string(QUENLO_BINARY_DIR) + "/shell-keyring-" + std::to_string(::getpid());
        std::filesystem::remove_all(work);
        std::filesystem::create_directories(work + "/home/config/quenlo");
        std::filesystem::create_directories(work + "/home/data/quenlo");
        std::filesystem::create_directories(work + "/runtime");
        artefacts = std::string(QUENLO_BINARY_DIR) + "/test-artefacts/shell-keyring";
        std::filesystem::create_directories(artefacts);
        ASSERT_TRUE(x.start(work, std::to_string(kW) + "x" + std::to_string(kH) + "x24")) << slurp(work + "/xvfb.log");
        // The keyring's prompt shows on this display.
        run("dbus-update-activation-environment DISPLAY=" + x.display + " 2>&1");
    }
    void TearDown() override {
        app.stop();
        if (!HasFailure() && !work.empty()) std::filesystem::remove_all(work);
    }
    std::string keychainPath() const { return work + "/home/data/quenlo/keychain.plist"; }
    std::string appLog() const { return slurp(work + "/app.log"); }
    Value keychainFile() const {
        auto v = Value::fromPlist(slurp(keychainPath()));
        return v ? *v : Value();
    }

    // A computer saved by an earlier run that kept its password in the file (no default
    // keyring then either): the catalogue holds it sealed, the file holds the key.
    void seed(const Peer& vnc) {
        Keychain file(keychainPath());
        QLCrypt::setKeychain(&file);
        auto s = ServerInfo::create();
        s->setName("Office");
        s->setAddress("127.0.0.1");
        s->setPort(vnc.port());
        s->setPassword("saved secret");
        s->setHasSeenPasswordPage(true);
        UserDefaults d(work + "/home/config/quenlo/defaults.plist");
        d.setObject("manualServerList", Value(Value::Dict{{"manualServer0", s->serverToDictionary()}}));
        d.setObject("selectedServerTab", 2);
        d.setObject("hasSeenBoxAlert", false);
        ASSERT_TRUE(d.synchronize());
        QLCrypt::setKeychain(nullptr);
    }

    // `env` replaces or adds variables; a name alone ("NAME") removes it.
    bool launch(const std::vector<std::string>& args = {}, const std::vector<std::string>& env = {}) {
        std::vector<std::string> e = {"DISPLAY=" + x.display,
                                      "HOME=" + work + "/home",
                                      "XDG_CONFIG_HOME=" + work + "/home/config",
                                      "XDG_DATA_HOME=" + work + "/home/data",
                                      "XDG_CACHE_HOME=" + work + "/home/cache",
                                      "WAYLAND_DISPLAY=",
                                      "SDL_VIDEODRIVER=",
                                      "ASAN_OPTIONS=detect_leaks=0"};
        std::vector<std::string> argv = {"/usr/bin/env"};
        for (const auto& v : env) {
            if (v.find('=') == std::string::npos) argv.insert(argv.end(), {"-u", v});
            else e.push_back(v);
        }
        argv.insert(argv.end(), {QUENLO_BINARY_DIR "/src/app/quenlo", "--size", std::to_string(kW) + "x" + std::to_string(kH)});
        argv.insert(argv.end(), args.begin(), args.end());
        app = spawn(argv, e, work + "/app.log");
        app.watch("the application");
        return waitForShownWindow(x.display, window);
    }
    void quit() {
        ::kill(app.pid, SIGTERM);
        EXPECT_EQ(app.wait(), 0) << appLog();
    }
    // The row of the computer the tests tap is drawn (the dark text of its name): the
    // catalogue is read beside the window, so a click as soon as the tab bar shows can come
    // before the row is there.
    bool officeShown() {
        return waitFor(
            [&] {
                Shot s = grab(x.display, window);
                if (s.w < 120 || s.h < 80) return false;
                int dark = 0;
                for (int y = 58; y < 76; ++y)
                    for (int xx = 58; xx < 112; ++xx) {
                        uint32_t c = s.at(xx, y);
                        dark += (c >> 16 & 255) < 100 && (c >> 8 & 255) < 100 && (c & 255) < 100;
                    }
                return dark > 40;
            });
    }
    void click(int px, int py) {
        run("DISPLAY=" + x.display + " xdotool mousemove --window " + window + " " + std::to_string(px) + " " +
            std::to_string(py) + " click 1");
    }
    static int tabX(int tab, int width = kW) { return int((tab + 0.5) * width / 5); }
    // The selected tab's marker (the accent line along its top) shows where a window of
    // `width` has it: the window draws.
    bool tabMarked(int t, int width = kW) {
        Shot s = grab(x.display, window);
        if (s.w != width || s.h < kH) return false;
        uint32_t marker = s.at(tabX(t, width), kH - 48);
        return ((marker >> 16) & 255) < 40 && ((marker >> 8) & 255) > 90 && (marker & 255) > 200;
    }
    bool tabShown(int t, int width = kW) {
        return waitFor([&] { return tabMarked(t, width); });
    }
    void resize(int width) { run("DISPLAY=" + x.display + " xdotool windowsize " + window + " " + std::to_string(width) + " " + std::to_string(kH)); }
    // The keyring's prompt ("Choose password for new keyring") is on the display.
    bool promptShown() {
        return !run("DISPLAY=" + x.display + " xdotool search --onlyvisible --classname gcr-prompter 2>/dev/null")
                    .empty();
    }
    // Escape to the prompt, given the focus first. The key goes to whatever has the focus
    // (a command that names no window): the prompt closes on the press, and a key command
    // aimed at its window then fails before the release, leaving Escape down on the display,
    // where it repeats into the window under the prompt (cancelling the connection there).
    void dismissPrompt() {
        run("DISPLAY=" + x.display + " xdotool search --onlyvisible --classname gcr-prompter windowfocus --sync 2>/dev/null");
        run("DISPLAY=" + x.display + " xdotool key Escape 2>/dev/null");
    }
    // The peer's screen shows below the session's toolbar (closely: the encoding may be
    // lossy), in the rows above where an alert would be.
    bool sessionOnScreen(const Picture& picture) {
        Shot s = grab(x.display, window);
        if (s.w < picture.width || s.h < picture.height + 44) return false;
        long off = 0, n = 0;
        for (int y = 1; y < 80; y += 3)
            for (int xx = 1; xx < picture.width - 1; xx += 3) {
                uint32_t a = s.at(xx, y + 44), b = picture.at(xx, y);
                int d = std::abs(int(a >> 16) - int(b >> 16)) + std::abs(int((a >> 8) & 255) - int((b >> 8) & 255)) +
                        std::abs(int(a & 255) - int(b & 255));
                off += d > 60, ++n;
            }
        return n > 0 && double(off) / n < 0.02;
    }
    bool sessionShown(const Picture& picture) {
        return waitFor([&] { return sessionOnScreen(picture); });
    }
    // Waits for `shown`, looking for the keyring's prompt all the while.
    bool shownWithoutPrompt(const std::function<bool()>& shown, bool& prompted) {
        return waitFor(
            [&] {
                prompted = prompted || promptShown();
                return shown();
            });
    }
    // Answers the alert over the window (Return, once it shows) and waits until the
    // keychain's file remembers that the user has seen why it keeps the passwords
    // (`reason`). The window is given the focus first (the keyring's prompt may have had it):
    // Return then reaches it, and goes once only, however long the window takes to handle
    // it: a second Return after the alert would reach the sheet of a slow connection under
    // it, whose Cancel it presses.
    bool toldOnceAnswered(const std::string& reason) {
        bool pressed = false;
        return waitFor(
            [&] {
                if (keychainFile()["toldKeptInFile"].asString() == reason) return true;
                if (!pressed && alertBoxBottom(grab(x.display, window), true) >= 0) {
                    run("DISPLAY=" + x.display + " xdotool windowfocus --sync " + window + " key Return");
                    pressed = true;
                }
                return false;
            });
    }
    void save(const std::string& name) {
        saveShot(x.display, "root", artefacts + "/" + name + ".png");
    }

    std::string work, artefacts, window;
    PrivateX x;
    Child app;
};

// The first start of a new account: nothing asks the keyring on the way to the first frame,
// and a session of a launch URL with temporary=1 needs no secret at all.
TEST_F(KeyringApp, TheWindowDrawsAtOnceAndASessionWithoutSecretsNeverAsksTheKeyring) {
    Peer vnc("xvnc-none");
    QL_REQUIRE_PEER(vnc);
    seed(vnc);
    bool prompted = false;
    ASSERT_TRUE(launch()) << appLog();
    EXPECT_TRUE(shownWithoutPrompt([&] { return tabMarked(2); }, prompted)) << appLog();
    save("first-start");
    EXPECT_FALSE(prompted) << "the keyring asked on the way to the first frame";
    quit();

    const std::string url = "quenlo://127.0.0.1:" + std::to_string(vnc.port()) + "?temporary=1&forceConnection=1";
    ASSERT_TRUE(launch({url})) << appLog();
    const Picture picture = vnc.picture();
    EXPECT_TRUE(shownWithoutPrompt([&] { return sessionOnScreen(picture); }, prompted)) << appLog();
    save("temporary-session");
    EXPECT_FALSE(prompted) << "the keyring asked for a session that needs no secret";
    quit();
    EXPECT_FALSE(promptShown());
    EXPECT_FALSE(keychainFile().has("keyringDeclined"));  // the keyring was never asked
}

// A tap on a computer with a saved password needs the key: the keyring asks for a new
// keyring's password, and the window goes on working meanwhile. Dismissed, the file keeps
// the passwords, the user is told, and the next start connects without asking again.
TEST_F(KeyringApp, ThePromptComesWhenAPasswordIsNeededAndOnceDismissedIsNotShownAgain) {
    Peer vnc("xvnc-none");
    QL_REQUIRE_PEER(vnc);
    seed(vnc);
    ASSERT_TRUE(launch()) << appLog();
    ASSERT_TRUE(tabShown(2)) << appLog();
    ASSERT_TRUE(officeShown()) << appLog();
    click(200, 66);  // Office
    ASSERT_TRUE(waitFor([&] { return promptShown(); })) << appLog();
    save("prompt");
    // The window goes on drawing while the prompt waits (which holds the keyboard): made
    // narrower, it lays its tab bar out again, and again at its size.
    resize(kW - 200);
    EXPECT_TRUE(tabShown(2, kW - 200)) << appLog();
    save("prompt-resized");
    resize(kW);
    EXPECT_TRUE(tabShown(2)) << appLog();
    EXPECT_TRUE(promptShown());
    dismissPrompt();
    ASSERT_TRUE(waitFor([&] { return !promptShown(); }));
    // The refusal is remembered in the file, and the password key stays there. The user is
    // told, and the file remembers that once the alert has been answered.
    ASSERT_TRUE(waitFor([&] { return keychainFile()["keyringDeclined"].asBool(); })) << appLog();
    EXPECT_EQ(1u, keychainFile()["items"].array().size());
    EXPECT_FALSE(keychainFile().has("toldKeptInFile"));
    save("told");
    EXPECT_TRUE(toldOnceAnswered("declined")) << appLog();
    EXPECT_TRUE(sessionShown(vnc.picture())) << appLog();
    quit();

    ASSERT_TRUE(launch()) << appLog();
    ASSERT_TRUE(tabShown(2)) << appLog();
    ASSERT_TRUE(officeShown()) << appLog();
    click(200, 66);
    const Picture picture = vnc.picture();
    bool prompted = false;
    EXPECT_TRUE(shownWithoutPrompt([&] { return sessionOnScreen(picture); }, prompted)) << appLog();
    save("second-start-session");
    EXPECT_FALSE(prompted) << "the dismissed prompt came again";
    quit();
}

// No session bus (DBUS_SESSION_BUS_ADDRESS unset, none in XDG_RUNTIME_DIR): neither the
// window system's libraries nor the keychain launch one (dbus-launch), and the passwords
// are read from the file.
TEST_F(KeyringApp, WithoutASessionBusNoneIsLaunched) {
    Peer vnc("xvnc-none");
    QL_REQUIRE_PEER(vnc);
    seed(vnc);
    const std::string bin = work + "/bin";
    std::filesystem::create_directories(bin);
    {
        std::ofstream(bin + "/dbus-launch") << "#!/bin/sh\necho \"$@\" >> '" << work << "/launched'\nexit 1\n";
    }
    std::filesystem::permissions(bin + "/dbus-launch", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    ASSERT_TRUE(launch({}, {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR=" + work + "/runtime",
                            "PATH=" + bin + ":" + (path ? path : "/usr/bin:/bin")}))
        << appLog();
    ASSERT_TRUE(tabShown(2)) << appLog();
    ASSERT_TRUE(officeShown()) << appLog();
    click(200, 66);
    // The user hears where the passwords are, and why; the session goes on below.
    EXPECT_TRUE(waitFor([&] { return alertBoxBottom(grab(x.display, window), true) >= 0; })) << appLog();
    save("no-bus");
    EXPECT_TRUE(toldOnceAnswered("no-bus")) << appLog();
    EXPECT_TRUE(sessionShown(vnc.picture())) << appLog();
    quit();
    EXPECT_FALSE(std::filesystem::exists(work + "/launched")) << slurp(work + "/launched");
}

}  // namespace
