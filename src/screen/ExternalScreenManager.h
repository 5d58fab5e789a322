// Finds an external display, picks its largest mode, and follows displays coming and
// going. The session view puts the remote screen there, keeping touches on the device.
#pragma once

#include <memory>

#include "platform/NotificationCenter.h"
#include "platform/ui/Application.h"

namespace ql {

class ExternalScreenManager {
public:
    static ExternalScreenManager& sharedExternalScreenManager();

    // Starts following the display notifications (once, at launch).
    void initAndDetectScreens();
    std::shared_ptr<Screen> findExternallyConnectedScreen();
    void findBestAvailableModeForScreen(const std::shared_ptr<Screen>& s);
    void screenDidConnect(const Notification& n);
    void screenDidDisconnect(const Notification& n);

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
};

}  // namespace ql
