#include "screen/ExternalScreenManager.h"

namespace ql {

ExternalScreenManager& ExternalScreenManager::sharedExternalScreenManager() {
    static ExternalScreenManager* m = new ExternalScreenManager();  // lives for the process
    return *m;
}

void ExternalScreenManager::initAndDetectScreens() {
    connectedScreen_ = findExternallyConnectedScreen();
    if (observing_) return;
    observing_ = true;
    auto& nc = NotificationCenter::defaultCenter();
    nc.addObserver(this, kScreenDidConnectNotification, [this](const Notification& n) { screenDidConnect(n); });
    nc.addObserver(this, kScreenDidDisconnectNotification, [this](const Notification& n) { screenDidDisconnect(n); });
}

std::shared_ptr<Screen> ExternalScreenManager::findExternallyConnectedScreen() {
    auto main = Screen::mainScreen();
    for (const auto& s : Screen::screens()) {
        if (s && s != main) {
            findBestAvailableModeForScreen(s);
            return s;
        }
    }
    return nullptr;
}

void ExternalScreenManager::findBestAvailableModeForScreen(const std::shared_ptr<Screen>& s) {
    connectedScreenBounds_ = Rect();
    if (!s) return;
    const ScreenMode* best = nullptr;
    for (const auto& m : s->availableModes()) {
        if (m.size.width * m.size.height > connectedScreenBounds_.width() * connectedScreenBounds_.height()) {
            connectedScreenBounds_ = Rect(0, 0, m.size.width, m.size.height);
            best = &m;
        }
    }
    if (best) s->setCurrentMode(*best);
}

void ExternalScreenManager::screenDidConnect(const Notification& n) {
    connectedScreen_ = n.objectAs<std::shared_ptr<Screen>>();
    isReady_ = false;
    findBestAvailableModeForScreen(connectedScreen_);
}

void ExternalScreenManager::screenDidDisconnect(const Notification&) {
    connectedScreen_.reset();
    isReady_ = false;
}

std::shared_ptr<Screen> ExternalScreenManager::currentScreen() const {
    return connectedScreen_ ? connectedScreen_ : Screen::mainScreen();
}

void ExternalScreenManager::reset() {
    connectedScreen_.reset();
    connectedScreenBounds_ = Rect();
    isReady_ = false;
}

}  // namespace ql
