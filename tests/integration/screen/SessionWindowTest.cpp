// A session in the application's window on a desktop with a window manager (openbox on a
// private Xvfb), against the xvnc-none peer: resized, the toolbar spans the new width and
// keeps its height and the fitted picture fits the new size; F11 and the window manager's
// full-screen command hide the toolbar (the picture then fits the whole screen) and bring it
// back, the open compose box following; a narrow window shows the phone's keypad and a wide
// one the tablet's, switching when the window is resized across the line; on a desktop of
// two monitors the picture stays in the window, a monitor connected later takes the next
// session's picture and gives it back when it goes (its window vanishing with it, too).
// Screenshots go to <build>/test-artefacts/session-window.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "catalogue/ServerInfo.h"
#include "platform/UserDefaults.h"
#include "support/AppUnderX.h"
#include "support/Peer.h"

using namespace ql;
using namespace ql::test;

namespace {

constexpr int kScreenW = 1600, kScreenH = 1000;
constexpr int kToolbar = 44;
constexpr uint32_t kToolbarColour = 0x141414;

int red(uint32_t c) { return int(c >> 16) & 255; }
int green(uint32_t c) { return int(c >> 8) & 255; }
int blue(uint32_t c) { return int(c) & 255; }
bool light(uint32_t c) { return red(c) >= 200 && green(c) >= 200 && blue(c) >= 200; }

// Samples of the picture fitted whole, centred, into the area of a window below `top` that
// do not show the picture's pixel there (or a neighbour's: the scaling rounds); -1 when the
// shot is not of that size. (The remote pointer, drawn over the picture, may hide a few.)
int misfits(const Shot& s, const Picture& p, int w, int h, int top) {
    if (s.w != w || s.h != h || p.empty()) return -1;
    double z = std::min(double(w) / p.width, double(h - top) / p.height);
    int pw = int(p.width * z), ph = int(p.height * z);
    int x0 = (w - pw) / 2, y0 = top + (h - top - ph) / 2;
    int wrong = 0;
    for (int y = y0 + 3; y < y0 + ph - 3; y += 23)
        for (int x = x0 + 3; x < x0 + pw - 3; x += 23) {
            int fx = int((x - x0 + 0.5) / z), fy = int((y - y0 + 0.5) / z);
            bool near = false;
            for (int dy = -2; dy <= 2 && !near; ++dy)
                for (int dx = -2; dx <= 2 && !near; ++dx)
                    near = s.at(x, y) == p.at(std::clamp(fx + dx, 0, p.width - 1), std::clamp(fy + dy, 0, p.height - 1));
            if (!near) ++wrong;
        }
    // Beside the picture: black.
    if (x0 > 2 && (s.at(1, y0 + ph / 2) != 0 || s.at(w - 2, y0 + ph / 2) != 0)) ++wrong;
    return wrong;
}

// The toolbar runs across the whole width at its own height, the picture below it.
bool toolbarShown(const Shot& s, int w) {
    if (s.w != w) return false;
    for (int x : {w / 2 - 40, w - 3})
        if (s.at(x, 2) != kToolbarColour || s.at(x, kToolbar - 3) != kToolbarColour) return false;
    return s.at(w - 3, kToolbar + 3) != kToolbarColour;
}

// A row of the window that the open compose box (white, slightly see-through) covers.
bool composeRow(const Shot& s, int y) {
    for (int x : {3, s.w / 4, s.w / 2, s.w * 3 / 4, s.w - 3})
        if (!light(s.at(x, y))) return false;
    return true;
}

class SessionWindow : public AppUnderX {
protected:
    SessionWindow(int w = 800, int h = 600) : AppUnderX("session-window", w, h), w_(w), h_(h) {}
    void SetUp() override {
        AppUnderX::SetUp();
        if (!peer.available()) return;
        picture = peer.picture();
        // The peer saved on the manual tab, which the application opens on, in full colour
        // without JPEG: the picture arrives exactly.
        auto s = ServerInfo::create();
        s->setName("Test screen");
        s->setAddress("127.0.0.1");
        s->setPort(peer.port());
        s->setQuality(4);
        s->setEncoding(-27, false);
        s->setHasSeenPasswordPage(true);
        UserDefaults d(defaultsPath());
        d.setObject("manualServerList", Value(Value::Dict{{"manualServer0", s->serverToExportDictionary()}}));
        d.setObject("selectedServerTab", 2);
        ASSERT_TRUE(d.synchronize());
    }
    bool startDesktop() {
        return startX(std::to_string(kScreenW) + "x" + std::to_string(kScreenH) + "x24") && startWindowManager();
    }
    // The application started, its window in the screen's corner, and the session opened
    // with a click on the computer's row. The list at rest means the click went nowhere (the
    // window manager may still move a window just started while it is on its way): clicked
    // again. A connection under way shows its progress, which is no rest.
    bool connect(const std::vector<std::string>& env = {}) {
        if (!launch(env)) return false;
        xdo("windowmove --sync " + window + " 0 0");
        xdo("windowactivate --sync " + window);
        return waitFor([&] {
            if (fitted(w_, h_, kToolbar)) return true;
            if (!toolbarShown(settle(), w_)) click(w_ / 2, 66);
            return false;
        });
    }
    static bool fits(const Shot& s, const Picture& p, int w, int h, int top) {
        int off = misfits(s, p, w, h, top);
        return off >= 0 && off <= 4;
    }
    bool fitted(int w, int h, int top) {
        Shot s = shot();
        return fits(s, picture, w, h, top) && (top == 0 || toolbarShown(s, w));
    }
    // Waits for the picture to settle fitted (the toolbar shown above it, or not).
    bool settlesFitted(int w, int h, bool withToolbar) {
        return waitFor(
            [&] {
                Shot s = settle();
                if (withToolbar) return toolbarShown(s, w) && fits(s, picture, w, h, kToolbar);
                return s.w == w && s.at(w / 2, 2) != kToolbarColour && fits(s, picture, w, h, 0);
            });
    }
    std::string why(int w, int h, int top) {
        Shot s = shot();
        return std::to_string(s.w) + "x" + std::to_string(s.h) + ", " + std::to_string(misfits(s, picture, w, h, top)) +
               " samples off, toolbar " + (toolbarShown(s, w) ? "shown" : "not shown");
    }
    Peer peer{"xvnc-none"};
    Picture picture;
    int w_, h_;
};

TEST_F(SessionWindow, ResizedTheToolbarSpansItAndTheFittedPictureFits) {
    QL_REQUIRE_PEER(peer);
    ASSERT_TRUE(startDesktop()) << slurp(work + "/openbox.log");
    ASSERT_TRUE(connect()) << why(800, 600, kToolbar) << appLog();
    save("session-800x600");
    const std::pair<int, int> sizes[] = {{1400, 900}, {800, 600}, {360, 720}, {1200, 500}};
    for (auto [w, h] : sizes) {
        xdo("windowsize " + window + " " + std::to_string(w) + " " + std::to_string(h));
        EXPECT_TRUE(settlesFitted(w, h, true)) << w << "x" << h << ": " << why(w, h, kToolbar);
        save("session-" + std::to_string(w) + "x" + std::to_string(h));
    }
}

TEST_F(SessionWindow, FullScreenByF11OrTheWindowManagerHidesTheToolbar) {
    QL_REQUIRE_PEER(peer);
    ASSERT_TRUE(startDesktop()) << slurp(work + "/openbox.log");
    ASSERT_TRUE(connect()) << why(800, 600, kToolbar) << appLog();

    key("F11");
    EXPECT_TRUE(waitFor([&] { return isFullScreen(); })) << property("_NET_WM_STATE");
    EXPECT_TRUE(settlesFitted(kScreenW, kScreenH, false)) << why(kScreenW, kScreenH, 0);
    save("session-full-screen");
    key("F11");
    EXPECT_TRUE(waitFor([&] { return !isFullScreen(); }));
    EXPECT_TRUE(settlesFitted(800, 600, true)) << why(800, 600, kToolbar);

    run("DISPLAY=" + x.display + " wmctrl -i -r " + window + " -b add,fullscreen");
    EXPECT_TRUE(settlesFitted(kScreenW, kScreenH, false)) << "the window manager's full screen: " << why(kScreenW, kScreenH, 0);
    run("DISPLAY=" + x.display + " wmctrl -i -r " + window + " -b remove,fullscreen");
    EXPECT_TRUE(settlesFitted(800, 600, true)) << why(800, 600, kToolbar);

    // The compose box (the keyboard button, then the pencil at the end of its bar) takes
    // the screen area whether the toolbar is there or not.
    click(800 - 30, kToolbar / 2);
    ASSERT_TRUE(waitFor([&] { return light(shot().at(800 - 14, 600 - 22)); })) << "the keyboard's bar";
    click(800 - 14, 600 - 22);
    ASSERT_TRUE(waitFor([&] { return composeRow(settle(), kToolbar + 10); })) << "the compose box";
    save("compose-800x600");
    EXPECT_TRUE(toolbarShown(shot(), 800));
    key("F11");
    EXPECT_TRUE(waitFor(
        [&] {
            Shot s = settle();
            return s.w == kScreenW && composeRow(s, 5) && composeRow(s, kScreenH / 2) && light(s.at(kScreenW / 2, kScreenH - 22));
        }))
        << "the box from the top, its bar along the bottom";
    save("compose-full-screen");
    key("F11");
    EXPECT_TRUE(waitFor(
        [&] {
            Shot s = settle();
            return s.w == 800 && toolbarShown(s, 800) && composeRow(s, kToolbar + 10);
        }))
        << "the box below the toolbar again";
    save("compose-back");
}

// Full screen offers the mouse its way out: with the pointer at the top edge a panel shows
// at the top centre, opaque (every pixel of its top margin in its own colour, whatever the
// picture behind), with a button whose click brings the toolbar and the window back.
// Screenshots: full-screen-way-out-WxH.
constexpr uint32_t kPanelColour = 0x1f1f1f, kLeaveButtonColour = 0x3468c4;

class FullScreenWayOut : public SessionWindow {
protected:
    FullScreenWayOut(int w = 800, int h = 600) : SessionWindow(w, h) {}
    // The panel's top margin (rows 10 to 15, under the gap above it) across 200 pixels at
    // the centre: all panel colour.
    static bool panelShown(const Shot& s, int sw) {
        if (s.w != sw) return false;
        for (int y = 10; y < 16; ++y)
            for (int x = sw / 2 - 100; x < sw / 2 + 100; ++x)
                if (s.at(x, y) != kPanelColour) return false;
        return true;
    }
    void leavesByMouse(int sw, int sh) {
        key("F11");
        ASSERT_TRUE(waitFor([&] { return isFullScreen(); })) << property("_NET_WM_STATE");
        ASSERT_TRUE(waitFor([&] { return shot().w == sw; }));
        // Away from the edge first, then to it.
        xdo("mousemove " + std::to_string(sw / 2) + " " + std::to_string(sh / 2));
        xdo("mousemove " + std::to_string(sw / 2) + " 0");
        // The top of its button, down the centre column (the notice shown as full screen
        // began has none).
        auto buttonTop = [&](const Shot& s) {
            for (int y = 10; y < std::min(sh, 300); ++y)
                if (s.at(sw / 2 - 4, y) == kLeaveButtonColour) return y;
            return -1;
        };
        ASSERT_TRUE(waitFor([&] { Shot s = settle(); return panelShown(s, sw) && buttonTop(s) >= 0; }))
            << "no panel with its button at the top edge";
        Shot s = save("full-screen-way-out-" + std::to_string(sw) + "x" + std::to_string(sh));
        ASSERT_TRUE(panelShown(s, sw));
        const int buttonY = buttonTop(s) + 6;
        ASSERT_GE(buttonY, 6) << "the panel's button";
        click(sw / 2 - 4, buttonY);
        EXPECT_TRUE(waitFor([&] { return !isFullScreen(); })) << "the button left full screen";
        EXPECT_TRUE(settlesFitted(w_, h_, true)) << why(w_, h_, kToolbar);
    }
};

TEST_F(FullScreenWayOut, AtTheTopEdgeOnADesktop) {
    QL_REQUIRE_PEER(peer);
    ASSERT_TRUE(startDesktop()) << slurp(work + "/openbox.log");
    ASSERT_TRUE(connect()) << why(800, 600, kToolbar) << appLog();
    leavesByMouse(kScreenW, kScreenH);
}

class NarrowFullScreenWayOut : public FullScreenWayOut {
protected:
    // (A window that fits the screen with its frame; full screen takes the whole screen.)
    NarrowFullScreenWayOut() : FullScreenWayOut(340, 600) {}
};

TEST_F(NarrowFullScreenWayOut, AtTheTopEdgeOfAPhoneSizedScreen) {
    QL_REQUIRE_PEER(peer);
    ASSERT_TRUE(startX("360x720x24") && startWindowManager()) << slurp(work + "/openbox.log");
    ASSERT_TRUE(connect()) << why(340, 600, kToolbar) << appLog();
    leavesByMouse(360, 720);
}

// The keypad's first row of keys: the number of white keys across it.
int keysInRow(const Shot& s, int y) {
    int keys = 0, run = 0;
    for (int x = 0; x < s.w; ++x) {
        if (s.at(x, y) == 0xffffff) {
            ++run;
        } else {
            if (run > 20) ++keys;
            run = 0;
        }
    }
    return keys + (run > 20 ? 1 : 0);
}

class NarrowSessionWindow : public SessionWindow {
protected:
    NarrowSessionWindow() : SessionWindow(360, 720) {}
};

TEST_F(NarrowSessionWindow, ThePhoneKeypadWhenNarrowTheTabletsWhenWide) {
    QL_REQUIRE_PEER(peer);
    ASSERT_TRUE(startDesktop()) << slurp(work + "/openbox.log");
    ASSERT_TRUE(connect()) << why(360, 720, kToolbar) << appLog();
    // The keypad button, the fourth of the toolbar's five.
    click(249, kToolbar / 2);
    // Phone, portrait: a panel of 216 points, four keys in its first row (Esc, Tab, Del,
    // Backspace); tablet, landscape: 352 points, six.
    auto firstRow = [&](int h, int panel) { return keysInRow(settle(), h - panel + 14); };  // above the labels
    EXPECT_TRUE(waitFor([&] { return firstRow(720, 216) == 4; })) << firstRow(720, 216) << " keys";
    save("keypad-360x720");
    xdo("windowsize " + window + " 1000 700");
    EXPECT_TRUE(waitFor([&] { return firstRow(700, 352) == 6; })) << firstRow(700, 352) << " keys";
    save("keypad-1000x700");
    xdo("windowsize " + window + " 360 720");
    EXPECT_TRUE(waitFor([&] { return firstRow(720, 216) == 4; })) << firstRow(720, 216) << " keys";
}

// A desktop whose monitors come and go: an Xvnc as the display, whose monitors the test
// lays out as a VNC viewer asks for them. Each monitor offers many modes up to 1920x1200;
// the second one shows 800x600.
class MonitorsSession : public SessionWindow {
protected:
    bool startDesktop(bool twoMonitors) {
        if (!startXWithMonitors("1024x768")) return false;
        if (twoMonitors && !x.setMonitors({"1024x768+0+0", "800x600+1024+0"})) return false;
        return startWindowManager();
    }
    // The application's windows: the main one first, then any on a monitor of its own.
    std::vector<std::string> windows() {
        std::istringstream ids(run("DISPLAY=" + x.display + " xdotool search --name '^Quenlo$'"));
        std::vector<std::string> out;
        for (std::string id; ids >> id;) out.push_back(id);
        return out;
    }
    std::string geometry(const std::string& id) {
        return run("DISPLAY=" + x.display + " xdotool getwindowgeometry " + id + " | tr -s ' \n' ' '");
    }
    // A monitor connected while a session runs, and the session opened again: its picture
    // on the new monitor, in a window of the application there (empty when none opened).
    std::string pictureOnANewMonitor() {
        if (!x.setMonitors({"1024x768+0+0", "800x600+1024+0"})) return "";
        // Once at rest the application has handled the new monitor (the X server told it
        // before the question): a picture moved there would show by then.
        EXPECT_TRUE(settlesFitted(800, 600, true)) << "the session goes on in the window: " << why(800, 600, kToolbar);
        EXPECT_EQ(windows().size(), 1u);
        click(20, kToolbar / 2);  // the close button
        if (!waitFor([&] { return !toolbarShown(settle(), 800); })) return "";
        click(400, 66);  // the computer's row again
        std::string external;
        EXPECT_TRUE(waitFor(
            [&] {
                auto ws = windows();
                if (ws.size() != 2) return false;
                external = ws[0] == window ? ws[1] : ws[0];
                return true;
            }))
            << appLog();
        return external;
    }
    // The picture is back in the window (not the touch pad's black), the only window of the
    // application.
    void expectPictureBackInTheWindow() {
        size_t colours = 0;
        EXPECT_TRUE(waitFor(
            [&] {
                Shot s = settle();
                std::set<uint32_t> seen;
                for (int y = 200; y < 400; y += 3)
                    for (int xx = 200; xx < 600; xx += 3) seen.insert(s.at(xx, y));
                colours = seen.size();
                return toolbarShown(s, 800) && colours > 12 && windows().size() == 1;
            }))
            << "the picture back in the window: " << colours << " colours";
    }
};

// Two monitors make up the desktop from the start: neither is an external display, the
// picture stays in the window and no window of the application opens on the other one.
TEST_F(MonitorsSession, TheDesktopsMonitorsLeaveThePictureInTheWindow) {
    QL_REQUIRE_PEER(peer);
    ASSERT_TRUE(startDesktop(true)) << slurp(work + "/xvfb.log");
    ASSERT_TRUE(connect()) << why(800, 600, kToolbar) << appLog();
    // (Long enough for a picture window to open on the other monitor: a session's picture
    // goes there as soon as the session view is made.)
    EXPECT_TRUE(settlesFitted(800, 600, true)) << why(800, 600, kToolbar);
    EXPECT_EQ(windows().size(), 1u);
    save("two-monitors");
}

// A monitor connected while a session runs is the external display: that session goes on
// in the window, the next one shows its picture full screen on the monitor at the mode it
// shows (800x600, not its largest), the window becoming the touch pad; when the monitor goes
// the picture comes back to the window.
TEST_F(MonitorsSession, AMonitorConnectedDuringASessionTakesTheNextSessionsPicture) {
    QL_REQUIRE_PEER(peer);
    ASSERT_TRUE(startDesktop(false)) << slurp(work + "/xvfb.log");
    ASSERT_TRUE(connect()) << why(800, 600, kToolbar) << appLog();
    const std::string external = pictureOnANewMonitor();
    ASSERT_FALSE(external.empty());
    EXPECT_NE(geometry(external).find("Position: 1024,0"), std::string::npos) << geometry(external);
    EXPECT_NE(geometry(external).find("Geometry: 800x600"), std::string::npos) << geometry(external);
    int off = -1;
    EXPECT_TRUE(waitFor(
        [&] {
            off = misfits(grab(x.display, external), picture, 800, 600, 0);
            return off >= 0 && off <= 4;
        }))
        << off << " samples off on the monitor";
    Shot pad = settle();
    EXPECT_TRUE(toolbarShown(pad, 800));
    EXPECT_EQ(pad.at(400, 300), 0u) << "the window is the touch pad";
    saveShot(x.display, "root", artefacts + "/monitor-connected.png");

    // Back in the window.
    ASSERT_TRUE(x.setMonitors({"1024x768+0+0"}));
    expectPictureBackInTheWindow();
    save("monitor-gone");
}

// The monitor that shows a session's picture goes, and the picture's window vanishes with
// it before the application has let it go (destroyed by another program here): the X
// server refuses what the application still asks of that window, and never reports the
// window unmapped when the application closes it. The application goes on, and the picture
// comes back to the window on the monitor left.
TEST_F(MonitorsSession, AMonitorThatGoesWithItsWindowLeavesTheApplicationRunning) {
    QL_REQUIRE_PEER(peer);
    ASSERT_TRUE(startDesktop(false)) << slurp(work + "/xvfb.log");
    ASSERT_TRUE(connect()) << why(800, 600, kToolbar) << appLog();
    const std::string external = pictureOnANewMonitor();
    ASSERT_FALSE(external.empty());
    ASSERT_TRUE(waitFor([&] { return fits(grab(x.display, external), picture, 800, 600, 0); }));
    xdo("windowclose " + external);
    ASSERT_TRUE(x.setMonitors({"1024x768+0+0"}));
    expectPictureBackInTheWindow();
    save("monitor-gone-with-its-window");
}

}  // namespace
