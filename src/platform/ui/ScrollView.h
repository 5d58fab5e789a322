// A view whose bounds origin (the content offset) moves over a larger content area: by
// dragging, the mouse wheel or code; with insets, paging and zoom of one content view.
#pragma once

#include "platform/ui/View.h"

namespace ql {

class ScrollView;

class ScrollViewDelegate {
public:
    virtual ~ScrollViewDelegate() = default;
    virtual void scrollViewDidScroll(ScrollView&) {}
    virtual void scrollViewWillBeginDragging(ScrollView&) {}
    virtual void scrollViewDidEndDragging(ScrollView&, bool willDecelerate) { (void)willDecelerate; }
    virtual void scrollViewDidEndDecelerating(ScrollView&) {}
    virtual void scrollViewDidEndScrollingAnimation(ScrollView&) {}
    // The view that zooms; null (the default) means no zooming.
    virtual View* viewForZooming(ScrollView&) { return nullptr; }
    virtual void scrollViewDidZoom(ScrollView&) {}
    virtual void scrollViewDidEndZooming(ScrollView&, View*, double scale) { (void)scale; }
};

class ScrollView : public View {
public:
    static constexpr double kScrollAnimationDuration = 0.3;
    ScrollView() { setClipsToBounds(true); }
    explicit ScrollView(const Rect& f) : View(f) { setClipsToBounds(true); }

    Size contentSize() const { return contentSize_; }
    virtual void setContentSize(const Size& s);
    Point contentOffset() const { return bounds().origin; }
    // Both forms move the offset themselves; neither calls the other, so a subclass can
    // override one and still use the base's other form.
    virtual void setContentOffset(const Point& p);
    virtual void setContentOffset(const Point& p, bool animated);
    EdgeInsets contentInset() const { return inset_; }
    virtual void setContentInset(const EdgeInsets& e);
    EdgeInsets scrollIndicatorInsets() const { return indicatorInsets_; }
    void setScrollIndicatorInsets(const EdgeInsets& e) { indicatorInsets_ = e; }
    bool isScrollEnabled() const { return scrollEnabled_; }
    void setScrollEnabled(bool e) { scrollEnabled_ = e; }
    bool isPagingEnabled() const { return paging_; }
    void setPagingEnabled(bool p) { paging_ = p; }
    bool bounces() const { return bounces_; }
    void setBounces(bool b) { bounces_ = b; }
    bool alwaysBounceVertical() const { return bounceV_; }
    void setAlwaysBounceVertical(bool b) { bounceV_ = b; }
    bool alwaysBounceHorizontal() const { return bounceH_; }
    void setAlwaysBounceHorizontal(bool b) { bounceH_ = b; }
    bool showsHorizontalScrollIndicator() const { return showsH_; }
    void setShowsHorizontalScrollIndicator(bool s) { showsH_ = s; }
    bool showsVerticalScrollIndicator() const { return showsV_; }
    void setShowsVerticalScrollIndicator(bool s) { showsV_ = s; }
    bool isDragging() const { return dragging_; }
    bool isTracking() const { return tracking_; }
    // True from the end of a drag that leaves the content to settle (back inside its limits,
    // or onto a page) until it rests; scrollViewDidEndDecelerating tells the end.
    bool isDecelerating() const { return decelerating_; }
    void setDelegate(ScrollViewDelegate* d) { delegate_ = d; }
    ScrollViewDelegate* delegate() const { return delegate_; }

    double zoomScale() const { return zoom_; }
    void setZoomScale(double z, bool animated = false);
    double minimumZoomScale() const { return minZoom_; }
    void setMinimumZoomScale(double z) { minZoom_ = z; }
    double maximumZoomScale() const { return maxZoom_; }
    void setMaximumZoomScale(double z) { maxZoom_ = z; }
    bool isZooming() const { return zooming_; }
    // True when a pinch can zoom (a zooming view and a scale range).
    bool canZoom();

    // Scrolls the least needed to show r (content coordinates).
    void scrollRectToVisible(const Rect& r, bool animated);
    // The offset limits with the insets.
    Point minContentOffset() const;
    Point maxContentOffset() const;
    // Whether a drag by d (from its start) is a scroll of this view.
    bool canDragWith(const Point& d) const;
    // Wheel steps (y positive away from the user, x positive to the right): 40 points a
    // step; a paging view turns a page a step (its one direction takes either wheel) and
    // settles on it.
    void scrollByWheel(double steps_x, double steps_y);
    // Whether wheel steps would move this view (it has room that way).
    bool canScrollByWheel(double steps_x, double steps_y) const;
    static constexpr double kWheelStep = 40;
    // A drag of a paging view turns the page once it has gone this part of a page.
    static constexpr double kPageTurnFraction = 1.0 / 3;

    void touchesBegan(const TouchSet& t, Event* e) override;
    void touchesMoved(const TouchSet& t, Event* e) override;
    void touchesEnded(const TouchSet& t, Event* e) override;
    void touchesCancelled(const TouchSet& t, Event* e) override;
    void drawRect(GraphicsContext& ctx, const Rect& r) override;

protected:
    // Sets the offset as it stands (no clamping); tells the delegate.
    void applyContentOffset(const Point& p, bool animated);
    Point clampOffset(const Point& p) const;
    virtual void didScroll() {}

private:
    void endDrag();
    // Glides to `target` (the deceleration calls tell the end).
    void settleTo(const Point& target);
    // The page the offset is on, along each axis.
    Point pageOf(const Point& offset) const;
    // The wheel's steps along a paging view's direction (positive: on).
    double pagingSteps(double sx, double sy) const;
    Size contentSize_;
    EdgeInsets inset_, indicatorInsets_;
    bool scrollEnabled_ = true, paging_ = false, bounces_ = true, bounceV_ = false, bounceH_ = false;
    bool showsH_ = true, showsV_ = true;
    bool dragging_ = false, tracking_ = false, zooming_ = false, decelerating_ = false;
    uint64_t settleSeq_ = 0;
    ScrollViewDelegate* delegate_ = nullptr;
    double zoom_ = 1, minZoom_ = 1, maxZoom_ = 1;
    std::vector<const Touch*> dragTouches_;
    Point lastDrag_;
    Point dragStartOffset_;
    double wheelPages_ = 0;
    double pinchStartDistance_ = 0, pinchStartZoom_ = 1;
};

}  // namespace ql
