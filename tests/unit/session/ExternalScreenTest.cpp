#include <gtest/gtest.h>

#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "screen/ExternalScreenManager.h"
#include "screen/VNCView.h"
#include "session/ConnectionController.h"

namespace ql {
namespace {

TEST(ExternalScreen, LargestModeFirstOneOfEqualArea) {
    auto& m = ExternalScreenManager::sharedExternalScreenManager();
    m.reset();
    auto s = std::make_shared<Screen>(Rect(0, 0, 1280, 720));
    s->setAvailableModes({{Size(1280, 720)}, {Size(1920, 1080), 1.0}, {Size(1920, 1080), 2.0}, {Size(1080, 1920), 1.0}});
    m.findBestAvailableModeForScreen(s);
    EXPECT_EQ(m.connectedScreenBounds(), Rect(0, 0, 1920, 1080));
    EXPECT_EQ(s->currentMode().pixelAspectRatio, 1.0) << "the earlier of two modes of the same area";
    m.findBestAvailableModeForScreen(nullptr);
    EXPECT_EQ(m.connectedScreenBounds(), Rect());
}

TEST(ExternalScreen, ConnectDisconnectAndReadiness) {
    auto& m = ExternalScreenManager::sharedExternalScreenManager();
    Screen::resetScreens(Size(800, 600));
    m.reset();
    m.initAndDetectScreens();
    EXPECT_FALSE(m.isExternalScreenConnected());
    EXPECT_EQ(m.currentScreen(), Screen::mainScreen());

    auto ext = std::make_shared<Screen>(Rect(0, 0, 1920, 1080));
    ext->setAvailableModes({{Size(1920, 1080)}});
    for (int round = 0; round < 2; ++round) {
        Screen::connectScreen(ext);
        EXPECT_TRUE(m.isExternalScreenConnected());
        EXPECT_FALSE(m.isExternalScreenConnectedAndReady()) << "not ready until a session view builds its window";
        m.setIsReady(true);
        EXPECT_TRUE(m.isExternalScreenConnectedAndReady());
        EXPECT_EQ(m.currentScreen(), ext);
        Screen::disconnectScreen(ext);
        EXPECT_FALSE(m.isExternalScreenConnected());
        EXPECT_FALSE(m.isReady());
    }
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
    Screen::connectScreen(ext);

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
