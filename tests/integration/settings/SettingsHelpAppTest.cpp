// The settings and help tabs as a user walks them in the application on a private X display:
// a setup guide paged with swipes to its Done, its page dots following; the gesture hints
// opened from a running session's options and closed back to the session; and every row of
// the settings tab opening its screen (the account connection method, the mail of the
// computers and of the log without a mail program, the usage reports' switch kept across a
// restart). Screenshots of every step go to <build>/test-artefacts/settings-help-app.
#include <gtest/gtest.h>

#include <filesystem>

#include "catalogue/ServerManager.h"
#include "platform/UserDefaults.h"
#include "support/AppUnderX.h"
#include "support/Peer.h"

using namespace ql;
using namespace ql::test;

namespace {

constexpr int kW = 1024, kH = 768;
// The bars: the navigation bar along the top, the tab bar along the bottom.
constexpr int kNavBar = 44, kTabBar = 48;
// Over a session: the toolbar's options item, and the options screen's Gesture Hints row.
constexpr int kOptionsItemX = 256, kGestureHintsRowY = 409;

int red(uint32_t c) { return int(c >> 16) & 255; }
int green(uint32_t c) { return int(c >> 8) & 255; }
int blue(uint32_t c) { return int(c) & 255; }

class SettingsHelpApp : public AppUnderX {
protected:
    SettingsHelpApp() : AppUnderX("settings-help-app", kW, kH) {}
    void SetUp() override {
        AppUnderX::SetUp();
        // A PATH without a mail program (nor anything else).
        std::filesystem::create_directories(work + "/bin");
        // Usage reports, once turned on, go to a local port where nothing listens.
        UserDefaults d(defaultsPath());
        d.setObject("usageReportingURL", Value(std::string("https://127.0.0.1:9")));
        ASSERT_TRUE(d.synchronize());
        ASSERT_TRUE(startX()) << slurp(work + "/xvfb.log");
    }
    bool launch() { return AppUnderX::launch({"PATH=" + work + "/bin"}); }
    void quit() {
        ::kill(app.pid, SIGTERM);
        EXPECT_EQ(app.wait(30), 0) << appLog();
    }
    // A page turned: a finger swiped across the middle, to the left (on) or right (back).
    void turn(bool on) { on ? swipe(kW * 9 / 10, kH / 2, kW / 10, kH / 2) : swipe(kW / 10, kH / 2, kW * 9 / 10, kH / 2); }
    static int tabX(int t) { return int((t + 0.5) * kW / 5); }
    // Taps a tab until its marker (the accent line along its top) shows: the first taps may
    // come before the window takes input.
    bool tab(int t) {
        return waitFor(
            [&] {
                click(tabX(t), kH - 24);
                Shot s = settle();
                if (s.w < kW || s.h < kH) return false;
                uint32_t m = s.at(tabX(t), kH - kTabBar);
                return red(m) < 40 && green(m) > 90 && blue(m) > 200;
            });
    }
    // Pixels of a band that differ between two pictures of the window.
    static long changed(const Shot& a, const Shot& b, int x0, int y0, int x1, int y1) {
        if (a.w != b.w || a.h != b.h || a.rgb.empty()) return -1;
        long n = 0;
        for (int y = y0; y < y1 && y < a.h; ++y)
            for (int xx = x0; xx < x1 && xx < a.w; ++xx)
                if (a.at(xx, y) != b.at(xx, y)) ++n;
        return n;
    }
    // Pixels of a band that are not white.
    static long ink(const Shot& s, int x0, int y0, int x1, int y1) {
        long n = 0;
        for (int y = y0; y < y1 && y < s.h; ++y)
            for (int xx = x0; xx < x1 && xx < s.w; ++xx)
                if (s.at(xx, y) != 0xffffff) ++n;
        return n;
    }
    // The bright blue of the bar buttons' texts somewhere in a band.
    static bool blueText(const Shot& s, int x0, int y0, int x1, int y1) {
        for (int y = y0; y < y1 && y < s.h; ++y)
            for (int xx = x0; xx < x1 && xx < s.w; ++xx) {
                uint32_t c = s.at(xx, y);
                if (blue(c) > 180 && red(c) < 80 && green(c) < 160) return true;
            }
        return false;
    }
    // An alert dims the window: a point of the empty background turns grey.
    bool dimmed(const Shot& s) const { return s.w >= kW && s.at(60, kH - kTabBar - 30) != 0xffffff; }
    // The alert's one button: the lowest row of its light box along the window's middle.
    int alertButtonY(const Shot& s) const {
        for (int y = kH - kTabBar - 2; y > kNavBar; --y) {
            uint32_t c = s.at(kW / 2, y);
            if (red(c) > 230 && green(c) > 230 && blue(c) > 230) return y - 20;
        }
        return -1;
    }
    Value stored(const std::string& key) { return UserDefaults(defaultsPath()).objectForKey(key); }
};

// The help viewer's dots sit just above the tab bar, one every 16 points around the middle.
// Returns the page whose dot is blue, -1 when no dot is, -2 when another dot cannot be seen
// (white on the white page).
int currentDot(const Shot& s, int pages) {
    int y = kH - kTabBar - 10, current = -1;
    for (int i = 0; i < pages; ++i) {
        uint32_t c = s.at(kW / 2 - pages * 8 + 16 * i + 8, y);
        if (blue(c) > 180 && red(c) < 80) current = i;
        else if (c == 0xffffff) return -2;
    }
    return current;
}

TEST_F(SettingsHelpApp, SetupGuidePagedWithSwipesToItsDone) {
    ASSERT_TRUE(launch()) << appLog();
    // A first visit without computers opens the help tab on the setup guides' menu.
    ASSERT_TRUE(tab(4)) << appLog();
    Shot menu = save("help-01-setup-guides");
    ASSERT_GT(ink(menu, 10, 275, 90, 345), 2000);  // the second guide's picture
    ASSERT_GT(ink(menu, 95, 290, 300, 330), 100);  // and its name beside it

    // The Mac guide: four pages, the second and third with a picture below the text.
    click(kW / 2, 308);
    const int pages = 4;
    const bool picture[pages] = {false, true, true, false};
    Shot page = settle();
    for (int p = 0; p < pages; ++p) {
        if (p > 0) {
            turn(true);
            Shot next = settle();
            // The title, the text and the picture are the next page's.
            EXPECT_GT(changed(page, next, 200, 0, kW - 200, kNavBar), 300) << "page " << p;
            EXPECT_GT(changed(page, next, 0, kNavBar, kW, kNavBar + 60), 500) << "page " << p;
            page = std::move(next);
        }
        save("help-02-mac-page-" + std::to_string(p + 1));
        EXPECT_EQ(currentDot(page, pages), p) << "page " << p;
        long drawn = ink(page, 0, kNavBar + 120, kW, kH - kTabBar - 30);
        if (picture[p])
            EXPECT_GT(drawn, 5000) << "page " << p;
        else
            EXPECT_LT(drawn, 500) << "page " << p;
        // Done appears on the last page only.
        EXPECT_EQ(blueText(page, kW - 90, 8, kW - 8, 36), p == pages - 1) << "page " << p;
    }
    // Swiping on past the end keeps the last page; swiping back goes one page back, with
    // its dot, and forward again.
    turn(true);
    Shot still = settle();
    EXPECT_EQ(currentDot(still, pages), pages - 1);
    EXPECT_LT(changed(page, still, 0, 0, kW, kH), 200);
    turn(false);
    EXPECT_EQ(currentDot(settle(), pages), pages - 2);
    turn(true);
    EXPECT_EQ(currentDot(settle(), pages), pages - 1);

    // Done: back on the guides' menu.
    click(kW - 40, 22);
    Shot after = save("help-03-after-done");
    EXPECT_LT(changed(menu, after, 0, 0, kW, kH), 500);
    quit();
}

TEST_F(SettingsHelpApp, SettingsRowsOpenTheirScreensAndTheUsageSwitchIsKept) {
    ASSERT_TRUE(launch()) << appLog();
    ASSERT_TRUE(tab(3)) << appLog();
    Shot tabShot = save("settings-01-tab");
    // Rows under the 44-point bar: five switches, the mail of the computers; the usage
    // reports' switch under its heading; the account connection method under the footer.
    constexpr int kMailRowY = 321, kUsageSwitchX = 982, kUsageRowY = 403, kMethodRowY = 507;

    // Mail My Computers without a mail program: the "mail not set up" alert.
    click(500, kMailRowY);
    Shot alert = save("settings-02-mail-not-set-up");
    EXPECT_TRUE(dimmed(alert));
    int ok = alertButtonY(alert);
    ASSERT_GT(ok, kH / 2) << "no alert";
    click(kW / 2, ok);
    EXPECT_TRUE(waitFor([&] { return !dimmed(settle()); }));

    // The account connection method: its screen, a choice stored at once and shown on the
    // settings tab's row.
    click(500, kMethodRowY);
    Shot methods = save("settings-03-connection-method");
    EXPECT_GT(changed(tabShot, methods, 0, 0, kW, kH), 20000);
    EXPECT_EQ(stored("jingleConnectionType").asInt(), 1);
    click(300, 189);  // XMPP, the third
    EXPECT_TRUE(waitFor([&] { return stored("jingleConnectionType").asInt() == 2; })) << appLog();
    save("settings-04-connection-method-chosen");

    // Its log row: the log shown first, then, without a mail program, the alert that says
    // where the log was saved instead.
    click(500, 269);
    save("settings-05-log-preview");
    click(kW - 40, 22);  // Send
    Shot logAlert = save("settings-06-log-not-mailed");
    EXPECT_TRUE(dimmed(logAlert));
    std::string saved;
    for (auto& e : std::filesystem::directory_iterator(work + "/home/Documents/Quenlo"))
        if (e.path().filename().string().rfind("Quenlo log from", 0) == 0) saved = e.path();
    ASSERT_FALSE(saved.empty());
    EXPECT_NE(slurp(saved).find("Loading servers"), std::string::npos);
    ok = alertButtonY(logAlert);
    ASSERT_GT(ok, kH / 2);
    click(kW / 2, ok);
    EXPECT_TRUE(waitFor([&] { return !dimmed(settle()); }));
    click(50, 22);  // back to the settings tab
    Shot withXmpp = save("settings-07-tab-xmpp");
    EXPECT_GT(changed(tabShot, withXmpp, 880, kMethodRowY - 12, 990, kMethodRowY + 12), 50);

    // The usage reports' switch, off on a first launch: turned on, stored, and still on
    // after a restart.
    EXPECT_FALSE(stored("usageReportingEnabled").asBool());
    click(kUsageSwitchX, kUsageRowY);
    EXPECT_TRUE(waitFor([&] { return stored("usageReportingEnabled").asBool(); })) << appLog();
    Shot on = save("settings-08-usage-on");
    quit();
    ASSERT_TRUE(launch()) << appLog();
    ASSERT_TRUE(tab(3));
    Shot again = save("settings-09-after-restart");
    uint32_t knob = again.at(kUsageSwitchX - 18, kUsageRowY);
    EXPECT_GT(green(knob), red(knob) + 60) << std::hex << knob;  // the switch's green
    EXPECT_LT(changed(on, again, 0, kNavBar, kW, kH - kTabBar), 200);
    EXPECT_TRUE(stored("usageReportingEnabled").asBool());
    quit();
}

// The session's screen: the dark toolbar along the top, the server's colourful picture
// (no white table) filling the rest.
bool sessionShown(const Shot& s) {
    if (s.w < kW || s.h < kH) return false;
    uint32_t bar = s.at(kW / 3, 5);
    if (red(bar) > 60 || green(bar) > 60 || blue(bar) > 60) return false;
    long white = 0, n = 0;
    for (int y = kNavBar + 1; y < kH; y += 4)
        for (int xx = 0; xx < kW; xx += 4, ++n) white += s.at(xx, y) == 0xffffff;
    return white < n / 10;
}

TEST_F(SettingsHelpApp, GestureHintsFromASessionAndBackToIt) {
    Peer vnc("xvnc-none");
    QL_REQUIRE_PEER(vnc);
    // The computer in the catalogue the application reads (this test's folders).
    ::setenv("HOME", (work + "/home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (work + "/home/config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (work + "/home/data").c_str(), 1);
    {
        ServerManager& sm = ServerManager::sharedManager();
        auto s = ServerInfo::create();
        s->setName("Lab box");
        s->setAddress("127.0.0.1");
        s->setPort(vnc.port());
        // Full colour without JPEG: Xvnc goes on refining a lossy picture for a minute or
        // more, and the window would not come to rest meanwhile.
        s->setQuality(4);
        s->setEncoding(-27, false);
        s->setHasSeenPasswordPage(true);
        sm.setManualServerList({s});
        sm.setSelectedServerTab(2);
        sm.saveServers();
        sm.waitUntilSaved();
    }
    ASSERT_TRUE(launch()) << appLog();
    ASSERT_TRUE(tab(2)) << appLog();
    click(200, 66);  // the computer's row
    bool shown = waitFor([&] { return sessionShown(settle()); });
    Shot session = save("gesture-01-session");
    ASSERT_TRUE(shown) << appLog();

    // The toolbar's options item, then the options screen's Gesture Hints row: the options
    // close and the hints open over the session.
    click(kOptionsItemX, 22);
    Shot options = save("gesture-02-options");
    EXPECT_GT(changed(session, options, 0, kNavBar, kW, kH), 100000);
    click(kW / 2, kGestureHintsRowY);
    Shot hints;
    EXPECT_TRUE(waitFor(
        [&] {
            hints = settle();
            // A black bar with Done on its right, white rows below.
            return hints.w >= kW && hints.at(kW / 3, 5) == 0 && ink(hints, 0, kNavBar + 40, kW, kH) < long(kW) * kH / 2 &&
                   changed(options, hints, 0, kNavBar, kW, kH) > 10000;
        }))
        << appLog();
    save("gesture-03-hints");
    // Every row fits the window: a finger dragged over them lets them spring back whole.
    swipe(kW / 2, kH - 60, kW / 2, kH - 560);
    Shot dragged = save("gesture-04-hints-dragged");
    EXPECT_LT(changed(hints, dragged, 0, kNavBar, kW, kH), 500);

    // Done: the session's screen again.
    click(kW - 40, 22);
    EXPECT_TRUE(waitFor([&] { return sessionShown(settle()); })) << appLog();
    Shot back = save("gesture-05-session-again");
    // The same view of the server's screen: its smooth upper rows alike.
    ASSERT_TRUE(back.w >= kW && back.h >= kH && session.w >= kW && session.h >= kH);
    long unlike = 0;
    for (int y = 0; y < kNavBar + 120; ++y)
        for (int xx = 0; xx < kW; ++xx) {
            uint32_t a = session.at(xx, y), b = back.at(xx, y);
            unlike += std::abs(red(a) - red(b)) + std::abs(green(a) - green(b)) + std::abs(blue(a) - blue(b)) > 60;
        }
    EXPECT_LT(unlike, long(kW) * (kNavBar + 120) / 50);
    quit();
}

}  // namespace
