// A setup guide's pages turned with a mouse and a keyboard in the application, in a
// 1280x800 window on a private X display with a window manager: a drag of more than a
// third of the page turns it (less springs back), a click on a dot goes to its page, the
// Left and Right arrows step, and either wheel turns a page a notch, always coming to rest
// on a whole page. Screenshots go to <build>/test-artefacts/help-pager.
#include <gtest/gtest.h>

#include "support/AppUnderX.h"

using namespace ql;
using namespace ql::test;

namespace {

constexpr int kW = 1280, kH = 800, kNavBar = 44, kTabBar = 49;
// The setup guides' menu: the Mac guide's row (four pages).
constexpr int kMacGuideRowY = 308, kPages = 4;

int red(uint32_t c) { return int(c >> 16) & 255; }
int blue(uint32_t c) { return int(c) & 255; }

class HelpPager : public AppUnderX {
protected:
    HelpPager() : AppUnderX("help-pager", kW, kH) {}
    void SetUp() override {
        AppUnderX::SetUp();
        ASSERT_TRUE(startX(100)) << slurp(work + "/xvfb.log");
        ASSERT_TRUE(startWindowManager()) << slurp(work + "/openbox.log");
    }
    static int tabX(int t) { return int((t + 0.5) * kW / 5); }
    static long changed(const Shot& a, const Shot& b) {
        if (a.w != b.w || a.h != b.h || a.rgb.empty()) return -1;
        long n = 0;
        for (int y = 0; y < kH - kTabBar; ++y)
            for (int xx = 0; xx < kW; ++xx)
                if (a.at(xx, y) != b.at(xx, y)) ++n;
        return n;
    }
    // The dots above the tab bar: the page whose dot is blue; -1 when none is.
    static int dot(const Shot& s) {
        if (s.w < kW || s.h < kH) return -1;
        int y = kH - kTabBar - 10, current = -1;
        for (int i = 0; i < kPages; ++i) {
            uint32_t c = s.at(dotX(i), y);
            if (blue(c) > 180 && red(c) < 80) current = i;
        }
        return current;
    }
    static int dotX(int i) { return kW / 2 - kPages * 8 + 16 * i + 8; }
    // A drag across the page's middle, `dx` points (negative: to the left, on).
    void drag(int dx) {
        int from = dx < 0 ? kW - 100 : 100;
        swipe(from, kH / 2, from + dx, kH / 2);
    }
    void press(const std::string& k) {
        key(k);
        settle();
    }
    // Where the guide rests now: its page, which must look as it did when first seen
    // (a whole page, not two halves).
    int restingPage() {
        Shot s = settle();
        int p = dot(s);
        if (p < 0) return -1;
        if (seen[p].rgb.empty()) seen[p] = s;
        else if (changed(seen[p], s) > 500) return -2;
        return p;
    }
    Shot seen[kPages];
};

TEST_F(HelpPager, DragsDotsArrowsAndWheelsTurnPagesAndComeToRestOnOne) {
    ASSERT_TRUE(launch()) << appLog();
    // The help tab; without computers it opens on the setup guides.
    Shot start = settle(), menu;
    ASSERT_TRUE(waitFor(
        [&] {
            click(tabX(4), kH - 24);
            menu = settle();
            return changed(start, menu) > 10000;
        }))
        << appLog();
    click(kW / 2, kMacGuideRowY);
    ASSERT_EQ(restingPage(), 0) << appLog();
    save("01-first-page");

    // Drags: 380 points (under a third of 1280) spring back; 480 turn the page, either way.
    drag(-380);
    EXPECT_EQ(restingPage(), 0);
    drag(-480);
    EXPECT_EQ(restingPage(), 1);
    save("02-dragged-on");
    drag(-480);
    EXPECT_EQ(restingPage(), 2);
    drag(480);
    EXPECT_EQ(restingPage(), 1);

    // A click on the last dot, then on the first.
    click(dotX(3), kH - kTabBar - 10);
    EXPECT_EQ(restingPage(), 3);
    save("03-last-dot");
    click(dotX(0), kH - kTabBar - 10);
    EXPECT_EQ(restingPage(), 0);

    // The arrows.
    press("Right");
    EXPECT_EQ(restingPage(), 1);
    press("Right");
    EXPECT_EQ(restingPage(), 2);
    press("Left");
    EXPECT_EQ(restingPage(), 1);

    // The wheels, a notch a page: the horizontal one (right on, left back) and the
    // vertical one (down on, up back).
    struct Notch {
        int button, page;
    } notches[] = {{7, 2}, {7, 3}, {7, 3}, {6, 2}, {5, 3}, {4, 2}, {4, 1}, {4, 0}, {4, 0}};
    for (const auto& n : notches) {
        wheel(kW / 2, kH / 2, n.button, 1);
        EXPECT_EQ(restingPage(), n.page) << "button " << n.button;
    }
    save("04-after-the-wheels");
}

}  // namespace
