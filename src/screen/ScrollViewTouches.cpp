// The surface's touches, the desktop mouse and the pointer path.
#include <arpa/inet.h>

#include <algorithm>
#include <cmath>

#include "catalogue/ServerInfo.h"
#include "platform/ui/Controls.h"
#include "screen/KeyTypePair.h"
#include "screen/KeyboardHandler.h"
#include "screen/ScrollView.h"
#include "screen/ToolbarHandler.h"
#include "screen/VNCView.h"
#include "session/ConnectionController.h"

namespace ql::screen {

namespace {
// The wheel accumulators of the two-finger scroll: one pair for the whole process,
// surviving from one touch to the next.
int gVerticalScroll = 0;
int gHorizontalScroll = 0;

double distance(const Point& a, const Point& b) { return std::hypot(a.x - b.x, a.y - b.y); }

// A finger held still still trembles by a point or two on a touch screen: movements up to
// this far from where the finger came down are not yet a drag.
constexpr double kTouchSlop = 4;
// The desktop mouse pans the view while it rests this close to an edge.
constexpr double kEdgeBand = 16;
// At the outermost edge the view pans 24 points a tick, which is 24 / 0.016 = 1500 points a second
// at most. The first tick waits kEdgeDelay instead, so a mouse that merely crosses the band on its
// way out moves nothing.
constexpr double kEdgeTick = 0.016;
constexpr double kEdgeDelay = 0.15;
constexpr double kEdgeMaxStep = 24;
// Ctrl+Alt and the wheel zoom by this much per step.
constexpr double kWheelZoomStep = 1.25;
}  // namespace

int ScrollView::verticalScrollAccumulator() { return gVerticalScroll; }
int ScrollView::horizontalScrollAccumulator() { return gHorizontalScroll; }

// The comparison is strict and starts at 10, so the factor grows in whole steps and stops growing
// there. With the defaults (1, 5), d = 3.5 fails down to c = 3 and gives (3/5 + 1) × 3.5 = 5.6, d
// = 12 gives 3 × 12 = 36, and d = 1 comes back as it is. The sign of d is kept.
float ScrollView::smooth(float d, int minThreshold, int mud) {
    if (minThreshold > 10) return d;
    for (int c = 10; c >= minThreshold; --c)
        if (std::fabs(d) > float(c)) return (float(c) / float(mud) + 1.0f) * d;
    return d;
}

// ---------------------------------------------------------------- helpers

void ScrollView::cancelTimer(TimerRef& t) {
    // An empty reference is fine. The member is emptied as well as the timer stopped, because
    // other code reads a null reference as "nothing pending" (updateEdgeScroll does so for
    // edgeTimer_).
    if (t) t->invalidate();
    t.reset();
}

// The main loop may still hold the timer when the surface is destroyed, and the closure has a
// plain this. The weak reference to alive_ guards it: alive_ dies with the surface, lock() then
// fails and fn is not run. Callers keep the returned reference in a member so that cancelTimer can
// reach it, and the handler empties that member once the timer has fired.
TimerRef ScrollView::after(double seconds, std::function<void(ScrollView&, Timer&)> fn) {
    std::weak_ptr<int> alive = alive_;
    return RunLoop::main().addTimer(seconds, false, [this, alive, fn = std::move(fn)](Timer& t) {
        if (alive.lock()) fn(*this, t);
    });
}

Size ScrollView::touchSpaceSize() const {
    if (!touchSpace_) return bounds().size;
    return touchSpace_->bounds().size;
}

// The result is in points of the visible part of the surface, with the content offset taken out;
// clientDimensionsToServerDimensions adds the offset back. With a touch layer 400 points wide over
// a surface 1920 wide, x = 100 becomes 100 × 1920 / 400 = 480. An empty layer is not scaled, which
// avoids a division by zero.
Point ScrollView::touchPoint(const Touch* t) const {
    if (!touchSpace_) return t->locationInView(this) - contentOffset();
    // The touch layer covers the surface on the device; on an external display the surface
    // is larger, and a touch point stands for the same place of it.
    Point p = t->locationInView(touchSpace_);
    Size s = touchSpaceSize();
    if (s.width > 0 && s.height > 0 && (s.width != bounds().width() || s.height != bounds().height()))
        p = Point(p.x * bounds().width() / s.width, p.y * bounds().height() / s.height);
    return p;
}

// At zoom 0.5 with a content offset of (100, 0), the point (50, 20) maps to ((50 + 100) / 0.5, 20
// / 0.5) = (300, 40). The result is neither rounded nor limited to the frame buffer; the pointer
// path clamps it later.
Point ScrollView::clientDimensionsToServerDimensions(const Point& p) const {
    double z = sanitizedZoom();
    Point o = contentOffset();
    return Point((p.x + o.x) / z, (p.y + o.y) / z);
}

void ScrollView::sendKeyAlias(const std::string& alias) {
    if (vncView_ && vncView_->keyboardHandler()) vncView_->keyboardHandler()->sendKeyAlias(alias);
}

void ScrollView::sendKey(const std::string& key, int pressType) {
    if (vncView_ && vncView_->keyboardHandler()) vncView_->keyboardHandler()->sendKey(key, pressType);
}

// ---------------------------------------------------------------- the pointer

void ScrollView::updateCursor() {
    // A zero, negative or non-finite factor is replaced in the field itself, so that the product
    // below and later readers of zoomFactor_ get a usable number. The pointer image is placed in
    // content coordinates, hence no offset here.
    if (!std::isfinite(zoomFactor_) || zoomFactor_ <= 0) zoomFactor_ = sanitizedZoom();
    cursorLocation_ = lastSentMouseLocation_ * zoomFactor_;
    if (cursor_) cursor_->setCenter(cursorLocation_);
}

void ScrollView::setCursorLocation(int x, int y) {
    // While a finger is moving the pointer, positions from the server are ignored; otherwise a
    // late one would pull the pointer back under the finger.
    if (isMoving_ || quitting()) return;
    if (x > 100000) x = 0;
    if (y > 100000) y = 0;
    // The inner max keeps the upper bound from falling below 0 while the frame buffer has no size,
    // since std::clamp requires an ordered range. A position equal to the width or height gets
    // through here and is narrowed to the last pixel by sendPointer.
    lastSentMouseLocation_ = Point(std::clamp(x, 0, std::max(0, fbWidth())), std::clamp(y, 0, std::max(0, fbHeight())));
    updateCursor();
    // (A desktop mouse over the surface is where the pointer is: the view stays.)
    if (pointerBy_ != PointerBy::Mouse) updateContentPosition();
    updateScreenViews();
}

// A short pulse at the pointer: the image jumps to full opacity at half size with no animation,
// then grows to 1.3 and fades out in 0.2 s. The blocks hold their own shared reference, so the
// image stays alive until they are done with it.
void ScrollView::scaleCursor() {
    if (!cursor_) return;
    auto c = cursor_;
    View::performWithoutAnimation([c] {
        c->setAlpha(1);
        c->setTransform(AffineTransform::makeScale(0.5, 0.5));
    });
    View::animate(0.2, [c] {
        c->setAlpha(0);
        c->setTransform(AffineTransform::makeScale(1.3, 1.3));
    });
}

// The last step of both the touch and the mouse path. The mask is the complete button state, not a
// change: bit 0 is button 1, and a button missing from it counts as released. A view-only session
// sends no event but still asks for an update.
void ScrollView::sendPointer(uint8_t mask) {
    if (controlsEnabled() && sink_) {
        _rfbPointerEventMsg m{};
        m.type = 5;
        m.buttonMask = mask;
        // Truncated toward zero, in the frame buffer (never outside it).
        int x = std::clamp(int(lastSentMouseLocation_.x), 0, std::max(0, fbWidth() - 1));
        int y = std::clamp(int(lastSentMouseLocation_.y), 0, std::max(0, fbHeight() - 1));
        // An RFB pointer event carries its coordinates as 16-bit numbers in network byte order.
        // The clamp above keeps them from being negative before the cast to unsigned.
        m.x = htons(uint16_t(x));
        m.y = htons(uint16_t(y));
        sink_->sendPointerInput(m);
    }
    if (sink_) sink_->requestDelayedUpdate();
}

// The touch path's way out: it corrects lastSentMouseLocation_ in place, moves the drawn pointer,
// works out the button mask and sends. Callers set the location first and need not clamp it.
// Nothing happens until the frame buffer has a size. The desktop mouse does not come through here;
// it keeps its own mask and calls sendPointer.
void ScrollView::sendMouseButton(int button, bool down) {
    const int W = fbWidth(), H = fbHeight();
    if (W < 1 || H < 1) return;
    const double z = sanitizedZoom();
    Point& p = lastSentMouseLocation_;
    if (!std::isfinite(p.x)) p.x = 0;
    if (!std::isfinite(p.y)) p.y = 0;
    Point margin;
    // Half the view in frame-buffer pixels, less 2. A view 800 points wide at zoom 0.5 gives 800 /
    // 2 / 0.5 - 2 = 798. With controls enabled the margin stays 0.
    if (!controlsEnabled()) margin = Point(bounds().width() / 2 / z - 2, bounds().height() / 2 / z - 2);
    if (absoluteMode()) {
        // Before a click at the bottom edge the pointer travels down to it, which opens
        // panels that appear at the edge (a hidden dock).
        if (button == 1 && down && p.y > H - 20 / z && !isSimulatingEdgeNudge_) {
            isSimulatingEdgeNudge_ = true;
            // The moves go through this same method as button 0, so they can't start another
            // nudge, and the flag is a second guard. p refers to the member, so the nested call
            // clamps it too: the steps are H - 3, H - 2, H - 1 and again H - 1 in place of H. The
            // press that follows therefore lands on the last row. The 20 in the test is in view
            // points, 40 pixels at zoom 0.5.
            for (int dy : {3, 2, 1, 0}) {
                p.y = H - dy;
                sendMouseMove();
            }
            isSimulatingEdgeNudge_ = false;
        }
        p.y = std::max(p.y, 0.0);
        if (!(p.y < H - 1)) p.y = H - 1;
        p.x = std::max(p.x, 0.0);
        if (!(p.x < W - 1)) p.x = W - 1;
    } else {
        // A view-only session keeps the pointer half a view from the edges.
        p.x = std::max(margin.x, p.x);
        if (W - 1 - margin.x < p.x) p.x = W - 1 - margin.x;
        p.y = std::max(margin.y, p.y);
        if (H - 1 - margin.y < p.y) p.y = H - 1 - margin.y;
        // If the view shows more than the whole screen, the two margins cross and the upper one,
        // applied last, can go negative. With W = 100 and a margin of 598, p.x becomes 598, then
        // 99 - 598 = -499, and this clamp brings it to 0.
        p.x = std::clamp(p.x, 0.0, double(W - 1));
        p.y = std::clamp(p.y, 0.0, double(H - 1));
    }
    updateCursor();
    if (!absoluteMode()) updateContentPosition();
    if (computerType() == 3 && button >= 1 && !down) scaleCursor();
    uint8_t mask = lastMask_;
    if (button > 0) {
        // Button 3 gives 1 << 2 = 4 and button 5 gives 16. A press replaces the previous mask
        // rather than adding to it, and a release clears it whole. A plain move repeats lastMask_,
        // and that is what keeps a button held during a drag.
        mask = down ? uint8_t(1u << (button - 1)) : 0;
        lastMask_ = mask;
    }
    sendPointer(mask);
    // This comes after the release has been sent, so one-shot modifiers still cover the whole
    // click.
    if (button >= 1 && !down && vncView_ && vncView_->toolbarHandler()) vncView_->toolbarHandler()->clearNonStickyModifiers();
}

// Sends the press if a click is still due and the button isn't already down; either way the
// request is used up. In absolute mode the press goes where the touch came down, recorded in
// nextMousePosition_, while in relative mode it goes where the pointer is.
void ScrollView::sendClickDown() {
    if (shouldSendClickDown_ && !isTouchscreenClicked_) {
        if (absoluteMode()) lastSentMouseLocation_ = nextMousePosition_;
        sendMouseButton(1, true);
        isTouchscreenClicked_ = true;
    }
    shouldSendClickDown_ = false;
}

void ScrollView::sendClickUp(const Timer* timer) {
    // A timer that has been replaced or cancelled no longer matches the member. Ignoring it keeps
    // an old tap's release from cutting a newer press short.
    if (timer && timer != sendClickUpTimer_.get()) return;
    // A direct call is always honoured and takes the place of the pending one.
    if (!timer) cancelTimer(sendClickUpTimer_);
    // Both flags must be set, so a direct caller sets shouldSendClickUp_ first; without it the
    // call releases nothing and merely clears the pending state.
    if (shouldSendClickUp_ && isTouchscreenClicked_) {
        sendMouseButton(1, false);
        isTouchscreenClicked_ = false;
    }
    shouldSendClickUp_ = false;
    sendClickUpTimer_.reset();
}

void ScrollView::delayedClickUp(Timer& t) { sendClickUp(&t); }

void ScrollView::sendVerticalScroll(bool down) {
    bool inverted = record() && record()->isScrollingInverted();
    // The comparison works as an exclusive or: down gives button 5 normally and 4 when the record
    // inverts scrolling, and up gives the opposite. One call is one wheel click, except that an
    // RDP session gets the press twice before the release.
    int button = 4 + ((down != inverted) ? 1 : 0);
    sendMouseButton(button, true);
    if (record() && record()->isRDP()) sendMouseButton(button, true);
    sendMouseButton(button, false);
}

void ScrollView::sendHorizontalScroll(bool right) {
    bool inverted = record() && record()->isScrollingInverted();
    int button = 6 + ((right != inverted) ? 1 : 0);
    sendMouseButton(button, true);
    if (record() && record()->isRDP()) sendMouseButton(button, true);
    sendMouseButton(button, false);
}

// ---------------------------------------------------------------- timers

void ScrollView::shouldntSendClickDown(Timer&) {
    // The finger has been down for 0.3 s, so the lift no longer counts as a tap. The press isn't
    // sent until the lift, so withdrawing the flag is enough.
    tapTimer_.reset();
    shouldSendClickDown_ = false;
}

void ScrollView::shouldntSendDoubleClickFull(Timer&) {
    doubleClickTimer_.reset();
    shouldSendDoubleClickFull_ = false;
    // A tap and a held second touch: the lift lets the button go.
    if (!absoluteMode()) shouldSendClickUp_ = true;
}

// The finger has rested for 0.7 s without leaving the slop (moving would have cleared
// canTouchscreenPan_), so what follows is a drag, not a pan. The tap timer withdrew the click at
// 0.3 s, which is why the flag is set again before sendClickDown. With the button down and
// isTouchscreenPanning_ false, oneFingerMove then moves the pointer to the finger.
void ScrollView::switchClickToDrag(Timer&) {
    dragTimer_.reset();
    if (!canTouchscreenPan_) return;
    canTouchscreenPan_ = false;
    lastSentMouseLocation_ = nextMousePosition_;
    if (shouldSendClickUp_) {
        shouldSendClickUp_ = false;
        cancelTimer(sendClickUpTimer_);
    } else {
        shouldSendClickDown_ = true;
        sendClickDown();
    }
    isTouchscreenClicked_ = true;
}

void ScrollView::shouldntSendRightClick(Timer&) {
    rightClickTimer_.reset();
    shouldSendRightClick_ = false;
}

void ScrollView::undoFourFingerState(Timer&) {
    fourFingerTimer_.reset();
    // The mark is set just when all four fingers still rest in the gesture; touchesEnded acts on
    // it at the lift.
    if (fingerCount_ == 4 && isTwoFingerScrolling_ && fourFingerState_ != 0) shouldUndoFourFingerGesture_ = true;
}

// ---------------------------------------------------------------- touches

void ScrollView::touchesBegan(const TouchSet& touches, Event* e) {
    if (touches.empty() || !e) return;
    if (computerType() == 3 && cursor_) cursor_->setAlpha(0);
    // The first touch after the mouse, or of the session, stops edge panning and has the record
    // read again, because whether the drawn arrow shows depends on what moved the pointer last.
    if (pointerBy_ != PointerBy::Touch) {
        pointerBy_ = PointerBy::Touch;
        cancelTimer(edgeTimer_);
        handleUpdatedServerInfo();
    }
    endHasBegun_ = false;
    const TouchSet& all = e->allTouches();
    // A further finger landing during a scroll or a pinch changes nothing: fingerCount_ keeps the
    // number the gesture began with, so a two-finger scroll can't turn into a three-finger gesture
    // halfway.
    if (all.size() > 2 && (isTwoFingerScrolling_ || isPinching_)) return;
    fingerCount_ = int(all.size());
    threeFingerGestureDoneDuringThisTouch_ = fourFingerGestureDoneDuringThisTouch_ = 0;
    const double now = RunLoop::main().now();

    if (all.size() == 1 && touches.size() == 1 && !isMultiTouching_) {
        const Touch* t = touches.front();
        Point p = touchPoint(t);
        isTouching_ = true;
        momentum_ = Point();
        stopMomentum();
        lastTouchTime_ = now;
        firstTouchPosition_ = p;
        firstTouch_ = t->identifier();
        hasFirstTouch_ = true;
        isMoving_ = false;
        if (shouldSendClickUp_) {
            // A touch less than 0.2 s after a tap: the second tap of a double click. The
            // button stays down.
            shouldSendClickUp_ = false;
            cancelTimer(sendClickUpTimer_);
            // Within 20 points the second click stays on the first one's spot, since two taps
            // rarely hit the same pixel. Farther away, touchesEnded moves it to where the second
            // tap was.
            isDoubleClickSamePosition_ = distance(lastTouchPosition_, p) <= 20;
            shouldSendDoubleClickFull_ = true;
            cancelTimer(doubleClickTimer_);
            doubleClickTimer_ = after(0.3, [](ScrollView& s, Timer& tm) { s.shouldntSendDoubleClickFull(tm); });
        } else {
            // The place is converted now, with the offset and zoom at the moment of contact, so
            // that later panning does not shift the click. The press itself waits for the lift,
            // because the touch may still become a pan, a drag or a gesture of several fingers.
            nextMousePosition_ = clientDimensionsToServerDimensions(p);
            canTouchscreenPan_ = true;
            shouldSendClickDown_ = true;
            cancelTimer(tapTimer_);
            tapTimer_ = after(0.3, [](ScrollView& s, Timer& tm) { s.shouldntSendClickDown(tm); });
            if (computerType() == 3) {
                cancelTimer(dragTimer_);
                dragTimer_ = after(0.7, [](ScrollView& s, Timer& tm) { s.switchClickToDrag(tm); });
            }
        }
        lastTouchPosition_ = p;
        return;
    }

    // Two fingers or more.
    if (all.size() < 2) return;
    stopMomentum();
    // A button held by a tap or a drag goes up before a gesture of several fingers starts;
    // otherwise the right click or the scroll would begin with the left button down.
    if (isTouchscreenClicked_) {
        shouldSendClickUp_ = true;
        sendClickUp(nullptr);
    }
    Point p1 = touchPoint(all[0]), p2 = touchPoint(all[1]);
    initialDistance_ = distance(p1, p2);
    initialFirstTouchPosition_ = p1;
    initialSecondTouchPosition_ = p2;
    if (!isPinching_) initialZoomFactor_ = previousZoomFactor_ = zoomFactor_;
    zoomStartedAtOne_ = wasInDeadZone_ = initialZoomFactor_ == 1 || initialZoomFactor_ == fitBestZoomFactor();
    // Fingers seldom land at the same instant, so this part runs again as more arrive and the
    // later count wins: a third finger withdraws the right click that two had armed. A right click
    // needs the lift within 0.2 s, while the three-finger zoom stays armed until movement
    // withdraws it.
    if (all.size() == 2) {
        shouldSendNiceZoom_ = false;
        shouldSendRightClick_ = true;
    } else {
        shouldEndAppSelection_ = true;
        shouldSendNiceZoom_ = true;
        shouldSendRightClick_ = false;
        if (computerType() == 3) {
            Point p3 = touchPoint(all[2]);
            Point mid((p1.x + p2.x) / 2, (p1.y + p2.y) / 2);
            // Halfway between the third finger and the midpoint of the other two, so the third
            // weighs as much as both. With x at 100, 200 and 300 the midpoint is 150 and the
            // result 225, not the average of 200.
            lastSentMouseLocation_ = clientDimensionsToServerDimensions(Point((p3.x + mid.x) / 2, (p3.y + mid.y) / 2));
            updateCursor();
        }
    }
    cancelTimer(rightClickTimer_);
    rightClickTimer_ = after(0.2, [](ScrollView& s, Timer& tm) { s.shouldntSendRightClick(tm); });
    isMultiTouching_ = true;
    isPinching_ = isTwoFingerScrolling_ = hasHorizontallySwiped_ = false;
}

void ScrollView::touchesMoved(const TouchSet& touches, Event* e) {
    // Once one finger of a gesture has lifted, moves of the remaining ones are dropped until a new
    // touch begins; the distances and positions of a gesture make no sense with a finger missing.
    if (touches.empty() || !e || endHasBegun_) return;
    const TouchSet& all = e->allTouches();
    if (touches.size() == 1 && all.size() == 1 && !isMultiTouching_) {
        if (isTouching_) oneFingerMove(touches.front());
        return;
    }
    multiFingerMove(e);
}

void ScrollView::oneFingerMove(const Touch* t) {
    if (!hasFirstTouch_ || t->identifier() != firstTouch_) return;
    Point p = touchPoint(t);
    // With -1, a finger moving right by 10 gives mx = -10: the content offset falls and the
    // picture follows the finger. isPalmdeck turns the direction round. The sign is not applied to
    // the pointer movement while the picture is off.
    const double s = record() && record()->isPalmdeck() ? 1 : -1;
    double mx = s * (p.x - firstTouchPosition_.x), my = s * (p.y - firstTouchPosition_.y);
    if (!isMoving_) {
        if (mx == 0 && my == 0) return;
        if (std::fabs(mx) <= kTouchSlop && std::fabs(my) <= kTouchSlop) return;
    }
    const double now = RunLoop::main().now();
    if (!isMoving_) {
        // The slop already covered is dropped by measuring from here, so that the view or the
        // pointer does not jump by several points when the movement begins.
        lastTouchPosition_ = p;
        // canTouchscreenPan_ is set by a first touch, not by the quick second one of a double tap.
        // Tap, touch again and move therefore skips this block, keeps the button down and drags,
        // while a plain touch and move pans in absolute mode and gives up its click.
        if (canTouchscreenPan_) {
            canTouchscreenPan_ = false;
            cancelTimer(dragTimer_);
            isTouchscreenPanning_ = true;
            if (isTouchscreenClicked_) {
                shouldSendClickUp_ = true;
                sendClickUp(nullptr);
            }
            shouldSendClickUp_ = shouldSendClickDown_ = false;
            firstTouchPosition_ = p;
        }
        isMoving_ = true;
    }
    if (absoluteMode()) {
        if (isTouchscreenPanning_) {
            Point o = contentOffset();
            setCorrectedContentOffset(Point(o.x + mx, o.y + my), false, false);
            // The reference point moves along with the finger, so mx and my are the movement since
            // the last event. Without this, the whole distance would be added to the offset again
            // on each move.
            firstTouchPosition_ = p;
            accumulateMomentumWithMovement(Point(-mx, -my), now - lastTouchTime_);
            lastTouchPosition_ = p;
            lastTouchTime_ = now;
        } else {
            lastSentMouseLocation_ = clientDimensionsToServerDimensions(p);
            sendMouseMove();
        }
        return;
    }
    float dx = float(p.x - lastTouchPosition_.x), dy = float(p.y - lastTouchPosition_.y);
    if (pictureOn()) {
        // Speeding up starts above 9 points here: dx = 5 stays 5, dx = 12 gives (10/13 + 1) × 12,
        // about 21.2. Dividing by the zoom turns points into frame-buffer pixels, so 5 points at
        // zoom 0.5 move the pointer by 10. With the picture off there is no scale to apply, and
        // the default smoothing makes 5 points (4/5 + 1) × 5 = 9.
        mx = s * smooth(dx, 9, 13);
        my = s * smooth(dy, 9, 13);
        double z = sanitizedZoom();
        lastSentMouseLocation_ = lastSentMouseLocation_ + Point(mx / z, my / z);
    } else {
        mx = smooth(dx);
        my = smooth(dy);
        lastSentMouseLocation_ = lastSentMouseLocation_ + Point(mx, my);
    }
    sendMouseMove();
    accumulateMomentumWithMovement(Point(mx, my), now - lastTouchTime_);
    lastTouchPosition_ = p;
    lastTouchTime_ = now;
    if (std::fabs(p.x - firstTouchPosition_.x) > 5 || std::fabs(p.y - firstTouchPosition_.y) > 5) shouldSendClickDown_ = false;
}

void ScrollView::multiFingerMove(const Event* e) {
    const TouchSet& all = e->allTouches();
    if (all.size() < 2 || !isMultiTouching_) return;
    Point p1 = touchPoint(all[0]), p2 = touchPoint(all[1]);
    currentDistance_ = distance(p1, p2);

    // Pinch.
    if (fingerCount_ == 2 && (std::fabs(currentDistance_ - initialDistance_) > 50 || isPinching_) &&
        !isTwoFingerScrolling_ && !hasHorizontallySwiped_) {
        shouldSendRightClick_ = shouldSendNiceZoom_ = false;
        if (pictureOn()) {
            if (!isPinching_) {
                // Recognising the pinch takes 50 points of change. Measuring from the distance
                // reached by then makes the zoom start at its present value instead of jumping by
                // 50 / 400.
                initialDistance_ = currentDistance_;
                isPinching_ = true;
                if (computerType() == 3) {
                    if (isTouchscreenClicked_) {
                        shouldSendClickUp_ = true;
                        sendClickUp(nullptr);
                    }
                    lastSentMouseLocation_ =
                        clientDimensionsToServerDimensions(Point((p1.x + p2.x) / 2, (p1.y + p2.y) / 2));
                    updateCursor();
                }
            } else {
                // 400 points of spread are one whole unit of zoom: from 0.5, fingers that move 100
                // points apart ask for 0.5 + 100 / 400 = 0.75. The base is the factor at the start
                // of the gesture, so bringing the fingers back restores it.
                doZoom(initialZoomFactor_ + (currentDistance_ - initialDistance_) / 400);
            }
        } else {
            if (!isPinching_) {
                isPinching_ = true;
                gVerticalScroll = gHorizontalScroll = 0;
                sendKeyAlias("StateZoomBegin");
            }
            // Without a picture the pinch becomes key commands, one for a change of more than 20
            // points. The distance is then taken anew, so a steady spread goes on sending them.
            if (std::fabs(currentDistance_ - initialDistance_) > 20) {
                sendKeyAlias(currentDistance_ > initialDistance_ ? "StateZoomIn" : "StateZoomOut");
                initialDistance_ = currentDistance_;
            }
        }
    }

    float dx1 = float(p1.x - initialFirstTouchPosition_.x), dy1 = float(p1.y - initialFirstTouchPosition_.y);
    float dx2 = float(p2.x - initialSecondTouchPosition_.x), dy2 = float(p2.y - initialSecondTouchPosition_.y);
    float sumX = std::fabs(dx1) + std::fabs(dx2), sumY = std::fabs(dy1) + std::fabs(dy2);
    bool distanceKept = std::fabs(currentDistance_ - initialDistance_) < 100;

    // Scroll detectors.
    if (!isPinching_ && !hasHorizontallySwiped_ && distanceKept) {
        if (std::fabs(dx1 - dx2) < 35 && dx1 * dx2 > 0 && dy1 * dy2 > 0 && sumX > 20 && 0.35f * sumX > sumY) {
            // The fingers must move the same way on both axes, with the vertical sum under 35 % of
            // the horizontal one: for sumX = 40, sumY has to be below 14. Unless this condition
            // holds, a sideways movement stays available to the swipe further down.
            if (cc_ && cc_->macAesKey() && fingerCount_ == 2) isTwoFingerScrolling_ = true;
        }
        if (std::fabs(dy1 - dy2) < 15 && sumY > 20 && 0.35f * sumY > sumX) {
            if (!isTwoFingerScrolling_) {
                // A scroll that begins vertically starts counting from 0; one that began sideways
                // keeps what the previous touch left in the counters.
                gVerticalScroll = gHorizontalScroll = 0;
                isTwoFingerScrolling_ = true;
            }
        }
    }

    if (isTwoFingerScrolling_) {
        if (dy1 + dy2 != 0) {
            // Both fingers are added before smoothing. If each moves 6 points, the sum 12 becomes
            // 3 × 12 = 36, which at the initial threshold of 30 is one wheel step with 6 left
            // over.
            float h = smooth(dx1 + dx2), v = smooth(dy1 + dy2);
            shouldSendRightClick_ = false;
            if (zoomFactor_ < 1) shouldSendNiceZoom_ = false;
            // A change of direction starts the count again.
            if ((h > 0 && gHorizontalScroll < 0) || (h < 0 && gHorizontalScroll > 0)) gHorizontalScroll = 0;
            if ((v > 0 && gVerticalScroll < 0) || (v < 0 && gVerticalScroll > 0)) gVerticalScroll = 0;
            gHorizontalScroll = int(h + float(gHorizontalScroll));
            gVerticalScroll = int(v + float(gVerticalScroll));
            switch (fingerCount_) {
                case 4: {
                    shouldEndAppSelection_ = false;
                    if (std::abs(gVerticalScroll) < 500) break;
                    if (record() && record()->isRDP()) {
                        // An RDP session gets one gesture per touch, type 2 for either direction.
                        if (fourFingerGestureDoneDuringThisTouch_ == 0) {
                            handleFourFingerGesture(2);
                            fourFingerGestureDoneDuringThisTouch_ = 2;
                        }
                        break;
                    }
                    int type = 0;
                    const int done = fourFingerGestureDoneDuringThisTouch_;
                    // Moving back undoes the gesture of the same touch. Fingers up by 500 send
                    // type 2 and set state 2; then down by 500 finds state 2 with done = 2 and
                    // sends type 2 again, which returns the state to 0. After that neither
                    // direction matches, since done is no longer 0, until the fingers come down
                    // afresh.
                    if (gVerticalScroll > 0) {
                        if (fourFingerState_ == 2) type = done == 1 ? 0 : 2;
                        else if (done == 0) type = 1;
                    } else {
                        if (fourFingerState_ == 1) type = done == 2 ? 0 : 1;
                        else if (done == 0) type = 2;
                    }
                    if (type) {
                        handleFourFingerGesture(type);
                        fourFingerGestureDoneDuringThisTouch_ = type;
                        gVerticalScroll = 0;
                        if (fourFingerState_ != 0) {
                            shouldUndoFourFingerGesture_ = false;
                            cancelTimer(fourFingerTimer_);
                            fourFingerTimer_ = after(pictureOn() ? 1.0 : 0.5,
                                                     [](ScrollView& s, Timer& tm) { s.undoFourFingerState(tm); });
                        }
                    }
                    break;
                }
                case 3:
                    // The count needed to give up the tap zoom (100) is lower than the one that
                    // triggers the gesture (400), so a movement broken off between them does
                    // nothing at all.
                    if (std::abs(gVerticalScroll) >= 100) shouldSendNiceZoom_ = false;
                    if (std::abs(gVerticalScroll) >= 400) {
                        if (threeFingerGestureDoneDuringThisTouch_ == 0) {
                            int type = gVerticalScroll > 0 ? 1 : 2;
                            threeFingerGestureDoneDuringThisTouch_ = type;
                            handleThreeFingerGesture(type);
                        }
                        gVerticalScroll = 0;
                    }
                    break;
                case 2: {
                    // One wheel step per whole threshold; the rest stays for the next move.
                    const int t = std::max(1, scrollthreshold_);
                    int steps = 0;
                    while (std::abs(gVerticalScroll) >= t && steps++ < 1000) {
                        bool down = gVerticalScroll > 0;
                        gVerticalScroll += down ? -t : t;
                        sendVerticalScroll(down);
                    }
                    steps = 0;
                    while (std::abs(gHorizontalScroll) >= t && steps++ < 1000) {
                        bool right = gHorizontalScroll > 0;
                        gHorizontalScroll += right ? -t : t;
                        sendHorizontalScroll(right);
                    }
                    break;
                }
                default: break;
            }
        }
        // Deltas in scroll mode are per move.
        initialFirstTouchPosition_ = p1;
        initialSecondTouchPosition_ = p2;
        return;
    }

    // Horizontal swipe (deltas since the fingers came down).
    if (!isPinching_ && !hasHorizontallySwiped_ && distanceKept && std::fabs(dx1 - dx2) < 35 && sumX > 100 &&
        0.35f * sumX > sumY) {
        // Nothing has reset the starting positions outside scroll mode, so the distances are
        // totals: two fingers that each travel more than 50 points reach the limit of 100.
        // hasHorizontallySwiped_ allows one swipe per touch and shuts out scrolling and pinching
        // for the rest of it.
        shouldSendRightClick_ = shouldSendNiceZoom_ = false;
        hasHorizontallySwiped_ = true;
        bool right = p1.x > initialFirstTouchPosition_.x;
        ToolbarHandler* tb = vncView_ ? vncView_->toolbarHandler() : nullptr;
        auto tab = [this, right] {
            if (right) {
                sendKeyAlias("Tab");
            } else {
                sendKey("Shift", kKeyPressDown);
                sendKeyAlias("Tab");
                sendKey("Shift", kKeyPressUp);
            }
        };
        switch (fingerCount_) {
            case 2: sendKeyAlias(right ? "Right" : "Left"); break;
            case 3:
                // Three fingers open the application switcher and leave it open: the first swipe
                // holds modifier 2 down, later ones send just Tab, or Shift and Tab to go left.
                // The lift after a swipe must not close it, hence the cleared flag. A one-finger
                // tap or a three-finger touch that neither swipes nor zooms ends it.
                shouldEndAppSelection_ = false;
                if (!isAppSelecting_ && tb) {
                    isAppSelecting_ = true;
                    int was = tb->getModifierForIndex(2);
                    tb->setModifierForIndex(2, ToolbarHandler::kLocked);
                    if (was != ToolbarHandler::kOff)
                        tb->updateState(2);
                    else
                        tb->sendModifierKey(2, true);
                }
                tab();
                break;
            case 4:
                if (!isAppSelecting_ && tb) {
                    // Four fingers switch once: the modifier goes up right after the Tab. While a
                    // selection is open this is skipped, because the release would close it.
                    tb->sendModifierKey(2, true);
                    tab();
                    tb->sendModifierKey(2, false);
                }
                break;
            default: break;
        }
    }
}

// The gesture walks through a row of states, one per touch. Starting with the status bar shown,
// moving up hides the bar and moving up again shows the keyboard; moving down then hides the
// keyboard first and brings the bar back the next time.
void ScrollView::handleThreeFingerGesture(int type) {
    if (type == 1) {
        if (keyboardIsVisible())
            setKeyboardHidden(true);
        else if (vncView_)
            vncView_->setStatusBarHidden(false);
    } else if (type == 2) {
        if (vncView_ && vncView_->isStatusBarHidden())
            setKeyboardHidden(false);
        else if (vncView_)
            vncView_->setStatusBarHidden(true);
    }
}

void ScrollView::handleFourFingerGesture(int type) {
    if (type == 1) {
        const int ct = computerType();
        if (ct == 0) {
            sendKeyAlias("ShowAllWindows");
        } else if (ct == 1 && record() && record()->supportsMediaKeys()) {
            if (isAppSelecting_) {
                endAppSelection();
            } else if (ToolbarHandler* tb = vncView_ ? vncView_->toolbarHandler() : nullptr) {
                isAppSelecting_ = true;
                int was = tb->getModifierForIndex(3);
                tb->setModifierForIndex(3, ToolbarHandler::kLocked);
                if (was != ToolbarHandler::kOff)
                    tb->updateState(3);
                else
                    tb->sendModifierKey(3, true);
                sendKeyAlias("Tab");
            }
        }
    } else if (type == 2) {
        sendKeyAlias("ShowDesktop");
    }
    // The same type twice returns to 0, so the state tells whether the remote view the gesture
    // opened is still taken to be open.
    fourFingerState_ = type == fourFingerState_ ? 0 : type;
}

// Both modifiers are looked at because the three-finger swipe locks 2 and the four-finger gesture
// locks 3. The flag is cleared first, so the selection counts as ended even without a toolbar.
void ScrollView::endAppSelection() {
    isAppSelecting_ = false;
    ToolbarHandler* tb = vncView_ ? vncView_->toolbarHandler() : nullptr;
    if (!tb) return;
    // The modifiers the gesture locked go up directly (the bar's tap logic would open its
    // double-tap window).
    for (int i : {2, 3})
        if (tb->getModifierForIndex(i) != ToolbarHandler::kOff) {
            tb->setModifierForIndex(i, ToolbarHandler::kOff);
            tb->sendModifierKey(i, false);
        }
}

void ScrollView::alternativeRightClick() {
    // Ctrl-click. Ctrl goes down and up around the click directly, never through the
    // modifier bar, so two quick right clicks never lock it; a Ctrl the user holds stays.
    ToolbarHandler* tb = vncView_ ? vncView_->toolbarHandler() : nullptr;
    // This is read before the click: the button's release clears one-shot modifiers, and asking
    // afterwards could send an up for a Ctrl that was not pressed here.
    bool held = tb && tb->getModifierForIndex(1) != ToolbarHandler::kOff;
    if (!held) sendKey("Ctrl", kKeyPressDown);
    sendMouseButton(1, true);
    sendMouseButton(1, false);
    if (!held) sendKey("Ctrl", kKeyPressUp);
}

// Outside a pinch this does nothing, so the end and the cancel of a touch can both call it freely.
// Without a picture it sends the closing key that belongs to StateZoomBegin.
void ScrollView::endPinch() {
    if (!isPinching_) return;
    if (pictureOn())
        doZoomFinal();
    else
        sendKeyAlias("StateZoomEnd");
    isPinching_ = false;
}

void ScrollView::touchesEnded(const TouchSet& touches, Event* e) {
    if (touches.empty() || !e) return;
    endHasBegun_ = true;
    canTouchscreenPan_ = isTouchscreenPanning_ = false;
    cancelTimer(dragTimer_);
    // The gesture ends when the last finger lifts.
    for (const Touch* t : e->allTouches())
        if (t->phase() != TouchPhase::Ended) return;
    isMoving_ = isTwoFingerScrolling_ = false;
    const double now = RunLoop::main().now();

    if (!isMultiTouching_) {
        fourFingerState_ = 0;
        if (!isTouching_) return;
        isTouching_ = isMultiTouching_ = false;
        hasFirstTouch_ = false;
        // An empty movement with the time since the last one tells the momentum how long the
        // finger rested before it lifted.
        accumulateMomentumWithMovement(Point(), now - lastTouchTime_);
        lastTouchTime_ = now;
        if (!record() || record()->momentum())
            startHandlingMoveMomentum();
        else
            updateScreenViews();
        // The release waits 0.2 s so that a second tap can still join. The remote side then sees:
        // down at the first lift, up and down at the second lift, and up 0.2 s later, which makes
        // two full clicks. A touch within the wait cancels this timer in touchesBegan.
        auto delayedUp = [this] {
            shouldSendClickUp_ = true;
            cancelTimer(sendClickUpTimer_);
            sendClickUpTimer_ = after(0.2, [](ScrollView& s, Timer& tm) { s.delayedClickUp(tm); });
        };
        if (shouldSendDoubleClickFull_) {
            // The second tap of a double click: up, and down again (where the second tap
            // was when it was farther than 20 points away).
            shouldSendDoubleClickFull_ = false;
            cancelTimer(doubleClickTimer_);
            shouldSendClickUp_ = true;
            sendClickUp(nullptr);
            if (!isDoubleClickSamePosition_) nextMousePosition_ = clientDimensionsToServerDimensions(lastTouchPosition_);
            shouldSendClickDown_ = true;
            sendClickDown();
            delayedUp();
        } else if (isTouchscreenClicked_) {
            // The button is down and no quick double click is due: the finger ends a drag or a
            // long second touch, so the release goes out at once.
            shouldSendClickUp_ = true;
            sendClickUp(nullptr);
        } else if (shouldSendClickDown_) {
            // The tap picks from the application switcher, so its modifiers go up before the
            // click; otherwise the click would arrive with them held.
            if (isAppSelecting_) endAppSelection();
            sendClickDown();
            if (panels_.clearDisplayedText) panels_.clearDisplayedText();
            delayedUp();
        }
        return;
    }

    switch (fingerCount_) {
        case 4:
            if (shouldUndoFourFingerGesture_ && (fourFingerState_ == 1 || fourFingerState_ == 2)) handleFourFingerGesture(2);
            break;
        case 3:
            if (shouldSendNiceZoom_)
                doNiceZoom();
            else if (isAppSelecting_ && shouldEndAppSelection_)
                endAppSelection();
            break;
        case 2:
            // Still set only if the fingers lifted within 0.2 s and neither scrolled, pinched nor
            // swiped.
            if (shouldSendRightClick_) {
                shouldSendRightClick_ = false;
                if (cc_ && cc_->leopard() && record() && record()->shouldUseAlternativeRightClick()) {
                    alternativeRightClick();
                } else {
                    sendMouseButton(3, true);
                    sendMouseButton(3, false);
                }
            }
            break;
        default: break;
    }
    shouldSendNiceZoom_ = false;
    cancelTimer(fourFingerTimer_);
    endPinch();
    isMultiTouching_ = isTouching_ = false;
    hasFirstTouch_ = false;
}

void ScrollView::resetTouchState() {
    // Timers go first, so that none can arm or send anything once the state below is cleared. The
    // held button is released next, then the pinch and the modifiers are ended while their flags
    // still say they are active.
    for (TimerRef* t : {&tapTimer_, &doubleClickTimer_, &dragTimer_, &rightClickTimer_, &fourFingerTimer_})
        cancelTimer(*t);
    shouldSendClickDown_ = shouldSendDoubleClickFull_ = shouldSendRightClick_ = shouldSendNiceZoom_ = false;
    shouldUndoFourFingerGesture_ = false;
    if (isTouchscreenClicked_) {
        shouldSendClickUp_ = true;
        sendClickUp(nullptr);
    }
    cancelTimer(sendClickUpTimer_);
    shouldSendClickUp_ = false;
    endPinch();
    if (isAppSelecting_) endAppSelection();
    stopMomentum();
    momentum_ = Point();
    // Remembered before the flags are cleared: the tiles need laying out again just when a touch
    // was in progress.
    bool wasTouching = isTouching_ || isMultiTouching_;
    isTouching_ = isMultiTouching_ = isMoving_ = isTwoFingerScrolling_ = false;
    isTouchscreenPanning_ = canTouchscreenPan_ = hasHorizontallySwiped_ = false;
    hasFirstTouch_ = false;
    // Moves that still arrive from the cancelled touch are ignored until a new one begins.
    endHasBegun_ = true;
    if (wasTouching) updateScreenViews();
}

void ScrollView::touchesCancelled(const TouchSet& touches, Event*) {
    // A cancelled touch (a call, the window losing the focus) ends the gesture like a lift
    // that clicks nothing: the held button goes up, a pinch ends, the modifiers a gesture
    // holds go up, pending clicks are dropped.
    if (touches.empty()) return;
    resetTouchState();
}

void ScrollView::releaseInput() {
    resetTouchState();
    cancelTimer(edgeTimer_);
    // One event with an empty mask lets go of all the mouse buttons at once. If none is held,
    // nothing is sent.
    if (mouseMask_) {
        mouseMask_ = 0;
        sendPointer(0);
    }
    wheelRemainderX_ = wheelRemainderY_ = 0;
}

// ---------------------------------------------------------------- the desktop mouse

bool ScrollView::mouseEventInTouchSpace(const MouseEvent& e) {
    MouseEvent m = e;
    if (touchSpace_) {
        Size s = touchSpaceSize();
        Point p = e.location;
        if (s.width > 0 && s.height > 0 && (s.width != bounds().width() || s.height != bounds().height()))
            p = Point(p.x * bounds().width() / s.width, p.y * bounds().height() / s.height);
        // mouseEvent expects coordinates that include the content offset and subtracts it again,
        // so it is added here after the scaling.
        m.location = p + contentOffset();
    }
    return mouseEvent(m);
}

bool ScrollView::mouseEvent(const MouseEvent& e) {
    if (quitting()) return true;
    const int W = fbWidth(), H = fbHeight();
    // e.location: bounds coordinates (content offset included).
    Point visible = e.location - contentOffset();
    mousePoint_ = visible;
    if (pointerBy_ != PointerBy::Mouse) {
        // The desktop's own pointer shows where the mouse is.
        pointerBy_ = PointerBy::Mouse;
        handleUpdatedServerInfo();
    }
    const bool zoomKeys = (e.modifierFlags & kKeyModifierControl) && (e.modifierFlags & kKeyModifierAlternate);
    if (e.type == MouseEvent::Wheel && zoomKeys) {
        double steps = e.wheelY;
        // Two steps zoom by 1.25² = 1.5625. The limit of 10 steps holds one event to a factor of
        // about 9.3 either way.
        if (steps != 0 && std::isfinite(steps)) zoomAboutPoint(std::pow(kWheelZoomStep, std::clamp(steps, -10.0, 10.0)), visible);
        sendPointer(mouseMask_);
        return true;
    }
    if (W < 1 || H < 1) return true;
    Point fb = clientDimensionsToServerDimensions(visible);
    // Rounded down to the pixel under the mouse and kept inside the frame buffer. This bypasses
    // sendMouseButton, so the mouse causes neither the travel to the bottom edge nor a recentring
    // of the view, which would slide the picture away under it.
    lastSentMouseLocation_ = Point(std::clamp(std::floor(fb.x), 0.0, double(W - 1)), std::clamp(std::floor(fb.y), 0.0, double(H - 1)));
    updateCursor();
    switch (e.type) {
        case MouseEvent::Moved:
            sendPointer(mouseMask_);
            updateEdgeScroll(visible);
            break;
        case MouseEvent::ButtonDown:
            if (e.button >= 1 && e.button <= 3) {
                // Mouse buttons add up, unlike those of the touch path: left held and right
                // pressed gives 1 | 4 = 5, and releasing the left one leaves 4.
                mouseMask_ |= uint8_t(1u << (e.button - 1));
                sendPointer(mouseMask_);
            }
            break;
        case MouseEvent::ButtonUp:
            if (e.button >= 1 && e.button <= 3) {
                mouseMask_ &= uint8_t(~(1u << (e.button - 1)));
                sendPointer(mouseMask_);
                // One-shot modifiers of the bar go with the click.
                if (vncView_ && vncView_->toolbarHandler()) vncView_->toolbarHandler()->clearNonStickyModifiers();
            }
            break;
        case MouseEvent::Wheel: {
            // Smooth scrolling reports parts of a step: one wheel click per whole step, the
            // rest kept for the next event (a change of direction starts again).
            auto steps = [](double& rest, double delta) {
                // Three events of 0.4 add up to about 1.2: one click, with 0.2 kept. Truncation
                // works the same both ways, so -1.5 gives -1 and keeps -0.5. The limit comes after
                // the whole steps have left the remainder, so an event of 35 gives 20 clicks and
                // the other 15 are dropped, not sent later.
                if (!std::isfinite(delta)) return 0;
                if ((delta > 0 && rest < 0) || (delta < 0 && rest > 0)) rest = 0;
                rest += delta;
                int n = int(std::trunc(rest));
                rest -= n;
                return std::clamp(n, -20, 20);
            };
            int ys = steps(wheelRemainderY_, e.wheelY), xs = steps(wheelRemainderX_, e.wheelX);
            auto click = [this](int button, int times) {
                for (int i = 0; i < times; ++i) {
                    // A wheel click is a press and a release of its own bit on top of the held
                    // buttons. Wheel up with the left button down sends 1 | 8 = 9 and then 1, so a
                    // drag goes on through the scroll.
                    sendPointer(uint8_t(mouseMask_ | (1u << (button - 1))));
                    sendPointer(mouseMask_);
                }
            };
            if (ys > 0) click(4, ys);
            if (ys < 0) click(5, -ys);
            if (xs < 0) click(6, -xs);
            if (xs > 0) click(7, xs);
            break;
        }
    }
    return true;
}

void ScrollView::updateEdgeScroll(const Point& p) {
    // Resting near an edge of the view pans toward it while there is more content there.
    Point o = contentOffset();
    Size cs = contentSize();
    double hi = float(horizontalInset_), vi = float(verticalInset_);
    double minX = -hi, maxX = cs.width - bounds().width() + hi;
    double minY = -vi, maxY = cs.height - visibleHeight() + vi;
    // Half a point of tolerance keeps rounding from looking like more content. The lower edge is
    // that of the visible height, so the view also pans down at the top of an open keyboard.
    bool more = (p.x < kEdgeBand && o.x > minX + 0.5) || (p.x > bounds().width() - kEdgeBand && o.x < maxX - 0.5) ||
                (p.y < kEdgeBand && o.y > minY + 0.5) || (p.y > visibleHeight() - kEdgeBand && o.y < maxY - 0.5);
    if (!more) {
        cancelTimer(edgeTimer_);
        return;
    }
    // A pending timer is left to run; starting it again on every move would put the panning off
    // for as long as the mouse trembles.
    if (!edgeTimer_) edgeTimer_ = after(kEdgeDelay, [](ScrollView& s, Timer&) { s.edgeScrollTick(); });
}

void ScrollView::edgeScrollTick() {
    edgeTimer_.reset();
    if (pointerBy_ != PointerBy::Mouse || quitting()) return;
    const Point p = mousePoint_;
    // d is the distance from the edge: 8 points give ceil(0.5 × 24) = 12 points a tick, and 0 or
    // less gives the full 24. Rounding up makes the step at least 1 inside the band.
    auto step = [](double d) { return std::ceil(std::clamp((kEdgeBand - d) / kEdgeBand, 0.0, 1.0) * kEdgeMaxStep); };
    double vx = 0, vy = 0;
    if (p.x < kEdgeBand) vx = -step(p.x);
    else if (p.x > bounds().width() - kEdgeBand) vx = step(bounds().width() - p.x);
    if (p.y < kEdgeBand) vy = -step(p.y);
    else if (p.y > visibleHeight() - kEdgeBand) vy = step(visibleHeight() - p.y);
    Point before = contentOffset();
    setCorrectedContentOffset(Point(before.x + vx, before.y + vy), false, false);
    updateScreenViews();
    // The offset stays put when the content has reached its limit or the mouse has left the band.
    // The ticking ends here, since the timer is armed again only at the end of this method, and a
    // later mouse move can restart it.
    if (contentOffset() == before) return;
    // The point under the mouse is another one now.
    const int W = fbWidth(), H = fbHeight();
    if (W >= 1 && H >= 1) {
        Point fb = clientDimensionsToServerDimensions(p);
        lastSentMouseLocation_ =
            Point(std::clamp(std::floor(fb.x), 0.0, double(W - 1)), std::clamp(std::floor(fb.y), 0.0, double(H - 1)));
        updateCursor();
        // The mouse has not moved but the picture has, so the new position is sent with the held
        // buttons. This is how a drag or a selection extends while the view pans.
        sendPointer(mouseMask_);
    }
    edgeTimer_ = after(kEdgeTick, [](ScrollView& s, Timer&) { s.edgeScrollTick(); });
}

}  // namespace ql::screen
