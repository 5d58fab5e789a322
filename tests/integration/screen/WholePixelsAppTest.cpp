// What the window shows is painted to its last pixel, in the application on a private X
// display with a window manager, drawn by the software renderer (as where there is no
// graphics processor), which sends the window band by band from a small image: a
// one-colour remote screen fitted at a scale that is not a whole number shows no pixel of
// another colour in the picture, and an alert's panel has no row of another colour across
// it, at window sizes where the picture's tiles or the panel's edges fall between pixels.
// Screenshots go to <build>/test-artefacts/whole-pixels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>

#include "catalogue/QLCrypt.h"
#include "catalogue/ServerInfo.h"
#include "platform/Keychain.h"
#include "platform/UserDefaults.h"
#include "support/AppUnderX.h"
#include "support/RfbTestServer.h"

using namespace ql;
using namespace ql::test;

namespace {

constexpr int kToolbar = 44;
constexpr uint32_t kToolbarColour = 0x141414;

std::string sizeName(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

class WholePixels : public AppUnderX {
protected:
    // The application's first window size: 1024 x 745.
    WholePixels() : AppUnderX("whole-pixels", 1024, 745) {}
    void SetUp() override {
        AppUnderX::SetUp();
        ASSERT_TRUE(startX("1400x1000x24")) << slurp(work + "/xvfb.log");
        ASSERT_TRUE(startWindowManager()) << slurp(work + "/openbox.log");
    }
    // The catalogue: these computers on the Manual tab, which the application opens on.
    void writeCatalogue(const std::vector<ServerInfoRef>& servers) {
        Value::Dict list;
        int i = 0;
        for (const auto& s : servers) list["manualServer" + std::to_string(i++)] = s->serverToDictionary();
        UserDefaults d(defaultsPath());
        d.setObject("manualServerList", Value(std::move(list)));
        d.setObject("selectedServerTab", Value(2));
        ASSERT_TRUE(d.synchronize());
    }
    // Started with a renderer (the software one unless named), its window in the screen's
    // corner and active.
    bool start(const std::string& renderer = "software") {
        if (!launch({"SDL_RENDER_DRIVER=" + renderer})) return false;
        xdo("windowmove --sync " + window + " 0 0");
        xdo("windowactivate --sync " + window);
        return true;
    }
    // A tap on the computer's row connects; true once the settled window shows the
    // session's toolbar and `shows` holds of it. The list at rest means the tap went nowhere
    // (the window manager may still move a window just started while the tap is on its
    // way): tapped again. A connection under way shows its progress, which is no rest.
    bool connectByTap(const std::function<bool(const Shot&)>& shows) {
        return waitFor([&] {
            Shot s = settle();
            if (s.at(s.w / 2, 2) != kToolbarColour) {
                click(200, 66);
                return false;
            }
            return shows(s);
        });
    }
    // The window resized, once it shows that size at rest (asked again while it is not: a
    // busy window manager may still be placing the window when the first request comes).
    bool resize(int w, int h) {
        return waitFor([&] {
            Shot s = settle();
            if (s.w == w && s.h == h) return true;
            xdo("windowsize " + window + " " + std::to_string(w) + " " + std::to_string(h));
            return false;
        });
    }
};

// Pixels wholly inside the picture fitted whole and centred below the toolbar whose colour
// is not the picture's (the colour at a quarter of its width and height); the pointer's
// place in its middle is left aside. -1 when the shot is not of that size. `where` gets the
// first few.
long unpainted(const Shot& s, int w, int h, std::string& where) {
    where.clear();
    if (s.w != w || s.h != h) return -1;
    double z = std::min(w / 1024.0, (h - kToolbar) / 768.0);
    double x0 = (w - 1024 * z) / 2, y0 = kToolbar + (h - kToolbar - 768 * z) / 2;
    double x1 = x0 + 1024 * z, y1 = y0 + 768 * z;
    uint32_t colour = s.at(int(x0 + 256 * z), int(y0 + 192 * z));
    if (colour == 0 || colour == kToolbarColour) return -1;
    double mx = (x0 + x1) / 2, my = (y0 + y1) / 2;
    long n = 0;
    for (int y = int(std::ceil(y0)); y < int(y1); ++y)
        for (int x = int(std::ceil(x0)); x < int(x1); ++x)
            if (s.at(x, y) != colour && (std::abs(x - mx) > 48 || std::abs(y - my) > 48) && n++ < 6)
                where += " " + std::to_string(x) + "," + std::to_string(y);
    return n;
}

TEST_F(WholePixels, AFittedOneColourPictureHasNoPixelOfAnotherColour) {
    Peer rfb("rfbtest");
    QL_REQUIRE_PEER(rfb);
    auto s = ServerInfo::create();
    s->setName("One colour");
    s->setAddress("127.0.0.1");
    s->setPort(portOf(rfb, "one-colour"));
    s->setQuality(4);  // full colour
    s->setHasSeenPasswordPage(true);
    writeCatalogue({s});
    ASSERT_TRUE(start()) << appLog();
    const int w0 = 1024, h0 = 745;
    std::string where;
    ASSERT_TRUE(connectByTap([&](const Shot& s) { return unpainted(s, s.w, s.h, where) >= 0; })) << appLog();
    // The pointer rests in the picture's middle (the application's own pointer picture is
    // not drawn while the mouse is over the picture).
    xdo("mousemove --window " + window + " " + std::to_string(w0 / 2) + " " + std::to_string(kToolbar + (h0 - kToolbar) / 2));
    // The default window, then narrower and taller ones: the fit's scale is never a whole
    // number, and the tiles meet between pixels.
    const std::pair<int, int> sizes[] = {{1024, 745}, {1000, 745}, {960, 745}, {1024, 747}, {1280, 900}, {700, 900}};
    for (auto [w, h] : sizes) {
        SCOPED_TRACE(sizeName(w, h));
        ASSERT_TRUE(resize(w, h)) << appLog();
        xdo("mousemove --window " + window + " " + std::to_string(w / 2) + " " + std::to_string(kToolbar + (h - kToolbar) / 2));
        long wrong = unpainted(save("picture-" + sizeName(w, h)), w, h, where);
        EXPECT_EQ(wrong, 0) << "pixels of another colour in the picture, at" << where;
    }
}

// The remote pixel under a window pixel's middle along one axis, for a picture whose pixels
// are z window pixels wide from `origin` on (a middle on an edge shows the pixel after it);
// `near` tells a middle within a hair of an edge where the window's offsets, kept in single
// precision, may put it on either side (an origin on a 1/1024 pixel is kept as it is).
int pixelUnder(int windowPixel, double origin, double z, bool& near) {
    double u = (windowPixel + 0.5 - origin) / z;
    near = std::floor(origin * 1024) != origin * 1024 && std::abs(u - std::round(u)) < 1e-4 / z;
    return int(std::floor(u + 1e-7));
}

// Window pixels of the picture fitted whole and centred below the toolbar that do not show
// the remote pixel under their middle (the "places" picture: red and the low four bits of
// green name the column, blue and the high four bits the row); -1 when the shot is not of
// that size or shows no picture yet. `where` gets the first few.
long misplaced(const Shot& s, int w, int h, std::string& where) {
    where.clear();
    if (s.w != w || s.h != h) return -1;
    double z = std::min(w / 1024.0, (h - kToolbar) / 768.0);
    double x0 = (w - 1024 * z) / 2, y0 = kToolbar + (h - kToolbar - 768 * z) / 2;
    auto column = [](uint32_t c) { return int(c >> 16 & 255) | int(c >> 8 & 15) << 8; };
    auto row = [](uint32_t c) { return int(c & 255) | int(c >> 12 & 15) << 8; };
    // The window pixels of the picture: whole pixels, a half going down.
    const int left = int(std::ceil(x0 - 0.5)), right = int(std::ceil(x0 + 1024 * z - 0.5));
    const int top = int(std::ceil(y0 - 0.5)), bottom = int(std::ceil(y0 + 768 * z - 0.5));
    // The picture is there: its far corner shows about its own place.
    bool near = false;
    uint32_t corner = s.at(right - 1, bottom - 1);
    if (std::abs(column(corner) - pixelUnder(right - 1, x0, z, near)) > 1 ||
        std::abs(row(corner) - pixelUnder(bottom - 1, y0, z, near)) > 1)
        return -1;
    long n = 0;
    for (int y = top; y < bottom; ++y) {
        bool nearY = false;
        int ry = pixelUnder(y, y0, z, nearY);
        for (int x = left; x < right; ++x) {
            bool nearX = false;
            int rx = pixelUnder(x, x0, z, nearX);
            uint32_t c = s.at(x, y);
            int cx = column(c), cy = row(c);
            bool ok = (cx == rx || (nearX && cx == rx - 1)) && (cy == ry || (nearY && cy == ry - 1));
            if (!ok && n++ < 6)
                where += " " + std::to_string(x) + "," + std::to_string(y) + " shows " + std::to_string(cx) + "," +
                         std::to_string(cy) + " not " + std::to_string(rx) + "," + std::to_string(ry) + ";";
        }
    }
    return n;
}

// A picture whose every pixel names its place, fitted into the window at sizes where the
// tiles' edges fall between remote pixels (and where they do not): every window pixel of
// the picture shows the remote pixel under its middle, none of a column or row shown twice
// at a seam or drifted from its place, by the software renderer and by OpenGL (ES).
TEST_F(WholePixels, EveryPixelOfAFittedPictureShowsTheRemotePixelUnderItsMiddle) {
    Peer rfb("rfbtest");
    QL_REQUIRE_PEER(rfb);
    auto s = ServerInfo::create();
    s->setName("Places");
    s->setAddress("127.0.0.1");
    s->setPort(portOf(rfb, "places"));
    s->setQuality(4);  // full colour
    s->setHasSeenPasswordPage(true);
    writeCatalogue({s});
    for (const char* renderer : {"software", "opengl", "opengles2"}) {
        SCOPED_TRACE(renderer);
        if (app.pid > 0) app.stop();  // (it starts again at its first size)
        ASSERT_TRUE(start(renderer)) << appLog();
        std::string where;
        ASSERT_TRUE(connectByTap([&](const Shot& s) { return misplaced(s, s.w, s.h, where) >= 0; })) << appLog();
        // Scales 0.91276, 0.3516, 0.6836, 0.6797, 0.5794, 0.5195, 2/3, 1/2 (every pixel's middle
        // on an edge between remote pixels) and 1.1719.
        const std::pair<int, int> sizes[] = {{1024, 745}, {360, 720},  {700, 900}, {1024, 566}, {1024, 489},
                                             {1024, 443}, {1024, 556}, {512, 428}, {1200, 1000}};
        for (auto [w, h] : sizes) {
            SCOPED_TRACE(sizeName(w, h));
            ASSERT_TRUE(resize(w, h)) << appLog();
            long wrong = misplaced(save(std::string("places-") + renderer + "-" + sizeName(w, h)), w, h, where);
            EXPECT_EQ(wrong, 0) << "window pixels not showing the remote pixel under their middle:" << where;
        }
    }
}

// The light panel of the alert in the middle of the window: its first and last rows in the
// column a little inside its left edge (clear of its text and its rounded corners), and
// whether every row between them is of the panel (light, or the grey of the line above its
// button). `dark` gets the first rows that are not.
struct Panel {
    int top = -1, bottom = -1;
    std::string dark;
    int title = -1;  // the first row of its text's ink (its title), from its top
};
Panel alertPanel(const Shot& s) {
    Panel p;
    const int x = s.w / 2 - 126;
    auto ofPanel = [](uint32_t c) { return (c >> 16 & 255) >= 190 && (c >> 8 & 255) >= 190 && (c & 255) >= 190; };
    for (int y = 0; y < s.h; ++y)
        if (ofPanel(s.at(x, y))) {
            if (p.top < 0) p.top = y;
            p.bottom = y;
        }
    int shown = 0;
    for (int y = p.top; y >= 0 && y <= p.bottom; ++y)
        if (!ofPanel(s.at(x, y)) && shown++ < 4) p.dark += " " + std::to_string(y);
    for (int y = p.top; y >= 0 && y <= p.bottom && p.title < 0; ++y)
        for (int i = s.w / 2 - 120; i < s.w / 2 + 120; ++i)
            if (uint32_t c = s.at(i, y); (c >> 16 & 255) < 100 && (c >> 8 & 255) < 100 && (c & 255) < 100) {
                p.title = y - p.top;
                break;
            }
    return p;
}

// "Passwords Kept in a File", a tall alert, over the window at heights where its panel is
// centred on a whole pixel and on a half one, and at two widths: bands of the window meet
// inside the panel, which is painted whole in each, and its text lies where it lies in it at
// every height (placed by the rule its panel is: at odd heights it went a pixel lower).
TEST_F(WholePixels, AnAlertsPanelIsPaintedWholeAtEveryHeight) {
    // A computer whose password an earlier run kept in the file; nobody has been told yet
    // why the passwords are kept there: reading it raises the alert.
    const std::string keychainPath = work + "/home/data/quenlo/keychain.plist";
    std::filesystem::remove(keychainPath);
    {
        Keychain file(keychainPath);
        QLCrypt::setKeychain(&file);
        auto office = ServerInfo::create();
        office->setName("Office");
        office->setAddress("127.0.0.9");
        office->setPassword("saved secret");
        office->setHasSeenPasswordPage(true);
        writeCatalogue({office});
        QLCrypt::setKeychain(nullptr);
    }
    ASSERT_TRUE(start()) << appLog();
    // Its page, by keys: its row, then the page.
    ASSERT_TRUE(waitFor([&] { return settle().w == 1024; })) << appLog();
    press("Down");
    press("Right");
    ASSERT_TRUE(waitFor([&] { return alertUp(settle()); })) << appLog();
    const std::pair<int, int> sizes[] = {{1024, 745}, {1024, 747}, {1024, 744}, {1024, 746},
                                         {960, 745},  {960, 747},  {960, 744},  {960, 746}};
    int title = -1;
    for (auto [w, h] : sizes) {
        SCOPED_TRACE(sizeName(w, h));
        ASSERT_TRUE(resize(w, h)) << appLog();
        Shot s = save("alert-" + sizeName(w, h));
        ASSERT_TRUE(alertBoxBottom(s, true) >= 0) << "no alert in the window's middle";
        Panel p = alertPanel(s);
        // (The panel is tall: a few hundred rows.)
        EXPECT_GT(p.bottom - p.top, 200);
        EXPECT_EQ(p.dark, "") << "rows across the panel (" << p.top << " to " << p.bottom << ") not of it:";
        ASSERT_GT(p.title, 0) << "no text in the panel";
        if (title < 0) title = p.title;
        EXPECT_EQ(p.title, title) << "the first row of the text, from the panel's top";
    }
}

}  // namespace
