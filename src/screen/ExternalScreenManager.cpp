#include "screen/ExternalScreenManager.h"

namespace ql {

ExternalScreenManager& ExternalScreenManager::sharedExternalScreenManager() {
    static ExternalScreenManager* m = new ExternalScreenManager();  // lives for the process
    return *m;
}

void ExternalScreenManager::initAndDetectScreens() {
    // The monitors of the desktop at launch are not external displays: a session's picture
    // stays in the window.
    connectedScreen_.reset();
    isReady_ = false;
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
    // A monitor's largest mode is not the one it shows: the desktop chose its mode, which
    // the application leaves alone.
    Size size = s->currentMode().size;
    if (size.width > 0 && size.height > 0) connectedScreenBounds_ = Rect(0, 0, size.width, size.height);
}

void ExternalScreenManager::screenDidConnect(const Notification& n) {
    auto s = n.objectAs<std::shared_ptr<Screen>>();
    // Only a display that comes while a session runs is an external display; one that
    // comes between sessions joins the desktop.
    if (!s || !isSessionRunning()) return;
    connectedScreen_ = s;
    isReady_ = false;
    findBestAvailableModeForScreen(connectedScreen_);
}

void ExternalScreenManager::screenDidDisconnect(const Notification& n) {
    auto s = n.objectAs<std::shared_ptr<Screen>>();
    // A monitor of the desktop going away leaves the external display as it is.
    if (connectedScreen_ && s && s != connectedScreen_) return;
    connectedScreen_.reset();
    connectedScreenBounds_ = Rect();
    isReady_ = false;
}

std::shared_ptr<Screen> ExternalScreenManager::currentScreen() const {
    return connectedScreen_ ? connectedScreen_ : Screen::mainScreen();
}

void ExternalScreenManager::reset() {
    connectedScreen_.reset();
    connectedScreenBounds_ = Rect();
    isReady_ = false;
    sessions_ = 0;
}

}  // namespace ql
