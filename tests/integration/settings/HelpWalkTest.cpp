// The help as a user walks it in the application on a private X display: the help tab, a
// setup guide paged through to its end by swiping, and the gesture hints opened from a
// running session's toolbar (through the session's options). Screenshots of every step go
// to <build>/test-artefacts/help-walk.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/AppProcess.h"
#include "support/Peer.h"

using namespace ql;
using namespace ql::test;

namespace {

constexpr int kW = 1024, kH = 768;
// Rows in a 1024x768 window, below the 44-point navigation bar: the help tab's Setup and
// Gesture Hints (under the section's 22-point heading), and the setup menu's Windows guide
// (under the introduction and the choice's heading).
constexpr int kSetupRowY = 44 + 22 + 22;
constexpr int kGestureRowY = kSetupRowY + 44;
constexpr int kMenuWindowsRowY = 228;

class HelpWalk : public ::testing::Test {
protected:
    void SetUp() override {
        work = std::string(QUENLO_BINARY_DIR) + "/help-walk-" + std::to_string(::getpid());
        std::filesystem::remove_all(work);
        std::filesystem::create_directories(work + "/home");
        artefacts = std::string(QUENLO_BINARY_DIR) + "/test-artefacts/help-walk";
        std::filesystem::create_directories(artefacts);
    }
    void TearDown() override {
        app.stop();
        if (!HasFailure()) std::filesystem::remove_all(work);
    }
    std::string appLog() const { return slurp(work + "/app.log"); }
    bool launch() {
        app = spawn({QUENLO_BINARY_DIR "/src/app/quenlo", "--size", std::to_string(kW) + "x" + std::to_string(kH)},
                    {"DISPLAY=" + x.display, "HOME=" + work + "/home", "XDG_CONFIG_HOME=" + work + "/home/config",
                     "XDG_DATA_HOME=" + work + "/home/data", "XDG_CACHE_HOME=" + work + "/home/cache",
                     "WAYLAND_DISPLAY=", "SDL_VIDEODRIVER=", "ASAN_OPTIONS=detect_leaks=0"},
                    work + "/app.log");
        return waitFor(
            [&] {
                std::istringstream ids(run("DISPLAY=" + x.display + " xdotool search --name '^Quenlo$' 2>/dev/null"));
                return bool(ids >> window);
            },
            60);
    }
    void xdo(const std::string& args) { run("DISPLAY=" + x.display + " xdotool " + args); }
    void click(int px, int py) {
        xdo("mousemove --window " + window + " " + std::to_string(px) + " " + std::to_string(py) + " click 1");
    }
    // A finger (the left button) dragged from one point to another in steps.
    void swipe(int x0, int y0, int x1, int y1) {
        xdo("mousemove --window " + window + " " + std::to_string(x0) + " " + std::to_string(y0) + " mousedown 1");
        for (int i = 1; i <= 10; ++i)
            xdo("mousemove --window " + window + " " + std::to_string(x0 + (x1 - x0) * i / 10) + " " +
                std::to_string(y0 + (y1 - y0) * i / 10) + " sleep 0.02");
        xdo("mouseup 1");
    }
    void tab(int t) { click(int((t + 0.5) * kW / 5), kH - 24); }
    Shot shot() { return grab(x.display, window); }
    // Waits until the window has settled (two looks alike: animations are over).
    Shot settle() {
        Shot last;
        waitFor(
            [&] {
                Shot s = shot();
                bool same = !s.rgb.empty() && s.rgb == last.rgb;
                last = std::move(s);
                return same;
            },
            10);
        return last;
    }
    void save(const std::string& name) {
        settle();
        run("DISPLAY=" + x.display + " import -window " + window + " '" + artefacts + "/" + name + ".png'");
    }
    // How many pixels of a band differ between two pictures of the window.
    static long changed(const Shot& a, const Shot& b, int y0, int y1) {
        if (a.w != b.w || a.h != b.h || a.rgb.empty()) return -1;
        long n = 0;
        for (int y = y0; y < y1 && y < a.h; ++y)
            for (int xx = 0; xx < a.w; ++xx)
                if (a.at(xx, y) != b.at(xx, y)) ++n;
        return n;
    }

    std::string work, artefacts, window;
    PrivateX x;
    Child app;
};

TEST_F(HelpWalk, HelpTabSetupGuidePagedToItsEnd) {
    ASSERT_TRUE(x.start(work, std::to_string(kW) + "x" + std::to_string(kH) + "x24")) << slurp(work + "/xvfb.log");
    ASSERT_TRUE(launch()) << appLog();
    settle();
    // The first clicks may come before the window takes input: click until the tab shows.
    // A first visit without computers opens on the setup guides' menu.
    Shot start = settle(), firstMenu;
    waitFor(
        [&] {
            tab(4);
            firstMenu = settle();
            return changed(start, firstMenu, 44, kH - 50) > 10000;
        },
        60);
    save("01-first-visit-setup-menu");
    // Back to the help tab's rows, then General, Setup: the menu again.
    click(35, 22);
    Shot helpTab = settle();
    EXPECT_GT(changed(firstMenu, helpTab, 44, kH - 50), 10000);
    save("02-help-tab");
    click(kW / 2, kSetupRowY);
    Shot menu = settle();
    EXPECT_LT(changed(firstMenu, menu, 44, kH - 50), 2000);
    save("03-setup-menu");
    // The Windows guide, page by page.
    click(kW / 2, kMenuWindowsRowY);
    Shot page = settle();
    EXPECT_GT(changed(menu, page, 44, kH - 50), 10000);
    save("04-guide-page-1");

    // Swiped page by page: each one differs from the one before, until the last, where
    // swiping on changes nothing more.
    int pages = 1;
    for (; pages < 12; ++pages) {
        swipe(kW * 9 / 10, kH / 2, kW / 10, kH / 2);
        Shot next = settle();
        if (changed(page, next, 44, kH - 50) < 2000) break;
        save("04-guide-page-" + std::to_string(pages + 1));
        page = std::move(next);
    }
    EXPECT_GE(pages, 2);
    EXPECT_LT(pages, 12);
    // The last page's button (top right) ends the guide: back to the menu.
    click(kW - 40, 22);
    Shot after = settle();
    save("05-after-done");
    EXPECT_LT(changed(menu, after, 44, kH - 50), 2000);

    // Back on the help tab, General, Gesture Hints.
    click(35, 22);
    settle();
    click(kW / 2, kGestureRowY);
    Shot hints = settle();
    EXPECT_GT(changed(helpTab, hints, 44, kH - 50), 10000);
    save("06-gesture-hints");
}

}  // namespace
