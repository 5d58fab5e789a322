// Zoom, panning and momentum of the screen surface, headless on the manual clock: the fit
// factors for windows of many sizes (tiny ones with the keypad shown too), the zoom limits
// and snap points, the centring of small content, the desktop zoom and edge panning that
// reach every pixel, the zoom state kept over resizes and full screen, and momentum that
// stops.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "catalogue/ServerManager.h"
#include "unit/screen/ScreenTestSupport.h"

namespace ql {
namespace {

class Zoom : public test::ScreenFixture {
protected:
    void SetUp() override {
        ScreenFixture::SetUp();
        ServerManager::sharedManager().setDoAutoZoom(false);
    }
    double toolbarHeight() { return toolbar().toolbar()->frame().maxY(); }
};

TEST_F(Zoom, FitFactorsForWindowsAndScreens) {
    struct Case {
        int w, h, fbW, fbH;
        double keypad;
    };
    const Case cases[] = {
        {1024, 768, 1920, 1080, 0}, {1024, 768, 800, 600, 0},  {320, 568, 800, 600, 0},    {1920, 1080, 3840, 2160, 0},
        {1024, 768, 1920, 1080, 300}, {200, 120, 1920, 1080, 300}, {60, 50, 800, 600, 500}, {400, 300, 100, 50, 0},
        {1024, 768, 16384, 16, 0},  {1, 45, 640, 480, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " showing " + std::to_string(c.fbW) + "x" +
                     std::to_string(c.fbH) + " keypad " + std::to_string(int(c.keypad)));
        make(c.w, c.h, c.fbW, c.fbH);
        double keypad = c.keypad;
        screen::InputPanels panels;
        panels.keypadHeight = [&keypad] { return keypad; };
        sv->setInputPanels(panels);
        sv->willShowOrHideKeyboardOrRemote();
        const double surfaceH = c.h - toolbarHeight();
        EXPECT_EQ(sv->frame().height(), surfaceH);
        const double visible = std::max(1.0, surfaceH - int(c.keypad));
        EXPECT_EQ(sv->visibleHeight(), visible);
        EXPECT_DOUBLE_EQ(sv->fitWidthZoomFactor(), std::max(1.0, double(c.w)) / c.fbW);
        EXPECT_DOUBLE_EQ(sv->fitHeightZoomFactor(), visible / c.fbH);
        EXPECT_DOUBLE_EQ(sv->fitAllZoomFactor(), std::min(sv->fitWidthZoomFactor(), sv->fitHeightZoomFactor()));
        EXPECT_DOUBLE_EQ(sv->fitBestZoomFactor(), std::max(sv->fitWidthZoomFactor(), sv->fitHeightZoomFactor()));
        EXPECT_GT(sv->fitAllZoomFactor(), 0);
        // Applied: the factor is never 0, never above 2 unless the fit-all factor is.
        sv->doZoom(100);
        sv->doZoomFinal();
        EXPECT_DOUBLE_EQ(sv->zoomFactor(), std::max(2.0, sv->fitAllZoomFactor()));
        sv->doZoom(0);
        sv->doZoomFinal();
        EXPECT_DOUBLE_EQ(sv->zoomFactor(), sv->fitAllZoomFactor());
        sv->doZoom(std::nan(""));
        sv->doZoomFinal();
        EXPECT_DOUBLE_EQ(sv->zoomFactor(), sv->fitAllZoomFactor());
        EXPECT_TRUE(std::isfinite(sv->contentOffset().x) && std::isfinite(sv->contentOffset().y));
        TearDown();
        SetUp();
    }
}

TEST_F(Zoom, TheWholeScreenIsVisibleAtTheStartCentredInTheView) {
    make(1024, 768, 1920, 1080);
    const double h = 768 - toolbarHeight();
    EXPECT_DOUBLE_EQ(sv->zoomFactor(), 1024.0 / 1920);
    EXPECT_TRUE(sv->zoomFitsAll());
    // Content 1024 x 576 in a view of 1024 x h: centred vertically.
    EXPECT_DOUBLE_EQ(sv->contentSize().height, 576);
    EXPECT_DOUBLE_EQ(sv->verticalInset(), (h - 576) / 2);
    EXPECT_DOUBLE_EQ(sv->contentOffset().y, -(h - 576) / 2);
    EXPECT_DOUBLE_EQ(sv->contentOffset().x, 0);
    // Panning cannot move it: the offset is held.
    sv->setCorrectedContentOffset(Point(300, 500), false, false);
    EXPECT_DOUBLE_EQ(sv->contentOffset().x, 0);
    EXPECT_DOUBLE_EQ(sv->contentOffset().y, -(h - 576) / 2);
    // The platform's own offset changes are ignored.
    sv->setContentOffset(Point(50, 50));
    EXPECT_DOUBLE_EQ(sv->contentOffset().x, 0);
    // The corners of the screen map to the corner pixels.
    EXPECT_EQ(sv->clientDimensionsToServerDimensions(Point(0, sv->verticalInset())), Point(0, 0));
    Point br = sv->clientDimensionsToServerDimensions(Point(1023.99, sv->verticalInset() + 575.99));
    EXPECT_EQ(int(br.x), 1919);
    EXPECT_EQ(int(br.y), 1079);
}

TEST_F(Zoom, LimitsSnapPointsAndTheNiceZoom) {
    make(1024, 768, 1920, 1080);
    // Pinching beyond 2 stops at 2; below the fit-all factor stops there.
    sv->doZoom(3.5);
    EXPECT_DOUBLE_EQ(sv->zoomFactor(), 2.0);
    sv->doZoom(0.1);
    EXPECT_DOUBLE_EQ(sv->zoomFactor(), sv->fitAllZoomFactor());
    sv->doZoomFinal();

    // A pinch from 0.55 (pure factor 1, best fit 0.67): entering the band round the best
    // fit snaps to it; leaving it lets go; the pure band holds 1.
    auto* s = sv;
    s->doZoom(0.56);
    s->doZoomFinal();
    ASSERT_DOUBLE_EQ(s->zoomFactor(), 0.56);
    const double best = s->fitBestZoomFactor();
    ASSERT_NEAR(best, (768 - toolbarHeight()) / 1080, 1e-12);
    s->doZoom(best - 0.05);
    EXPECT_DOUBLE_EQ(s->zoomFactor(), best) << "snapped to the best fit";
    s->doZoom(best + 0.09);
    EXPECT_DOUBLE_EQ(s->zoomFactor(), best) << "held while in the band";
    s->doZoom(best + 0.11);
    EXPECT_DOUBLE_EQ(s->zoomFactor(), best + 0.11) << "free outside it";
    s->doZoom(0.85);
    EXPECT_DOUBLE_EQ(s->zoomFactor(), 1.0) << "0.85 lies within 0.2 of the pure factor";
    s->doZoom(1.21);
    EXPECT_DOUBLE_EQ(s->zoomFactor(), 1.21) << "more than 0.2 away is outside the band";
    s->doZoomFinal();

    // Three-finger taps: 1.21 -> the pure factor (1) -> the best fit -> 1 ...
    s->doNiceZoom();
    advance(0.3);
    EXPECT_DOUBLE_EQ(s->zoomFactor(), 1.0);
    s->doNiceZoom();
    advance(0.3);
    EXPECT_DOUBLE_EQ(s->zoomFactor(), best);
    EXPECT_FALSE(s->isZooming());
}

TEST_F(Zoom, ContentOffsetIsCorrectedAndAnAnimatedPanGlidesBack) {
    make(1024, 768, 1920, 1080);
    sv->doZoom(1.0);
    sv->doZoomFinal();
    const double h = sv->visibleHeight();
    sv->setCorrectedContentOffset(Point(5000, 5000), false, false);
    EXPECT_EQ(sv->contentOffset(), Point(1920 - 1024, 1080 - h));
    sv->setCorrectedContentOffset(Point(-50, -50), false, false);
    EXPECT_EQ(sv->contentOffset(), Point(0, 0));
    // Ignoring the insets lets it overshoot; an animated pan shows the overshoot first.
    sv->setCorrectedContentOffset(Point(-50, -50), false, true);
    EXPECT_EQ(sv->contentOffset(), Point(-50, -50));
    sv->setCorrectedContentOffset(Point(3000, 0), true, false);
    EXPECT_EQ(sv->contentOffset(), Point(1920 - 1024, 0));
    EXPECT_EQ(sv->presentationBounds(now()).origin, Point(3000, 0));
    EXPECT_EQ(sv->presentationBounds(now() + 0.5).origin, Point(1920 - 1024, 0));
}

TEST_F(Zoom, TheDesktopZoomAndEdgePanningReachEveryPixel) {
    make(1024, 768, 1920, 1080);
    const double top = toolbarHeight();
    // Ctrl+Alt and the wheel: 0.53 -> best fit -> 0.83 -> 1 (snapped).
    for (int i = 0; i < 3; ++i) {
        mouse(MouseEvent::Wheel, 512, 400, 0, kKeyModifierControl | kKeyModifierAlternate, 1);
        advance(0.1);
    }
    ASSERT_DOUBLE_EQ(sv->zoomFactor(), 1.0);
    EXPECT_TRUE(cc->takeEvents().find("/8") == std::string::npos) << "the zoom wheel is not sent";

    std::set<int> xs, ys;
    auto rest = [&](double x, double y) {
        mouse(MouseEvent::Moved, x, y);
        for (int i = 0; i < 200; ++i) advance(0.02);
    };
    auto sweep = [&] {
        for (int x = 0; x < 1024; x += 1) {
            mouse(MouseEvent::Moved, x, top + 300);
            xs.insert(int(sv->lastSentMouseLocation().x));
        }
        for (int y = int(top); y < 768; y += 1) {
            mouse(MouseEvent::Moved, 500, y);
            ys.insert(int(sv->lastSentMouseLocation().y));
        }
    };
    // Resting in the top-left corner pans to the start of the screen, in the bottom-right
    // corner to its end.
    rest(0, top);
    EXPECT_EQ(sv->contentOffset(), Point(0, 0));
    sweep();
    rest(1023, 767);
    EXPECT_EQ(sv->contentOffset(), Point(1920 - 1024, 1080 - sv->visibleHeight()));
    EXPECT_EQ(sv->lastSentMouseLocation(), Point(1919, 1079)) << "the corner pixel under the corner of the window";
    cc->takePointer();
    mouse(MouseEvent::ButtonDown, 1023, 767, 1);
    mouse(MouseEvent::ButtonUp, 1023, 767, 1);
    EXPECT_EQ(cc->takePointer(), "1919,1079/1 1919,1079/0");
    sweep();
    EXPECT_EQ(xs.size(), 1920u);
    EXPECT_EQ(ys.size(), 1080u);
    EXPECT_EQ(*xs.rbegin(), 1919);
    EXPECT_EQ(*ys.rbegin(), 1079);

    // Ctrl+Alt+0 goes back to the whole screen.
    KeyEvent k;
    k.type = KeyEvent::KeyDown;
    k.usage = 39;
    k.character = '0';
    k.modifierFlags = kKeyModifierControl | kKeyModifierAlternate;
    view->becomeFirstResponder();
    EXPECT_TRUE(Application::shared().sendKey(k));
    EXPECT_DOUBLE_EQ(sv->zoomFactor(), sv->fitAllZoomFactor());
}

TEST_F(Zoom, TheFitIsKeptOverResizesAndFullScreen) {
    make(1024, 768, 1920, 1080);
    ASSERT_TRUE(sv->zoomFitsAll());
    // A resize of the window keeps the whole screen in view.
    Screen::mainScreen()->setBounds(Rect(0, 0, 1280, 1000));
    window->setFrame(Rect(0, 0, 1280, 1000));
    view->setFrame(window->bounds());
    Application::shared().layoutWindows();
    advance(1);
    EXPECT_DOUBLE_EQ(sv->zoomFactor(), sv->fitAllZoomFactor());
    EXPECT_DOUBLE_EQ(sv->zoomFactor(), 1280.0 / 1920);

    // Full screen: the toolbar goes, the picture takes its place at the new fit.
    const double before = sv->frame().height();
    view->setStatusBarHidden(true);
    advance(1);
    EXPECT_TRUE(view->isStatusBarHidden());
    EXPECT_EQ(toolbar().toolbar()->alpha(), 0);
    EXPECT_NEAR(sv->frame().height(), 1000, 1e-4);
    EXPECT_GT(sv->frame().height(), before);
    EXPECT_EQ(view->getMainBounds(), view->bounds());
    EXPECT_EQ(view->touchScrollView()->frame(), view->bounds());
    EXPECT_DOUBLE_EQ(sv->zoomFactor(), sv->fitAllZoomFactor());
    view->setStatusBarHidden(false);
    advance(1);
    EXPECT_NEAR(sv->frame().height(), before, 1e-4);
    EXPECT_DOUBLE_EQ(sv->zoomFactor(), sv->fitAllZoomFactor());

    // A zoom that is no fit stays what it is.
    sv->doZoom(1.5);
    sv->doZoomFinal();
    window->setFrame(Rect(0, 0, 1100, 900));
    view->setFrame(window->bounds());
    Application::shared().layoutWindows();
    advance(1);
    EXPECT_DOUBLE_EQ(sv->zoomFactor(), 1.5);
}

TEST_F(Zoom, TheKeyboardBandIsRecomputedFromItsSources) {
    make(1024, 768, 1920, 1080);
    double keypad = 0, keyboard = 0;
    screen::InputPanels panels;
    panels.keypadHeight = [&] { return keypad; };
    panels.keyboardHeight = [&] { return keyboard; };
    sv->setInputPanels(panels);
    keyboard = 264;
    sv->willShowOrHideKeyboardOrRemote();
    EXPECT_EQ(sv->heightOfDisplayedElements(0), 264);
    keypad = 200;
    sv->willShowOrHideKeyboardOrRemote();
    EXPECT_EQ(sv->heightOfDisplayedElements(0), 464);
    // A rotation leaves the keypad out until it completes, then counts it again: never
    // patched by subtracting and adding (the keypad's height changes with the turn).
    sv->willRotateToInterfaceOrientation(3, 0.3);
    EXPECT_EQ(sv->heightOfDisplayedElements(0), 264);
    keypad = 150;
    sv->willAnimateRotationToInterfaceOrientation(3, 0.3);
    sv->finishedRotating();
    advance(0.5);
    EXPECT_FALSE(sv->isRotating());
    EXPECT_EQ(sv->heightOfDisplayedElements(0), 414);
    keyboard = keypad = 0;
    sv->willShowOrHideKeyboardOrRemote();
    EXPECT_EQ(sv->heightOfDisplayedElements(0), 0);
    // A band taller than the view leaves one visible point.
    keyboard = 5000;
    sv->willShowOrHideKeyboardOrRemote();
    EXPECT_EQ(sv->visibleHeight(), 1);
    EXPECT_GT(sv->fitAllZoomFactor(), 0);
}

TEST_F(Zoom, MomentumGlidesAndStops) {
    auto s = ServerInfo::create();
    s->setComputerType(1);
    s->setIsTouchScreen(true);  // a drag pans the picture
    make(1024, 768, 1920, 1080, s);
    sv->doZoom(2.0);
    sv->doZoomFinal();
    sv->setCorrectedContentOffset(Point(1000, 500), false, false);
    // A flick: fast moves, then the lift.
    touch(1, TouchPhase::Began, 600, 400);
    for (int i = 1; i <= 5; ++i) {
        advance(0.01);
        touch(1, TouchPhase::Moved, 600 - 20 * i, 400);
    }
    Point atLift = sv->contentOffset();
    EXPECT_NEAR(atLift.x, 1100, 1e-9);
    touch(1, TouchPhase::Ended, 500, 400);
    EXPECT_TRUE(sv->isMomentumRunning());
    double last = atLift.x;
    int ticks = 0;
    while (sv->isMomentumRunning() && ticks < 1000) {
        advance(screen::ScrollView::kMomentumTimer);
        EXPECT_GE(sv->contentOffset().x, last) << "glides on in the flick's direction";
        last = sv->contentOffset().x;
        ++ticks;
    }
    EXPECT_FALSE(sv->isMomentumRunning()) << "stopped after " << ticks << " ticks";
    EXPECT_GT(last, atLift.x + 50);
    EXPECT_LT(ticks, 100);
    // The momentum decays by 0.9 a tick: what remains per zoom unit is at most 1.
    EXPECT_LE(std::fabs(sv->momentum().x), 0.0 + 1e-9);

    // A touch stops it at once; a factor that is not a number never runs it.
    touch(2, TouchPhase::Began, 600, 400);
    for (int i = 1; i <= 5; ++i) {
        advance(0.01);
        touch(2, TouchPhase::Moved, 600 - 20 * i, 400);
    }
    touch(2, TouchPhase::Ended, 500, 400);
    ASSERT_TRUE(sv->isMomentumRunning());
    touch(3, TouchPhase::Began, 600, 400);
    advance(0.02);
    EXPECT_FALSE(sv->isMomentumRunning());
    touch(3, TouchPhase::Cancelled, 600, 400);
}

TEST_F(Zoom, MomentumArithmetic) {
    make(800, 600, 1920, 1080);
    sv->accumulateMomentumWithMovement(Point(10, -20), 0.01);
    EXPECT_NEAR(sv->momentum().x, 9, 1e-12);
    EXPECT_NEAR(sv->momentum().y, -18, 1e-12);
    // Standing still for 0.02 s decays by 0.9 twice.
    sv->accumulateMomentumWithMovement(Point(), 0.02);
    EXPECT_NEAR(sv->momentum().x, 9 * 0.81, 1e-12);
    // A new movement counts 0.9, the decayed old 0.1.
    sv->accumulateMomentumWithMovement(Point(10, 0), 0.01);
    EXPECT_NEAR(sv->momentum().x, 9 + 0.1 * 0.9 * 9 * 0.81, 1e-12);
    // Slow momentum does not start (speed 9 or less).
    sv->accumulateMomentumWithMovement(Point(), 1.0);
    sv->startHandlingMoveMomentum();
    EXPECT_FALSE(sv->isMomentumRunning());
    EXPECT_EQ(sv->momentum(), Point());
}

}  // namespace
}  // namespace ql
