// Follows the displays coming and going and picks the external display: on a desktop, a
// display connected while a session runs (the monitors that make up the desktop, at launch
// or when a session starts, stay the desktop's). The session view puts the remote screen
// there, laid out for the display's current mode, keeping touches on the window.
#pragma once

#include <memory>

#include "platform/NotificationCenter.h"
#include "platform/ui/Application.h"

namespace ql {

class ExternalScreenManager {
public:
    static ExternalScreenManager& sharedExternalScreenManager();

    // Starts following the display notifications (once, at launch). The displays there
    // are now are the desktop's.
    void initAndDetectScreens();
    // The first screen other than the main one (its bounds chosen), or null.
    std::shared_ptr<Screen> findExternallyConnectedScreen();
    // The bounds a picture on the display is laid out for: its current mode (a desktop's
    // monitor keeps the mode its desktop uses).
    void findBestAvailableModeForScreen(const std::shared_ptr<Screen>& s);
    void screenDidConnect(const Notification& n);
    void screenDidDisconnect(const Notification& n);

    // A session view comes and goes: a display that connects in between is external.
    void sessionWillStart() { ++sessions_; }
    void sessionDidEnd() {
        if (sessions_ > 0) --sessions_;
    }
    bool isSessionRunning() const { return sessions_ > 0; }

    bool isExternalScreenConnected() const { return connectedScreen_ != nullptr; }
    bool isExternalScreenConnectedAndReady() const { return isExternalScreenConnected() && isReady_; }
    std::shared_ptr<Screen> currentScreen() const;

    const std::shared_ptr<Screen>& connectedScreen() const { return connectedScreen_; }
    void setConnectedScreen(std::shared_ptr<Screen> s) { connectedScreen_ = std::move(s); }
    Rect connectedScreenBounds() const { return connectedScreenBounds_; }
    void setConnectedScreenBounds(const Rect& r) { connectedScreenBounds_ = r; }
    bool isReady() const { return isReady_; }
    void setIsReady(bool r) { isReady_ = r; }

    // Forgets everything (tests).
    void reset();

private:
    ExternalScreenManager() = default;
    std::shared_ptr<Screen> connectedScreen_;
    Rect connectedScreenBounds_;
    bool isReady_ = false;
    bool observing_ = false;
    int sessions_ = 0;
};

}  // namespace ql
