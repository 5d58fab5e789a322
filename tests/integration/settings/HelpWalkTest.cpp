// The help as a user walks it in the application on a private X display: the help tab, a
// setup guide paged through to its end by swiping, and the gesture hints opened from a
// running session's toolbar (through the session's options). Screenshots of every step go
// to <build>/test-artefacts/help-walk.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/AppUnderX.h"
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

class HelpWalk : public AppUnderX {
protected:
    HelpWalk() : AppUnderX("help-walk", kW, kH) {}
    void tab(int t) { click(int((t + 0.5) * kW / 5), kH - 24); }
    // How many pixels of a band differ between two pictures of the window.
    static long changed(const Shot& a, const Shot& b, int y0, int y1) {
        if (a.w != b.w || a.h != b.h || a.rgb.empty()) return -1;
        long n = 0;
        for (int y = y0; y < y1 && y < a.h; ++y)
            for (int xx = 0; xx < a.w; ++xx)
                if (a.at(xx, y) != b.at(xx, y)) ++n;
        return n;
    }
};

TEST_F(HelpWalk, HelpTabSetupGuidePagedToItsEnd) {
    ASSERT_TRUE(startX()) << slurp(work + "/xvfb.log");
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
        });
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
