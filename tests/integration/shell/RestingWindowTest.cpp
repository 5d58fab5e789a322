// The window at rest, as the application tests see it (restingShot): an application that
// gets no processor (stopped, as a busy machine may keep it for a while) never passes for
// one at rest, however still its window stands meanwhile; once it runs again the window
// rests on what the input it was given made of it.
#include <gtest/gtest.h>
#include <signal.h>

#include "support/AppUnderX.h"

namespace ql::test {
namespace {

constexpr int kW = 800, kH = 600;

class RestingWindow : public AppUnderX {
protected:
    RestingWindow() : AppUnderX("shell-resting-window", kW, kH) {}
    void TearDown() override {
        if (stopped_) ::kill(app.pid, SIGCONT);
        AppUnderX::TearDown();
    }
    static long changed(const Shot& a, const Shot& b) {
        if (a.w != b.w || a.h != b.h || a.rgb.empty()) return -1;
        long n = 0;
        for (int y = 0; y < a.h; ++y)
            for (int xx = 0; xx < a.w; ++xx) n += a.at(xx, y) != b.at(xx, y);
        return n;
    }
    static int tabX(int t) { return int((t + 0.5) * kW / 5); }
    bool stopped_ = false;
};

TEST_F(RestingWindow, AnApplicationThatGetsNoProcessorIsNeverAtRest) {
    ASSERT_TRUE(startX()) << slurp(work + "/xvfb.log");
    ASSERT_TRUE(launch()) << appLog();
    // The help tab, once the window takes input.
    ASSERT_TRUE(waitFor(
        [&] {
            click(tabX(4), kH - 24);
            Shot s = settle();
            uint32_t m = s.w >= kW ? s.at(tabX(4), kH - 48) : 0;
            return (m >> 16 & 255) < 40 && (m >> 8 & 255) > 90 && (m & 255) > 200;
        }))
        << appLog();
    Shot help = save("help-tab");

    // Stopped, then the settings tab chosen: the window stands still on the help tab.
    ASSERT_EQ(::kill(app.pid, SIGSTOP), 0);
    stopped_ = true;
    click(tabX(3), kH - 24);
    Shot stillShot;
    std::string unrest;
    EXPECT_FALSE(restingShot(x.display, window, app.pid, stillShot, 5, &unrest))
        << "a stopped application passed for one at rest";
    EXPECT_LT(changed(help, stillShot), 100) << "the window changed while the application was stopped";

    // Running again: at rest on the settings tab.
    ASSERT_EQ(::kill(app.pid, SIGCONT), 0);
    stopped_ = false;
    Shot settings = save("settings-tab");
    EXPECT_GT(changed(help, settings), 5000);
}

}  // namespace
}  // namespace ql::test
