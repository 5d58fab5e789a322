// The root view of one remote session: the loading image and progress while the connection
// is made, the sheet that cancels it, the remote-screen surface once the server's screen
// size is known (on an external display when one is connected), the session's alerts, and
// the hardware keys of the desktop keyboard.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/Controls.h"
#include "platform/ui/View.h"
#include "screen/FullScreenBar.h"
#include "screen/MessageOverlay.h"
#include "screen/ScrollView.h"
#include "session/SessionScreen.h"

namespace ql {

class ConnectionController;
class KeyboardHandler;
class RemoteHandler;
class ToolbarHandler;

// Delivers the touches over the screen area to the screen surface, which may live in a
// window on an external display (touch points are then scaled to it). The mouse goes the
// same way.
class TouchScrollView : public View {
public:
    explicit TouchScrollView(const Rect& f) : View(f) {}
    void setDelegate(screen::ScrollView* d) { delegate_ = d; }
    screen::ScrollView* delegate() const { return delegate_; }
    void touchesBegan(const TouchSet& t, Event* e) override;
    void touchesMoved(const TouchSet& t, Event* e) override;
    void touchesEnded(const TouchSet& t, Event* e) override;
    void touchesCancelled(const TouchSet& t, Event* e) override;
    bool wantsMouseEvents() const override { return delegate_ != nullptr; }
    bool mouseEvent(const MouseEvent& e) override;
    // Hears where the pointer moves (in this view's coordinates) before the surface does.
    void setPointerObserver(std::function<void(const Point&)> fn) { pointerObserver_ = std::move(fn); }

private:
    screen::ScrollView* delegate_ = nullptr;
    std::function<void(const Point&)> pointerObserver_;
};

class VNCView : public View, public SessionScreen {
public:
    VNCView(const Rect& frame, ConnectionController& cc);
    ~VNCView() override;

    // Installs the factory through which session controllers make their session view.
    static void registerFactory();

    ConnectionController& cc() const { return cc_; }

    // SessionScreen
    ViewRef view() override { return sharedView(); }
    void initView() override;
    void createScrollView() override;
    std::shared_ptr<ScreenUpdateQueue> updateQueue() const override;
    void showView() override;
    void connectionStateUpdated(int state) override;
    void connectionStateUpdated() override { connectionStateUpdated(connectionState_ + 1); }
    int connectionState() const override { return connectionState_; }
    void updatePercentConsumed(int percent) override;
    void cancelDisconnectSheet() override;
    void waitingForAcceptance() override;
    void showProgressText(const std::string& text) override;
    void connectionErrorWithTitle(const std::string& title, const std::string& text) override;
    void connectionErrorWithText(const std::string& text) override;
    void connectionErrorIncorrectPassword() override;
    void connectionWarningSSHKeyChanged() override;
    void confirmServerCertificate(const CertificatePrompt& prompt, std::function<void(bool)> answer) override;
    void setCursorLocation(int x, int y) override;
    void resetView() override;
    bool hasLoadingImage() const override { return loadingImage_ != nullptr; }
    void removeLoadingImage() override;
    void teardown() override;

    void updateConnectionProgress();
    // The sheet with the progress and its Cancel, offered while a connection is slow.
    // The toolbar stays usable beside it (its close ends the session as Cancel does).
    void showDisconnectSheet();
    // The sheet comes after the delay of a slow connection, at the start.
    void scheduleDisconnectSheet();
    // The user accepted a server's identity (its alert put the progress aside): the
    // connection goes on, the spinner turns again and the sheet comes again as at the start.
    void resumeProgress();
    const std::string& connectionText() const { return connectionText_; }
    bool shownFatalError() const { return shownFatalError_; }
    bool canShowDisconnectSheet() const { return canShowDisconnectSheet_; }
    std::shared_ptr<AlertController> disconnectAlertController() const { return sheet_; }
    const std::shared_ptr<screen::ScrollView>& scrollView() const { return scrollView_; }
    const std::shared_ptr<TouchScrollView>& touchScrollView() const { return touchScrollView_; }
    const std::shared_ptr<Window>& scrollViewWindow() const { return scrollViewWindow_; }
    // The bounds less the toolbar band while the toolbar is shown.
    Rect getMainBounds() const;
    Rect getWindowBounds() const;
    void layoutSubviews() override;
    // Tiles per side of the screen surface's grid at the least.
    int getMatrixSize() const;

    void revealFinished() override;
    void setMultiMonitorIconShown(bool shown) override;
    void willRotateToInterfaceOrientation(int orientation, double duration) override;
    void willAnimateRotationToInterfaceOrientation(int orientation, double duration) override;
    void didRotateFromInterfaceOrientation(int fromOrientation, bool screenShown) override;
    void didReceiveMemoryWarning() override;

    // Full screen: the toolbar (and the system status bar, where the record lets the
    // session touch it) hidden, the picture taking its place.
    void setStatusBarHidden(bool hidden);
    bool isStatusBarHidden() const { return !isShowingStatusBar_; }
    void toggleStatusBar();
    bool statusBarSwitchedOff() const { return statusBarSwitchedOff_; }
    // In full screen: how to leave it, shown for a few seconds as it begins and while the
    // pointer rests at the top edge, with a button that leaves it.
    const std::shared_ptr<FullScreenBar>& fullScreenBar() const { return fullScreenBar_; }

    // A short message over the screen, gone after 1.5 s; the warning form shows a "!".
    // The warning may be asked for from any thread.
    void showTemporaryText(const std::string& text);
    void showTemporaryWarning(const std::string& text);

    // The desktop's zoom keys (Ctrl+Alt with +, - and 0): in, out, the whole screen.
    void zoomBy(double factor);
    void zoomToFitAll();

    // The session's input handlers (made by initView).
    KeyboardHandler* keyboardHandler() const { return keyboardHandler_.get(); }
    ToolbarHandler* toolbarHandler() const { return toolbarHandler_.get(); }
    RemoteHandler* remoteHandler() const { return remoteHandler_.get(); }

    // The hardware keyboard: the view is the first responder of the session until the
    // screen is shown, then the keyboard handler's hidden text views are (they take the
    // typed text and the on-screen keyboard). Its key commands are the keyboard handler's;
    // raw key events reach the handler through the application's key observer while the
    // session is connected; typed text goes to the server through the keyboard handler.
    bool canBecomeFirstResponder() const override { return true; }
    std::vector<KeyCommandRef> keyCommands() override;
    bool keyEvent(const KeyEvent& e) override;
    bool acceptsTextInput() const override { return keyboardHandler_ != nullptr && !tornDown_; }
    void insertText(const std::string& utf8) override;
    void deleteBackward() override;

    // The external display that shows the picture went away: the picture comes back here.
    void externalScreenDidDisconnect(const std::shared_ptr<Screen>& screen);

private:
    void showFatalAlert(const std::string& title, const std::string& text);
    void hideProgress();
    // A question about the server's identity waits for the person: the progress sheet goes
    // and the spinner stands still until the answer (nothing progresses meanwhile, and a
    // turning spinner would wake the application for every step under the alert).
    void pauseProgressForQuestion();
    void showOverlay(const std::string& text, bool warning);
    void sendSessionReport(const char* type);
    void statusbarDidFade();
    void followFullScreenWithWindow();

    ConnectionController& cc_;
    void installKeyboardObservers();
    void removeKeyboardObservers();

    std::unique_ptr<KeyboardHandler> keyboardHandler_;
    std::unique_ptr<ToolbarHandler> toolbarHandler_;
    std::unique_ptr<RemoteHandler> remoteHandler_;
    uint64_t resignObserver_ = 0;
    bool keyObserverInstalled_ = false;
    std::shared_ptr<screen::ScrollView> scrollView_;
    std::shared_ptr<TouchScrollView> touchScrollView_;
    std::shared_ptr<Window> scrollViewWindow_;
    std::weak_ptr<Screen> externalScreen_;  // the display scrollViewWindow_ was made for
    std::shared_ptr<View> loadingImage_;  // a spinner over the progress text
    std::shared_ptr<Label> loadingLabel_;
    std::shared_ptr<FullScreenBar> fullScreenBar_;
    std::shared_ptr<ActivityIndicatorView> spinner_;
    std::shared_ptr<AlertController> sheet_;
    std::shared_ptr<AlertView> alert_;
    std::function<void(bool)> certificateAnswer_;  // while the certificate alert waits
    int connectionState_ = 0;
    std::string connectionText_;
    bool canShowDisconnectSheet_ = true;
    bool shownFatalError_ = false;
    int percentConsumed_ = 0;
    bool tornDown_ = false;
    bool showingView_ = false;  // showView has started the fade-in
    bool isShowingStatusBar_ = true;
    bool statusBarSwitchedOff_ = false;
    bool reportedEnd_ = false;
    Size laidOutSize_;
    bool countedSession_ = false;  // told the external-display manager a session runs
    std::vector<KeyCommandRef> zoomCommands_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace ql
