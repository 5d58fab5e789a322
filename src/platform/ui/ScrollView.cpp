/*
 * Scrolls by moving the bounds origin: drags, wheel steps, zoom and code work out an offset and
 * pass it to applyContentOffset or settleTo, which set the bounds and tell the delegate. The touch
 * handlers share dragTouches_, and when its last finger lifts, endDrag picks where the content
 * comes to rest. Neither applyContentOffset nor settleTo clamps, so callers that must stay within
 * the limits clamp first. The end of a glide is reported by a delayed main loop task, which
 * settleSeq_ silences once a newer drag or glide has begun.
 */
#include "platform/ui/ScrollView.h"

#include <algorithm>
#include <cmath>

#include "platform/RunLoop.h"

namespace ql {

void ScrollView::setContentSize(const Size& s) {
    contentSize_ = s;
    bumpRenderGeneration();
}

void ScrollView::setContentInset(const EdgeInsets& e) {
    inset_ = e;
    bumpRenderGeneration();
}

Point ScrollView::minContentOffset() const { return {-inset_.left, -inset_.top}; }
Point ScrollView::maxContentOffset() const {
    // Content 500 high in a view 200 high with a bottom inset of 20 can scroll to 320. Content
    // smaller than the view gets the minimum as its maximum, which also keeps the bounds of
    // std::clamp in order.
    Point mn = minContentOffset();
    return {std::max(mn.x, contentSize_.width + inset_.right - bounds().width()),
            std::max(mn.y, contentSize_.height + inset_.bottom - bounds().height())};
}
Point ScrollView::clampOffset(const Point& p) const {
    Point mn = minContentOffset(), mx = maxContentOffset();
    return {std::clamp(p.x, mn.x, mx.x), std::clamp(p.y, mn.y, mx.y)};
}

void ScrollView::applyContentOffset(const Point& p, bool animated) {
    Rect b = bounds();
    // Setting the offset it already has makes no delegate call.
    if (b.origin == p) return;
    // Holds the view until the end, since didScroll or the delegate may drop the last other
    // reference.
    auto keep = shared_from_this();
    if (animated && View::areAnimationsEnabled()) {
        View::animate(kScrollAnimationDuration, [&] { setBounds({p, b.size}); });
        // A weak pointer, so the waiting task does not prolong the view's life.
        std::weak_ptr<Responder> weak = shared_from_this();
        RunLoop::main().perform(
            [weak] {
                auto self = std::static_pointer_cast<ScrollView>(weak.lock());
                if (self && self->delegate_) self->delegate_->scrollViewDidEndScrollingAnimation(*self);
            },
            kScrollAnimationDuration);
    } else {
        setBounds({p, b.size});
    }
    didScroll();
    if (delegate_) delegate_->scrollViewDidScroll(*this);
}

void ScrollView::setContentOffset(const Point& p) { applyContentOffset(p, false); }
void ScrollView::setContentOffset(const Point& p, bool animated) { applyContentOffset(p, animated); }

void ScrollView::setZoomScale(double z, bool animated) {
    // The inner max guards against a maximum set below the minimum, for which std::clamp is
    // undefined; the minimum then wins.
    z = std::clamp(z, minZoom_, std::max(minZoom_, maxZoom_));
    View* zv = delegate_ ? delegate_->viewForZooming(*this) : nullptr;
    // Kept even when there is no view to zoom.
    zoom_ = z;
    if (!zv) return;
    auto apply = [&] {
        zv->setTransform(AffineTransform::makeScale(z, z));
        // Scaling can move the frame's corner, so the centre is shifted by the frame's origin to
        // bring that corner back to 0, 0 of the content.
        Rect f = zv->frame();
        zv->setCenter({zv->center().x - f.minX(), zv->center().y - f.minY()});
    };
    if (animated) View::animate(kScrollAnimationDuration, apply);
    else apply();
    // The bounds are taken as the unscaled size: 300 x 200 at zoom 1.5 makes content of 450 x 300.
    // This must come before clampOffset, whose limits depend on it.
    Size s = zv->bounds().size;
    setContentSize({s.width * z, s.height * z});
    applyContentOffset(clampOffset(contentOffset()), animated);
    if (delegate_) delegate_->scrollViewDidZoom(*this);
}

void ScrollView::scrollRectToVisible(const Rect& r, bool animated) {
    Point o = contentOffset();
    Rect b = bounds();
    // A view 200 wide at offset 0 moves to 100 to show 250..300. Where r sticks out on both sides,
    // the left edge wins, and below likewise the top.
    if (r.minX() < o.x) o.x = r.minX();
    else if (r.maxX() > o.x + b.width()) o.x = r.maxX() - b.width();
    if (r.minY() < o.y) o.y = r.minY();
    else if (r.maxY() > o.y + b.height()) o.y = r.maxY() - b.height();
    applyContentOffset(clampOffset(o), animated);
}

bool ScrollView::canDragWith(const Point& d) const {
    if (!scrollEnabled_) return false;
    Point mn = minContentOffset(), mx = maxContentOffset();
    bool canX = mx.x > mn.x || bounceH_, canY = mx.y > mn.y || bounceV_;
    // The larger movement picks the axis, a tie counting as vertical: {10, -4} is horizontal and
    // needs room, or forced bounce, across.
    return (std::abs(d.y) >= std::abs(d.x) && canY) || (std::abs(d.x) > std::abs(d.y) && canX);
}

Point ScrollView::pageOf(const Point& o) const {
    Rect b = bounds();
    // Rounds to the nearest page: 240 with pages 100 wide is page 2, 260 is page 3. A view without
    // size counts as page 0.
    return {b.width() > 0 ? std::round(o.x / b.width()) : 0, b.height() > 0 ? std::round(o.y / b.height()) : 0};
}

double ScrollView::pagingSteps(double sx, double sy) const {
    Point mn = minContentOffset(), mx = maxContentOffset();
    // More than half a page of room one way makes a direction of pages.
    bool across = mx.x - mn.x > bounds().width() / 2, down = mx.y - mn.y > bounds().height() / 2;
    // A strip of pages side by side turns with the horizontal wheel, and with the
    // vertical one too (a mouse may have no other); a column of pages with the vertical.
    if (across && !down) return sx != 0 ? sx : -sy;
    // A positive sy is away from the user and goes back, hence the minus sign. With room both ways
    // or neither, the wheel turns no pages.
    if (down && !across) return -sy;
    return 0;
}

bool ScrollView::canScrollByWheel(double sx, double sy) const {
    if (!scrollEnabled_ || (sx == 0 && sy == 0)) return false;
    Point o = contentOffset();
    if (paging_) {
        double steps = pagingSteps(sx, sy);
        Point mn = minContentOffset(), mx = maxContentOffset();
        bool across = mx.x - mn.x > bounds().width() / 2;
        double at = across ? o.x : o.y, lo = across ? mn.x : mn.y, hi = across ? mx.x : mx.y;
        // The half point of tolerance keeps an offset that is a rounding error short of the end
        // from counting as room.
        return (steps > 0 && at < hi - 0.5) || (steps < 0 && at > lo + 0.5);
    }
    // Tries the same step as scrollByWheel and sees whether clamping leaves any movement.
    Point n = clampOffset({o.x + sx * kWheelStep, o.y - sy * kWheelStep});
    return std::abs(n.x - o.x) > 0.01 || std::abs(n.y - o.y) > 0.01;
}

void ScrollView::scrollByWheel(double sx, double sy) {
    if (!scrollEnabled_) return;
    Point o = contentOffset();
    if (paging_ && bounds().width() > 0 && bounds().height() > 0) {
        // Whole steps turn pages (a touchpad's small steps add up to one).
        wheelPages_ += pagingSteps(sx, sy);
        // Steps of 0.4 add up to 0.4, 0.8, 1.2 and then turn a page. One call turns at most one
        // page, and the remainder is dropped.
        int turn = wheelPages_ >= 1 ? 1 : wheelPages_ <= -1 ? -1 : 0;
        if (turn == 0) return;
        wheelPages_ = 0;
        Point mn = minContentOffset(), mx = maxContentOffset();
        Point page = pageOf(o);
        Point target = mx.x - mn.x > bounds().width() / 2 ? Point{(page.x + turn) * bounds().width(), o.y}
                                                          : Point{o.x, (page.y + turn) * bounds().height()};
        target = clampOffset(target);
        if (target != o) settleTo(target);
        return;
    }
    applyContentOffset(clampOffset({o.x + sx * kWheelStep, o.y - sy * kWheelStep}), false);
}

bool ScrollView::canZoom() { return delegate_ && maxZoom_ > minZoom_ && delegate_->viewForZooming(*this); }

void ScrollView::touchesBegan(const TouchSet& t, Event* e) {
    // These touches are not recorded, so the later handlers find dragTouches_ empty and pass them
    // on too.
    if (!scrollEnabled_ && !canZoom()) return View::touchesBegan(t, e);
    for (auto* touch : t) dragTouches_.push_back(touch);
    tracking_ = true;
    // A drag taken over from a subview starts where the finger was before this move.
    if (dragTouches_.size() == 1) lastDrag_ = dragTouches_[0]->previousLocationInView(superview());
    if (dragTouches_.size() == 2 && canZoom()) {
        Point a = dragTouches_[0]->locationInView(superview()), b = dragTouches_[1]->locationInView(superview());
        // Measured in the superview, as this view's own coordinates shift whenever the offset
        // changes.
        pinchStartDistance_ = std::hypot(a.x - b.x, a.y - b.y);
        pinchStartZoom_ = zoom_;
        zooming_ = true;
    }
}

void ScrollView::touchesMoved(const TouchSet& t, Event* e) {
    if (dragTouches_.empty()) return View::touchesMoved(t, e);
    if (zooming_ && dragTouches_.size() >= 2) {
        Point a = dragTouches_[0]->locationInView(superview()), b = dragTouches_[1]->locationInView(superview());
        double d = std::hypot(a.x - b.x, a.y - b.y);
        // Scales from the zoom at the start of the pinch, so errors do not build up: fingers going
        // from 100 to 150 apart at zoom 1 give 1.5.
        if (pinchStartDistance_ > 0) setZoomScale(pinchStartZoom_ * d / pinchStartDistance_);
        return;
    }
    if (!scrollEnabled_) return;
    Point p = dragTouches_[0]->locationInView(superview());
    Point d = p - lastDrag_;
    lastDrag_ = p;
    if (!dragging_) {
        dragging_ = true;
        dragStartOffset_ = contentOffset();
        // A new drag takes the content from where a settling one left it.
        decelerating_ = false;
        // Makes the pending end task of an earlier settleTo do nothing.
        ++settleSeq_;
        if (delegate_) delegate_->scrollViewWillBeginDragging(*this);
    }
    Point o = contentOffset();
    Point mn = minContentOffset(), mx = maxContentOffset();
    // The content moves with the finger, so a finger going down 10 lowers the offset by 10.
    Point n{o.x - d.x, o.y - d.y};
    if (!(mx.x > mn.x || bounceH_)) n.x = o.x;
    if (!(mx.y > mn.y || bounceV_)) n.y = o.y;
    if (!bounces_) n = clampOffset(n);
    else {
        // Past an edge the content follows the finger at half speed.
        if (n.x < mn.x || n.x > mx.x) n.x = o.x - d.x / 2;
        // With the top limit at 0, an offset of -10 and a move of 20 give -20 instead of -30.
        if (n.y < mn.y || n.y > mx.y) n.y = o.y - d.y / 2;
    }
    applyContentOffset(n, false);
}

void ScrollView::endDrag() {
    // False when the touch never became a drag, such as a tap or a pure pinch.
    bool was = dragging_;
    dragging_ = false;
    tracking_ = false;
    Point o = contentOffset();
    Point target = clampOffset(o);
    if (paging_ && bounds().width() > 0 && bounds().height() > 0) {
        // A third of a page from the page the drag started on turns it (further, the next
        // ones); less springs back.
        Size page = bounds().size;
        Point start = was ? pageOf(dragStartOffset_) : pageOf(o);
        auto turned = [](double moved) {
            // With a third as the fraction, 0.3 of a page gives floor(0.97) = 0, 0.4 gives
            // floor(1.07) = 1 and 1.4 gives floor(2.07) = 2.
            double n = std::floor(std::abs(moved) + (1 - kPageTurnFraction));
            return moved < 0 ? -n : n;
        };
        target.x = (start.x + turned(o.x / page.width - start.x)) * page.width;
        target.y = (start.y + turned(o.y / page.height - start.y)) * page.height;
        target = clampOffset(target);
    }
    // Content that must settle glides there after the finger lifts, as a flick's deceleration
    // does: the delegate hears of it through the decelerating calls, not a scrolling animation.
    bool settle = target != o;
    // Comes before settleTo, so the delegate hears the drag end before the glide's own calls.
    if (was && delegate_) delegate_->scrollViewDidEndDragging(*this, settle);
    if (settle) settleTo(target);
    if (zooming_) {
        zooming_ = false;
        if (delegate_) delegate_->scrollViewDidEndZooming(*this, delegate_->viewForZooming(*this), zoom_);
    }
}

void ScrollView::settleTo(const Point& target) {
    auto keep = shared_from_this();
    Rect b = bounds();
    bool animated = View::areAnimationsEnabled();
    if (animated)
        View::animate(kScrollAnimationDuration, [&] { setBounds({target, b.size}); });
    else
        setBounds({target, b.size});
    // Set before the delegate is called, so that isDecelerating already answers true inside
    // scrollViewDidScroll.
    decelerating_ = true;
    uint64_t seq = ++settleSeq_;
    didScroll();
    if (delegate_) delegate_->scrollViewDidScroll(*this);
    std::weak_ptr<Responder> weak = shared_from_this();
    RunLoop::main().perform(
        [weak, seq] {
            auto self = std::static_pointer_cast<ScrollView>(weak.lock());
            // A newer drag or glide has raised settleSeq_, and the end of this one is no longer to
            // be reported.
            if (!self || self->settleSeq_ != seq) return;
            self->decelerating_ = false;
            if (self->delegate_) self->delegate_->scrollViewDidEndDecelerating(*self);
        },
        animated ? kScrollAnimationDuration : 0);
}

void ScrollView::touchesEnded(const TouchSet& t, Event* e) {
    if (dragTouches_.empty()) return View::touchesEnded(t, e);
    for (auto* touch : t) dragTouches_.erase(std::remove(dragTouches_.begin(), dragTouches_.end(), touch), dragTouches_.end());
    // When a finger remains, dragging goes on from where it is now; a stale lastDrag_ would make
    // the content jump.
    if (dragTouches_.empty()) endDrag();
    else lastDrag_ = dragTouches_[0]->locationInView(superview());
}

// A cancelled touch settles the content like a lifted one, so it is not left between pages or past
// an edge.
void ScrollView::touchesCancelled(const TouchSet& t, Event* e) { touchesEnded(t, e); }

void ScrollView::drawRect(GraphicsContext& ctx, const Rect& r) {
    View::drawRect(ctx, r);
}

}  // namespace ql
