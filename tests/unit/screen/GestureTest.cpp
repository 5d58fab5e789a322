// Touches and the desktop mouse on the screen surface, headless on the manual clock: a
// table of touch sequences and what each sends to the server (pointer events with their
// button masks, keys), then the cases that need a closer look.
#include <gtest/gtest.h>

#include <functional>

#include "catalogue/ServerManager.h"
#include "platform/NotificationCenter.h"
#include "unit/screen/ScreenTestSupport.h"

namespace ql {
namespace {

// Pointer events as their masks ("1 0"), keys as themselves ("+Ctrl").
std::string shape(std::vector<std::string>& events) {
    std::string out;
    for (auto& e : events) {
        std::string item = e[0] == 'p' ? e.substr(e.find('/') + 1) : e.substr(1);
        out += (out.empty() ? "" : " ") + item;
    }
    events.clear();
    return out;
}

class Gestures : public test::ScreenFixture {
public:
    void SetUp() override {
        ScreenFixture::SetUp();
        ServerManager::sharedManager().setDoAutoZoom(false);
        ServerManager::sharedManager().setShouldUseAlternativeRightClick(false);
    }
    void TearDown() override {
        ServerManager::sharedManager().setShouldUseAlternativeRightClick(false);
        ScreenFixture::TearDown();
    }
    // A session in relative mode (the default: the finger moves the pointer), momentum off.
    void makeRelative(int computerType = 1) {
        auto s = ServerInfo::create();
        s->setComputerType(computerType);
        s->setMomentum(false);
        make(1024, 768, 1920, 1080, s);
    }
    void makeAbsolute() {
        auto s = ServerInfo::create();
        s->setComputerType(1);
        s->setIsTouchScreen(true);
        s->setMomentum(false);
        make(1024, 768, 1920, 1080, s);
    }
    std::string sent() { return shape(cc->events); }
    // Two fingers down at a and b, moved by (dx, dy) each in `steps` moves, lifted.
    void twoFingers(Point a, Point b, std::vector<std::pair<Point, Point>> moves, double hold = 0.05) {
        touch(1, TouchPhase::Began, a.x, a.y);
        touch(2, TouchPhase::Began, b.x, b.y);
        for (auto& [p, q] : moves) {
            advance(0.01);
            touch(1, TouchPhase::Moved, p.x, p.y);
            touch(2, TouchPhase::Moved, q.x, q.y);
        }
        advance(hold);
        touch(1, TouchPhase::Ended, moves.empty() ? a.x : moves.back().first.x, moves.empty() ? a.y : moves.back().first.y);
        touch(2, TouchPhase::Ended, moves.empty() ? b.x : moves.back().second.x, moves.empty() ? b.y : moves.back().second.y);
    }
};

TEST_F(Gestures, TouchSequencesAndWhatTheySend) {
    struct Case {
        const char* name;
        std::function<void(Gestures&)> run;
        const char* expect;
    };
    const Case cases[] = {
        {"tap: down at the lift, up 0.2 s later", [](Gestures& g) { g.tap(500, 400); }, "1 0"},
        {"double tap: both clicks",
         [](Gestures& g) {
             g.tap(500, 400);
             g.advance(0.1);
             g.tap(505, 402);
         },
         "1 0 1 0"},
        {"two taps 0.27 s apart: two clicks (the first tap's timer leaves the second alone)",
         [](Gestures& g) {
             g.tap(500, 400);
             g.advance(0.22);
             g.tap(500, 400);
         },
         "1 0 1 0"},
        {"long press without moving: nothing",
         [](Gestures& g) {
             g.touch(1, TouchPhase::Began, 500, 400);
             g.advance(0.5);
             g.touch(1, TouchPhase::Ended, 500, 400);
         },
         ""},
        {"a finger that trembles by two points still taps",
         [](Gestures& g) {
             g.touch(1, TouchPhase::Began, 500, 400);
             g.advance(0.02);
             g.touch(1, TouchPhase::Moved, 502, 401);
             g.advance(0.02);
             g.touch(1, TouchPhase::Ended, 501, 399);
         },
         "1 0"},
        {"drag: the pointer moves, nothing clicks",
         [](Gestures& g) {
             g.touch(1, TouchPhase::Began, 500, 400);
             for (int i = 1; i <= 4; ++i) {
                 g.advance(0.02);
                 g.touch(1, TouchPhase::Moved, 500 + 10 * i, 400);
             }
             g.touch(1, TouchPhase::Ended, 540, 400);
         },
         "0 0 0 0"},
        {"tap, then hold and drag: the button stays down through the drag",
         [](Gestures& g) {
             g.tap(500, 400);
             g.advance(0.1);
             g.touch(1, TouchPhase::Began, 500, 400);
             g.advance(0.4);
             g.touch(1, TouchPhase::Moved, 520, 400);
             g.advance(0.02);
             g.touch(1, TouchPhase::Moved, 540, 400);
             g.touch(1, TouchPhase::Ended, 540, 400);
         },
         "1 1 1 0"},
        {"two-finger tap: right click", [](Gestures& g) { g.twoFingers({400, 400}, {500, 400}, {}); }, "4 0"},
        {"two fingers held 0.25 s: nothing", [](Gestures& g) { g.twoFingers({400, 400}, {500, 400}, {}, 0.25); }, ""},
        // (Each finger's move is an event of its own.)
        {"two-finger scroll down: one wheel step per 30 moved, the rest kept",
         [](Gestures& g) {
             // 12 points each: 72 after smoothing, two steps, 12 left; 2 points each:
             // 2.4 twice, 16 left; 10 each: 28 twice, one step each, 12 left.
             g.twoFingers({400, 300}, {500, 300}, {{{400, 312}, {500, 312}}, {{400, 314}, {500, 314}}, {{400, 324}, {500, 324}}});
             EXPECT_EQ(screen::ScrollView::verticalScrollAccumulator(), 12);
         },
         "16 0 16 0 16 0 16 0"},
        {"two-finger scroll that adds up to exactly 60: two steps, nothing left",
         [](Gestures& g) {
             // 72: two steps, 12 left; then one finger 16 more: 48, 60 in all.
             g.twoFingers({400, 300}, {500, 300}, {{{400, 312}, {500, 312}}, {{400, 328}, {500, 312}}});
             EXPECT_EQ(screen::ScrollView::verticalScrollAccumulator(), 0);
         },
         "16 0 16 0 16 0 16 0"},
        {"two-finger scroll up: wheel up",
         [](Gestures& g) { g.twoFingers({400, 300}, {500, 300}, {{{400, 288}, {500, 288}}}); },
         "8 0 8 0"},
        {"two-finger swipe to the right: the Right key",
         [](Gestures& g) { g.twoFingers({300, 400}, {300, 500}, {{{360, 400}, {360, 500}}, {{420, 402}, {420, 502}}}); },
         "+Right -Right"},
        {"pinch with the picture on: a zoom, nothing sent",
         [](Gestures& g) {
             double before = g.sv->zoomFactor();
             g.twoFingers({450, 400}, {550, 400}, {{{420, 400}, {580, 400}}, {{350, 400}, {650, 400}}, {{300, 400}, {700, 400}}});
             EXPECT_GT(g.sv->zoomFactor(), before);
             EXPECT_FALSE(g.sv->isZooming());
             EXPECT_FALSE(g.sv->isPinching());
         },
         ""},
        {"three-finger tap: the nice zoom",
         [](Gestures& g) {
             g.touch(1, TouchPhase::Began, 400, 400);
             g.touch(2, TouchPhase::Began, 500, 400);
             g.touch(3, TouchPhase::Began, 600, 400);
             g.advance(0.05);
             for (int id : {1, 2, 3}) g.touch(id, TouchPhase::Ended, 300 + 100 * id, 400);
             g.advance(0.5);
             EXPECT_DOUBLE_EQ(g.sv->zoomFactor(), g.sv->pureZoomFactor());
         },
         ""},
        {"three-finger swipe: application switching holds Alt and tabs; a tap ends it",
         [](Gestures& g) {
             g.touch(1, TouchPhase::Began, 300, 400);
             g.touch(2, TouchPhase::Began, 300, 480);
             g.touch(3, TouchPhase::Began, 300, 560);
             for (int i = 1; i <= 3; ++i) {
                 g.advance(0.01);
                 g.touch(1, TouchPhase::Moved, 300 + 40 * i, 400);
                 g.touch(2, TouchPhase::Moved, 300 + 40 * i, 480);
                 g.touch(3, TouchPhase::Moved, 300 + 40 * i, 560);
             }
             for (int id : {1, 2, 3}) g.touch(id, TouchPhase::Ended, 420, 320 + 80 * id);
             EXPECT_TRUE(g.sv->isAppSelecting());
             EXPECT_EQ(g.toolbar().getModifierForIndex(2), ToolbarHandler::kLocked);
             g.advance(0.5);
             g.tap(500, 400);
             EXPECT_FALSE(g.sv->isAppSelecting());
             EXPECT_EQ(g.toolbar().getModifierForIndex(2), ToolbarHandler::kOff);
         },
         "+Alt +Tab -Tab -Alt 1 0"},
        {"cancelled mid-drag after a tap-and-hold: the button goes up, nothing more",
         [](Gestures& g) {
             g.tap(500, 400);
             g.advance(0.1);
             g.touch(1, TouchPhase::Began, 500, 400);
             g.advance(0.4);
             g.touch(1, TouchPhase::Moved, 530, 400);
             g.touch(1, TouchPhase::Cancelled, 530, 400);
             g.advance(1);
             EXPECT_FALSE(g.sv->isTouchscreenClicked());
         },
         "1 1 0"},
        {"cancelled before the lift of a tap: no click",
         [](Gestures& g) {
             g.touch(1, TouchPhase::Began, 500, 400);
             g.advance(0.05);
             g.touch(1, TouchPhase::Cancelled, 500, 400);
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeRelative();
        c.run(*this);
        advance(1);
        EXPECT_EQ(sent(), c.expect);
        TearDown();
        SetUp();
    }
}

TEST_F(Gestures, ATapClicksWhereTheFingerIsInAbsoluteMode) {
    makeAbsolute();
    const double z = sv->zoomFactor();
    const double top = sv->frame().y() - sv->contentOffset().y;  // session-view y of content 0
    tap(512.5, top + 288.5);
    // Up 0.2 s after the down, at the same place.
    EXPECT_EQ(cc->takePointer(), "960,540/1");
    advance(0.2);
    EXPECT_EQ(cc->takePointer(), "960,540/0");
    // A click within 20 / zoom pixels of the bottom edge: the pointer travels down first.
    tap(100, top + 1075 * z);
    advance(0.3);
    EXPECT_EQ(cc->takePointer(), "187,1077/0 187,1078/0 187,1079/0 187,1079/0 187,1079/1 187,1079/0");
    // A drag pans the picture (here nothing to pan at the fit: no pointer event at all).
    cc->takePointer();
    touch(1, TouchPhase::Began, 500, 400);
    advance(0.02);
    touch(1, TouchPhase::Moved, 400, 300);
    touch(1, TouchPhase::Ended, 400, 300);
    advance(0.5);
    EXPECT_EQ(cc->takePointer(), "");
}

TEST_F(Gestures, AnAbsoluteDragPansAtAZoom) {
    makeAbsolute();
    sv->doZoom(1.0);
    sv->doZoomFinal();
    sv->setCorrectedContentOffset(Point(400, 200), false, false);
    touch(1, TouchPhase::Began, 500, 400);
    advance(0.02);
    touch(1, TouchPhase::Moved, 450, 380);
    advance(0.02);
    touch(1, TouchPhase::Moved, 400, 360);
    touch(1, TouchPhase::Ended, 400, 360);
    EXPECT_EQ(sv->contentOffset(), Point(500, 240)) << "the picture follows the finger";
    EXPECT_EQ(cc->takePointer(), "");
}

TEST_F(Gestures, TheAlternativeRightClickPressesCtrlItself) {
    ServerManager::sharedManager().setShouldUseAlternativeRightClick(true);
    makeRelative(0);
    cc->setLeopard(true);
    twoFingers({400, 400}, {500, 400}, {});
    advance(0.1);
    twoFingers({400, 400}, {500, 400}, {});
    advance(1);
    EXPECT_EQ(sent(), "+Ctrl 1 0 -Ctrl +Ctrl 1 0 -Ctrl") << "two quick right clicks: Ctrl is never locked";
    EXPECT_EQ(toolbar().getModifierForIndex(1), ToolbarHandler::kOff);
    // A Ctrl the user locked on the bar stays locked; the click goes with it.
    toolbar().toggleModifier(1);
    toolbar().toggleModifier(1);
    ASSERT_EQ(toolbar().getModifierForIndex(1), ToolbarHandler::kLocked);
    sent();
    twoFingers({400, 400}, {500, 400}, {});
    advance(1);
    EXPECT_EQ(sent(), "1 0");
    EXPECT_EQ(toolbar().getModifierForIndex(1), ToolbarHandler::kLocked);
}

TEST_F(Gestures, PinchWithThePictureOffSendsTheZoomKeys) {
    auto s = ServerInfo::create();
    s->setComputerType(1);
    s->setScreenView(false);
    make(1024, 768, 1920, 1080, s);
    twoFingers({450, 400}, {550, 400}, {{{420, 400}, {580, 400}}, {{410, 400}, {590, 400}}, {{395, 400}, {605, 400}}});
    advance(1);
    // The fingers 160 apart: the zoom begins (Ctrl down) with a step in (60 from the start);
    // at 195 another step (35 from the last); the lift lets Ctrl go.
    EXPECT_EQ(sent(), "+Ctrl ++ -+ ++ -+ -Ctrl");
}

TEST_F(Gestures, FourFingerSwipesOnAMac) {
    makeRelative(0);
    auto four = [&](double dy) {
        for (int id = 1; id <= 4; ++id) touch(id, TouchPhase::Began, 200.0 + 100 * id, 300);
        for (int i = 1; i <= 10; ++i) {
            advance(0.01);
            for (int id = 1; id <= 4; ++id) touch(id, TouchPhase::Moved, 200.0 + 100 * id, 300 + dy * i);
        }
        advance(0.05);
        for (int id = 1; id <= 4; ++id) touch(id, TouchPhase::Ended, 200.0 + 100 * id, 300 + dy * 10);
    };
    four(20);
    EXPECT_EQ(sv->fourFingerState(), 1);
    EXPECT_EQ(sent(), "+FFC6 -FFC6") << "ShowAllWindows (F9)";
    advance(0.5);
    four(-20);
    EXPECT_EQ(sent(), "+FFC6 -FFC6") << "swiping back undoes it";
    EXPECT_EQ(sv->fourFingerState(), 0);
}

TEST_F(Gestures, ViewOnlySendsNothingAndKeepsThePointerAwayFromTheEdges) {
    auto s = ServerInfo::create();
    s->setComputerType(1);
    s->setControlsEnabled(false);
    s->setMomentum(false);
    make(1024, 768, 1920, 1080, s);
    sv->doZoom(1.0);
    sv->doZoomFinal();
    int before = cc->updateRequests;
    for (int i = 0; i < 60; ++i) {
        touch(1, TouchPhase::Began, 100, 100);
        advance(0.02);
        touch(1, TouchPhase::Moved, 110, 110);
        advance(0.02);
        touch(1, TouchPhase::Moved, 160, 160);
        touch(1, TouchPhase::Ended, 160, 160);
        advance(0.5);
    }
    EXPECT_EQ(cc->takePointer(), "");
    EXPECT_GT(cc->updateRequests, before) << "update requests still go out";
    Point p = sv->lastSentMouseLocation();
    double mx = 1024 / 2.0 - 2, my = sv->bounds().height() / 2 - 2;
    EXPECT_EQ(p, Point(1919 - mx, 1079 - my));
}

// A session starts with no arrow of its own: a desktop's mouse shows where it is, and the
// remote picture may show its own pointer, so an arrow at the frame buffer's middle would
// point where nobody pointed. A touch shows it (in either pointer mode), the mouse hides it
// again, the next touch shows it again.
TEST_F(Gestures, TheArrowShowsOnceATouchMovesThePointer) {
    for (bool absolute : {false, true}) {
        SCOPED_TRACE(absolute ? "touch screen" : "relative");
        if (view) {
            view->teardown();
            advance(2);
        }
        absolute ? makeAbsolute() : makeRelative();
        const double y = sv->frame().y() + 200;
        EXPECT_EQ(sv->cursorView()->alpha(), 0) << "an arrow at the start";
        sv->setCursorLocation(700, 500);  // the server's pointer moves
        advance(1);
        EXPECT_EQ(sv->cursorView()->alpha(), 0) << "an arrow before any touch";
        tap(300, y);
        advance(1);
        EXPECT_EQ(sv->cursorView()->alpha(), 1) << "no arrow after a touch";
        mouse(MouseEvent::Moved, 400.5, y);
        EXPECT_EQ(sv->cursorView()->alpha(), 0) << "an arrow beside the mouse";
        tap(320, y);
        advance(1);
        EXPECT_EQ(sv->cursorView()->alpha(), 1) << "no arrow after the next touch";
    }
}

TEST_F(Gestures, TheMouseDrivesThePointerDirectly) {
    makeRelative();
    const double top = sv->frame().y() - sv->contentOffset().y;  // session-view y of content 0
    const double y = top + 288.5;
    mouse(MouseEvent::Moved, 512.5, y);
    mouse(MouseEvent::ButtonDown, 512.5, y, 1);
    mouse(MouseEvent::ButtonDown, 512.5, y, 3);
    mouse(MouseEvent::ButtonUp, 512.5, y, 1);
    mouse(MouseEvent::Moved, 513.5, y);
    mouse(MouseEvent::ButtonUp, 513.5, y, 3);
    mouse(MouseEvent::ButtonDown, 513.5, y, 2);
    mouse(MouseEvent::ButtonUp, 513.5, y, 2);
    EXPECT_EQ(cc->takePointer(), "960,540/0 960,540/1 960,540/5 960,540/4 962,540/4 962,540/0 962,540/2 962,540/0");
    EXPECT_EQ(sv->cursorView()->alpha(), 0) << "the desktop's own pointer shows where the mouse is";
    // Smooth scrolling: parts of a step add up; one click per whole step.
    for (double d : {0.4, 0.4, 0.4, 0.4, 0.4}) mouse(MouseEvent::Wheel, 513.5, y, 0, 0, d);
    EXPECT_EQ(cc->takePointer(), "962,540/8 962,540/0 962,540/8 962,540/0");
    // Turning back starts the count again; whole steps are whole clicks.
    mouse(MouseEvent::Wheel, 513.5, y, 0, 0, 0.6);
    mouse(MouseEvent::Wheel, 513.5, y, 0, 0, -1.0);
    mouse(MouseEvent::Wheel, 513.5, y, 0, 0, 0, 2.0);
    EXPECT_EQ(cc->takePointer(), "962,540/16 962,540/0 962,540/64 962,540/0 962,540/64 962,540/0");
    // A touch shows the drawn pointer again.
    tap(300, 300);
    EXPECT_EQ(sv->cursorView()->alpha(), 1);
    advance(1);
    cc->takePointer();
    // A held button is let go when the window loses the focus.
    mouse(MouseEvent::ButtonDown, 513.5, y, 1);
    NotificationCenter::defaultCenter().post(kApplicationWillResignActiveNotification);
    EXPECT_EQ(cc->takePointer(), "962,540/1 962,540/0");
}

}  // namespace
}  // namespace ql
