// What the session controller needs of the session's screen side (the session view and its
// screen surface), which lives in a higher layer. The screen layer registers a factory at
// start-up; the controller never names the screen classes.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/ui/View.h"
#include "session/rfb/FrameBuffer.h"
#include "session/rfb/RfbTypes.h"

namespace ql {

class ConnectionController;

// The queue through which decoded rectangles reach the screen tiles. Thread-safe: the
// connection thread queues, the main thread drains. It outlives its surface when the
// connection thread still holds it.
class ScreenUpdateQueue {
public:
    virtual ~ScreenUpdateQueue() = default;
    virtual void updateScreenViewsWithRect(const FbRect& r) = 0;
    // After the last rectangle of a server update (connection thread).
    virtual void updateFinished() {}
    virtual bool quitting() const = 0;
    virtual void setQuitting(bool q) = 0;
    virtual bool fullUpdateNeeded() const = 0;
    virtual void setFullUpdateNeeded(bool f) = 0;
};

// Where the screen's pointer events go: the session controller of the protocol (VNC sends
// RFB pointer events; an RDP controller turns them into its own input). Main thread only.
class PointerInputSink {
public:
    virtual ~PointerInputSink() = default;
    // One pointer event: the button mask and the position in frame-buffer pixels.
    virtual void sendPointerInput(const _rfbPointerEventMsg& event) = 0;
    // Asks for a screen update soon (the picture follows the pointer).
    virtual void requestDelayedUpdate() = 0;
};

// The session view as the controller drives it. Main thread only.
class SessionScreen {
public:
    virtual ~SessionScreen() = default;
    virtual ViewRef view() = 0;

    // Set-up, in this order: made by the factory, added to the controller's view, initView.
    virtual void initView() = 0;
    // The remote screen's size is known (the frame buffer exists).
    virtual void createScrollView() = 0;
    // The queue of the screen surface; none before createScrollView.
    virtual std::shared_ptr<ScreenUpdateQueue> updateQueue() const = 0;
    // Fades the screen in once the first full update has been decoded.
    virtual void showView() = 0;

    // Progress.
    virtual void connectionStateUpdated(int state) = 0;
    virtual void connectionStateUpdated() = 0;
    virtual int connectionState() const = 0;
    virtual void updatePercentConsumed(int percent) = 0;
    virtual void cancelDisconnectSheet() = 0;
    // The server holds its answer as one does that asks the person at the computer whether
    // to let the connection in: the progress says so until the next stage.
    virtual void waitingForAcceptance() {}
    // The session waits on something before the computer itself (an RD gateway): the
    // progress says `text` (already localized) until the next stage, or until it is called
    // with "" once the computer answers, which gives the stage's own text back.
    virtual void showProgressText(const std::string& text) { (void)text; }

    // Alerts; answering them ends the session.
    virtual void connectionErrorWithTitle(const std::string& title, const std::string& text) = 0;
    virtual void connectionErrorWithText(const std::string& text) = 0;
    virtual void connectionErrorIncorrectPassword() = 0;
    // The SSH server's host key is new or differs from the record's pin: asks the user,
    // who accepts it (the record keeps the new pin and the login goes on) or ends the
    // session.
    virtual void connectionWarningSSHKeyChanged() = 0;
    // An RDP server (or its gateway) shows a certificate that is not the one accepted
    // before for that host and port (`changed`), or none was accepted yet. Asks the user,
    // who accepts it (answer true) or refuses it; a changed certificate is refused unless
    // Accept itself is chosen. The answer comes exactly once, on the main thread; a
    // session view that goes away first answers false.
    struct CertificatePrompt {
        std::string host;
        int port = 0;
        std::string subject;
        std::string issuer;
        std::string fingerprint;  // SHA-256, hex pairs joined by colons
        bool changed = false;
        bool gateway = false;
    };
    virtual void confirmServerCertificate(const CertificatePrompt&, std::function<void(bool)> answer) {
        answer(false);
    }

    // Server-driven screen changes.
    virtual void setCursorLocation(int x, int y) = 0;
    virtual void resetView() = 0;

    // The loading image (removed at the end of the fade-in).
    virtual bool hasLoadingImage() const = 0;
    virtual void removeLoadingImage() = 0;
    // The fade-in has ended while the session goes on: the input handlers finish their
    // set-up (the Apple server's Option-key aliases, the modifier bar).
    virtual void revealFinished() {}
    // The server reports one display (false) or several (true): the toolbar's display
    // chooser comes or goes.
    virtual void setMultiMonitorIconShown(bool shown) { (void)shown; }
    // The controller's rotation calls (screenShown: the first update is on screen).
    virtual void willRotateToInterfaceOrientation(int orientation, double duration) { (void)orientation, (void)duration; }
    virtual void willAnimateRotationToInterfaceOrientation(int orientation, double duration) {
        (void)orientation, (void)duration;
    }
    virtual void didRotateFromInterfaceOrientation(int fromOrientation, bool screenShown) {
        (void)fromOrientation, (void)screenShown;
    }
    virtual void didReceiveMemoryWarning() {}
    // The session is over: stop drawing, drop the handlers.
    virtual void teardown() = 0;
};

using SessionScreenFactory = std::function<std::shared_ptr<SessionScreen>(const Rect& frame, ConnectionController& cc)>;
void setSessionScreenFactory(SessionScreenFactory factory);
SessionScreenFactory sessionScreenFactory();

// The Windows keyboard layout id an RDP session announces for a record's keyboard layout id
// ("" for the automatic layout), -1 when the layout tables have none. The screen layer,
// which holds the tables, registers it with its factory; any thread may call it.
using RdpKeyboardLayoutProvider = std::function<int(const std::string& layoutId)>;
void setRdpKeyboardLayoutProvider(RdpKeyboardLayoutProvider provider);
int rdpKeyboardLayoutForMappingID(const std::string& layoutId);

}  // namespace ql
