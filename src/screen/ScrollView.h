// The remote-screen surface of a session. Its content is the frame buffer at the zoom
// factor (points per frame-buffer pixel), cut into 512-point tiles that follow the visible
// area; decoded rectangles reach the tiles through the update queue.
//
// Zoom and panning: the zoom factor starts at a fit factor (the whole screen, or the best
// fit) and stays between the fit-all factor and 2; a pinch first scales the existing tiles
// (a transform of their container, nothing redrawn) and doZoomFinal then lays the content
// out at the new size. The view pans only through setCorrectedContentOffset, which keeps
// the content inside the view or centred in it; the part of the view that the soft
// keyboard and the keypad cover (the keyboard band) does not count as visible. A one-finger
// flick glides on with momentum, ticking on the main loop's clock.
//
// Input: touches (forwarded by the session view's touch layer) go through a state machine
// of one-shot timers: taps and double taps click, a drag moves the pointer (relative mode)
// or pans (absolute mode), two fingers right-click, scroll and pinch, three and four
// fingers zoom, show the keyboard, go full screen and switch applications. A desktop mouse
// drives the remote pointer directly (buttons 1-3 and the wheel), zooms with Ctrl+Alt and
// the wheel, and pans by resting near an edge of the view. Every pointer event leaves
// through the session's PointerInputSink (the session controller).
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/RunLoop.h"
#include "platform/ui/Controls.h"
#include "platform/ui/ScrollView.h"
#include "screen/ScreenView.h"
#include "screen/UpdateQueue.h"
#include "session/SessionScreen.h"

namespace ql {

class VNCView;
class ConnectionController;
class ServerInfo;

namespace screen {

// The soft keyboard and the remote keypad as the surface sees them (the keyboard display
// and the keypad fill these in; what is left empty counts as hidden). The band they cover
// at the bottom is always recomputed from them, never patched by adding and subtracting.
struct InputPanels {
    std::function<double()> keypadHeight;    // 0 while the keypad is hidden
    std::function<double()> keyboardHeight;  // 0 while the keyboard is hidden or undocked
    // True while the keyboard swaps to or from its compose box (the band waits).
    std::function<bool()> isTransitioning;
    std::function<bool()> keyboardVisible;
    std::function<void(bool hidden)> setKeyboardHidden;
    // A tap clears the text the keyboard shows of what was typed.
    std::function<void()> clearDisplayedText;
};

class ScrollView : public ql::ScrollView {
public:
    ScrollView(const Rect& frame, VNCView* vncView, ConnectionController* cc, std::shared_ptr<FrameBuffer> fb);
    ~ScrollView() override;

    // Initial zoom, pointer image, pointer at the centre, tiles laid out.
    void viewWillAppear();
    // Re-reads the record (picture on or off, pointer shown or not).
    void handleUpdatedServerInfo();

    // ---- update queue and tiles ----
    const std::shared_ptr<UpdateQueue>& updateQueue() const { return queue_; }
    void scheduleUpdate();
    void actualConsumeUpdateArray();
    // Moves tiles so that the cells around the centre of the visible area are covered
    // (adds tiles when the visible area has grown past what the grid covers).
    void updateScreenViews();
    Point screenCenterOffset() const;
    // Tiles a grid needs so that a window of it always covers the visible area.
    static int gridSizeFor(const Size& visible, double zoomFactor, int minimum);
    int matrixSize() const { return n_; }
    const std::vector<std::shared_ptr<ScreenView>>& screenViews() const { return tiles_; }
    View* holderView() const { return holderView_.get(); }
    bool quitting() const { return queue_->quitting(); }
    void setQuitting(bool q);
    bool fullUpdateNeeded() const { return queue_->fullUpdateNeeded(); }
    void setFullUpdateNeeded(bool f) { queue_->setFullUpdateNeeded(f); }
    bool isZooming() const { return isZooming_; }
    void setIsZooming(bool z) { isZooming_ = z; }
    bool isPinching() const { return isPinching_; }
    void drawRect(GraphicsContext& ctx, const Rect& r) override;
    void layoutSubviews() override;

    // ---- zoom ----
    double zoomFactor() const { return zoomFactor_; }
    double pureZoomFactor() const { return pureZoomFactor_; }
    double fitWidthZoomFactor() const;
    double fitHeightZoomFactor() const;
    double fitBestZoomFactor() const;
    double fitAllZoomFactor() const;
    // The height of the view that shows the picture: the bounds less the keyboard band,
    // at least 1.
    double visibleHeight() const;
    // Preview of a zoom: clamped, snapped, applied as a transform of the tiles.
    void doZoom(double z);
    // Lays the content out at the zoom factor.
    void doZoomFinal();
    // The three-finger tap zoom: 1, the pure factor or the best fit in turn.
    void doNiceZoom();
    void saveZoomState();
    void restoreZoomState();
    bool zoomFitsAll() const { return zoomFitsAll_; }
    bool zoomFitsWidth() const { return zoomFitsWidth_; }
    bool zoomFitsHeight() const { return zoomFitsHeight_; }
    bool isNiceZooming() const { return isNiceZooming_; }
    // A zoom by a factor from the keys or the wheel: about the desktop mouse when it is over
    // the surface, else about the pointer; the point stays where it is on the screen.
    void zoomAroundPointer(double factor);
    void zoomToFitAll();

    // ---- panning ----
    // The platform's own offset changes are ignored: the view pans only through
    // setCorrectedContentOffset.
    void setContentOffset(const Point& p) override;
    void setContentOffset(const Point& p, bool animated) override;
    void setCorrectedContentOffset(const Point& p, bool animated, bool ignoreInset);
    void setContentSize(const Size& s) override;
    // Centres the visible area on the pointer.
    void updateContentPosition();
    double horizontalInset() const { return horizontalInset_; }
    double verticalInset() const { return verticalInset_; }

    // ---- the keyboard band ----
    void setInputPanels(InputPanels p) { panels_ = std::move(p); }
    // The band's height (argument 0: nothing while the picture is on an external display).
    int heightOfDisplayedElements(int forDevice) const;
    double keyboardBandHeight() const;
    // The keyboard or the keypad came or went: the band is recomputed and the view glides
    // to keep the pointer in the visible part.
    void willShowOrHideKeyboardOrRemote();

    // ---- rotation, full screen, remote size ----
    void willRotateToInterfaceOrientation(int orientation, double duration);
    void willAnimateRotationToInterfaceOrientation(int orientation, double duration);
    void finishedRotating();
    void completeRotation();
    bool isRotating() const { return isRotating_; }
    // The remote screen changed its size: fade out, lay out at the fit factors, fade in.
    void resetView();

    // ---- momentum ----
    void accumulateMomentumWithMovement(const Point& m, double timeSinceLastTouch);
    void startHandlingMoveMomentum();
    Point momentum() const { return momentum_; }
    bool isMomentumRunning() const { return momentumTimer_ != nullptr; }
    static constexpr double kMomentumTimer = 0.01;

    // ---- touches ----
    void touchesBegan(const TouchSet& t, Event* e) override;
    void touchesMoved(const TouchSet& t, Event* e) override;
    void touchesEnded(const TouchSet& t, Event* e) override;
    // A cancelled touch ends like a lift that clicks nothing.
    void touchesCancelled(const TouchSet& t, Event* e) override;
    // Where touches are measured: the touch layer on the device (the surface itself when
    // none is set). On an external display the surface is larger than the layer; touch
    // points are scaled to it.
    void setTouchSpace(View* v) { touchSpace_ = v; }

    // ---- the desktop mouse ----
    bool wantsMouseEvents() const override { return true; }
    bool mouseEvent(const MouseEvent& e) override;
    // A mouse event in the touch layer's coordinates (scaled to the surface).
    bool mouseEventInTouchSpace(const MouseEvent& e);
    // Lets go of the mouse buttons held on the remote computer and ends a touch gesture
    // as a cancel does (the window lost the focus).
    void releaseInput();

    // ---- the pointer ----
    // Button 0 is a move; 1 left, 2 middle, 3 right, 4/5 wheel up/down, 6/7 left/right.
    void sendMouseButton(int button, bool down);
    void sendMouseMove() { sendMouseButton(0, false); }
    void sendClickDown();
    // From the delayed-up timer (timer) or directly (null, always honoured).
    void sendClickUp(const Timer* timer);
    void sendVerticalScroll(bool down);
    void sendHorizontalScroll(bool right);
    void updateCursor();
    // The server's pointer position (frame-buffer pixels).
    void setCursorLocation(int x, int y);
    void scaleCursor();
    Point lastSentMouseLocation() const { return lastSentMouseLocation_; }
    void setLastSentMouseLocation(const Point& p) { lastSentMouseLocation_ = p; }
    Point cursorLocation() const { return cursorLocation_; }
    uint8_t lastMask() const { return lastMask_; }
    bool isTouchscreenClicked() const { return isTouchscreenClicked_; }
    bool isAppSelecting() const { return isAppSelecting_; }
    int fourFingerState() const { return fourFingerState_; }
    View* cursorView() const { return cursor_.get(); }
    // Frame-buffer position under a point of the touch space (surface frame and content
    // offset taken into account).
    Point clientDimensionsToServerDimensions(const Point& p) const;
    int scrollThreshold() const { return scrollthreshold_; }
    // The process-wide wheel accumulators of the two-finger scroll.
    static int verticalScrollAccumulator();
    static int horizontalScrollAccumulator();

    // Smoothing of finger movements: d unchanged when minThreshold > 10; else the first c
    // from 10 down to minThreshold with |d| > c gives (c / mud + 1) × d.
    static float smooth(float d, int minThreshold, int mud);
    static float smooth(float d) { return smooth(d, 1, 5); }

private:
    friend struct ScrollViewTestAccess;
    const ServerInfo* record() const;
    int fbWidth() const;
    int fbHeight() const;
    bool externalReady() const;
    Rect externalBounds() const;
    bool pictureOn() const;
    bool absoluteMode() const;
    bool controlsEnabled() const;
    int computerType() const;
    void addTiles(int count);
    void parkTiles();
    void moveContentOffset(const Point& p);
    void applyZoomTransform(double factor);
    void recomputeKeyboardBand();
    void stopMomentum();
    void handleMoveMomentum();
    Point touchPoint(const Touch* t) const;
    Size touchSpaceSize() const;
    void sendPointer(uint8_t mask);
    void sendKeyAlias(const std::string& alias);
    void sendKey(const std::string& key, int pressType);
    void toolbarToggleModifier(int index);
    void cancelTimer(TimerRef& t);
    // A one-shot timer on the main loop that calls fn while this surface lives.
    TimerRef after(double seconds, std::function<void(ScrollView&, Timer&)> fn);
    void shouldntSendClickDown(Timer&);
    void shouldntSendDoubleClickFull(Timer&);
    void switchClickToDrag(Timer&);
    void shouldntSendRightClick(Timer&);
    void delayedClickUp(Timer&);
    void undoFourFingerState(Timer&);
    void oneFingerMove(const Touch* t);
    void multiFingerMove(const Event* e);
    void handleThreeFingerGesture(int type);
    void handleFourFingerGesture(int type);
    void endAppSelection();
    void endPinch();
    void alternativeRightClick();
    void resetTouchState();
    void edgeScrollTick();
    void updateEdgeScroll(const Point& surfacePoint);
    void zoomAboutPoint(double factor, const Point& visiblePoint);
    void zoomAroundPointerTo(double z);
    bool keyboardIsVisible() const { return panels_.keyboardVisible && panels_.keyboardVisible(); }
    void setKeyboardHidden(bool hidden) {
        if (panels_.setKeyboardHidden) panels_.setKeyboardHidden(hidden);
    }
    void refreshToolbarHighlights();
    double sanitizedZoom() const;

    VNCView* vncView_;
    ConnectionController* cc_;
    PointerInputSink* sink_;
    std::shared_ptr<FrameBuffer> fb_;
    std::shared_ptr<FrameBufferSource> source_;
    std::shared_ptr<View> holderView_;
    std::vector<std::shared_ptr<ScreenView>> tiles_;
    std::shared_ptr<UpdateQueue> queue_;
    std::shared_ptr<ImageView> cursor_;
    View* touchSpace_ = nullptr;
    int n_ = 0;
    int previousHitRow_ = -100, previousHitCol_ = -100;
    Size laidOutFor_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);

    // Zoom and panning.
    double previousZoomFactor_ = 0;
    double zoomFactor_ = 1;
    double pureZoomFactor_ = 1;
    bool zoomStartedAtOne_ = false, wasInDeadZone_ = false;
    double verticalInset_ = 0, horizontalInset_ = 0;
    bool zoomFitsWidth_ = false, zoomFitsHeight_ = false, zoomFitsAll_ = true;
    bool isZooming_ = false;
    bool isRotating_ = false;
    double keyboardBand_ = 0;
    InputPanels panels_;
    int finishedFinalRotationAnimation_ = 1;
    Point cursorLocation_;
    Point cursorInSuperview_;
    Point momentum_;
    double lastMomentumLimit_ = 0;
    TimerRef momentumTimer_;
    bool isNiceZooming_ = false;
    bool wasLastNiceZoomPureZoom_ = false;
    bool keyboardVisible_ = false;
    bool zoomByMouse_ = false;  // the zoom keeps the point under the mouse where it is

    // Touches.
    Point firstTouchPosition_, nextMousePosition_;
    Point initialFirstTouchPosition_, initialSecondTouchPosition_;
    Point lastTouchPosition_;
    int64_t firstTouch_ = 0;
    bool hasFirstTouch_ = false;
    double initialDistance_ = 0, currentDistance_ = 0;
    double initialZoomFactor_ = 1;
    bool isMultiTouching_ = false;
    bool isMoving_ = false;
    bool isTouching_ = false;
    bool isTwoFingerScrolling_ = false;
    bool hasHorizontallySwiped_ = false;
    bool isPinching_ = false;
    bool isAppSelecting_ = false;
    bool shouldEndAppSelection_ = false;
    bool isTouchscreenPanning_ = false;
    bool isTouchscreenClicked_ = false;
    bool canTouchscreenPan_ = false;
    bool isDoubleClickSamePosition_ = false;
    int fourFingerState_ = 0;
    int threeFingerGestureDoneDuringThisTouch_ = 0;
    int fourFingerGestureDoneDuringThisTouch_ = 0;
    double lastTouchTime_ = 0;
    Point lastSentMouseLocation_;
    uint8_t lastMask_ = 0;
    bool shouldSendClickDown_ = false;
    bool shouldSendClickUp_ = false;
    bool shouldSendDoubleClickFull_ = false;
    bool shouldSendRightClick_ = false;
    bool shouldSendNiceZoom_ = false;
    bool shouldUndoFourFingerGesture_ = false;
    bool endHasBegun_ = false;
    int fingerCount_ = 0;
    bool isSimulatingEdgeNudge_ = false;
    bool altRightClickCtrl_ = false;  // the alternative right click holds Ctrl itself
    int scrollthreshold_ = 30;
    TimerRef sendClickUpTimer_, tapTimer_, doubleClickTimer_, dragTimer_, rightClickTimer_, fourFingerTimer_;

    // The desktop mouse.
    uint8_t mouseMask_ = 0;
    double wheelRemainderX_ = 0, wheelRemainderY_ = 0;
    Point mousePoint_;  // the last mouse position (surface coordinates)
    // What moved the pointer last. The drawn arrow shows only after a touch: a desktop's
    // mouse shows where it is itself, and so does the remote picture's own pointer, so that
    // a session starts with no arrow of its own at a place nobody pointed at.
    enum class PointerBy { Nothing, Mouse, Touch };
    PointerBy pointerBy_ = PointerBy::Nothing;
    TimerRef edgeTimer_;
    uint64_t resignObserver_ = 0;
};

}  // namespace screen
}  // namespace ql
