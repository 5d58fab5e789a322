// Renders the shared test tree through the SDL layer (dummy or offscreen video driver) into
// PNG files kept in the build folder, and checks what the pictures show; also drives the
// tree with SDL input events.
#include <gtest/gtest.h>

#include <SDL.h>

#include <cstdlib>
#include <atomic>
#include <cmath>
#include <chrono>
#include <filesystem>
#include <thread>

#include "DemoTree.h"
#include "UiTestSupport.h"
#include "platform/sdl/SdlDisplay.h"
#include "platform/sdl/SdlGraphics.h"

namespace ql::test {
namespace {

constexpr int kW = 320, kH = 568;

struct Picture {
    std::vector<uint32_t> px;
    int w = 0, h = 0;
    uint32_t at(int x, int y) const { return px[size_t(y) * w + x]; }
    static int r(uint32_t p) { return (p >> 16) & 255; }
    static int g(uint32_t p) { return (p >> 8) & 255; }
    static int b(uint32_t p) { return p & 255; }
    static bool near(uint32_t p, int R, int G, int B, int tol = 12) {
        return std::abs(r(p) - R) <= tol && std::abs(g(p) - G) <= tol && std::abs(b(p) - B) <= tol;
    }
    // Pixels of r that differ from the colour (R, G, B).
    int countDiffering(const Rect& rc, int R, int G, int B) const {
        int n = 0;
        for (int y = int(rc.minY()); y < int(rc.maxY()); ++y)
            for (int x = int(rc.minX()); x < int(rc.maxX()); ++x)
                if (x >= 0 && y >= 0 && x < w && y < h && !near(at(x, y), R, G, B, 20)) ++n;
        return n;
    }
    int countNear(const Rect& rc, int R, int G, int B) const {
        int n = 0;
        for (int y = int(rc.minY()); y < int(rc.maxY()); ++y)
            for (int x = int(rc.minX()); x < int(rc.maxX()); ++x)
                if (x >= 0 && y >= 0 && x < w && y < h && near(at(x, y), R, G, B)) ++n;
        return n;
    }
};

class Screenshot : public UiFixture {
protected:
    void SetUp() override {
        UiFixture::SetUp();
        std::string err;
        for (const char* driver : {"dummy", "offscreen"}) {
            setenv("SDL_VIDEODRIVER", driver, 1);
            SdlDisplayOptions o;
            o.windowSize = {kW, kH};
            o.hidden = true;
            o.resizable = false;
            if (display.start(o, &err)) break;
        }
        ASSERT_TRUE(display.isStarted()) << err;
        ASSERT_FALSE(display.fontPath().empty()) << "no TrueType font (fonts-dejavu-core)";
        ASSERT_EQ(Screen::mainScreen()->bounds(), (Rect{0, 0, kW, kH}));
        artefacts = std::filesystem::path(QUENLO_BINARY_DIR) / "test-artefacts" / "ui";
        std::filesystem::create_directories(artefacts);
        tree = buildDemoTree({kW, kH});
    }
    void TearDown() override {
        tree = {};
        display.stop();
        UiFixture::TearDown();
    }
    Picture shoot(const std::string& name) {
        Picture p;
        EXPECT_TRUE(display.renderScreen(nullptr, p.px, p.w, p.h));
        std::string path = (artefacts / (name + ".png")).string();
        EXPECT_TRUE(SdlDisplay::savePng(p.px, p.w, p.h, path)) << path;
        EXPECT_TRUE(SdlDisplay::loadImageFile(path)) << "the PNG does not read back: " << path;
        return p;
    }
    Rect inWindow(View& v) { return v.convertRectTo(v.bounds(), tree.window.get()); }
    void click(const Point& p) {
        SDL_Event e;
        SDL_zero(e);
        e.type = SDL_MOUSEBUTTONDOWN;
        e.button.button = SDL_BUTTON_LEFT;
        e.button.state = SDL_PRESSED;
        e.button.x = int(p.x);
        e.button.y = int(p.y);
        e.button.windowID = 1;
        for (Uint32 id = 1; id < 8; ++id)
            if (SDL_GetWindowFromID(id)) {
                e.button.windowID = id;
                break;
            }
        SDL_PushEvent(&e);
        e.type = SDL_MOUSEBUTTONUP;
        e.button.state = SDL_RELEASED;
        SDL_PushEvent(&e);
        display.pumpEvents();
    }
    SdlDisplay display;
    DemoTree tree;
    std::filesystem::path artefacts;
};

// The bounding box of pixels in r that differ from the background colour.
Rect inkBox(const Picture& p, const Rect& r, int R, int G, int B) {
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
    for (int y = int(r.minY()); y < int(r.maxY()); ++y)
        for (int x = int(r.minX()); x < int(r.maxX()); ++x)
            if (!Picture::near(p.at(x, y), R, G, B, 40)) {
                x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
            }
    if (x1 < 0) return {};
    return {double(x0), double(y0), double(x1 - x0 + 1), double(y1 - y0 + 1)};
}

TEST_F(Screenshot, TitleTabAndRowsAreDrawnWhereTheModelPutsThem) {
    Picture p = shoot("tabs");
    ASSERT_EQ(p.w, kW);
    // The navigation bar's title: ink inside the title label, centred on the bar, none in
    // the empty parts of the bar.
    NavigationBar& bar = tree.nav->navigationBar();
    Rect title = inWindow(*bar.titleLabel());
    Rect barRect = inWindow(bar);
    EXPECT_GT(p.countDiffering(title, 247, 247, 247), 40);
    Rect ink = inkBox(p, {barRect.minX(), barRect.minY(), barRect.width(), barRect.height() - 2}, 247, 247, 247);
    ASSERT_FALSE(ink.isEmpty());
    EXPECT_NEAR(ink.midX(), kW / 2.0, 6);
    EXPECT_TRUE(barRect.contains(ink));
    EXPECT_LT(ink.width(), 120);
    EXPECT_EQ(p.countDiffering({barRect.minX(), barRect.minY(), 60, barRect.height() - 2}, 247, 247, 247), 0);

    // The selected tab carries the accent marker; the other tab does not.
    TabBar& tabs = tree.tabs->tabBar();
    Rect t0 = tabs.convertRectTo(tabs.itemRect(0), tree.window.get());
    Rect t1 = tabs.convertRectTo(tabs.itemRect(1), tree.window.get());
    EXPECT_GT(p.countNear({t0.minX(), t0.minY(), t0.width(), 3}, 0, 122, 255), int(t0.width()));
    EXPECT_EQ(p.countNear({t1.minX(), t1.minY(), t1.width(), 3}, 0, 122, 255), 0);
    // Tab titles are drawn in both items.
    EXPECT_GT(p.countDiffering({t0.minX(), t0.minY() + 34, t0.width(), 13}, 231, 236, 247), 10);
    EXPECT_GT(p.countDiffering({t1.minX(), t1.minY() + 34, t1.width(), 13}, 247, 247, 247), 10);

    // The switch row shows its switch (off: a light grey track), the text row its label.
    Rect sw = inWindow(*tree.settings->toggle);
    EXPECT_GT(p.countNear(sw, 224, 224, 224), 200);
    TableViewCell* nameCell = tree.settings->table->cellForRow({0, 1});
    ASSERT_NE(nameCell, nullptr);
    EXPECT_GT(p.countDiffering(inWindow(*nameCell->textLabel()), 255, 255, 255), 20);
    // The grouped table's background shows between sections.
    Rect header = tree.settings->table->convertRectTo(tree.settings->table->rectForHeader(1), tree.window.get());
    EXPECT_TRUE(Picture::near(p.at(int(header.maxX()) - 5, int(header.minY()) + 3), 239, 239, 244));

    // Turning the switch on paints its track green.
    tree.settings->toggle->setOn(true);
    Picture on = shoot("switch-on");
    EXPECT_GT(on.countNear(sw, 76, 217, 100), 200);
}

TEST_F(Screenshot, PushedScreenCoversTheOldOneAndSlidesOnTheClock) {
    Picture before = shoot("before-push");
    Rect probe{20, 300, 280, 40};  // rows of the table's second section and below
    EXPECT_EQ(before.countNear(probe, 255, 236, 179), 0);

    auto detail = std::make_shared<DetailScreen>();
    tree.nav->pushViewController(detail, true);
    // Halfway through the slide the new screen covers the right half only.
    advance(ViewController::kTransitionDuration / 2);
    Picture mid = shoot("sliding");
    EXPECT_TRUE(Picture::near(mid.at(300, 320), 255, 236, 179));
    EXPECT_FALSE(Picture::near(mid.at(40, 320), 255, 236, 179));

    advance(ViewController::kTransitionDuration);
    Picture after = shoot("pushed");
    EXPECT_EQ(after.countNear(probe, 255, 236, 179), int(probe.width() * probe.height()));
    // The old title gave way to the new one and a back button appeared at the left.
    NavigationBar& bar = tree.nav->navigationBar();
    Rect barRect = inWindow(bar);
    EXPECT_GT(after.countDiffering(inWindow(*bar.titleLabel()), 247, 247, 247), 30);
    EXPECT_GT(after.countDiffering({barRect.minX(), barRect.minY(), 60, barRect.height() - 2}, 247, 247, 247), 20);
    // The pushed screen's own label.
    View* label = detail->view()->viewWithTag(77);
    ASSERT_NE(label, nullptr);
    EXPECT_GT(after.countDiffering(inWindow(*label), 255, 236, 179), 30);
}

TEST_F(Screenshot, AlertIsDrawnOverADimmedWindow) {
    auto a = AlertView::make("Connection failed", "The computer did not answer.", nullptr, "OK");
    a->show();
    advance(1);
    Picture p = shoot("alert");
    Rect panel = a->convertRectTo(a->panelRect(), a->window());
    // Outside the panel the tab bar is dimmed; inside it is a light panel with text.
    EXPECT_TRUE(Picture::near(p.at(kW / 2, kH - 20), 148, 148, 148, 20));
    EXPECT_TRUE(Picture::near(p.at(int(panel.minX()) + 8, int(panel.midY())), 247, 247, 247));
    EXPECT_GT(p.countDiffering({panel.minX(), panel.minY() + 15, panel.width(), 25}, 247, 247, 247), 40);
}

// The keyboard's ring on an alert's buttons of every kind: the default one (bold), a
// destructive one (red), side by side in an alert and stacked in a sheet. It is drawn in
// the focus ring's blue round the ringed button, inside it clear of its edges (the
// separators, the panel's rounded corners), and nowhere else on the panel.
TEST_F(Screenshot, TheKeyboardsRingGoesRoundEachKindOfAlertButton) {
    auto question = AlertView::make("Security Warning", "The computer's fingerprint has changed.", nullptr, "Reject", {"Accept"});
    question->setPreferredButtonIndex(question->cancelButtonIndex());
    question->setDestructiveButtonIndex(1);
    std::shared_ptr<AlertView> sheet = ActionSheet::make("Are you sure?", nullptr, "Cancel", "Delete");
    for (const auto& a : {question, sheet}) {
        a->show();
        advance(1);
        Rect panel = a->convertRectTo(a->panelRect(), a->window());
        for (int k = 0; k < a->numberOfButtons(); ++k) {
            Application::shared().sendKey({KeyEvent::KeyDown, kHidTab, 0});
            int i = a->ringedButtonIndex();
            ASSERT_GE(i, 0);
            SCOPED_TRACE(a->buttonTitleAtIndex(i));
            Picture p = shoot("alert-ring-" + a->buttonTitleAtIndex(i));
            Rect button = a->convertRectTo(a->buttonRect(i), a->window());
            int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
            for (int y = int(button.minY()); y < int(button.maxY()); ++y)
                for (int x = int(button.minX()); x < int(button.maxX()); ++x)
                    if (Picture::near(p.at(x, y), 21, 101, 192)) x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
            Rect ring{double(x0), double(y0), double(x1 - x0 + 1), double(y1 - y0 + 1)};
            EXPECT_TRUE(button.insetBy(2, 2).contains(ring)) << ring.minX() << "," << ring.minY() << " " << ring.width() << "x" << ring.height();
            EXPECT_GT(ring.width(), button.width() - 12);
            EXPECT_GT(ring.height(), button.height() - 12);
            int blue = p.countNear(button, 21, 101, 192);
            EXPECT_GT(blue, int(2 * (ring.width() + ring.height())));
            EXPECT_EQ(p.countNear(panel, 21, 101, 192), blue) << "blue elsewhere on the panel";
        }
        AlertView::dismissAll();
        advance(1);
    }
}

// Alerts come one at a time: one shown while another is up waits (the window is dimmed
// once, not twice). Once the one up is answered, the one that waited shows over the dimmed
// window, and it has the keys: Tab puts its ring on its button.
TEST_F(Screenshot, AnAlertThatWaitedForAnAnsweredOneShowsDimmedAndTakesTheKeys) {
    auto over = AlertView::make("Open the Link?", "Opening it ends the session.", nullptr, "Cancel", {"Open"});
    over->show();
    advance(1);
    auto under = AlertView::make("Passwords Kept in a File", "Quenlo keeps them in a file.", nullptr, "OK");
    under->show();
    advance(1);
    ASSERT_TRUE(under->isWaiting());
    EXPECT_TRUE(Picture::near(shoot("alert-waiting").at(kW / 2, kH - 20), 148, 148, 148, 20)) << "dimmed once";
    Application::shared().sendKey({KeyEvent::KeyDown, kHidReturn, 0});
    advance(1);
    ASSERT_FALSE(over->isVisible());
    Application::shared().sendKey({KeyEvent::KeyDown, kHidTab, 0});
    Picture p = shoot("alert-left-under");
    EXPECT_TRUE(Picture::near(p.at(kW / 2, kH - 20), 148, 148, 148, 20)) << "dimmed once";
    Rect ok = under->convertRectTo(under->buttonRect(0), under->window());
    EXPECT_GT(p.countNear(ok, 21, 101, 192), int(2 * ok.width())) << "no ring on its button";
}

// The window's focus ring shows only where the keys go: under a sheet, which has them
// meanwhile, the focused switch keeps the focus but shows no ring (not even a dimmed one),
// and once the sheet is answered its ring is back.
TEST_F(Screenshot, TheFocusRingShowsOnlyWhereTheKeysGo) {
    Switch& toggle = *tree.settings->toggle;
    ASSERT_TRUE(KeyboardFocus::shared().focus(&toggle, true));
    Rect ring = toggle.convertRectTo(toggle.focusRingRect(), tree.window.get()).insetBy(-2, -2);
    auto rings = [&](const Picture& p) { return p.countNear(ring, 21, 101, 192) + p.countNear(ring, 13, 61, 115); };
    EXPECT_GT(rings(shoot("ring-on-switch")), int(ring.width()));
    std::shared_ptr<AlertView> sheet = ActionSheet::make("Are you sure?", nullptr, "Cancel", "Delete");
    sheet->show();
    advance(1);
    ASSERT_FALSE(sheet->panelRect().intersects(ring));
    EXPECT_EQ(rings(shoot("ring-under-sheet")), 0);
    Application::shared().sendKey({KeyEvent::KeyDown, kHidTab, 0});
    ASSERT_GE(sheet->ringedButtonIndex(), 0);
    EXPECT_EQ(rings(shoot("ring-on-sheet")), 0) << "a second ring beside the sheet's";
    Application::shared().sendKey({KeyEvent::KeyDown, kHidEscape, 0});
    advance(1);
    ASSERT_FALSE(sheet->isVisible());
    EXPECT_EQ(KeyboardFocus::shared().focusedView(), &toggle);
    EXPECT_GT(rings(shoot("ring-back-on-switch")), int(ring.width()));
}

// A character the main font lacks comes from another installed font: an emoji in a
// computer's name shows as itself, not as the box of a character that no font has.
TEST_F(Screenshot, CharactersTheMainFontLacksComeFromAnotherFont) {
    auto label = [&](const std::string& text, double y) {
        auto l = std::make_shared<Label>(Rect{20, y, 200, 60});
        l->setText(text);
        l->setFont(Font::systemFont(40));
        l->setTextColor(Color::black());
        l->setBackgroundColor(Color::whiteColor());
        tree.window->addSubview(l);
        return l;
    };
    auto emoji = label("\xF0\x9F\x98\x80", 100);   // U+1F600, a smiling face
    auto nowhere = label("\xF4\x8F\xBF\xBD", 200);  // U+10FFFD, in no font
    advance(0.1);
    Picture p = shoot("font-fallback");
    EXPECT_GT(p.countDiffering(inWindow(*emoji), 255, 255, 255), 40) << "the emoji is drawn";
    int differ = 0;
    for (int y = 0; y < 60; ++y)
        for (int x = 20; x < 220; ++x) {
            uint32_t a = p.at(x, 100 + y), b = p.at(x, 200 + y);
            if (!Picture::near(a, Picture::r(b), Picture::g(b), Picture::b(b), 40)) ++differ;
        }
    EXPECT_GT(differ, 40) << "the emoji looks like the box of a missing character";
    emoji->removeFromSuperview();
    nowhere->removeFromSuperview();
}

TEST_F(Screenshot, PixelViewUploadsOnlyChangedRectangles) {
    auto buffer = std::make_shared<PixelBuffer>(64, 32, 0xFFFF0000);
    auto pv = std::make_shared<PixelView>(Rect{0, 100, 128, 64});  // shown at twice the size
    pv->setSmoothScaling(false);
    pv->setSource(buffer);
    tree.window->addSubview(pv);
    Picture a = shoot("pixels-red");
    EXPECT_TRUE(Picture::near(a.at(10, 110), 255, 0, 0, 2));
    EXPECT_TRUE(Picture::near(a.at(120, 160), 255, 0, 0, 2));
    // A changed rectangle that is reported shows; a change that is not stays unseen.
    buffer->fill({0, 0, 8, 8}, 0xFF00FF00);
    buffer->fill({56, 24, 8, 8}, 0xFF0000FF);
    pv->invalidatePixels({0, 0, 8, 8});
    Picture b = shoot("pixels-partial");
    EXPECT_TRUE(Picture::near(b.at(4, 104), 0, 255, 0, 2));
    EXPECT_TRUE(Picture::near(b.at(120, 160), 255, 0, 0, 2));
    // A rectangle reaching outside the source is cut to it.
    pv->invalidatePixels({50, 20, 1000, 1000});
    Picture c = shoot("pixels-blue");
    EXPECT_TRUE(Picture::near(c.at(120, 160), 0, 0, 255, 2));
    // Only part of the source, scaled to the view.
    pv->setSourceRect({0, 0, 8, 8});
    Picture d = shoot("pixels-zoomed");
    EXPECT_TRUE(Picture::near(d.at(120, 160), 0, 255, 0, 2));
}

// A pixel view that says it paints all of its bounds, as the remote screen's tiles do.
struct OpaqueTile : PixelView {
    using PixelView::PixelView;
    bool coversBoundsOpaquely() const override { return true; }
};

// A view that paints its whole bounds opaquely hides the fills under it, which are then
// left out; whatever it does not cover in full (its half-covered edge pixels, the area
// around it, all of it while it is see-through or hidden) is still drawn, never left stale.
TEST_F(Screenshot, FillsUnderAnOpaqueViewAreLeftOutOnlyWhereItCovers) {
    auto under = std::make_shared<View>(Rect{0, 100, 200, 100});
    under->setBackgroundColor(Color(1, 0, 0));
    auto holder = std::make_shared<View>(Rect{0, 0, 200, 100});
    auto tile = std::make_shared<OpaqueTile>(Rect{20.5, 20.5, 100, 50});
    tile->setSmoothScaling(false);
    tile->setSource(std::make_shared<PixelBuffer>(100, 50, 0xFF0000FF));
    holder->addSubview(tile);
    under->addSubview(holder);
    tree.window->addSubview(under);
    shoot("opaque-before");
    const Rect inside{22, 122, 97, 47}, around{0, 100, 200, 100}, tileBox{20, 120, 102, 52};
    struct Step {
        const char* name;
        std::function<void()> change;
        int r, g, b;  // inside the tile
        bool solid;   // its half-covered edge pixels show either colour, nothing between
    };
    Step steps[] = {
        {"the colour under it changes", [&] { under->setBackgroundColor(Color(0, 1, 0)); }, 0, 0, 255, true},
        {"see-through", [&] { holder->setAlpha(0.5); }, 0, 128, 128, false},
        {"opaque again, another colour under it", [&] {
             holder->setAlpha(1);
             under->setBackgroundColor(Color(1, 1, 0));
         }, 0, 0, 255, true},
        {"hidden", [&] { tile->setHidden(true); }, 255, 255, 0, true},
    };
    for (auto& st : steps) {
        st.change();
        Picture p = shoot("opaque-step");
        EXPECT_EQ(p.countNear(inside, st.r, st.g, st.b), int(inside.width() * inside.height())) << st.name;
        // Around the tile: the colour under it, whatever it was before.
        Color c = under->backgroundColor();
        int R = int(c.r * 255), G = int(c.g * 255), B = int(c.b * 255);
        int outside = 0;
        for (int y = int(around.minY()); y < int(around.maxY()); ++y)
            for (int x = int(around.minX()); x < int(around.maxX()); ++x)
                if (!tileBox.contains(Point{x + 0.5, y + 0.5}) && !Picture::near(p.at(x, y), R, G, B, 3)) ++outside;
        EXPECT_EQ(outside, 0) << st.name;
        // The half-covered edge pixels show the tile or what is under it, nothing older.
        for (int x = 20; x < 122 && st.solid; ++x)
            for (int y : {120, 170}) {
                uint32_t px = p.at(x, y);
                EXPECT_TRUE(Picture::near(px, R, G, B, 3) || Picture::near(px, st.r, st.g, st.b, 3))
                    << st.name << " at " << x << "," << y;
            }
    }
}

// A see-through view is seen as a whole at its alpha, as the remote screen is while it fades
// in: where an opaque view inside it covers the view's own background, only that opaque view
// mixes with what lies outside, never the background hidden under it.
TEST_F(Screenshot, SeeThroughGroupShowsOnlyItsTopmostOpaqueContent) {
    auto under = std::make_shared<View>(Rect{0, 100, 200, 100});
    under->setBackgroundColor(Color(0, 1, 0));
    auto group = std::make_shared<View>(Rect{0, 0, 200, 100});
    group->setBackgroundColor(Color(1, 0, 0));
    // An odd width: the pixels past the last whole group of four are mixed too.
    auto tile = std::make_shared<OpaqueTile>(Rect{20, 20, 103, 50});
    tile->setSmoothScaling(false);
    tile->setSource(std::make_shared<PixelBuffer>(103, 50, 0xFF0000FF));
    group->addSubview(tile);
    under->addSubview(group);
    tree.window->addSubview(under);
    const Rect inside{20, 120, 103, 50}, beside{140, 122, 40, 46};
    struct Case {
        double alpha;
        int tile[3];    // the tile mixed with the green outside the group
        int beside[3];  // the group's red background mixed with the same green
    };
    const Case cases[] = {{1.0, {0, 0, 255}, {255, 0, 0}}, {0.5, {0, 128, 128}, {128, 128, 0}}, {0.25, {0, 191, 64}, {64, 191, 0}}};
    for (const Case& c : cases) {
        group->setAlpha(c.alpha);
        Picture p = shoot("group");
        EXPECT_EQ(p.countNear(inside, c.tile[0], c.tile[1], c.tile[2]), int(inside.width() * inside.height()))
            << "alpha " << c.alpha << ": inside the tile";
        EXPECT_EQ(p.countNear(beside, c.beside[0], c.beside[1], c.beside[2]), int(beside.width() * beside.height()))
            << "alpha " << c.alpha << ": beside the tile";
    }
}

// A plain view whose opaque, square-cornered background fills its bounds hides the fills
// under it too; one whose background is see-through or has round corners hides nothing.
// Each step gives the view under it a new colour, so a fill left out wrongly shows the old one.
TEST_F(Screenshot, OpaqueBackgroundsHideOnlyWhatTheyCover) {
    auto under = std::make_shared<View>(Rect{0, 100, 200, 100});
    under->setBackgroundColor(Color(1, 0, 0));
    auto cover = std::make_shared<View>(Rect{20, 20, 100, 50});  // 20, 120 in the window
    cover->setBackgroundColor(Color(0, 0, 1));
    under->addSubview(cover);
    tree.window->addSubview(under);
    shoot("background-before");
    const Rect middle{40, 130, 60, 30};
    const Point corner{21, 121};
    struct Step {
        const char* name;
        std::function<void()> change;
        Color under;
        int r, g, b;     // the middle of the cover
        bool cornerShowsUnder;
    };
    Step steps[] = {
        {"opaque", [] {}, Color(0, 1, 0), 0, 0, 255, false},
        {"see-through background", [&] { cover->setBackgroundColor(Color(0, 0, 1, 0.5)); }, Color(1, 1, 0), 128, 128, 128, false},
        {"opaque again", [&] { cover->setBackgroundColor(Color(0, 0, 1)); }, Color(1, 0, 0), 0, 0, 255, false},
        {"round corners", [&] { cover->setCornerRadius(12); }, Color(0, 1, 0), 0, 0, 255, true},
        {"no background", [&] { cover->setBackgroundColor(Color(0, 0, 0, 0)); }, Color(1, 1, 0), 255, 255, 0, true},
    };
    for (auto& st : steps) {
        st.change();
        under->setBackgroundColor(st.under);
        Picture p = shoot("background-step");
        EXPECT_EQ(p.countNear(middle, st.r, st.g, st.b), int(middle.width() * middle.height())) << st.name;
        int R = int(st.under.r * 255), G = int(st.under.g * 255), B = int(st.under.b * 255);
        EXPECT_TRUE(Picture::near(p.at(10, 110), R, G, B, 3)) << st.name << ": beside the cover";
        if (st.cornerShowsUnder) {
            EXPECT_TRUE(Picture::near(p.at(int(corner.x), int(corner.y)), R, G, B, 3)) << st.name << ": its corner";
        }
    }
}

// Tiles: several views each showing a part of one large source. Each keeps only its own
// part as a texture, and shows the right pixels as its part moves or changes.
TEST_F(Screenshot, PixelTilesKeepAndUploadOnlyTheirPartOfTheSource) {
    SDL_Surface* surf = SDL_CreateRGBSurfaceWithFormat(0, 64, 64, 32, SDL_PIXELFORMAT_ARGB8888);
    ASSERT_NE(surf, nullptr);
    SDL_Renderer* ren = SDL_CreateSoftwareRenderer(surf);
    ASSERT_NE(ren, nullptr);
    {
        sdl::TextureCache cache(ren, nullptr);
        auto buffer = std::make_shared<PixelBuffer>(2000, 1000, 0xFF000000);
        buffer->fill({512, 0, 512, 512}, 0xFFFF0000);
        PixelView tile(Rect{0, 0, 64, 64});
        tile.setSource(buffer);
        SDL_Rect s;
        SDL_Texture* t = cache.pixels(tile, Rect{512, 0, 512, 512}, s);
        ASSERT_NE(t, nullptr);
        int tw = 0, th = 0;
        SDL_QueryTexture(t, nullptr, nullptr, &tw, &th);
        EXPECT_EQ(tw, 512);
        EXPECT_EQ(th, 512);
        EXPECT_EQ(s.x, 0);
        EXPECT_EQ(s.w, 512);
        // The last column of tiles is cut to the source.
        PixelView edge(Rect{0, 0, 64, 64});
        edge.setSource(buffer);
        t = cache.pixels(edge, Rect{1536, 512, 512, 512}, s);
        ASSERT_NE(t, nullptr);
        SDL_QueryTexture(t, nullptr, nullptr, &tw, &th);
        EXPECT_EQ(tw, 2000 - 1536);
        EXPECT_EQ(th, 1000 - 512);
        EXPECT_EQ(cache.pixels(edge, Rect{3000, 0, 10, 10}, s), nullptr);
        // A tile's texture goes when the tile does (a closed session's screen).
        auto shared = std::make_shared<PixelView>(Rect{0, 0, 64, 64});
        shared->setSource(buffer);
        ASSERT_NE(cache.pixels(*shared, Rect{0, 0, 512, 512}, s), nullptr);
        size_t held = cache.pixelTextureCount();
        cache.endFrame();
        EXPECT_EQ(cache.pixelTextureCount(), held);
        shared = nullptr;
        cache.endFrame();
        EXPECT_EQ(cache.pixelTextureCount(), held - 1);
    }
    SDL_DestroyRenderer(ren);
    SDL_FreeSurface(surf);

    auto buffer = std::make_shared<PixelBuffer>(64, 32, 0xFFFF0000);
    buffer->fill({32, 0, 32, 32}, 0xFF0000FF);
    auto pv = std::make_shared<PixelView>(Rect{0, 100, 64, 64});
    pv->setSmoothScaling(false);
    pv->setSource(buffer);
    pv->setSourceRect({32, 0, 16, 16});
    tree.window->addSubview(pv);
    struct Step {
        const char* name;
        std::function<void()> change;
        Point probe;  // in the window
        int r, g, b;
    };
    Step steps[] = {
        {"the right half's corner", [] {}, {10, 110}, 0, 0, 255},
        {"a change inside the part", [&] { buffer->fill({32, 0, 8, 8}, 0xFF00FF00); pv->invalidatePixels({30, 0, 10, 8}); }, {10, 110}, 0, 255, 0},
        {"a change outside the part", [&] { buffer->fill({0, 0, 8, 8}, 0xFFFFFFFF); pv->invalidatePixels({0, 0, 8, 8}); }, {40, 140}, 0, 0, 255},
        {"the part moves onto it", [&] { pv->setSourceRect({0, 0, 16, 16}); }, {10, 110}, 255, 255, 255},
        {"and back", [&] { pv->setSourceRect({32, 0, 16, 16}); }, {10, 110}, 0, 255, 0},
    };
    for (auto& st : steps) {
        st.change();
        Picture p = shoot("pixels-tile");
        EXPECT_TRUE(Picture::near(p.at(int(st.probe.x), int(st.probe.y)), st.r, st.g, st.b, 2)) << st.name;
    }
}

// A text that grows in an animation asks for a new size at every frame: neither its
// textures nor its open fonts pile up, while the text of the frame just drawn stays.
TEST_F(Screenshot, GrowingTextKeepsTexturesAndFontsWithinBudget) {
    SDL_Surface* surf = SDL_CreateRGBSurfaceWithFormat(0, 64, 64, 32, SDL_PIXELFORMAT_ARGB8888);
    ASSERT_NE(surf, nullptr);
    SDL_Renderer* ren = SDL_CreateSoftwareRenderer(surf);
    ASSERT_NE(ren, nullptr);
    {
        auto fonts = std::make_shared<sdl::FontCache>(display.fontPath(), "");
        sdl::TextureCache cache(ren, fonts);
        size_t most = 0, largest = 0;
        int w = 0, h = 0;
        for (int size = 20; size <= 200; size += 5) {
            SDL_Texture* t = cache.text("Connected", Font::boldSystemFont(size), w, h);
            ASSERT_NE(t, nullptr) << size;
            largest = std::max(largest, size_t(w) * size_t(h) * 4);
            cache.endFrame(true);
            most = std::max(most, cache.textBytes());
            EXPECT_LE(fonts->openCount(), sdl::FontCache::kMaxOpen);
        }
        // Over the budget, only the textures of the last frames are held.
        EXPECT_LE(most, (size_t(2) << 20) + 3 * largest);
        EXPECT_LT(cache.textBytes(), size_t(2) << 20);
        // The last text is kept: asked again, it is the same texture.
        SDL_Texture* last = cache.text("Connected", Font::boldSystemFont(200), w, h);
        EXPECT_EQ(cache.text("Connected", Font::boldSystemFont(200), w, h), last);
        // A font closed for room opens again when asked for.
        EXPECT_NE(cache.text("Connected", Font::boldSystemFont(20), w, h), nullptr);
        EXPECT_GT(w, 0);
    }
    SDL_DestroyRenderer(ren);
    SDL_FreeSurface(surf);
}

// A screen sliding in sits between pixels: the software renderer copies its pixels from
// the source to the nearest whole pixels, where each of its edges rounds to (and where a
// texture's copy lands too), at one source pixel to one surface pixel.
TEST_F(Screenshot, PixelViewBetweenPixelsLandsOnWholePixels) {
    auto buffer = std::make_shared<PixelBuffer>(64, 32, 0xFFFF0000);
    buffer->fill({0, 0, 1, 32}, 0xFF0000FF);
    auto pv = std::make_shared<PixelView>(Rect{10.6, 100.4, 64, 32});
    pv->setSmoothScaling(false);
    pv->setSource(buffer);
    tree.window->addSubview(pv);
    Picture p = shoot("pixels-between");
    EXPECT_TRUE(Picture::near(p.at(11, 110), 0, 0, 255, 2));
    EXPECT_TRUE(Picture::near(p.at(12, 100), 255, 0, 0, 2));
    EXPECT_TRUE(Picture::near(p.at(74, 131), 255, 0, 0, 2));
    EXPECT_FALSE(Picture::near(p.at(10, 110), 0, 0, 255, 40));
    EXPECT_FALSE(Picture::near(p.at(75, 110), 255, 0, 0, 40));
    EXPECT_FALSE(Picture::near(p.at(40, 99), 255, 0, 0, 40));
    EXPECT_FALSE(Picture::near(p.at(40, 132), 255, 0, 0, 40));
}

// The modifiers of a key event are those of the modifier keys' own presses and releases, not
// the state SDL reports with the key (which a fast burst can leave stale); and the window
// losing the keyboard lets go of the modifiers held.
TEST_F(Screenshot, KeyEventsCarryTheModifiersOfTheModifierKeysDown) {
    auto& app = Application::shared();
    std::vector<KeyEvent> seen;
    app.setKeyEventObserver([&](const KeyEvent& e) { seen.push_back(e); });
    auto key = [&](Uint32 type, SDL_Scancode sc, Uint16 mod, Uint8 repeat = 0) {
        SDL_Event e;
        SDL_zero(e);
        e.type = type;
        e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
        e.key.repeat = repeat;
        e.key.keysym.scancode = sc;
        e.key.keysym.sym = SDL_GetKeyFromScancode(sc);
        e.key.keysym.mod = mod;
        SDL_PushEvent(&e);
    };
    key(SDL_KEYDOWN, SDL_SCANCODE_LSHIFT, KMOD_LSHIFT);
    key(SDL_KEYDOWN, SDL_SCANCODE_N, KMOD_LSHIFT);
    key(SDL_KEYUP, SDL_SCANCODE_LSHIFT, 0);
    key(SDL_KEYUP, SDL_SCANCODE_N, KMOD_LSHIFT);  // stale
    key(SDL_KEYDOWN, SDL_SCANCODE_P, KMOD_LSHIFT | KMOD_NUM);
    key(SDL_KEYDOWN, SDL_SCANCODE_RSHIFT, KMOD_RSHIFT);
    key(SDL_KEYDOWN, SDL_SCANCODE_RSHIFT, KMOD_RSHIFT, 1);
    key(SDL_KEYDOWN, SDL_SCANCODE_LCTRL, KMOD_RSHIFT | KMOD_LCTRL);
    key(SDL_KEYDOWN, SDL_SCANCODE_A, 0);  // stale the other way
    display.pumpEvents();
    const uint32_t shift = kKeyModifierShift, ctrl = kKeyModifierControl;
    struct Want {
        KeyEvent::Type type;
        uint16_t usage;
        uint32_t flags;
    } want[] = {
        {KeyEvent::FlagsChanged, kHidLeftShift, shift},
        {KeyEvent::KeyDown, uint16_t(SDL_SCANCODE_N), shift},
        {KeyEvent::FlagsChanged, kHidLeftShift, 0},
        {KeyEvent::KeyUp, uint16_t(SDL_SCANCODE_N), 0},
        {KeyEvent::KeyDown, uint16_t(SDL_SCANCODE_P), kKeyModifierNumLock},
        {KeyEvent::FlagsChanged, kHidRightShift, shift},
        {KeyEvent::FlagsChanged, kHidLeftControl, shift | ctrl},
        {KeyEvent::KeyDown, uint16_t(SDL_SCANCODE_A), shift | ctrl},
    };
    ASSERT_EQ(seen.size(), std::size(want));
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE("event " + std::to_string(i));
        EXPECT_EQ(seen[i].type, want[i].type);
        EXPECT_EQ(seen[i].usage, want[i].usage);
        EXPECT_EQ(seen[i].modifierFlags, want[i].flags);
    }
    // The window loses the keyboard: Control and Shift go up.
    seen.clear();
    SDL_Event e;
    SDL_zero(e);
    e.type = SDL_WINDOWEVENT;
    e.window.event = SDL_WINDOWEVENT_FOCUS_LOST;
    for (Uint32 id = 1; id < 8 && !e.window.windowID; ++id)
        if (SDL_GetWindowFromID(id)) e.window.windowID = id;
    SDL_PushEvent(&e);
    display.pumpEvents();
    ASSERT_EQ(seen.size(), 2u);
    for (const KeyEvent& k : seen) EXPECT_EQ(k.type, KeyEvent::FlagsChanged);
    EXPECT_EQ(seen.back().modifierFlags, 0u);
    app.setKeyEventObserver(nullptr);
}

// A panel that fills its bounds and draws a line of text a whole number of points inside
// its top left corner (as an alert's panel holds its title).
struct TextPanel : View {
    using View::View;
    void drawRect(GraphicsContext& ctx, const Rect&) override {
        ctx.fillRect(bounds(), Color(1, 1, 1));
        ctx.drawText("HH", Rect{12, 9, 120, 30}, Font::boldSystemFont(20), Color(0, 0, 0), TextAlignment::Left,
                     LineBreakMode::Clip, 1, false);
    }
};

// Text is placed on whole pixels by the rule fills follow (a half goes down): a panel
// between pixels (as an alert's at an odd window height) keeps its text where it is in a
// panel on whole pixels, relative to its own painted edges. It used to go a pixel lower
// and further right (halves rounded up).
TEST_F(Screenshot, TextLiesInItsPanelAsOnWholePixels) {
    auto holder = std::make_shared<View>(Rect{0, 80, kW, 200});
    holder->setBackgroundColor(Color(0, 0, 1));
    tree.window->addSubview(holder);
    Rect first;
    for (Point at : {Point{20, 20}, Point{20.5, 20.5}, Point{41.5, 61.5}, Point{30.25, 30.75}}) {
        SCOPED_TRACE(std::to_string(at.x) + "," + std::to_string(at.y));
        auto panel = std::make_shared<TextPanel>(Rect{at.x, at.y, 160, 50});
        holder->addSubview(panel);
        Picture p = shoot("text-in-panel");
        panel->removeFromSuperview();
        // The panel's painted pixels: where the fill's edges go by the rule.
        Rect fill = pixelAligned(Rect{at.x, 80 + at.y, 160, 50});
        ASSERT_TRUE(Picture::near(p.at(int(fill.minX()), int(fill.minY())), 255, 255, 255, 2));
        ASSERT_FALSE(Picture::near(p.at(int(fill.minX()) - 1, int(fill.minY())), 255, 255, 255, 40));
        ASSERT_FALSE(Picture::near(p.at(int(fill.minX()), int(fill.minY()) - 1), 255, 255, 255, 40));
        Rect ink = inkBox(p, fill, 255, 255, 255);
        ASSERT_FALSE(ink.isEmpty());
        Rect inPanel = ink.offsetBy(-fill.minX(), -fill.minY());
        if (first.isEmpty()) first = inPanel;
        EXPECT_EQ(inPanel.toString(), first.toString()) << "the text's ink, relative to its panel's painted corner";
    }
}

TEST_F(Screenshot, SdlMouseAndKeyEventsDriveTheModel) {
    TabBar& tabs = tree.tabs->tabBar();
    Rect t1 = tabs.convertRectTo(tabs.itemRect(1), tree.window.get());
    click(t1.center());
    EXPECT_EQ(tree.tabs->selectedIndex(), 1);
    Rect t0 = tabs.convertRectTo(tabs.itemRect(0), tree.window.get());
    click(t0.center());
    EXPECT_EQ(tree.tabs->selectedIndex(), 0);
    // Text input is on with no field being edited (every key is composed alike), and text
    // that no field takes goes nowhere.
    EXPECT_TRUE(SDL_IsTextInputActive());
    SDL_Event e;
    SDL_zero(e);
    e.type = SDL_TEXTINPUT;
    std::snprintf(e.text.text, sizeof e.text.text, "%s", "zz");
    SDL_PushEvent(&e);
    display.pumpEvents();
    // A click in the text field focuses it; SDL text and key events edit it.
    click(inWindow(*tree.settings->field).center());
    ASSERT_TRUE(tree.settings->field->isFirstResponder());
    EXPECT_TRUE(SDL_IsTextInputActive());
    SDL_zero(e);
    e.type = SDL_TEXTINPUT;
    std::snprintf(e.text.text, sizeof e.text.text, "%s", "abc");
    SDL_PushEvent(&e);
    SDL_zero(e);
    e.type = SDL_KEYDOWN;
    e.key.keysym.scancode = SDL_SCANCODE_BACKSPACE;
    SDL_PushEvent(&e);
    display.pumpEvents();
    EXPECT_EQ(tree.settings->field->text(), "ab");
    SDL_zero(e);
    e.type = SDL_KEYDOWN;
    e.key.keysym.scancode = SDL_SCANCODE_RETURN;
    SDL_PushEvent(&e);
    display.pumpEvents();
    EXPECT_FALSE(tree.settings->field->isFirstResponder());
    EXPECT_TRUE(SDL_IsTextInputActive());
    // Composed text from an input method shows in the field until committed.
    click(inWindow(*tree.settings->field).center());
    SDL_zero(e);
    e.type = SDL_TEXTEDITING;
    std::snprintf(e.edit.text, sizeof e.edit.text, "%s", "\xE3\x81\x8B");
    e.edit.start = 1;
    SDL_PushEvent(&e);
    display.pumpEvents();
    EXPECT_EQ(tree.settings->field->text(), "ab\xE3\x81\x8B");
    SDL_zero(e);
    e.type = SDL_TEXTINPUT;
    std::snprintf(e.text.text, sizeof e.text.text, "%s", "\xE6\xBC\xA2");
    SDL_PushEvent(&e);
    display.pumpEvents();
    EXPECT_EQ(tree.settings->field->text(), "ab\xE6\xBC\xA2");
    // A view that asks for the mouse gets it directly, with buttons and wheel.
    struct MouseView : View {
        std::vector<MouseEvent> seen;
        bool wantsMouseEvents() const override { return true; }
        bool mouseEvent(const MouseEvent& m) override {
            seen.push_back(m);
            return true;
        }
    };
    auto mv = std::make_shared<MouseView>();
    mv->setFrame({0, 200, 320, 100});
    tree.window->addSubview(mv);
    click({30, 250});
    ASSERT_EQ(mv->seen.size(), 2u);
    EXPECT_EQ(mv->seen[0].type, MouseEvent::ButtonDown);
    EXPECT_EQ(mv->seen[0].location, (Point{30, 50}));
    EXPECT_EQ(mv->seen[0].buttons, 1u);
    EXPECT_EQ(mv->seen[1].buttons, 0u);
}

// The mouse pressed in the window and let go outside it (SDL keeps reporting the captured
// pointer): the press still ends, for a touch and for a view that takes the mouse itself.
TEST_F(Screenshot, MouseReleasedOutsideTheWindowEndsThePress) {
    struct Pointer : View {
        std::vector<std::string> log;
        bool wantsMouseEvents() const override { return true; }
        bool mouseEvent(const MouseEvent& m) override {
            log.push_back(m.type == MouseEvent::ButtonDown ? "down" : m.type == MouseEvent::ButtonUp ? "up" : "move");
            return true;
        }
    };
    Uint32 wid = 1;
    for (Uint32 id = 1; id < 8; ++id)
        if (SDL_GetWindowFromID(id)) {
            wid = id;
            break;
        }
    auto press = [&](Point at, Point leave) {
        SDL_Event e;
        SDL_zero(e);
        e.type = SDL_MOUSEBUTTONDOWN;
        e.button.button = SDL_BUTTON_LEFT;
        e.button.state = SDL_PRESSED;
        e.button.x = int(at.x);
        e.button.y = int(at.y);
        e.button.windowID = wid;
        SDL_PushEvent(&e);
        SDL_zero(e);
        e.type = SDL_MOUSEMOTION;
        e.motion.state = SDL_BUTTON_LMASK;
        e.motion.x = int(leave.x);
        e.motion.y = int(leave.y);
        e.motion.windowID = wid;
        SDL_PushEvent(&e);
        SDL_zero(e);
        e.type = SDL_MOUSEBUTTONUP;
        e.button.button = SDL_BUTTON_LEFT;
        e.button.state = SDL_RELEASED;
        e.button.x = int(leave.x);
        e.button.y = int(leave.y);
        e.button.windowID = wid;
        SDL_PushEvent(&e);
        display.pumpEvents();
    };
    auto b = Button::make();
    b->setFrame({20, 300, 100, 40});
    int outside = 0;
    b->addTarget(kControlEventTouchUpOutside, [&](Control&, unsigned) { ++outside; });
    tree.window->addSubview(b);
    press({70, 320}, {-40, kH + 60});
    EXPECT_EQ(outside, 1);
    EXPECT_FALSE(b->isHighlighted());
    EXPECT_FALSE(b->isTracking());
    auto ptr = std::make_shared<Pointer>();
    ptr->setFrame({150, 300, 100, 40});
    tree.window->addSubview(ptr);
    press({200, 320}, {kW + 30, -10});
    EXPECT_EQ(ptr->log, (std::vector<std::string>{"down", "move", "up"}));
    // The next press starts afresh.
    ptr->log.clear();
    press({200, 320}, {210, 320});
    EXPECT_EQ(ptr->log, (std::vector<std::string>{"down", "move", "up"}));
}

TEST_F(Screenshot, NamedImagesLoadPreferringDoubleSizeAndDraw) {
    // Images come from the resources' images folder; a "@2x" file wins and counts half.
    auto dir = artefacts / "resources";
    std::filesystem::create_directories(dir / "images");
    std::vector<uint32_t> small(4 * 4, 0xFFFF0000), big(8 * 8, 0xFF0000FF);
    ASSERT_TRUE(SdlDisplay::savePng(small, 4, 4, (dir / "images" / "dot.png").string()));
    ASSERT_TRUE(SdlDisplay::savePng(big, 8, 8, (dir / "images" / "dot@2x.png").string()));
    ASSERT_TRUE(SdlDisplay::savePng(small, 4, 4, (dir / "images" / "plain.png").string()));
    const char* old = std::getenv("QUENLO_RESOURCE_DIR");
    std::string keep = old ? old : "";
    setenv("QUENLO_RESOURCE_DIR", dir.c_str(), 1);
    Image::clearCache();
    auto dot = Image::named("dot.png");
    auto plain = Image::named("plain");
    auto none = Image::named("missing");
    auto escape = Image::named("../images/dot");
    if (old) setenv("QUENLO_RESOURCE_DIR", keep.c_str(), 1);
    else unsetenv("QUENLO_RESOURCE_DIR");
    ASSERT_TRUE(dot);
    EXPECT_EQ(dot->scale(), 2);
    EXPECT_EQ(dot->size(), (Size{4, 4}));
    EXPECT_EQ(dot->pixel(0, 0), 0xFF0000FFu);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->scale(), 1);
    EXPECT_FALSE(none);
    EXPECT_FALSE(escape);
    // An image view draws it scaled to its frame; an image made in code draws too.
    auto iv = std::make_shared<ImageView>(dot);
    iv->setFrame({10, 200, 40, 40});
    tree.window->addSubview(iv);
    auto made = std::make_shared<Image>(2, 2, std::vector<uint32_t>(4, 0xFF00FF00));
    auto iv2 = std::make_shared<ImageView>(made);
    iv2->setFrame({60, 200, 20, 20});
    tree.window->addSubview(iv2);
    Picture p = shoot("images");
    EXPECT_TRUE(Picture::near(p.at(30, 220), 0, 0, 255, 2));
    EXPECT_TRUE(Picture::near(p.at(70, 210), 0, 255, 0, 2));
    // Changed pixels show after touch().
    made->mutablePixels().assign(4, 0xFFFFFF00);
    made->touch();
    iv2->setNeedsDisplay();
    Picture q = shoot("images-changed");
    EXPECT_TRUE(Picture::near(q.at(70, 210), 255, 255, 0, 2));
}

TEST_F(Screenshot, RotatedViewsTurnAboutTheirCentre) {
    // Left half red, right half blue; turned a quarter clockwise the red half is on top.
    std::vector<uint32_t> px(40 * 20);
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 40; ++x) px[size_t(y) * 40 + x] = x < 20 ? 0xFFFF0000 : 0xFF0000FF;
    auto iv = std::make_shared<ImageView>(std::make_shared<Image>(40, 20, px));
    iv->setCenter({160, 300});
    tree.window->addSubview(iv);
    Picture flat = shoot("rotation-flat");
    EXPECT_TRUE(Picture::near(flat.at(148, 300), 255, 0, 0, 2));
    EXPECT_TRUE(Picture::near(flat.at(172, 300), 0, 0, 255, 2));
    iv->setTransform(AffineTransform::makeRotation(M_PI / 2).scaled(1.5, 1.5));
    Picture turned = shoot("rotation-quarter");
    EXPECT_TRUE(Picture::near(turned.at(160, 285), 255, 0, 0, 30));
    EXPECT_TRUE(Picture::near(turned.at(160, 315), 0, 0, 255, 30));
    // Scaled by 1.5 the turned image reaches 30 points from the centre, not 31.
    EXPECT_TRUE(Picture::near(turned.at(160, 271), 255, 0, 0, 60));
    EXPECT_FALSE(Picture::near(turned.at(160, 267), 255, 0, 0, 60));
    // Halfway through a spin animation the renderer shows the interpolated angle.
    iv->setTransform(AffineTransform::identity());
    View::animate(1.0, [&] { iv->setTransform(AffineTransform::makeRotation(3.14)); }, {}, 0, AnimationCurve::Linear);
    AffineTransform mid = iv->presentationTransform(now() + 0.5);
    EXPECT_NEAR(std::atan2(mid.b, mid.a), 1.57, 1e-6);
    EXPECT_NEAR(std::hypot(mid.a, mid.b), 1.0, 1e-9);  // the size holds while it turns
    advance(0.5);
    Picture half = shoot("rotation-animated");
    EXPECT_TRUE(Picture::near(half.at(160, 285), 255, 0, 0, 30));
}

TEST_F(Screenshot, OnScreenKeyboardShowsAtTheBottom) {
    Application::shared().setSoftKeyboardEnabled(true);
    ASSERT_TRUE(tree.settings->field->becomeFirstResponder());
    advance(1);
    Picture p = shoot("soft-keyboard");
    auto kb = std::static_pointer_cast<SoftKeyboard>(Application::shared().softKeyboard());
    const SoftKeyboard::Key* q = kb->keyNamed("q");
    ASSERT_NE(q, nullptr);
    Rect qr = kb->convertRectTo(q->rect, nullptr).offsetBy(0, kH - SoftKeyboard::kHeight);
    EXPECT_TRUE(Picture::near(p.at(int(qr.minX()) + 3, int(qr.maxY()) - 3), 255, 255, 255, 2));
    EXPECT_GT(p.countDiffering(qr, 255, 255, 255), 10);  // its letter
    EXPECT_TRUE(Picture::near(p.at(2, kH - 2), 209, 209, 209, 4));  // the keyboard's ground
}

Uint32 firstWindowId() {
    for (Uint32 id = 1; id < 16; ++id)
        if (SDL_GetWindowFromID(id)) return id;
    return 0;
}

TEST_F(Screenshot, FingersBecomeTouchesAndResizesChangeTheScreen) {
    struct Fingers : View {
        std::vector<size_t> all;
        Fingers() { setMultipleTouchEnabled(true); }
        void touchesBegan(const TouchSet&, Event* e) override { all.push_back(e->allTouches().size()); }
        void touchesEnded(const TouchSet&, Event* e) override { all.push_back(e->allTouches().size()); }
    };
    auto f = std::make_shared<Fingers>();
    f->setFrame({0, 100, kW, 200});
    tree.window->addSubview(f);
    Uint32 wid = firstWindowId();
    ASSERT_NE(wid, 0u);
    auto finger = [&](Uint32 type, SDL_FingerID id, double x, double y) {
        SDL_Event e;
        SDL_zero(e);
        e.type = type;
        e.tfinger.touchId = 1;
        e.tfinger.fingerId = id;
        e.tfinger.x = float(x / kW);
        e.tfinger.y = float(y / kH);
        e.tfinger.windowID = wid;
        SDL_PushEvent(&e);
    };
    // Each finger is its own touch.
    finger(SDL_FINGERDOWN, 0, 50, 150);
    finger(SDL_FINGERDOWN, 1, 150, 150);
    finger(SDL_FINGERUP, 0, 50, 150);
    finger(SDL_FINGERUP, 1, 150, 150);
    display.pumpEvents();
    EXPECT_EQ(f->all, (std::vector<size_t>{1, 2, 2, 1}));
    // A finger tap on the second tab selects it.
    TabBar& tabs = tree.tabs->tabBar();
    Point t1 = tabs.convertPointTo(tabs.itemRect(1).center(), tree.window.get());
    finger(SDL_FINGERDOWN, 3, t1.x, t1.y);
    finger(SDL_FINGERUP, 3, t1.x, t1.y);
    display.pumpEvents();
    EXPECT_EQ(tree.tabs->selectedIndex(), 1);
    // The window's new size becomes the main screen's, and the tree follows.
    SDL_Event e;
    SDL_zero(e);
    e.type = SDL_WINDOWEVENT;
    e.window.event = SDL_WINDOWEVENT_SIZE_CHANGED;
    e.window.windowID = wid;
    e.window.data1 = 568;
    e.window.data2 = 320;
    SDL_PushEvent(&e);
    display.pumpEvents();
    EXPECT_EQ(Screen::mainScreen()->bounds(), (Rect{0, 0, 568, 320}));
    EXPECT_EQ(tree.window->frame(), (Rect{0, 0, 568, 320}));
    EXPECT_EQ(tabs.frame(), (Rect{0, 320 - TabBar::kHeight, 568, TabBar::kHeight}));
    Picture p = shoot("landscape");
    EXPECT_EQ(p.w, 568);
}

TEST(SdlLoop, MainLoopSleepsInSdlAndWakesForPostsAndTimers) {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    RunLoop& loop = RunLoop::current();
    loop.makeMain();
    loop.setClock(std::make_shared<SystemClock>());
    SdlDisplay display;
    SdlDisplayOptions o;
    o.windowSize = {200, 100};
    o.hidden = true;
    ASSERT_TRUE(display.start(o));
    display.attachToRunLoop(loop);
    std::atomic<bool> ran{false};
    std::thread poster([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        loop.perform([&] { ran = true; });
    });
    // Waits far longer than the test's time-out: only the post, then the timer, can end
    // them, so a lost wake-up fails the test by its time-out whatever the machine's speed.
    while (!ran) loop.runOnce(24 * 3600.0);
    poster.join();
    bool fired = false;
    loop.addTimer(0.05, false, [&](Timer&) { fired = true; });
    while (!fired) loop.runOnce(24 * 3600.0);
    EXPECT_TRUE(fired);
    display.detachFromRunLoop(loop);
    display.stop();
}

// The main loop asleep in SDL's wait for much longer than the test may take: a post and a
// pixel change from another thread must each end the wait, and the changed pixels are then
// taken by the renderer.
TEST(SdlLoop, PostsAndPixelChangesFromOtherThreadsEndALongWait) {
    // Under Xvfb with SDL_VIDEODRIVER=x11 this also checks the window system's own wait.
    setenv("SDL_VIDEODRIVER", "dummy", 0);
    RunLoop& loop = RunLoop::current();
    loop.makeMain();
    loop.setClock(std::make_shared<SystemClock>());
    Screen::resetScreens({200, 100});
    Application::shared().reset();
    SdlDisplay display;
    SdlDisplayOptions o;
    o.windowSize = {200, 100};
    o.hidden = true;
    ASSERT_TRUE(display.start(o));
    auto window = std::make_shared<Window>(Rect{0, 0, 200, 100});
    window->makeKeyAndVisible();
    auto buffer = std::make_shared<PixelBuffer>(50, 50);
    auto pv = std::make_shared<PixelView>(Rect{0, 0, 50, 50});
    pv->setSource(buffer);
    window->addSubview(pv);
    display.attachToRunLoop(loop);
    // The first turn draws everything and takes the view's pixels.
    loop.runOnce(0.05);
    bool all = true;
    EXPECT_TRUE(pv->takeDirtyRects(all).empty());
    EXPECT_FALSE(all);
    struct Case {
        const char* name;
        std::function<void()> fromThread;
    };
    std::atomic<bool> ran{false};
    Case cases[] = {
        {"post", [&] { loop.perform([&] { ran = true; }); }},
        {"pixels", [&] { buffer->fill({0, 0, 10, 10}, 0xFF00FF00); pv->invalidatePixels({0, 0, 10, 10}); }},
        {"all pixels", [&] { pv->invalidateAll(); }},
    };
    for (auto& c : cases) {
        std::thread writer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            c.fromThread();
        });
        // Far longer than the test's own time-out: only the wake-up can end this wait, so
        // a lost wake-up fails the test by its time-out, whatever the machine's speed.
        loop.runOnce(24 * 3600.0);
        writer.join();
        // The loop's next turns draw and take the change (one of them, when the frame pacing
        // holds a frame back).
        for (int turn = 0; turn < 100 && PixelView::hasChangedViews(); ++turn) loop.runOnce(0.05);
        all = true;
        EXPECT_TRUE(pv->takeDirtyRects(all).empty()) << c.name;
        EXPECT_FALSE(all) << c.name;
    }
    EXPECT_TRUE(ran);
    // A change made while the loop is busy is drawn on the next turn all the same: the
    // turn starts with the wake-up already pending, or with a post already due, and must
    // still draw instead of going straight to the posts.
    for (bool postDue : {false, true}) {
        for (auto& c : cases) {
            if (std::string(c.name) == "post") continue;
            // Long enough after the last frame that the pacing holds nothing back.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            std::thread writer(c.fromThread);
            writer.join();
            if (postDue) loop.perform([] {});
            loop.runOnce(0.05);
            all = true;
            EXPECT_TRUE(pv->takeDirtyRects(all).empty()) << c.name << (postDue ? " with a post due" : "");
            EXPECT_FALSE(all) << c.name << (postDue ? " with a post due" : "");
        }
    }
    // A flood of posts while the loop is busy leaves one wake-up in SDL's queue, not one
    // each, and every post still runs after one long wait.
    std::atomic<int> count{0};
    std::thread flood([&] {
        for (int i = 0; i < 5000; ++i) loop.perform([&] { ++count; });
    });
    flood.join();
    EXPECT_LE(SDL_PeepEvents(nullptr, 0, SDL_PEEKEVENT, SDL_USEREVENT, SDL_LASTEVENT), 1);
    // A turn may end early (a wake-up already queued); a lost one sleeps past the test's
    // own time-out, which fails it.
    auto turnsUntil = [&](int n) {
        while (count.load() < n) loop.runOnce(24 * 3600.0);
    };
    turnsUntil(5000);
    EXPECT_EQ(count.load(), 5000);
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        loop.perform([&] { ++count; });
    });
    turnsUntil(5001);
    late.join();
    EXPECT_EQ(count.load(), 5001);
    display.detachFromRunLoop(loop);
    display.stop();
    window = nullptr;
    Application::shared().reset();
}

// Once an animation is over the window shows its end: the last frame drawn while it ran
// showed an in-between value, so one more frame is due even though nothing else changed.
TEST(SdlLoop, TheEndOfAnAnimationIsDrawn) {
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    RunLoop& loop = RunLoop::current();
    loop.makeMain();
    // Later than any animation an earlier test left running on its own clock.
    auto clock = std::make_shared<ManualClock>(std::max(100.0, View::animationsRunningUntil() + 100));
    loop.setClock(clock);
    Screen::resetScreens({200, 100});
    Application::shared().reset();
    SdlDisplay display;
    SdlDisplayOptions o;
    o.windowSize = {200, 100};
    o.hidden = true;
    ASSERT_TRUE(display.start(o));
    // Frames are paced to the display's refresh by the wall clock: each render here comes
    // long enough after the last one that the pacing holds nothing back.
    auto paced = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        display.render();
    };
    struct Watched : View {
        using View::View;
        std::vector<double> alphas;
        void drawRect(GraphicsContext& ctx, const Rect& r) override {
            alphas.push_back(presentationAlpha(RunLoop::main().now()));
            View::drawRect(ctx, r);
        }
    };
    auto window = std::make_shared<Window>(Rect{0, 0, 200, 100});
    auto v = std::make_shared<Watched>(Rect{0, 0, 50, 50});
    window->addSubview(v);
    window->makeKeyAndVisible();
    paced();
    v->setAlpha(0);
    paced();
    View::animate(0.3, [&] { v->setAlpha(1); });
    clock->advance(0.1);
    paced();
    ASSERT_FALSE(v->alphas.empty());
    EXPECT_LT(v->alphas.back(), 0.9);
    clock->advance(1);
    loop.runFor(0);
    paced();
    EXPECT_DOUBLE_EQ(v->alphas.back(), 1.0);
    // And then it settles: nothing more is drawn.
    paced();
    size_t frames = v->alphas.size();
    paced();
    EXPECT_EQ(v->alphas.size(), frames);
    display.stop();
    window = nullptr;
    Application::shared().reset();
}

TEST(SdlKeys, ScancodesMapToHidUsages) {
    struct Case {
        int scancode;
        uint16_t usage;
    } cases[] = {{SDL_SCANCODE_A, 4},     {SDL_SCANCODE_Z, 29},     {SDL_SCANCODE_1, 30},      {SDL_SCANCODE_RETURN, 40},
                 {SDL_SCANCODE_F5, 62},   {SDL_SCANCODE_UP, 82},    {SDL_SCANCODE_LGUI, 227},  {SDL_SCANCODE_RALT, 230},
                 {SDL_SCANCODE_UNKNOWN, 0}, {SDL_SCANCODE_MODE, 0}, {SDL_SCANCODE_AUDIONEXT, 0}};
    for (auto& c : cases) EXPECT_EQ(hidUsageForScancode(c.scancode), c.usage) << c.scancode;
    EXPECT_EQ(modifierFlagsForSdlMod(KMOD_LSHIFT | KMOD_RGUI), kKeyModifierShift | kKeyModifierCommand);
    EXPECT_EQ(modifierFlagsForSdlMod(KMOD_LCTRL | KMOD_LALT), kKeyModifierControl | kKeyModifierAlternate);
}

}  // namespace
}  // namespace ql::test
