// The session view's remaining parts: the transitions that swap a session in and out, the
// rotation rules, the short messages, the usage reports, and the picture on an external
// display (touch points scaled to it, the picture back on the device when it goes).
#include <gtest/gtest.h>

#include <thread>

#include "platform/NotificationCenter.h"
#include "screen/ExternalScreenManager.h"
#include "unit/screen/ScreenTestSupport.h"

namespace ql {
namespace {

using S = WindowTransition::Subtype;

class SessionView : public test::ScreenFixture {};

TEST_F(SessionView, TransitionDirections) {
    struct Case {
        InterfaceIdiom idiom;
        int orientation;
        S show, hide;
    };
    const Case cases[] = {
        {InterfaceIdiom::Phone, 1, S::FromRight, S::FromLeft}, {InterfaceIdiom::Phone, 3, S::FromRight, S::FromLeft},
        {InterfaceIdiom::Pad, 1, S::FromRight, S::FromLeft},   {InterfaceIdiom::Pad, 2, S::FromLeft, S::FromRight},
        {InterfaceIdiom::Pad, 3, S::FromTop, S::FromBottom},   {InterfaceIdiom::Pad, 4, S::FromBottom, S::FromTop},
        {InterfaceIdiom::Pad, 0, S::FromRight, S::FromLeft},
    };
    for (const auto& c : cases) {
        Application::shared().setUserInterfaceIdiom(c.idiom);
        EXPECT_EQ(ConnectionController::transitionDirectionForOrientation(c.orientation, true), c.show) << c.orientation;
        EXPECT_EQ(ConnectionController::transitionDirectionForOrientation(c.orientation, false), c.hide) << c.orientation;
    }
    // On this platform's upright window the session always comes in from the right of the
    // screen and leaves to the left, a launch URL's session fades in.
    for (auto size : {Size(1024, 768), Size(600, 900)}) {
        Screen::resetScreens(size);
        EXPECT_EQ(ConnectionController::sessionTransition(true, false).subtype, S::FromRight);
        EXPECT_EQ(ConnectionController::sessionTransition(false, false).subtype, S::FromLeft);
        EXPECT_EQ(ConnectionController::sessionTransition(true, false).type, WindowTransition::Type::Push);
        EXPECT_EQ(ConnectionController::sessionTransition(true, true).type, WindowTransition::Type::Fade);
        EXPECT_EQ(ConnectionController::sessionTransition(true, true).duration, 0.5);
    }
    Application::shared().setUserInterfaceIdiom(InterfaceIdiom::Pad);
}

TEST_F(SessionView, APushKeepsTheOldViewUntilItHasRun) {
    Screen::resetScreens({800, 600});
    auto w = std::make_shared<Window>(Rect(0, 0, 800, 600));
    w->makeKeyAndVisible();
    auto a = std::make_shared<ViewController>(), b = std::make_shared<ViewController>();
    w->setRootViewController(a);
    WindowTransition t;
    t.type = WindowTransition::Type::Push;
    t.subtype = S::FromRight;
    w->setRootViewController(b, t);
    ASSERT_EQ(a->view()->superview(), w.get()) << "the old view stays while the push runs";
    EXPECT_FALSE(a->view()->isUserInteractionEnabled());
    EXPECT_EQ(b->view()->presentationCenter(now()), Point(1200, 300));
    EXPECT_EQ(b->view()->presentationCenter(now() + 0.5), Point(400, 300));
    EXPECT_EQ(a->view()->presentationCenter(now() + 0.5), Point(-400, 300));
    advance(0.6);
    EXPECT_EQ(a->view()->superview(), nullptr);
    EXPECT_TRUE(a->view()->isUserInteractionEnabled());
    // Back again with a fade before anything else: the old view comes back as the root.
    t.type = WindowTransition::Type::Fade;
    w->setRootViewController(a, t);
    w->setRootViewController(b, t);
    w->setRootViewController(a, t);
    advance(0.6);
    EXPECT_EQ(a->view()->superview(), w.get());
    EXPECT_EQ(b->view()->superview(), nullptr);
    EXPECT_EQ(a->view()->alpha(), 1);
}

TEST_F(SessionView, RotationFollowsTheRecordsLock) {
    make(1024, 768, 800, 600);
    // A tablet turns; a record locked to portrait does not while the session runs.
    EXPECT_TRUE(cc->shouldAutorotate());
    server->setLockRotation(true);
    server->setLockRotationOrientation(1);
    EXPECT_FALSE(cc->shouldAutorotate()) << "landscape now, locked to portrait";
    server->setLockRotationOrientation(3);
    EXPECT_TRUE(cc->shouldAutorotate());
    server->setLockRotation(false);
    Application::shared().setUserInterfaceIdiom(InterfaceIdiom::Phone);
    EXPECT_FALSE(cc->shouldAutorotate()) << "a phone in landscape before the first update";
    Application::shared().setUserInterfaceIdiom(InterfaceIdiom::Pad);
}

TEST_F(SessionView, ShortMessagesComeAndGo) {
    make(1024, 768, 800, 600);
    view->showTemporaryText("Copied");
    auto find = [&]() -> MessageOverlay* {
        for (auto& v : view->subviews())
            if (auto* m = dynamic_cast<MessageOverlay*>(v.get())) return m;
        return nullptr;
    };
    MessageOverlay* m = find();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->text(), "Copied");
    EXPECT_FALSE(m->isWarning());
    EXPECT_TRUE(m->frame().intersects(view->getMainBounds()));
    EXPECT_GE(m->frame().y(), view->getMainBounds().y()) << "below the toolbar";
    advance(1.0);
    EXPECT_NE(find(), nullptr);
    for (int i = 0; i < 10; ++i) advance(0.1);
    EXPECT_EQ(find(), nullptr) << "gone after 1.5 s and its fade";
    // A warning from another thread arrives on the main thread.
    std::thread([v = view] { v->showTemporaryWarning("Slow network"); }).join();
    advance(0);
    m = find();
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->isWarning());
}

TEST_F(SessionView, StartAndEndAreReported) {
    std::vector<std::string> reports;
    SessionAppHooks hooks;
    hooks.sendUsageUpdate = [&](const Value& v, const std::string& type) {
        reports.push_back(type + ":" + v["connections"]["type"].asString() + ":" + v["serverName"].asString() + ":" +
                          std::to_string(v["connections"]["time"].asString().size()));
    };
    setSessionAppHooks(hooks);
    auto s = ServerInfo::create();
    s->setName("Office");
    make(800, 600, 640, 480, s);
    view->teardown();
    view.reset();
    setSessionAppHooks({});
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0], "connections:start:Office:19");
    EXPECT_EQ(reports[1], "connections:end:Office:19");
}

TEST_F(SessionView, OnAnExternalDisplayEveryPixelIsReachableAndThePictureComesBack) {
    auto& m = ExternalScreenManager::sharedExternalScreenManager();
    auto ext = std::make_shared<Screen>(Rect(0, 0, 1920, 1080));
    ext->setAvailableModes({{Size(1920, 1080)}});
    auto s = ServerInfo::create();
    s->setComputerType(1);
    s->setIsTouchScreen(true);
    s->setMomentum(false);
    make(1024, 768, 1920, 1080, s, [&] {
        m.reset();
        m.initAndDetectScreens();
        // Connected while an earlier session ran: the external display.
        m.sessionWillStart();
        Screen::connectScreen(ext);
        m.sessionDidEnd();
    });
    ASSERT_TRUE(view->scrollViewWindow());
    ASSERT_EQ(sv->bounds().size, Size(1920, 1080));
    EXPECT_DOUBLE_EQ(sv->zoomFactor(), 1.0) << "the external display shows the picture whole";
    // The touch layer on the device stands for the whole external picture: its far corner
    // is the picture's far corner.
    Rect layer = view->touchScrollView()->frame();
    tap(layer.maxX() - 0.01, layer.maxY() - 0.01);
    advance(0.5);
    // (A click at the bottom edge lets the pointer travel down to it first.)
    EXPECT_EQ(cc->takePointer(), "1919,1077/0 1919,1078/0 1919,1079/0 1919,1079/0 1919,1079/1 1919,1079/0");
    tap(layer.minX(), layer.minY());
    advance(0.5);
    EXPECT_EQ(cc->takePointer(), "0,0/1 0,0/0");
    // The display goes: the picture comes back to the device, fitted.
    Screen::disconnectScreen(ext);
    advance(1);
    EXPECT_EQ(sv->superview(), view.get());
    EXPECT_EQ(sv->frame(), view->getMainBounds());
    EXPECT_DOUBLE_EQ(sv->zoomFactor(), sv->fitBestZoomFactor());
    view->teardown();
    m.reset();
}

// The session's full screen and the desktop window's go together both ways: the window's
// (F11, the window manager) hides the toolbar, the three-finger swipe asks the window for
// it; an open compose box takes the screen area either way.
TEST_F(SessionView, FullScreenOfTheWindowAndOfTheSessionGoTogether) {
    make(800, 600, 800, 600);
    auto& app = Application::shared();
    ASSERT_FALSE(app.isWindowFullScreen());
    auto tb = toolbar().toolbar();
    const double bar = tb->frame().height();

    app.windowFullScreenDidChange(true);  // as the window manager reports it
    advance(1);
    EXPECT_TRUE(view->isStatusBarHidden());
    EXPECT_EQ(tb->alpha(), 0);
    EXPECT_EQ(sv->frame(), Rect(0, 0, 800, 600));
    EXPECT_EQ(view->touchScrollView()->frame(), Rect(0, 0, 800, 600));
    app.windowFullScreenDidChange(false);
    advance(1);
    EXPECT_FALSE(view->isStatusBarHidden());
    EXPECT_EQ(sv->frame(), Rect(0, bar, 800, 600 - bar));

    // The three-finger swipe up, then down (no window system here: the window takes the
    // state at once).
    auto swipe = [&](double from, double to) {
        for (int id : {1, 2, 3}) touch(id, TouchPhase::Began, 200.0 * id, from);
        for (int i = 1; i <= 10; ++i) {
            advance(0.01);
            for (int id : {1, 2, 3}) touch(id, TouchPhase::Moved, 200.0 * id, from + (to - from) * i / 10);
        }
        for (int id : {1, 2, 3}) touch(id, TouchPhase::Ended, 200.0 * id, to);
        advance(1);
    };
    swipe(560, 60);
    EXPECT_TRUE(view->isStatusBarHidden());
    EXPECT_TRUE(app.isWindowFullScreen());
    swipe(60, 560);
    EXPECT_FALSE(view->isStatusBarHidden());
    EXPECT_FALSE(app.isWindowFullScreen());

    // The compose box, opened below the toolbar, then full screen and back.
    auto* kh = view->keyboardHandler();
    kh->toggleKeyboard();
    advance(1);
    kh->toggleComposeText();
    advance(1);
    ASSERT_TRUE(kh->isComposingText());
    auto box = kh->composeTextView();
    EXPECT_EQ(box->frame().y(), bar);
    double shownHeight = box->frame().height();
    app.setWindowFullScreen(true);
    advance(1);
    EXPECT_EQ(box->frame().y(), 0) << "the box takes the toolbar's band";
    EXPECT_EQ(box->frame().height(), shownHeight + bar);
    app.setWindowFullScreen(false);
    advance(1);
    EXPECT_EQ(box->frame().y(), bar) << "and gives it back";
    EXPECT_EQ(box->frame().height(), shownHeight);
}


// Full screen says how to leave it for a few seconds as it begins, and the mouse finds the
// way out at the top edge: a panel whose button leaves full screen, on a phone-sized
// window and on a desktop-sized one.
TEST_F(SessionView, FullScreenSaysHowToLeaveItAndTheTopEdgeLeadsOut) {
    for (Size size : {Size(360, 720), Size(1280, 800)}) {
        SCOPED_TRACE(size.width);
        make(int(size.width), int(size.height), 800, 600);
        auto& app = Application::shared();
        const double w = size.width, h = size.height;
        app.setWindowFullScreen(true);
        advance(1);
        ASSERT_TRUE(view->isStatusBarHidden());
        auto bar = view->fullScreenBar();
        ASSERT_TRUE(bar);
        auto shown = [&] { return bar->isShown() && !bar->isHidden() && bar->alpha() == 1 && bar->superview() == view.get(); };
        // Within the window, above the picture, every line of its text inside it (above the
        // button when there is one).
        auto laidOutWell = [&] {
            const Rect f = bar->frame();
            EXPECT_TRUE(view->bounds().contains(f)) << "inside the window";
            EXPECT_EQ(view->subviews().back().get(), bar.get()) << "above the picture";
            const Button& b = bar->leaveButton();
            const Rect button = b.frame();
            if (!b.isHidden()) {
                EXPECT_TRUE(bar->bounds().contains(button));
                EXPECT_LE(textSize(b.currentTitle(), const_cast<Button&>(b).titleLabel().font()).width, button.width());
            }
            int labels = 0;
            for (const auto& v : bar->subviews())
                if (auto* label = dynamic_cast<Label*>(v.get())) {
                    ++labels;
                    EXPECT_TRUE(bar->bounds().contains(label->frame()));
                    auto lines = layoutTextLines(label->text(), label->font(), label->frame().width(), 0, LineBreakMode::WordWrap);
                    EXPECT_LE(double(lines.size()) * textSize("Ag", label->font()).height, label->frame().height() + 0.5);
                    for (auto& l : lines) EXPECT_LE(textSize(l, label->font()).width, label->frame().width() + 0.5);
                    if (!b.isHidden()) {
                        EXPECT_LE(label->frame().maxY(), button.minY()) << "the text stays clear of the button";
                    }
                }
            EXPECT_EQ(labels, 1);
        };
        EXPECT_TRUE(shown()) << "told as full screen begins";
        EXPECT_NE(bar->hintText().find("F11"), std::string::npos);
        laidOutWell();
        // The notice lets a touch through to the picture.
        EXPECT_FALSE(bar->isUserInteractionEnabled());
        EXPECT_TRUE(bar->leaveButton().isHidden());

        advance(FullScreenBar::kHintSeconds + 1);
        advance(0.5);
        EXPECT_FALSE(shown()) << "gone after a few seconds";
        EXPECT_TRUE(bar->isHidden());
        mouse(MouseEvent::Moved, w / 2, h / 2);
        EXPECT_FALSE(bar->isShown()) << "the picture's middle brings nothing";
        mouse(MouseEvent::Moved, w / 2, 0);
        advance(0.5);
        EXPECT_TRUE(shown()) << "the top edge brings it back";
        EXPECT_FALSE(bar->leaveButton().isHidden()) << "with its button";
        EXPECT_TRUE(bar->isUserInteractionEnabled());
        laidOutWell();
        // (Beside the panel, within the band under it.)
        mouse(MouseEvent::Moved, 2, bar->frame().maxY() + 5);
        advance(5);
        EXPECT_TRUE(shown()) << "it stays while the pointer is near it";
        mouse(MouseEvent::Moved, w / 2, h - 10);
        advance(0.5);
        EXPECT_FALSE(bar->isShown()) << "and goes when the pointer leaves it";
        EXPECT_TRUE(view->isStatusBarHidden());

        // Its button leaves full screen, and the click is not the remote computer's.
        mouse(MouseEvent::Moved, w / 2, 0);
        advance(0.5);
        ASSERT_TRUE(shown());
        cc->takePointer();
        const Rect button = bar->leaveButton().frame();
        Point c = bar->convertPointTo(Point(button.midX(), button.midY()), nullptr);
        mouse(MouseEvent::Moved, c.x, c.y);
        mouse(MouseEvent::ButtonDown, c.x, c.y, 1);
        mouse(MouseEvent::ButtonUp, c.x, c.y, 1);
        advance(1);
        EXPECT_FALSE(view->isStatusBarHidden());
        EXPECT_FALSE(app.isWindowFullScreen());
        EXPECT_FALSE(bar->isShown());
        EXPECT_EQ(cc->takePointer().find("/1"), std::string::npos) << "no button went to the server";

        // Out of full screen the top edge is the toolbar's.
        mouse(MouseEvent::Moved, w / 2, 0);
        mouse(MouseEvent::Moved, w / 2, toolbar().toolbar()->frame().maxY() + 1);
        advance(0.5);
        EXPECT_FALSE(bar->isShown());
        view->teardown();
        advance(2);
    }
}

}  // namespace
}  // namespace ql
