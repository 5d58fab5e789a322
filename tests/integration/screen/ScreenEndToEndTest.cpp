// The application on a private X display with a 1920x1080 server in a 1024x768 window: the
// whole screen is visible after connecting (fitted below the toolbar), Ctrl+Alt+= zooms to
// 1:1, resting the mouse in the bottom-right corner pans there and shows the screen's
// bottom-right corner pixel for pixel, and a click in the window's corner lands on the
// screen's last pixel (seen on the server's display).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "catalogue/Device.h"
#include "catalogue/ServerManager.h"
#include "support/AppProcess.h"
#include "support/Peer.h"

namespace ql {
namespace {

using namespace ql::test;

// Where to click for the first saved computer, once the list is drawn; -1 when it is not.
// With the tab bar: the first row of the manual tab (under its 44-point bar) once that tab
// shows (the accent line along the top of its tab bar item). Without it: the first light line
// under the list's dark heading.
int firstListRow(const std::string& display, const std::string& window) {
    int rowTop = -1;
    waitFor(
        [&] {
            Shot s = grab(display, window);
            if (s.w < 1024 || s.h < 768) return false;
            uint32_t marker = s.at(1024 / 2, 768 - 48);
            if (((marker >> 16) & 255) < 40 && ((marker >> 8) & 255) > 90 && (marker & 255) > 200) {
                rowTop = 44;
                return true;
            }
            bool heading = false;
            for (int y = 0; y < s.h; ++y) {
                uint32_t p = s.at(200, y);
                if (p == 0x262626) heading = true;
                if (heading && (p & 0xF0F0F0) == 0xF0F0F0) {
                    rowTop = y;
                    return true;
                }
            }
            return false;
        });
    return rowTop;
}

TEST(ScreenEndToEnd, ALargerScreenIsFittedZoomedPannedAndReachable) {
    test::Peer peer("screen-xvnc-large");
    QL_REQUIRE_PEER(peer);
    auto picture = peer.picture();
    ASSERT_EQ(picture.width, 1920);
    ASSERT_EQ(picture.height, 1080);
    const std::string work = std::string(QUENLO_BINARY_DIR) + "/screen-e2e";
    ::mkdir(work.c_str(), 0700);
    // The computer saved in the catalogue (the test's own XDG folders, which the
    // application inherits): full colour and no JPEG, so the picture arrives exactly. (The
    // catalogue's defaults are those of the application's window, laid out as a tablet's.)
    // (A fresh catalogue each run: the options are their defaults.)
    if (const char* config = std::getenv("XDG_CONFIG_HOME")) std::remove((std::string(config) + "/quenlo/defaults.plist").c_str());
    setDeviceIdiom(1);
    {
        ServerManager& sm = ServerManager::sharedManager();
        auto s = ServerInfo::create();
        s->setName("127.0.0.1");
        s->setAddress("127.0.0.1");
        s->setPort(peer.port());
        s->setQuality(4);
        s->setEncoding(-27, false);
        s->setHasSeenPasswordPage(true);
        sm.setManualServerList({s});
        sm.setSelectedServerTab(2);  // the application opens on the manual tab
        sm.saveServers();
        sm.waitUntilSaved();
    }
    PrivateX x;
    ASSERT_TRUE(x.start(work, "1280x1024x24")) << slurp(work + "/xvfb.log");
    const std::string display = x.display;
    const std::string serverDisplay = peer.get("DISPLAY");
    // What the server's display receives (tests/support/xinputlog.c), once it says it listens.
    const std::string inputLog = work + "/server-input.log";
    std::remove(inputLog.c_str());
    Child logger = spawn({QUENLO_XINPUTLOG, serverDisplay, inputLog}, {}, work + "/xinputlog.out");
    logger.watch("the server's input log");
    ASSERT_TRUE(waitFor([&] { return slurp(inputLog).find("ready\n") != std::string::npos; }))
        << slurp(work + "/xinputlog.out");

    // LeakSanitizer stays off here: the window system's libraries keep blocks until exit.
    Child app = spawn({QUENLO_BINARY_DIR "/src/app/quenlo", "--size", "1024x768"},
                      {"DISPLAY=" + display, "ASAN_OPTIONS=detect_leaks=0"}, work + "/app.log");
    ASSERT_GT(app.pid, 0);
    app.watch("the application");
    std::string window;
    ASSERT_TRUE(waitForShownWindow(display, window))
        << slurp(work + "/app.log");
    int rowTop = firstListRow(display, window);
    ASSERT_GE(rowTop, 0) << slurp(work + "/app.log");
    run("DISPLAY=" + display + " xdotool mousemove --window " + window + " 200 " + std::to_string(rowTop + 22) +
        " click 1 mousemove --window " + window + " 1023 767");

    // Fitted: the screen at 1024/1920 fills the width, centred in the 724 points below the
    // 44-point toolbar (576 high, from y 118), black above and below. Every 16th pixel of
    // the window shows the screen pixel under it (or a neighbour: the scaling rounds).
    const int bar = 44;
    const double z = 1024.0 / 1920;
    const int top = bar + (768 - bar - 576) / 2;
    int wrong = -1;
    bool fitted = waitFor(
        [&] {
            // The pointer rests in the corner over the session once it shows (a move made
            // while the list was still on screen reached no session).
            run("DISPLAY=" + display + " xdotool mousemove --window " + window + " 1022 766 mousemove --window " + window +
                " 1023 767");
            Shot s = grab(display, window);
            if (s.w != 1024 || s.h != 768) return false;
            wrong = 0;
            for (int y = top + 1; y < top + 575; y += 16)
                for (int x = 1; x < 1023; x += 16) {
                    int fx = int((x + 0.5) / z), fy = int((y - top + 0.5) / z);
                    bool near = false;
                    for (int dy = -2; dy <= 2 && !near; ++dy)
                        for (int dx = -2; dx <= 2 && !near; ++dx) {
                            int px = std::clamp(fx + dx, 0, 1919), py = std::clamp(fy + dy, 0, 1079);
                            near = s.at(x, y) == picture.at(px, py);
                        }
                    if (!near) ++wrong;
                }
            for (int x = 0; x < 1024; x += 8) {
                if (s.at(x, bar + 2) != 0 || s.at(x, top - 2) != 0) ++wrong;
                if (s.at(x, top + 578) != 0 || s.at(x, 767) != 0) ++wrong;
            }
            return wrong == 0;
        });
    // (What the window showed stays in the work folder when a check fails.)
    auto keep = [&](const std::string& name) { saveShot(display, window, work + "/" + name + ".png"); };
    if (!fitted) keep("fitted");
    EXPECT_TRUE(fitted) << wrong << " samples differ; " << slurp(work + "/app.log");

    // Ctrl+Alt+= three times: 0.53, the height's fit, 0.84, then 1 (it snaps to 1:1). The
    // mouse resting in the bottom-right corner pans to the screen's bottom-right corner.
    run("DISPLAY=" + display + " xdotool windowfocus --sync " + window +
        " key ctrl+alt+equal key ctrl+alt+equal key ctrl+alt+equal mousemove --window " + window +
        " 500 400 mousemove --window " + window + " 1023 767");
    int mismatches = -1;
    bool corner = waitFor(
        [&] {
            Shot s = grab(display, window);
            if (s.w != 1024 || s.h != 768) return false;
            mismatches = 0;
            for (int y = bar; y < 768; ++y)
                for (int x = 0; x < 1024; ++x)
                    if (s.at(x, y) != picture.at(1920 - 1024 + x, 1080 - (768 - y))) ++mismatches;
            return mismatches == 0;
        });
    if (!corner) keep("corner");
    EXPECT_TRUE(corner) << mismatches << " pixels differ; " << slurp(work + "/app.log");

    // A click in the window's bottom-right corner: the server's pointer on its last pixel.
    run("DISPLAY=" + display + " xdotool mousemove --window " + window + " 1023 767 click 1");
    std::string where, logged;
    bool clicked = waitFor(
        [&] {
            where = run("DISPLAY=" + serverDisplay + " xdotool getmouselocation 2>&1");
            logged = slurp(inputLog);
            return where.find("x:1919 y:1079") != std::string::npos && logged.find("\nbutton 1 ") != std::string::npos &&
                   logged.find("\nrelease 1 ") != std::string::npos;
        });
    EXPECT_TRUE(clicked) << where << "\n" << logged;

    ::kill(app.pid, SIGTERM);
    EXPECT_EQ(app.wait(), 0) << slurp(work + "/app.log");
}

}  // namespace
}  // namespace ql
