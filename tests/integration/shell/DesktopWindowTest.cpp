// The application's window on a desktop with a window manager (openbox on a private Xvfb),
// outside a session: resized and maximised it is drawn whole at its new size each time;
// F11 and the window manager's full-screen command put it full screen and back; the tab
// bar's labels read at 4.5:1 at least; on a laptop's screen it opens with its whole frame on
// the screen. Screenshots go to <build>/test-artefacts/desktop-window(-fit).
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "support/AppUnderX.h"

using namespace ql;
using namespace ql::test;

namespace {

constexpr int kScreenW = 1600, kScreenH = 1000;
constexpr int kTabBar = 49;

int red(uint32_t c) { return int(c >> 16) & 255; }
int green(uint32_t c) { return int(c >> 8) & 255; }
int blue(uint32_t c) { return int(c) & 255; }

// WCAG's relative luminance and contrast ratio.
double luminance(uint32_t c) {
    auto lin = [](int v) {
        double s = v / 255.0;
        return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * lin(red(c)) + 0.7152 * lin(green(c)) + 0.0722 * lin(blue(c));
}
double contrast(uint32_t a, uint32_t b) {
    double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

class DesktopWindow : public AppUnderX {
protected:
    DesktopWindow() : AppUnderX("desktop-window", 800, 600) {}
    void SetUp() override {
        AppUnderX::SetUp();
        ASSERT_TRUE(startX(std::to_string(kScreenW) + "x" + std::to_string(kScreenH) + "x24")) << slurp(work + "/xvfb.log");
        ASSERT_TRUE(startWindowManager()) << slurp(work + "/openbox.log");
    }
    // The window's picture once it has the given size and is drawn all over: the sign-in
    // form's white down to the tab bar, the tab bar's light grey along the bottom, right
    // to the far corner (a window drawn only in part shows black there).
    bool drawnWhole(int w, int h, Shot* out = nullptr) {
        bool ok = waitFor(
            [&] {
                Shot s = shot();
                if (s.w != w || s.h != h) return false;
                for (int x : {5, w / 2, w - 5}) {
                    if (s.at(x, h - kTabBar - 20) != 0xffffff) return false;
                    uint32_t bar = s.at(x, h - 3);
                    if (red(bar) < 200 || green(bar) < 200 || blue(bar) < 200) return false;
                }
                if (out) *out = s;
                return true;
            });
        return ok;
    }
    std::string windowSize() {
        std::istringstream in(run("DISPLAY=" + x.display + " xdotool getwindowgeometry " + window));
        std::string line, size;
        while (std::getline(in, line))
            if (line.find("Geometry:") != std::string::npos) size = line.substr(line.find(':') + 2);
        return size;
    }
};

// A window whose new surface took the old one's place in memory used to keep drawing into
// the old size: the allocator's quarantine is switched off so that the place is taken again
// at once, as it is outside the sanitizer.
TEST_F(DesktopWindow, ResizedAndMaximisedItIsDrawnWholeAtItsNewSize) {
    ASSERT_TRUE(launch({"ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=0:thread_local_quarantine_size_kb=0"})) << appLog();
    ASSERT_TRUE(drawnWhole(800, 600)) << appLog();
    save("sign-in-800x600");
    // In the corner, so that the largest size still fits the screen.
    xdo("windowmove --sync " + window + " 0 0");
    const std::pair<int, int> sizes[] = {{1400, 900}, {800, 600}, {1000, 700}, {1400, 900}, {360, 720}};
    for (auto [w, h] : sizes) {
        xdo("windowsize " + window + " " + std::to_string(w) + " " + std::to_string(h));
        EXPECT_TRUE(drawnWhole(w, h)) << w << "x" << h << " " << windowSize();
        save("sign-in-" + std::to_string(w) + "x" + std::to_string(h));
    }
    // Maximised: as large as the window manager makes it (the screen less its frame).
    run("DISPLAY=" + x.display + " wmctrl -i -r " + window + " -b add,maximized_vert,maximized_horz");
    int mw = 0, mh = 0;
    ASSERT_TRUE(waitFor(
        [&] {
            Shot s = shot();
            mw = s.w, mh = s.h;
            return s.w > 1400 && s.h > 900;
        }))
        << windowSize();
    EXPECT_TRUE(drawnWhole(mw, mh)) << mw << "x" << mh;
    save("sign-in-maximised");
}

TEST_F(DesktopWindow, F11AndTheWindowManagerPutItFullScreenAndBack) {
    ASSERT_TRUE(launch()) << appLog();
    ASSERT_TRUE(drawnWhole(800, 600)) << appLog();
    xdo("windowactivate --sync " + window);

    key("F11");
    EXPECT_TRUE(waitFor([&] { return isFullScreen(); })) << property("_NET_WM_STATE");
    EXPECT_TRUE(drawnWhole(kScreenW, kScreenH));
    save("full-screen-f11");
    key("F11");
    EXPECT_TRUE(waitFor([&] { return !isFullScreen(); })) << property("_NET_WM_STATE");
    EXPECT_TRUE(drawnWhole(800, 600));

    // The window manager's own command, and F11 to come back from it.
    run("DISPLAY=" + x.display + " wmctrl -i -r " + window + " -b add,fullscreen");
    EXPECT_TRUE(waitFor([&] { return isFullScreen(); }));
    EXPECT_TRUE(drawnWhole(kScreenW, kScreenH));
    key("F11");
    EXPECT_TRUE(waitFor([&] { return !isFullScreen(); })) << "F11 leaves the window manager's full screen";
    EXPECT_TRUE(drawnWhole(800, 600));
}

// Every label of the tab bar, the selected one on its tinted band included, against what
// lies behind it: its darkest pixel (a stem of a letter) against the bar's colour there.
class TabBarAtDesktopSize : public AppUnderX {
protected:
    TabBarAtDesktopSize() : AppUnderX("desktop-window-tabs", 1280, 800) {}
};

TEST_F(TabBarAtDesktopSize, LabelsReadAtFourAndAHalfToOne) {
    ASSERT_TRUE(startX()) << slurp(work + "/xvfb.log");
    ASSERT_TRUE(launch()) << appLog();
    Shot s;
    ASSERT_TRUE(waitFor(
        [&] {
            s = settle();
            return s.w == 1280 && s.h == 800 && s.at(640, 800 - 3) != 0;
        }))
        << appLog();
    save("tab-bar-1280x800");
    const int itemW = 1280 / 5;
    for (int tab = 0; tab < 5; ++tab) {
        int x0 = tab * itemW;
        uint32_t ground = s.at(x0 + 4, 800 - 2);
        uint32_t darkest = ground;
        int inked = 0;
        for (int y = 800 - 17; y < 800 - 1; ++y)
            for (int x = x0 + 10; x < x0 + itemW - 10; ++x) {
                uint32_t c = s.at(x, y);
                if (c != ground) ++inked;
                if (luminance(c) < luminance(darkest)) darkest = c;
            }
        EXPECT_GT(inked, 40) << "tab " << tab << " shows its label";
        EXPECT_GE(contrast(darkest, ground), 4.5) << "tab " << tab << std::hex << ": text " << darkest << " on " << ground;
    }
}

// On a laptop's desktop with a window manager (1280x800, where the title bar took the default
// window's centred frame past the bottom of the screen): the whole frame, title bar
// included, lies on the screen, at the size the program chooses (no larger than its
// default) and at a size asked for, which is kept.
class WindowOnALaptopScreen : public AppUnderX {
protected:
    WindowOnALaptopScreen() : AppUnderX("desktop-window-fit", 1024, 768) {}
    // The window's frame on the screen: where the window is, widened by the frame's sizes
    // that the window manager gives (_NET_FRAME_EXTENTS: left, right, top, bottom).
    struct Frame {
        int x = 0, y = 0, w = 0, h = 0, top = 0, bottom = 0;
        int clientW = 0, clientH = 0;  // the window within
    };
    Frame frame() {
        Frame f;
        std::istringstream info(run("DISPLAY=" + x.display + " xwininfo -id " + window));
        int clientX = 0, clientY = 0;
        for (std::string line; std::getline(info, line);) {
            auto value = [&](const char* name, int& out) {
                if (line.find(name) != std::string::npos) out = std::stoi(line.substr(line.find(':') + 1));
            };
            value("Absolute upper-left X:", clientX);
            value("Absolute upper-left Y:", clientY);
            value("Width:", f.clientW);
            value("Height:", f.clientH);
        }
        std::string extents = property("_NET_FRAME_EXTENTS");
        int left = 0, right = 0;
        if (auto eq = extents.find('='); eq != std::string::npos)
            std::sscanf(extents.c_str() + eq + 1, " %d, %d, %d, %d", &left, &right, &f.top, &f.bottom);
        f.x = clientX - left, f.y = clientY - f.top;
        f.w = f.clientW + left + right, f.h = f.clientH + f.top + f.bottom;
        return f;
    }
    // On a screen of sw x sh with a window manager: the program's own size (made smaller
    // when its default does not fit) with its whole frame on the screen, and 1024x768 asked
    // for, kept as it is, with its frame's top-left on the screen and the whole frame there
    // when it fits.
    void opensOnScreen(int sw, int sh) {
        ASSERT_TRUE(startX(std::to_string(sw) + "x" + std::to_string(sh) + "x24")) << slurp(work + "/xvfb.log");
        ASSERT_TRUE(startWindowManager()) << slurp(work + "/openbox.log");
        for (bool asked : {false, true}) {
            SCOPED_TRACE(asked ? "--size 1024x768" : "the program's own size");
            askSize = asked;
            ASSERT_TRUE(launch()) << appLog();
            // The window manager places and sizes the window as the program asks it to
            // after showing it: the program can be at rest before the window manager has
            // done so, so the frame is looked at until it is where it belongs (or the
            // test's time is up, and the checks below say what is wrong).
            Frame f;
            waitFor(
                [&] {
                    settle();
                    f = frame();
                    const bool onScreen = f.x >= 0 && f.y >= 0;
                    const bool whole = f.x + f.w <= sw && f.y + f.h <= sh;
                    const bool sized = asked ? f.clientW == 1024 && f.clientH == 768
                                             : f.clientW <= 1024 && f.clientH <= 768 && f.clientH > 600;
                    return f.top > 10 && onScreen && sized && (whole || (asked && (f.w > sw || f.h > sh)));
                });
            snap(std::string(asked ? "asked-size-" : "own-size-") + std::to_string(sw) + "x" + std::to_string(sh));
            EXPECT_GT(f.top, 10) << "a title bar: " << property("_NET_FRAME_EXTENTS");
            EXPECT_GE(f.x, 0);
            EXPECT_GE(f.y, 0);
            if (!asked || (f.w <= sw && f.h <= sh)) {
                EXPECT_LE(f.x + f.w, sw) << f.x << "+" << f.w;
                EXPECT_LE(f.y + f.h, sh) << f.y << "+" << f.h << " (the title bar " << f.top << ", below " << f.bottom << ")";
            }
            if (asked) {
                EXPECT_EQ(f.clientW, 1024);
                EXPECT_EQ(f.clientH, 768);
            } else {
                EXPECT_LE(f.clientW, 1024);
                EXPECT_LE(f.clientH, 768);
                EXPECT_GT(f.clientH, 600);
            }
            app.stop();
        }
    }
};

TEST_F(WindowOnALaptopScreen, ItsWholeFrameLiesOnTheScreen) { opensOnScreen(1280, 800); }

// The default size with its frame is larger than the screen: the window is made smaller.
TEST_F(WindowOnALaptopScreen, OnAScreenOfItsDefaultSizeItIsMadeSmaller) { opensOnScreen(1024, 768); }

}  // namespace
