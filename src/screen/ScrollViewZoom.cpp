// The surface's zoom, panning, keyboard band, rotation and momentum.
#include <algorithm>
#include <cmath>

#include "screen/ScrollView.h"
#include "screen/ToolbarHandler.h"
#include "screen/VNCView.h"
#include "session/ConnectionController.h"

namespace ql::screen {

namespace {
// Ceiling for a requested factor in doZoom, so a request of 3 is first cut to 2.
constexpr double kMaxZoom = 2.0;
// Drops a double to float precision. The scroll limits and the old keyboard band pass through it
// before they are used.
float single(double v) { return float(v); }
}  // namespace

// ---------------------------------------------------------------- fit factors

double ScrollView::visibleHeight() const {
    // A small window with the keypad shown could leave nothing: at least one point.
    return std::max(1.0, bounds().height() - heightOfDisplayedElements(0));
}

// Both operands are held at 1 or more, so an empty view or framebuffer still gives a positive,
// finite factor. A view 1000 wide with a framebuffer 2000 wide gives 0.5.
double ScrollView::fitWidthZoomFactor() const {
    double w = externalReady() ? externalBounds().width() : bounds().width();
    return std::max(1.0, w) / std::max(1, fbWidth());
}

// On the device this uses the height left above the keyboard band, so showing a panel lowers the
// factor. On an external display the full height counts.
double ScrollView::fitHeightZoomFactor() const {
    double h = externalReady() ? externalBounds().height() : visibleHeight();
    return std::max(1.0, h) / std::max(1, fbHeight());
}

// The larger factor fills the view both ways and may overflow in one direction; the smaller one
// below shows the whole picture. With width 0.5 and height 0.75, best is 0.75 and all is 0.5.
double ScrollView::fitBestZoomFactor() const { return std::max(fitWidthZoomFactor(), fitHeightZoomFactor()); }
double ScrollView::fitAllZoomFactor() const { return std::min(fitWidthZoomFactor(), fitHeightZoomFactor()); }

// Zero, negative, infinite and not-a-number factors are replaced by the fit-all factor, so
// doZoomFinal can multiply the framebuffer size by the result.
double ScrollView::sanitizedZoom() const {
    if (std::isfinite(zoomFactor_) && zoomFactor_ > 0) return zoomFactor_;
    return fitAllZoomFactor();
}

// ---------------------------------------------------------------- zoom

void ScrollView::applyZoomTransform(double factor) {
    // Scales the tiles about the pointer without redrawing them.
    double prev = previousZoomFactor_ > 0 ? previousZoomFactor_ : factor;
    // The tiles were laid out at the previous factor, so the transform carries just the ratio:
    // going from 0.5 to 0.75 scales them by 1.5.
    double s = factor / prev;
    // A view's transform works about its centre. Shifting by the vector from pointer to centre,
    // scaling and shifting back maps the pointer onto itself.
    Point c = holderView_->center();
    double a = c.x - cursorLocation_.x, b = c.y - cursorLocation_.y;
    holderView_->setTransform(AffineTransform::makeTranslation(-a, -b).scaled(s, s).translated(a, b));
}

// The live step of a zoom: it limits and snaps the factor and stretches the existing tiles.
// Content size and offset stay as they are until doZoomFinal commits the result.
void ScrollView::doZoom(double z) {
    isZooming_ = true;
    z = std::min(z, kMaxZoom);
    double fitAll = fitAllZoomFactor();
    // (The lower bound wins when the fit-all factor is above 2; not a number falls to it.)
    if (!(z > fitAll)) z = fitAll;
    zoomFactor_ = z;
    // Records where the pointer sits on the screen. doZoomFinal subtracts this from the pointer's
    // new content position to find the offset that keeps it there.
    cursorInSuperview_ = cursorLocation_ - contentOffset();

    bool animate = false;
    if (!(z == fitWidthZoomFactor() || z == fitHeightZoomFactor() || isNiceZooming_)) {
        // Near these two factors the zoom sticks: with pureZoomFactor_ at 1, a request of 1.15 is
        // applied as 1. Where both ranges overlap, pureZoomFactor_ wins.
        bool nearPure = std::fabs(z - pureZoomFactor_) < 0.2;
        bool nearBest = std::fabs(z - fitBestZoomFactor()) < 0.1;
        bool inDeadZone = nearPure || nearBest;
        if (zoomStartedAtOne_) {
            // A pinch that starts at a snap point leaves it freely.
            zoomStartedAtOne_ = wasInDeadZone_ = inDeadZone;
        } else {
            // The jump is animated just when the dead zone's edge is crossed, in or out. Steps
            // that stay on one side follow the request directly.
            bool d = wasInDeadZone_;
            if (inDeadZone) {
                zoomFactor_ = nearPure ? pureZoomFactor_ : fitBestZoomFactor();
                animate = !d;
            } else {
                animate = d;
            }
            wasInDeadZone_ = inDeadZone;
        }
    }
    double factor = zoomFactor_;
    // While rotating, finishedRotating already runs this method inside an animation, so the
    // transform is set directly.
    if (animate && !isRotating_) {
        std::weak_ptr<int> alive = alive_;
        View::animate(0.2, [this, factor] { applyZoomTransform(factor); });
    } else {
        applyZoomTransform(factor);
    }
}

// Commits a zoom: the temporary transform is replaced by a real content size, offset and tile
// layout. An unchanged factor returns early, so a caller that needs a new layout must first make
// previousZoomFactor_ differ, as restoreZoomState does.
void ScrollView::doZoomFinal() {
    zoomFactor_ = sanitizedZoom();
    if (previousZoomFactor_ == zoomFactor_) {
        isZooming_ = false;
        zoomByMouse_ = false;
        return;
    }
    // The content size below already includes the new factor; leaving the transform in place would
    // scale the picture twice.
    holderView_->setTransform(AffineTransform::identity());
    setContentSize(Size(fbWidth() * zoomFactor_, fbHeight() * zoomFactor_));
    updateCursor();
    if (isZooming_ || isRotating_) {
        // The pointer keeps its place on the screen.
        Point target = cursorLocation_ - cursorInSuperview_;
        // The loose limits let the picture stay put even beyond its edge, and the next step brings
        // it back. A pointer at content x 800 that was 100 from the left edge gives offset 700.
        setCorrectedContentOffset(target, false, true);
        // A glide centres the view on the pointer. The other branch keeps the pointer's place and
        // corrects just what lies outside the limits, at once for a mouse zoom.
        bool glide = (!absoluteMode() && !zoomByMouse_) || isRotating_ || shouldSendNiceZoom_;
        if (glide) {
            View::animate(0.5, [this] { updateContentPosition(); }, {}, 0, AnimationCurve::EaseOut);
        } else {
            setCorrectedContentOffset(target, !zoomByMouse_, false);
        }
    } else {
        updateContentPosition();
    }
    shouldSendNiceZoom_ = false;
    parkTiles();
    updateScreenViews();
    previousZoomFactor_ = zoomFactor_;
    setNeedsDisplay();
    isZooming_ = false;
    zoomByMouse_ = false;
    // During a rotation the fit flags must survive, because they decide the factor for the new
    // size. completeRotation saves them at its end.
    if (!isRotating_) saveZoomState();
}

// Steps through preset factors. With pureZoomFactor_ 0.5, best fit 0.7, fit-all below 0.5 and the
// flag false, successive calls go to 0.5, 0.7, 1.0 and 0.5 again. isNiceZooming_ turns snapping
// off and holds back pointer zooms until the completion runs.
void ScrollView::doNiceZoom() {
    std::weak_ptr<int> alive = alive_;
    isNiceZooming_ = true;
    View::animate(
        0.25,
        [this] {
            if (zoomFactor_ != pureZoomFactor_) {
                doZoom(wasLastNiceZoomPureZoom_ ? 1.0 : pureZoomFactor_);
                wasLastNiceZoomPureZoom_ = !wasLastNiceZoomPureZoom_;
            } else {
                doZoom(fitBestZoomFactor());
            }
        },
        [this, alive](bool) {
            if (!alive.lock() || quitting()) return;
            doZoomFinal();
            isNiceZooming_ = false;
        });
}

// Exact comparison works because a fit is set by assigning the result of these same functions. The
// flags remember which fit was in use, so it can be computed again after the size changes.
void ScrollView::saveZoomState() {
    zoomFitsAll_ = zoomFactor_ == fitAllZoomFactor();
    zoomFitsWidth_ = zoomFactor_ == fitWidthZoomFactor();
    zoomFitsHeight_ = zoomFactor_ == fitHeightZoomFactor();
}

void ScrollView::restoreZoomState() {
    // Fit-all equals either the width or the height factor, so one of those flags is set with it.
    // Testing them first would turn a fit-all into a fill.
    if (zoomFitsAll_)
        zoomFactor_ = fitAllZoomFactor();
    else if (zoomFitsHeight_ || zoomFitsWidth_)
        zoomFactor_ = fitBestZoomFactor();
    // The next doZoomFinal lays the content out again.
    previousZoomFactor_ = zoomFactor_ * 0.999;
    doZoom(zoomFactor_);
}

void ScrollView::zoomAboutPoint(double factor, const Point& visiblePoint) {
    // The point under the mouse becomes the pointer and stays where it is on the screen.
    const int W = fbWidth(), H = fbHeight();
    if (W < 1 || H < 1 || !std::isfinite(factor) || factor <= 0) return;
    Point fb = clientDimensionsToServerDimensions(visiblePoint);
    // A point in the margin beside the picture is moved to the nearest edge, so the zoom is
    // anchored on the framebuffer.
    lastSentMouseLocation_ = Point(std::clamp(fb.x, 0.0, double(W)), std::clamp(fb.y, 0.0, double(H)));
    zoomAroundPointer(factor);
}

// The factor is relative to the current zoom: 1.5 at a zoom of 0.5 asks for 0.75.
void ScrollView::zoomAroundPointer(double factor) {
    if (!std::isfinite(factor) || factor <= 0) return;
    zoomAroundPointerTo(zoomFactor_ * factor);
}

void ScrollView::zoomToFitAll() { zoomAroundPointerTo(fitAllZoomFactor()); }

// Runs a complete zoom in one call. It is refused during a pinch or a nice zoom, since those are
// using the same zoom state.
void ScrollView::zoomAroundPointerTo(double z) {
    if (!std::isfinite(z) || z <= 0 || isPinching_ || isNiceZooming_ || quitting()) return;
    updateCursor();
    previousZoomFactor_ = zoomFactor_;
    // Starting on a snap point counts as being free to leave it; otherwise a small wheel step
    // would be pulled straight back.
    zoomStartedAtOne_ = wasInDeadZone_ = zoomFactor_ == 1 || zoomFactor_ == fitBestZoomFactor();
    zoomByMouse_ = true;
    View::performWithoutAnimation([&] {
        doZoom(z);
        doZoomFinal();
    });
}

// ---------------------------------------------------------------- panning

void ScrollView::setContentOffset(const Point&) {}

// The animated flag is dropped; movement is animated by wrapping these calls in View::animate.
void ScrollView::setContentOffset(const Point& p, bool) { ql::ScrollView::setContentOffset(p, false); }

void ScrollView::moveContentOffset(const Point& p) { applyContentOffset(p, false); }

// Limits the offset to the range from minus the inset to content minus view plus inset. With a
// view of 1000 and content of 600 the inset is 200 and both ends are -200, which centres the
// content. The lower limit is applied last and wins.
void ScrollView::setCorrectedContentOffset(const Point& p, bool animated, bool ignoreInset) {
    double hi = ignoreInset ? 10000 : single(horizontalInset_);
    double vi = ignoreInset ? 10000 : single(verticalInset_);
    Size cs = contentSize();
    double maxX = cs.width - bounds().width() + hi;
    double x = std::min(p.x, maxX);
    if (x < -hi) x = -hi;
    double maxY = cs.height - visibleHeight() + vi;
    double y = std::min(p.y, maxY);
    if (y < -vi) y = -vi;
    if (!animated) {
        moveContentOffset(Point(x, y));
        return;
    }
    // Jumps to what was asked, then glides back inside the limits.
    View::performWithoutAnimation([&] { moveContentOffset(p); });
    View::animate(0.5, [this, x, y] { moveContentOffset(Point(x, y)); });
}

void ScrollView::setContentSize(const Size& s) {
    // The inset is half the spare room above the band: a height of 800, a band of 300 and content
    // of 400 give 50. Content that is larger than the room gets 0.
    verticalInset_ = std::max(0.0, (bounds().height() - heightOfDisplayedElements(0) - s.height) / 2);
    horizontalInset_ = std::max(0.0, (bounds().width() - s.width) / 2);
    ql::ScrollView::setContentSize(s);
    setContentInset(EdgeInsets{verticalInset_, horizontalInset_, verticalInset_, horizontalInset_});
    Rect holder(0, 0, std::max(s.width, bounds().width()), std::max(s.height, bounds().height()));
    if (holderView_->frame() != holder) {
        AffineTransform t = holderView_->transform();
        // A frame is not meaningful under a scaling transform, so the transform is taken off, the
        // frame set and the transform put back.
        holderView_->setTransform(AffineTransform::identity());
        holderView_->setFrame(holder);
        holderView_->setTransform(t);
    }
}

void ScrollView::updateContentPosition() {
    setCorrectedContentOffset(Point(cursorLocation_.x - bounds().width() / 2, cursorLocation_.y - visibleHeight() / 2),
                              false, false);
}

// ---------------------------------------------------------------- the keyboard band

int ScrollView::heightOfDisplayedElements(int forDevice) const {
    // The picture on an external display is not covered by anything on the device.
    if (forDevice == 0 && externalReady()) return 0;
    // The fraction is cut to whole points here; keyboardBandHeight returns the exact value.
    return int(keyboardBand_);
}

double ScrollView::keyboardBandHeight() const { return keyboardBand_; }

void ScrollView::recomputeKeyboardBand() {
    double keypad = panels_.keypadHeight ? panels_.keypadHeight() : 0;
    double keyboard = panels_.keyboardHeight ? panels_.keyboardHeight() : 0;
    // During a rotation the keypad is turned and counts nothing until the rotation ends.
    if (isRotating_) keypad = 0;
    keyboardBand_ = std::max(0.0, keypad) + std::max(0.0, keyboard);
}

void ScrollView::refreshToolbarHighlights() {
    if (vncView_ && vncView_->toolbarHandler()) vncView_->toolbarHandler()->updatePanelHighlights();
}

void ScrollView::willShowOrHideKeyboardOrRemote() {
    if (cc_ && cc_->isShowingOptionsView()) return;
    if (panels_.isTransitioning && panels_.isTransitioning()) return;
    double old = keyboardBand_;
    recomputeKeyboardBand();
    // An unchanged band starts no animation, so repeated notices do not restart the centring.
    if (std::fabs(double(single(old)) - keyboardBand_) < 0.001) return;
    std::weak_ptr<int> alive = alive_;
    View::animate(
        0.25, [this] { updateContentPosition(); },
        [this, alive](bool) {
            if (alive.lock() && !quitting()) refreshToolbarHighlights();
        },
        0, AnimationCurve::EaseInOut, true);
}

// ---------------------------------------------------------------- rotation

void ScrollView::willRotateToInterfaceOrientation(int, double) {
    // A new rotation may begin before the last one has finished; that one is completed first so
    // its state does not leak into this one.
    if (finishedFinalRotationAnimation_ == 0) completeRotation();
    previousHitRow_ = previousHitCol_ = -100;
    // Set before the band is recomputed, because recomputeKeyboardBand leaves the keypad out while
    // this flag is on.
    isRotating_ = true;
    finishedFinalRotationAnimation_ = 0;
    keyboardVisible_ = keyboardIsVisible();
    setKeyboardHidden(true);
    recomputeKeyboardBand();
    saveZoomState();
}

void ScrollView::willAnimateRotationToInterfaceOrientation(int, double duration) {
    setNeedsDisplay();
    // The factor is just chosen here for the new bounds; finishedRotating applies it to the tiles
    // through doZoom.
    View::animate(duration, [this] {
        updateContentPosition();
        if (zoomFitsAll_)
            zoomFactor_ = fitAllZoomFactor();
        else if (zoomFitsHeight_ || zoomFitsWidth_)
            zoomFactor_ = fitBestZoomFactor();
    });
    if (keyboardVisible_) setKeyboardHidden(false);
}

void ScrollView::finishedRotating() {
    std::weak_ptr<int> alive = alive_;
    View::animate(
        0.2, [this] { doZoom(zoomFactor_); },
        [this, alive](bool) {
            if (alive.lock()) completeRotation();
        },
        0, AnimationCurve::EaseInOut, true);
}

// Can be reached from the end of the animation or from the start of the next rotation; the flag
// makes the second arrival do nothing.
void ScrollView::completeRotation() {
    if (finishedFinalRotationAnimation_ == 1) return;
    finishedFinalRotationAnimation_ = 1;
    if (quitting()) return;
    // Cleared for a moment so that the keypad counts in the band again before the layout uses it.
    isRotating_ = false;
    recomputeKeyboardBand();
    setNeedsDisplay();
    isRotating_ = true;  // (doZoomFinal places the view as after a rotation)
    doZoomFinal();
    // (An unchanged factor lays nothing out: the tiles still follow the new size.)
    updateScreenViews();
    isRotating_ = false;
    saveZoomState();
}

// ---------------------------------------------------------------- remote size change

void ScrollView::resetView() {
    std::weak_ptr<int> alive = alive_;
    View::animate(
        0.25,
        [this] {
            if (cursor_) cursor_->setAlpha(0);
            setAlpha(0);
        },
        [this, alive](bool) {
            if (!alive.lock() || quitting()) return;
            lastSentMouseLocation_ = Point(fbWidth() / 2, fbHeight() / 2);
            updateCursor();
            // Passing through fit-all makes the second doZoomFinal see a changed factor even if
            // the view was already at best fit, as long as the two factors differ.
            zoomFactor_ = fitAllZoomFactor();
            doZoomFinal();
            zoomFactor_ = fitBestZoomFactor();
            doZoomFinal();
            View::animate(0.25, [this] {
                handleUpdatedServerInfo();
                setAlpha(1);
            });
        });
}

// ---------------------------------------------------------------- momentum

void ScrollView::accumulateMomentumWithMovement(const Point& m, double t) {
    // Momentum keeps nine tenths per timer interval. After one interval a value of 10 with no
    // movement becomes 9, and with a movement of 20 it becomes 18 + 0.9 = 18.9.
    double d = std::pow(0.9, t / kMomentumTimer);
    if (!std::isfinite(d)) d = 0;
    if (m.x == 0 && m.y == 0) {
        momentum_ = Point(momentum_.x * d, momentum_.y * d);
    } else {
        momentum_ = Point(0.9 * m.x + 0.1 * d * momentum_.x, 0.9 * m.y + 0.1 * d * momentum_.y);
    }
}

// Stops the timer but keeps momentum_, which startHandlingMoveMomentum reads right after calling
// this.
void ScrollView::stopMomentum() {
    cancelTimer(momentumTimer_);
}

void ScrollView::startHandlingMoveMomentum() {
    stopMomentum();
    double speed = std::fabs(momentum_.x) + std::fabs(momentum_.y);
    // The sum of both axes must exceed 9: a momentum of (5, 4) does not start a glide.
    if (speed > 9) {
        lastMomentumLimit_ = speed;
        momentumTimer_ = after(kMomentumTimer, [](ScrollView& s, Timer&) { s.handleMoveMomentum(); });
    } else {
        momentum_ = Point();
        updateScreenViews();
    }
}

void ScrollView::handleMoveMomentum() {
    momentumTimer_.reset();
    double speed = std::fabs(momentum_.x) + std::fabs(momentum_.y);
    // Dividing by the zoom turns screen points into framebuffer pixels. The glide ends when both
    // axes move at most one pixel a tick, so 0.9 points at zoom 0.5, which is 1.8 pixels, still
    // goes on.
    double z = pictureOn() ? zoomFactor_ : 1;
    bool stop = isTouching_ || isTouchscreenClicked_ || isTouchscreenPanning_ || quitting() || !std::isfinite(z) ||
                z <= 0 || !std::isfinite(speed) ||
                (std::fabs(momentum_.x / z) <= 1 && std::fabs(momentum_.y / z) <= 1);
    if (stop) {
        momentum_ = Point();
        updateScreenViews();
        return;
    }
    accumulateMomentumWithMovement(Point(), kMomentumTimer);
    // In absolute mode the picture itself is panned, so the offset moves against the momentum;
    // otherwise the remote pointer moves with it.
    if (absoluteMode()) {
        Point o = contentOffset();
        setCorrectedContentOffset(Point(o.x - momentum_.x, o.y - momentum_.y), false, false);
    } else {
        lastSentMouseLocation_ = lastSentMouseLocation_ + Point(momentum_.x / z, momentum_.y / z);
        sendMouseMove();
    }
    // Tiles are re-laid each time the speed has halved.
    if (speed < lastMomentumLimit_ / 2 && (speed > 5 || (speed > 2 && absoluteMode()))) {
        lastMomentumLimit_ = speed;
        updateScreenViews();
    }
    momentumTimer_ = after(kMomentumTimer, [](ScrollView& s, Timer&) { s.handleMoveMomentum(); });
}

}  // namespace ql::screen
