#include <gtest/gtest.h>

#include "platform/NotificationCenter.h"
#include "screen/ExternalScreenManager.h"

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

}  // namespace
}  // namespace ql
