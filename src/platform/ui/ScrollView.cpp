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
    if (b.origin == p) return;
    auto keep = shared_from_this();
    if (animated && View::areAnimationsEnabled()) {
        View::animate(kScrollAnimationDuration, [&] { setBounds({p, b.size}); });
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
    z = std::clamp(z, minZoom_, std::max(minZoom_, maxZoom_));
    View* zv = delegate_ ? delegate_->viewForZooming(*this) : nullptr;
    zoom_ = z;
    if (!zv) return;
    auto apply = [&] {
        zv->setTransform(AffineTransform::makeScale(z, z));
        Rect f = zv->frame();
        zv->setCenter({zv->center().x - f.minX(), zv->center().y - f.minY()});
    };
    if (animated) View::animate(kScrollAnimationDuration, apply);
    else apply();
    Size s = zv->bounds().size;
    setContentSize({s.width * z, s.height * z});
    applyContentOffset(clampOffset(contentOffset()), animated);
    if (delegate_) delegate_->scrollViewDidZoom(*this);
}

void ScrollView::scrollRectToVisible(const Rect& r, bool animated) {
    Point o = contentOffset();
    Rect b = bounds();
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
    return (std::abs(d.y) >= std::abs(d.x) && canY) || (std::abs(d.x) > std::abs(d.y) && canX);
}

void ScrollView::scrollByWheel(double sx, double sy) {
    if (!scrollEnabled_) return;
    Point o = contentOffset();
    applyContentOffset(clampOffset({o.x - sx * 40, o.y - sy * 40}), false);
}

bool ScrollView::canZoom() { return delegate_ && maxZoom_ > minZoom_ && delegate_->viewForZooming(*this); }

void ScrollView::touchesBegan(const TouchSet& t, Event* e) {
    if (!scrollEnabled_ && !canZoom()) return View::touchesBegan(t, e);
    for (auto* touch : t) dragTouches_.push_back(touch);
    tracking_ = true;
    // A drag taken over from a subview starts where the finger was before this move.
    if (dragTouches_.size() == 1) lastDrag_ = dragTouches_[0]->previousLocationInView(superview());
    if (dragTouches_.size() == 2 && canZoom()) {
        Point a = dragTouches_[0]->locationInView(superview()), b = dragTouches_[1]->locationInView(superview());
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
        if (pinchStartDistance_ > 0) setZoomScale(pinchStartZoom_ * d / pinchStartDistance_);
        return;
    }
    if (!scrollEnabled_) return;
    Point p = dragTouches_[0]->locationInView(superview());
    Point d = p - lastDrag_;
    lastDrag_ = p;
    if (!dragging_) {
        dragging_ = true;
        // A new drag takes the content from where a settling one left it.
        decelerating_ = false;
        ++settleSeq_;
        if (delegate_) delegate_->scrollViewWillBeginDragging(*this);
    }
    Point o = contentOffset();
    Point mn = minContentOffset(), mx = maxContentOffset();
    Point n{o.x - d.x, o.y - d.y};
    if (!(mx.x > mn.x || bounceH_)) n.x = o.x;
    if (!(mx.y > mn.y || bounceV_)) n.y = o.y;
    if (!bounces_) n = clampOffset(n);
    else {
        // Past an edge the content follows the finger at half speed.
        if (n.x < mn.x || n.x > mx.x) n.x = o.x - d.x / 2;
        if (n.y < mn.y || n.y > mx.y) n.y = o.y - d.y / 2;
    }
    applyContentOffset(n, false);
}

void ScrollView::endDrag() {
    bool was = dragging_;
    dragging_ = false;
    tracking_ = false;
    Point o = contentOffset();
    Point target = clampOffset(o);
    if (paging_ && bounds().width() > 0 && bounds().height() > 0) {
        target.x = std::round(o.x / bounds().width()) * bounds().width();
        target.y = std::round(o.y / bounds().height()) * bounds().height();
        target = clampOffset(target);
    }
    // Content that must settle glides there after the finger lifts, as a flick's deceleration
    // does: the delegate hears of it through the decelerating calls, not a scrolling animation.
    bool settle = target != o;
    if (was && delegate_) delegate_->scrollViewDidEndDragging(*this, settle);
    if (settle) {
        auto keep = shared_from_this();
        Rect b = bounds();
        bool animated = View::areAnimationsEnabled();
        if (animated)
            View::animate(kScrollAnimationDuration, [&] { setBounds({target, b.size}); });
        else
            setBounds({target, b.size});
        decelerating_ = true;
        uint64_t seq = ++settleSeq_;
        didScroll();
        if (delegate_) delegate_->scrollViewDidScroll(*this);
        std::weak_ptr<Responder> weak = shared_from_this();
        RunLoop::main().perform(
            [weak, seq] {
                auto self = std::static_pointer_cast<ScrollView>(weak.lock());
                if (!self || self->settleSeq_ != seq) return;
                self->decelerating_ = false;
                if (self->delegate_) self->delegate_->scrollViewDidEndDecelerating(*self);
            },
            animated ? kScrollAnimationDuration : 0);
    }
    if (zooming_) {
        zooming_ = false;
        if (delegate_) delegate_->scrollViewDidEndZooming(*this, delegate_->viewForZooming(*this), zoom_);
    }
}

void ScrollView::touchesEnded(const TouchSet& t, Event* e) {
    if (dragTouches_.empty()) return View::touchesEnded(t, e);
    for (auto* touch : t) dragTouches_.erase(std::remove(dragTouches_.begin(), dragTouches_.end(), touch), dragTouches_.end());
    if (dragTouches_.empty()) endDrag();
    else lastDrag_ = dragTouches_[0]->locationInView(superview());
}

void ScrollView::touchesCancelled(const TouchSet& t, Event* e) { touchesEnded(t, e); }

void ScrollView::drawRect(GraphicsContext& ctx, const Rect& r) {
    View::drawRect(ctx, r);
}

}  // namespace ql
