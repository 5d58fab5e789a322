// The session screen as the SDL layer draws it (dummy video driver, PNGs in
// <build>/test-artefacts/screen): the toolbar, the modifier bar in each of its states, and
// a remote screen larger than the window fitted whole below the toolbar.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "catalogue/ServerManager.h"
#include "platform/Strings.h"
#include "platform/sdl/SdlDisplay.h"
#include "screen/RemoteHandler.h"
#include "unit/screen/ScreenTestSupport.h"

namespace ql {
namespace {

class ScreenShots : public test::ScreenFixture {
protected:
    void SetUp() override {
        ScreenFixture::SetUp();
        ServerManager::sharedManager().setDoAutoZoom(false);
        loadStringTables(std::string(QUENLO_RESOURCE_DIR) + "/strings/en");
        artefacts = std::filesystem::path(QUENLO_BINARY_DIR) / "test-artefacts" / "screen";
        std::filesystem::create_directories(artefacts);
    }
    void start(int w, int h) {
        std::string err;
        for (const char* driver : {"dummy", "offscreen"}) {
            setenv("SDL_VIDEODRIVER", driver, 1);
            SdlDisplayOptions o;
            o.windowSize = {double(w), double(h)};
            o.hidden = true;
            o.resizable = false;
            if (display.start(o, &err)) break;
        }
        ASSERT_TRUE(display.isStarted()) << err;
    }
    void TearDown() override {
        ScreenFixture::TearDown();
        display.stop();
    }
    std::vector<uint32_t> shoot(const std::string& name, int& w, int& h) {
        std::vector<uint32_t> px;
        Application::shared().layoutWindows();
        EXPECT_TRUE(display.renderScreen(nullptr, px, w, h));
        SdlDisplay::savePng(px, w, h, (artefacts / (name + ".png")).string());
        return px;
    }
    // Fills the frame buffer with a pattern that tells every pixel apart.
    void paint() {
        const int W = fb->width(), H = fb->height();
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                uint32_t v = uint32_t((x * 255 / W) << 16 | (y * 255 / H) << 8 | ((x / 40 + y / 40) % 2 ? 200 : 40));
                std::memcpy(fb->buffer() + (size_t(y) * W + x) * 4, &v, 4);
            }
        sv->updateQueue()->updateScreenViewsWithRect(FbRect{0, 0, W, H});
        advance(0.1);
    }
    SdlDisplay display;
    std::filesystem::path artefacts;
};

TEST_F(ScreenShots, ToolbarAndModifierBar) {
    start(1024, 768);
    make(1024, 768, 1920, 1080);
    paint();
    int w = 0, h = 0;
    shoot("toolbar", w, h);
    toolbar().toggleModbarView();
    advance(0.5);
    toolbar().toggleModifier(0);  // Shift one-shot
    advance(0.5);
    toolbar().toggleModifier(1);  // Ctrl locked
    toolbar().toggleModifier(1);
    advance(0.5);
    auto px = shoot("modifier-bar", w, h);
    ASSERT_EQ(w, 1024);
    // The locked Ctrl is blue, the others dark.
    Point ctrl = toolbar().modifierButtons()[1]->convertPointTo(Point(5, 17), nullptr);
    uint32_t c = px[size_t(ctrl.y) * w + size_t(ctrl.x)];
    EXPECT_GT(int(c & 255), int((c >> 16) & 255) + 60) << std::hex << c;
    Point alt = toolbar().modifierButtons()[2]->convertPointTo(Point(5, 17), nullptr);
    uint32_t a = px[size_t(alt.y) * w + size_t(alt.x)];
    EXPECT_LT(int(a & 255), 80) << std::hex << a;
}

// The keypad's media page: each key shows its icon (dark ink in the middle of the white
// key), drawn from the application's images.
TEST_F(ScreenShots, KeypadMediaKeysShowTheirIcons) {
    start(1024, 768);
    auto s = ServerInfo::create();
    s->setComputerType(1);
    s->setSupportsMediaKeys(true);
    s->setLastRemotePage(3);  // the tablet's last page
    make(1024, 768, 1024, 768, s);
    RemoteHandler& remote = *view->remoteHandler();
    ASSERT_EQ(remote.buttons().size(), 4u);
    remote.toggleRemote();
    advance(1);
    int w = 0, h = 0;
    auto px = shoot("keypad-media", w, h);
    int keys = 0;
    for (const auto& row : remote.buttons().back())
        for (const auto& key : row) {
            if (key->remoteButtonType() != RemoteButton::kCustomButton) continue;
            ++keys;
            Rect r = key->convertRectTo(key->bounds(), nullptr);
            int dark = 0;
            for (int y = int(r.midY()) - 8; y <= int(r.midY()) + 8; ++y)
                for (int x = int(r.midX()) - 8; x <= int(r.midX()) + 8; ++x)
                    if (x >= 0 && y >= 0 && x < w && y < h && (px[size_t(y) * w + size_t(x)] & 0xFF) < 90) ++dark;
            EXPECT_GT(dark, 20) << key->keyAlias() << " shows no icon";
            EXPECT_NE(key->iconImage(), nullptr) << key->keyAlias();
        }
    EXPECT_EQ(keys, 6);
}

TEST_F(ScreenShots, ALargerScreenFitsWholeBelowTheToolbar) {
    start(1024, 768);
    make(1024, 768, 1920, 1080);
    paint();
    int w = 0, h = 0;
    auto px = shoot("fitted", w, h);
    ASSERT_EQ(w, 1024);
    ASSERT_EQ(h, 768);
    // 1024 x 576 from y 118: black above and below, the corners of the pattern at the
    // corners of the fitted picture.
    auto at = [&](int x, int y) { return px[size_t(y) * w + size_t(x)] & 0xFFFFFF; };
    EXPECT_EQ(at(500, 116), 0u);
    EXPECT_EQ(at(500, 118 + 577), 0u);
    EXPECT_EQ(at(2, 120) >> 16, 0u) << std::hex << at(2, 120);
    EXPECT_EQ(at(1021, 118 + 573) >> 16 & 255, 254u * 0 + ((1915 * 255 / 1920) & 255)) << std::hex << at(1021, 691);
    EXPECT_EQ(at(1021, 118 + 573) >> 8 & 255, (((1075 * 255 / 1080) & 255) & 0xF8) | (at(1021, 691) >> 8 & 7));
}

// A one-colour remote screen fitted into the window at a scale that is not a whole number:
// every pixel of the picture is drawn in its colour, none left as it was under the tiles
// (the tiles meet between pixels there, so each edge must come to the same whole pixel
// whether a tile is drawn or the area it covers is left out of the fills beneath it).
TEST_F(ScreenShots, AFittedPictureIsPaintedToItsLastPixel) {
    constexpr uint32_t kBlue = 0x2040C0;
    constexpr int kToolbar = 44;
    struct Case {
        int w, h;
    };
    // The default window, narrower ones, and a window whose fit is set by its width.
    start(1024, 768);
    for (Case c : {Case{1024, 745}, Case{1000, 745}, Case{960, 745}, Case{1024, 747}, Case{700, 900}}) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        if (view) {
            view->teardown();
            advance(2);
        }
        make(c.w, c.h, 1024, 768);
        for (int i = 0; i < 1024 * 768; ++i) std::memcpy(fb->buffer() + size_t(i) * 4, &kBlue, 4);
        sv->updateQueue()->updateScreenViewsWithRect(FbRect{0, 0, 1024, 768});
        advance(0.5);
        int w = 0, h = 0;
        auto px = shoot("one-colour-" + std::to_string(c.w) + "x" + std::to_string(c.h), w, h);
        ASSERT_EQ(w, c.w);
        ASSERT_EQ(h, c.h);
        // The picture as the fit puts it: centred below the toolbar.
        double z = std::min(c.w / 1024.0, (c.h - kToolbar) / 768.0);
        ASSERT_NEAR(sv->zoomFactor(), z, 1e-9);
        double x0 = (c.w - 1024 * z) / 2, y0 = kToolbar + (c.h - kToolbar - 768 * z) / 2;
        // (The pointer's picture is drawn over the screen's.)
        Rect pointer = sv->cursorView()->convertRectTo(sv->cursorView()->bounds(), nullptr).insetBy(-1, -1);
        int wrong = 0;
        std::string where;
        // Every pixel that lies wholly inside it.
        for (int y = int(std::ceil(y0)); y < int(y0 + 768 * z); ++y)
            for (int x = int(std::ceil(x0)); x < int(x0 + 1024 * z); ++x)
                if ((px[size_t(y) * w + size_t(x)] & 0xFFFFFF) != kBlue && !pointer.contains(Point(x + 0.5, y + 0.5)) &&
                    wrong++ < 6)
                    where += " " + std::to_string(x) + "," + std::to_string(y);
        EXPECT_EQ(wrong, 0) << "pixels not the picture's colour, at" << where;
    }
}

// The source pixel under a window pixel's middle, along one axis, for a picture whose
// pixels are z window pixels wide from `origin` on: a middle on the edge between two shows
// the second.
int pixelUnder(int windowPixel, double origin, double z) {
    return int(std::floor((windowPixel + 0.5 - origin) / z + 1e-7));
}

// A picture whose every pixel names its place, fitted into windows of many sizes (and
// zoomed in at a point): every window pixel of the picture shows the remote pixel that the
// picture's geometry puts under its middle, whichever tile draws it. Tiles are 512 points
// of content: where their edge falls between remote pixels, they used to show the remote
// column or row at the seam twice and sample up to two pixels away from where the picture
// puts them. Below 1:1 no remote column or row is shown twice. A change of a few pixels
// across a seam (a partial frame) is drawn the same way.
TEST_F(ScreenShots, EveryPixelOfThePictureShowsTheRemotePixelUnderItsMiddle) {
    constexpr int kToolbar = 44, W = 1024, H = 768;
    struct Case {
        int w, h;
        double zoomIn;  // > 0: wheel steps of a zoom (Ctrl+Alt) about a point near the middle
    };
    // Scales 0.91276, 0.6797, 0.5794, 0.5195, 2/3, 0.79948, 0.35156 (a narrow window),
    // 0.68359 (the width decides), 1.2448 (enlarged), and a zoom in from the fit.
    const Case cases[] = {{1024, 745, 0}, {1024, 566, 0}, {1024, 489, 0}, {1024, 443, 0}, {1024, 556, 0},
                          {1024, 658, 0}, {360, 720, 0},  {700, 900, 0},  {1280, 1000, 0}, {1024, 745, 1.4}};
    // Each remote pixel names its place: red and the low half of green its column, blue and
    // the high half of green its row.
    auto place = [](int x, int y) { return uint32_t((x & 255) << 16 | ((x >> 8) | (y >> 8) << 4) << 8 | (y & 255)); };
    auto named = [](uint32_t c) {
        int x = int(c >> 16 & 255) | int(c >> 8 & 15) << 8, y = int(c & 255) | int(c >> 12 & 15) << 8;
        return std::to_string(x) + "," + std::to_string(y);
    };
    start(1024, 768);
    for (const Case& c : cases) {
        const std::string name = std::to_string(c.w) + "x" + std::to_string(c.h) + (c.zoomIn > 0 ? "-zoomed" : "");
        SCOPED_TRACE(name);
        if (view) {
            view->teardown();
            advance(2);
        }
        make(c.w, c.h, W, H);
        auto remote = [&](int x, int y) {
            uint32_t v;
            std::memcpy(&v, fb->buffer() + (size_t(y) * W + size_t(x)) * 4, 4);
            return v & 0xFFFFFF;
        };
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                uint32_t v = place(x, y);
                std::memcpy(fb->buffer() + (size_t(y) * W + size_t(x)) * 4, &v, 4);
            }
        sv->updateQueue()->updateScreenViewsWithRect(FbRect{0, 0, W, H});
        double z = sv->zoomFactor();
        if (c.zoomIn > 0) {
            mouse(MouseEvent::Wheel, c.w / 2.0 + 0.3, kToolbar + (c.h - kToolbar) / 2.0 + 0.7, 0,
                  kKeyModifierControl | kKeyModifierAlternate, c.zoomIn);
            z = sv->zoomFactor();
            ASSERT_GT(z, 1.2);
        } else {
            // Fitted whole, centred below the toolbar.
            ASSERT_NEAR(z, std::min(c.w / double(W), (c.h - kToolbar) / double(H)), 1e-9);
        }
        advance(1);
        // Where the picture's corner lies in the window.
        Point o = sv->convertPointTo(Point(0, 0), nullptr);
        if (c.zoomIn <= 0) {
            // (The content offset is kept in single precision.)
            ASSERT_NEAR(o.x, (c.w - W * z) / 2, 1e-4);
            ASSERT_NEAR(o.y, kToolbar + (c.h - kToolbar - H * z) / 2, 1e-4);
        }
        int w = 0, h = 0;
        for (int round = 0; round < 2; ++round) {
            if (round == 1) {
                // A few pixels change across the seam of the first tiles (a partial frame).
                int sx = std::min(W - 50, int(512 / z)), sy = std::min(H - 50, int(512 / z));
                for (int y = sy - 40; y < sy + 40; ++y)
                    for (int x = sx - 40; x < sx + 40; ++x) {
                        uint32_t v = place(x, y) ^ 0xFFFFFF;
                        std::memcpy(fb->buffer() + (size_t(y) * W + size_t(x)) * 4, &v, 4);
                    }
                sv->updateQueue()->updateScreenViewsWithRect(FbRect{sx - 40, sy - 40, 80, 80});
                advance(1);
            }
            auto px = shoot("places-" + name + (round ? "-changed" : ""), w, h);
            ASSERT_EQ(w, c.w);
            ASSERT_EQ(h, c.h);
            // The window pixels of the picture: its whole pixels, within the surface.
            Rect area = pixelAligned(Rect(o.x, o.y, W * z, H * z))
                            .intersection(sv->convertRectTo(sv->bounds(), nullptr))
                            .intersection(Rect(0, 0, w, h));
            ASSERT_FALSE(area.isEmpty());
            long wrong = 0, twice = 0;
            std::string where;
            for (int y = int(area.minY()); y < int(area.maxY()); ++y) {
                int ry = pixelUnder(y, o.y, z);
                uint32_t before = 0xFF000000;  // (no colour)
                for (int x = int(area.minX()); x < int(area.maxX()); ++x) {
                    int rx = pixelUnder(x, o.x, z);
                    ASSERT_TRUE(rx >= 0 && rx < W && ry >= 0 && ry < H) << x << "," << y;
                    uint32_t shown = px[size_t(y) * w + size_t(x)] & 0xFFFFFF;
                    if (shown != remote(rx, ry) && wrong++ < 6)
                        where += " " + std::to_string(x) + "," + std::to_string(y) + " shows " + named(shown) + " not " +
                                 std::to_string(rx) + "," + std::to_string(ry) + ";";
                    if (z < 1 && shown == before) ++twice;
                    before = shown;
                }
            }
            EXPECT_EQ(wrong, 0) << "window pixels not showing the remote pixel under their middle:" << where;
            EXPECT_EQ(twice, 0) << "remote pixels shown twice side by side below 1:1";
        }
    }
}

}  // namespace
}  // namespace ql
