#include <gtest/gtest.h>

#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "screen/ExternalScreenManager.h"
#include "screen/VNCView.h"
#include "session/ConnectionController.h"

namespace ql {
namespace {

// A monitor is laid out for the mode its desktop shows, never its largest: the application
// does not change a monitor's mode.
TEST(ExternalScreen, BoundsOfTheCurrentModeNotTheLargest) {
    auto& m = ExternalScreenManager::sharedExternalScreenManager();
    m.reset();
    auto s = std::make_shared<Screen>(Rect(0, 0, 1280, 720));
    s->setAvailableModes({{Size(1280, 720)}, {Size(1920, 1080), 1.0}, {Size(3840, 2160), 1.0}});
    s->setCurrentMode({Size(1280, 720)});
    m.findBestAvailableModeForScreen(s);
    EXPECT_EQ(m.connectedScreenBounds(), Rect(0, 0, 1280, 720));
    EXPECT_EQ(s->currentMode().size, Size(1280, 720)) << "the monitor keeps its mode";
    m.findBestAvailableModeForScreen(nullptr);
    EXPECT_EQ(m.connectedScreenBounds(), Rect());
}

// The monitors of the desktop, at launch or connected between sessions, stay the desktop's;
// only a display connected while a session runs becomes the external display, until it goes.
TEST(ExternalScreen, OnlyADisplayConnectedDuringASessionIsExternal) {
    auto& m = ExternalScreenManager::sharedExternalScreenManager();
    Screen::resetScreens(Size(800, 600));
    m.reset();
    auto second = std::make_shared<Screen>(Rect(0, 0, 1280, 1024));
    Screen::connectScreen(second);
    m.initAndDetectScreens();
    EXPECT_FALSE(m.isExternalScreenConnected()) << "a monitor of the desktop at launch";
    EXPECT_EQ(m.currentScreen(), Screen::mainScreen());

    auto third = std::make_shared<Screen>(Rect(0, 0, 1920, 1080));
    third->setAvailableModes({{Size(1920, 1080)}, {Size(3840, 2160)}});
    third->setCurrentMode({Size(1920, 1080)});
    Screen::connectScreen(third);
    EXPECT_FALSE(m.isExternalScreenConnected()) << "connected between sessions: the desktop's";
    Screen::disconnectScreen(third);

    for (int round = 0; round < 2; ++round) {
        m.sessionWillStart();
        Screen::connectScreen(third);
        EXPECT_TRUE(m.isExternalScreenConnected()) << "connected while a session runs";
        EXPECT_EQ(m.connectedScreenBounds(), Rect(0, 0, 1920, 1080)) << "its current mode";
        EXPECT_FALSE(m.isExternalScreenConnectedAndReady()) << "not ready until a session view builds its window";
        m.sessionDidEnd();
        EXPECT_EQ(m.currentScreen(), third) << "it stays external after the session";
        m.setIsReady(true);
        EXPECT_TRUE(m.isExternalScreenConnectedAndReady());
        // A monitor of the desktop going away changes nothing.
        if (round == 0) {
            Screen::disconnectScreen(second);
            EXPECT_EQ(m.currentScreen(), third);
        }
        Screen::disconnectScreen(third);
        EXPECT_FALSE(m.isExternalScreenConnected());
        EXPECT_FALSE(m.isReady());
    }
    m.reset();
}

// A display that goes away during a session takes the picture with it unless the session
// view brings the screen surface (and the loading image, while it is up) back to the
// device.
TEST(ExternalScreen, ThePictureComesBackWhenTheDisplayGoesAway) {
    RunLoop::current().makeMain();
    auto& m = ExternalScreenManager::sharedExternalScreenManager();
    Screen::resetScreens(Size(800, 600));
    m.reset();
    m.initAndDetectScreens();
    auto ext = std::make_shared<Screen>(Rect(0, 0, 1920, 1080));
    ext->setAvailableModes({{Size(1920, 1080)}});
    auto other = std::make_shared<Screen>(Rect(0, 0, 1280, 720));
    other->setAvailableModes({{Size(1280, 720)}});
    // Connected during a session, it is the next session's external display.
    m.sessionWillStart();
    Screen::connectScreen(ext);
    m.sessionDidEnd();

    auto cc = std::make_shared<ConnectionController>();
    auto v = std::make_shared<VNCView>(Rect(0, 0, 800, 600), *cc);
    v->initView();
    ASSERT_TRUE(v->scrollViewWindow());
    v->createScrollView();
    ASSERT_EQ(v->scrollView()->superview(), v->scrollViewWindow().get());
    auto window = v->scrollViewWindow();

    // Another display going away changes nothing.
    Screen::connectScreen(other);
    Screen::disconnectScreen(other);
    EXPECT_EQ(v->scrollViewWindow(), window);

    Screen::disconnectScreen(ext);
    EXPECT_EQ(v->scrollViewWindow(), nullptr);
    EXPECT_TRUE(window->isHidden());
    ASSERT_EQ(v->scrollView()->superview(), v.get());
    EXPECT_EQ(v->scrollView()->frame(), v->getMainBounds());
    EXPECT_TRUE(window->subviews().empty()) << "the loading image came back too";
    EXPECT_EQ(v->subviews().back(), v->touchScrollView()) << "touches still reach the surface";
    EXPECT_EQ(v->subviews().front(), v->scrollView()) << "the surface lies below the loading image";
    v->teardown();
    m.reset();
}

}  // namespace
}  // namespace ql
