// The application itself on a private X display: a launch URL's secrets stay out of the
// process list, a click on a saved computer opens a window that shows the VNC server's screen
// pixel for pixel below the session's toolbar, and the mouse and keyboard of that display reach
// the server. Screenshots come from the X server (import), input from xdotool; an X client on
// the server's display logs what arrives. Single pixels drawn on the server's display in
// many places reach the window, none left behind.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "catalogue/ServerManager.h"
#include "support/AppProcess.h"
#include "support/Peer.h"

// Last: its macros (None, Status, True...) would clash with names above.
#include <X11/Xlib.h>

namespace ql {
namespace {

using namespace test;

TEST(AppEndToEnd, ASavedComputerShowsItsScreenAndInputReachesIt) {
    test::Peer peer("session-xvnc");
    ASSERT_TRUE(peer.available());
    auto picture = peer.picture();
    ASSERT_FALSE(picture.empty());
    const std::string work = std::string(QUENLO_BINARY_DIR) + "/session-e2e";
    ::mkdir(work.c_str(), 0700);

    // The computer saved in the catalogue (the test's own XDG folders, which the
    // application inherits): full colour and no JPEG, so the picture arrives exactly.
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

    // Our own X display for the application's window (Xvfb picks a free one).
    PrivateX x;
    ASSERT_TRUE(x.start(work, "1280x1024x24")) << slurp(work + "/xvfb.log");
    const std::string display = x.display;

    // What arrives on the server's display.
    std::string serverDisplay = peer.get("DISPLAY");
    Child xev = spawn({"xev", "-root", "-display", serverDisplay, "-event", "keyboard", "-event", "button"}, {},
                      work + "/xev.log");
    xev.watch("xev");
    // It listens once the root window's events include the presses it asked for (only one
    // client at a time may take a window's button presses).
    {
        Display* dpy = XOpenDisplay(serverDisplay.c_str());
        ASSERT_NE(dpy, nullptr);
        const long wanted = KeyPressMask | ButtonPressMask;
        ASSERT_TRUE(waitFor([&] {
            XWindowAttributes a;
            return XGetWindowAttributes(dpy, DefaultRootWindow(dpy), &a) && (a.all_event_masks & wanted) == wanted;
        })) << slurp(work + "/xev.log");
        XCloseDisplay(dpy);
    }

    // LeakSanitizer stays off here: the window system's libraries keep blocks until exit.
    // The session's own code runs leak-checked in the in-process session tests.
    auto start = [&](std::vector<std::string> args, std::string& window) {
        args.insert(args.begin(), {QUENLO_BINARY_DIR "/src/app/quenlo", "--size", "800x644"});
        Child app = spawn(args, {"DISPLAY=" + display, "ASAN_OPTIONS=detect_leaks=0"}, work + "/app.log");
        app.watch("the application");
        EXPECT_TRUE(waitForShownWindow(display, window))
            << slurp(work + "/app.log");
        return app;
    };

    // A launch URL's password never shows in the process list. (It names a computer the
    // catalogue does not know, without forceConnection: nothing connects.)
    {
        std::string url = "quenlo://127.0.0.1:" + std::to_string(peer.port()) + "?vncPassword=hidden-secret&name=Unknown";
        std::string window;
        Child app = start({url}, window);
        ASSERT_GT(app.pid, 0);
        std::string cmdline = slurp("/proc/" + std::to_string(app.pid) + "/cmdline");
        EXPECT_EQ(cmdline.find("hidden-secret"), std::string::npos) << "the launch URL's password shows in the process list";
        ::kill(app.pid, SIGTERM);
        EXPECT_EQ(app.wait(), 0) << slurp(work + "/app.log");
    }

    std::string window;
    Child app = start({}, window);
    ASSERT_GT(app.pid, 0);
    // The saved computer: the first row of the manual tab (under its 44-point bar), once
    // the tab shows (the accent line along the top of its tab bar item).
    EXPECT_TRUE(waitFor(
        [&] {
            Shot s = grab(display, window);
            if (s.w < 800 || s.h < 644) return false;
            uint32_t marker = s.at(s.w / 2, s.h - 48);
            return ((marker >> 16) & 255) < 40 && ((marker >> 8) & 255) > 90 && (marker & 255) > 200;
        }))
        << slurp(work + "/app.log");
    run("DISPLAY=" + display + " xdotool mousemove --window " + window + " 200 66 click 1");

    // The window (800x644) fits the server's 800x600 screen at 1:1 below the session's
    // 44-point toolbar: it shows the screen pixel for pixel from there. (The mouse moves over
    // the picture, so the session draws no pointer of its own: the desktop's shows.)
    const int bar = 44;
    int mismatches = -1, firstX = -1, firstY = -1, round = 0;
    bool same = waitFor(
        [&] {
            run("DISPLAY=" + display + " xdotool mousemove --window " + window + " " + std::to_string(700 + round++ % 2) +
                " 600");
            Shot s = grab(display, window);
            if (s.w < picture.width || s.h < picture.height + bar) return false;
            mismatches = 0;
            for (int y = 0; y < picture.height; ++y)
                for (int x = 0; x < picture.width; ++x)
                    if (s.at(x, y + bar) != picture.at(x, y) && mismatches++ == 0) firstX = x, firstY = y;
            return mismatches == 0;
        });
    // (What the window showed stays in the work folder when the check fails.)
    if (!same) saveShot(display, window, work + "/window.png");
    EXPECT_TRUE(same) << mismatches << " pixels differ, the first at " << firstX << "," << firstY << "; " << slurp(work + "/app.log");

    // Single pixels changed on the server in many places (tile corners and edges among
    // them), each round putting the last round's back: after every round the window shows
    // the server's screen again, so drawing only what changed never leaves a stale tile.
    // Then a burst of rounds faster than updates go, and at the end the picture as it was
    // (the next tests on this server expect it).
    if (same) {
        Display* dpy = XOpenDisplay(serverDisplay.c_str());
        ASSERT_NE(dpy, nullptr);
        Visual* visual = DefaultVisual(dpy, DefaultScreen(dpy));
        ASSERT_EQ(visual->red_mask, 0xFF0000u);
        ASSERT_EQ(visual->blue_mask, 0x0000FFu);
        ::Window root = DefaultRootWindow(dpy);  // X's, not the UI model's
        GC gc = XCreateGC(dpy, root, 0, nullptr);
        const int w = picture.width, h = picture.height;
        std::vector<uint32_t> expected(size_t(w) * h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) expected[size_t(y) * w + x] = picture.at(x, y);
        auto put = [&](int x, int y, uint32_t rgb) {
            XSetForeground(dpy, gc, rgb);
            XDrawPoint(dpy, root, gc, x, y);
            expected[size_t(y) * w + x] = rgb;
        };
        uint32_t seed = 12345;
        auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
        std::vector<std::pair<int, int>> changed;
        auto pixelRound = [&](int count, bool withEdges) {
            for (auto [x, y] : changed) put(x, y, picture.at(x, y));
            changed.clear();
            if (withEdges) {
                const int t = 512;  // where the window's tiles meet, and the screen's corners
                for (auto [x, y] : std::vector<std::pair<int, int>>{
                         {0, 0}, {w - 1, 0}, {0, h - 1}, {w - 1, h - 1}, {t - 1, t - 1}, {t, t}, {t - 1, t}, {t, t - 1},
                         {t, 0}, {t - 1, h - 1}, {0, t}, {w - 1, t - 1}})
                    if (x < w && y < h) changed.emplace_back(x, y);
            }
            while (int(changed.size()) < count) changed.emplace_back(int(next() >> 8) % w, int(next() >> 8) % h);
            for (auto [x, y] : changed) put(x, y, picture.at(x, y) ^ (0x808080u | (next() >> 8 & 0x7F7F7Fu)));
            XSync(dpy, False);
        };
        auto windowShowsServer = [&](const char* when) {
            int differ = -1, fx = -1, fy = -1;
            bool shown = waitFor(
                [&] {
                    Shot s = grab(display, window);
                    if (s.w < w || s.h < h + bar) return false;
                    differ = 0;
                    for (int y = 0; y < h; ++y)
                        for (int x = 0; x < w; ++x)
                            if (s.at(x, y + bar) != expected[size_t(y) * w + x] && differ++ == 0) fx = x, fy = y;
                    return differ == 0;
                });
            EXPECT_TRUE(shown) << when << ": " << differ << " pixels differ, the first at " << fx << "," << fy;
            return shown;
        };
        for (int r = 0; r < 6; ++r) {
            pixelRound(48, r % 2 == 0);
            if (!windowShowsServer("after a round of single pixels")) break;
        }
        for (int r = 0; r < 40; ++r) {
            pixelRound(16, r == 39);
            std::this_thread::sleep_for(std::chrono::milliseconds(7));
        }
        windowShowsServer("after a burst of rounds");
        pixelRound(0, false);
        windowShowsServer("with the test picture back");
        XFreeGC(dpy, gc);
        XCloseDisplay(dpy);
    }

    // Pointer and keys on the application's display.
    run("DISPLAY=" + display + " xdotool windowfocus --sync " + window + " mousemove --window " + window + " 123 " +
        std::to_string(45 + bar) + " click 1 mousemove --window " + window + " 321 " + std::to_string(234 + bar) +
        " click 3 key q key shift+z key Return");
    std::string where, logged;
    bool arrived = waitFor(
        [&] {
            logged = slurp(work + "/xev.log");
            where = run("DISPLAY=" + serverDisplay + " xdotool getmouselocation 2>&1");
            return logged.find("(keysym 0x71, q)") != std::string::npos && logged.find("(keysym 0x5a, Z)") != std::string::npos &&
                   logged.find("(keysym 0xff0d, Return)") != std::string::npos && logged.find("button 1,") != std::string::npos &&
                   logged.find("button 3,") != std::string::npos && where.find("x:321 y:234") != std::string::npos;
        });
    EXPECT_TRUE(arrived) << where << "\n" << logged;

    // Asked to stop, the application ends the session and exits cleanly.
    ::kill(app.pid, SIGTERM);
    EXPECT_EQ(app.wait(), 0) << slurp(work + "/app.log");
}

}  // namespace
}  // namespace ql
