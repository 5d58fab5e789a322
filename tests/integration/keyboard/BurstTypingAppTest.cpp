// Text typed in one burst, with no time between the keys (as password managers' auto-type,
// paste tools and scripts type), into a session of the application against a real Xvnc:
// what the server's display receives is logged by an X client there (xinputlog), and every
// character arrives in its own case, shifted symbols too. Also when the burst comes while
// the application is busy (stopped), so that it handles all of the keys at once.
// On a private X display with a window manager; screenshots go to
// <build>/test-artefacts/burst-typing.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/AppUnderX.h"
#include "support/PrivatePeer.h"

// Last: its macros (None, Status, True...) would clash with names above.
#include <X11/Xlib.h>

using namespace ql;
using namespace ql::test;

namespace {

constexpr int kW = 1024, kH = 768;

class BurstTyping : public AppUnderX {
protected:
    BurstTyping() : AppUnderX("burst-typing", kW, kH) {}
    void SetUp() override {
        AppUnderX::SetUp();
        ASSERT_TRUE(startX(100)) << slurp(work + "/xvfb.log");
        ASSERT_TRUE(startWindowManager()) << slurp(work + "/openbox.log");
    }
    void TearDown() override {
        thaw();
        // The log's display, the server, goes last.
        inputLog.stop();
        app.stop();
        vnc.reset();
        AppUnderX::TearDown();
    }
    void freeze() {
        if (app.pid > 0 && !frozen_) frozen_ = ::kill(app.pid, SIGSTOP) == 0;
    }
    void thaw() {
        if (frozen_ && app.pid > 0) ::kill(app.pid, SIGCONT);
        frozen_ = false;
    }
    // The keys pressed on the server's display since its log started, in order, by what
    // they typed there (X's names of the key symbols: "N", "p", "minus", "exclam"); the
    // modifier keys left out.
    std::vector<std::string> keysLogged() const {
        std::vector<std::string> out;
        std::ifstream in(logPath);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("key ", 0) != 0) continue;
            std::string k = line.substr(4);
            if (k == "Shift_L" || k == "Shift_R" || k == "Control_L" || k == "Control_R") continue;
            out.push_back(k);
        }
        return out;
    }
    // X's names of the key symbols that type a text (printable ASCII).
    static std::vector<std::string> keysOf(const std::string& text) {
        std::vector<std::string> out;
        for (char c : text) {
            const char* name = XKeysymToString(KeySym(static_cast<unsigned char>(c)));
            out.push_back(name ? name : "?");
        }
        return out;
    }

    std::unique_ptr<PrivatePeer> vnc;
    std::string logPath;
    Child inputLog;

private:
    bool frozen_ = false;
};

TEST_F(BurstTyping, EveryCharacterOfAFastBurstArrivesInItsOwnCase) {
    vnc = std::make_unique<PrivatePeer>("xvnc-none", work + "/vnc");
    ASSERT_TRUE(vnc->ok()) << slurp(work + "/vnc.log");
    const Peer server = vnc->env();
    const Picture picture = server.picture();
    ASSERT_FALSE(picture.empty());

    // What the server's display receives.
    logPath = work + "/server-keys.log";
    inputLog = spawn({QUENLO_XINPUTLOG, server.get("DISPLAY"), logPath}, {}, work + "/xinputlog.out");
    inputLog.watch("the server's key log");
    ASSERT_TRUE(waitFor([&] { return slurp(logPath).find("ready\n") != std::string::npos; }));

    ASSERT_TRUE(launch({}, {"quenlo://127.0.0.1:" + std::to_string(server.port()) + "?forceConnection=1&name=Burst"}))
        << appLog();
    xdo("windowactivate --sync " + window);
    ASSERT_TRUE(waitFor([&] { return sessionOnScreen(picture); })) << appLog();
    snap("session");

    struct Case {
        const char* text;
        bool stopped;  // typed while the application is stopped: handled all at once
    } cases[] = {
        {"Np-50 t4!", false},
        {"Np-50 t4!", true},
        {"AbCdEfG", false},
        {"AbCdEfG", true},
        {"x@Y#z$Q%w", false},
        {"Hi, Jo! (a+B=c) ~q? R_s", true},
        {"aB1!cD2@eF3#", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.stopped ? ", typed while the application was stopped" : ""));
        const size_t before = keysLogged().size();
        if (c.stopped) freeze();
        xdo(std::string("type --delay 0 '") + c.text + "'");
        thaw();
        // Return after the burst: once it has arrived, everything before it has.
        xdo("key Return");
        std::vector<std::string> expected = keysOf(c.text);
        expected.push_back("Return");
        std::vector<std::string> got;
        EXPECT_TRUE(waitFor(
            [&] {
                std::vector<std::string> all = keysLogged();
                got.assign(all.begin() + long(std::min(before, all.size())), all.end());
                return std::find(got.begin(), got.end(), "Return") != got.end();
            }))
            << appLog();
        EXPECT_EQ(got, expected);
    }
    snap("after-the-bursts");
}

}  // namespace
