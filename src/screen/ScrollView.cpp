#include "screen/ScrollView.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>

#include "platform/RunLoop.h"
#include "screen/VNCView.h"
#include "session/ConnectionController.h"

namespace ql::screen {

namespace {
constexpr double kTile = ScreenView::kTileSize;
}

ScrollView::ScrollView(const Rect& frame, VNCView* vncView, ConnectionController* cc, std::shared_ptr<FrameBuffer> fb)
    : ql::ScrollView(frame), vncView_(vncView), cc_(cc), fb_(std::move(fb)) {
    source_ = std::make_shared<FrameBufferSource>(fb_);
    queue_ = std::make_shared<UpdateQueue>();
    setShowsHorizontalScrollIndicator(false);
    setShowsVerticalScrollIndicator(false);
    setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleTopMargin | kAutoresizingFlexibleHeight);
    setScrollEnabled(false);
    setClipsToBounds(true);
    setContentMode(ContentMode::Center);
    setMultipleTouchEnabled(true);
    setBackgroundColor(Color::black());

    holderView_ = std::make_shared<View>(bounds());
    holderView_->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
    holderView_->setClipsToBounds(false);
    holderView_->setUserInteractionEnabled(false);
    int minimum = vncView_ ? vncView_->getMatrixSize() : 5;
    n_ = gridSizeFor(bounds().size, zoom_, minimum);
    addTiles(n_ * n_);
    addSubview(holderView_);
}

ScrollView::~ScrollView() { queue_->setScheduler({}); }

void ScrollView::addTiles(int count) {
    for (int i = 0; i < count; ++i) {
        auto t = std::make_shared<ScreenView>(ScreenView::kParked, ScreenView::kParked, source_);
        tiles_.insert(tiles_.begin(), t);  // new tiles are the first to be re-used
        holderView_->addSubview(t);
    }
}

int ScrollView::gridSizeFor(const Size& visible, double zoom, int minimum) {
    (void)zoom;  // tiles are 512 content points at every zoom
    double side = std::max(visible.width, visible.height);
    // The window around the centre cell reaches e cells each way; the visible area spans at
    // most ceil(side / 2 / 512) cells each way from the centre cell.
    int e = int(std::ceil(side / 2.0 / kTile)) + 1;
    int n = std::max(minimum, 2 * e + 1);
    if (n % 2 == 0) ++n;
    return n;
}

void ScrollView::viewWillAppear() {
    // Scheduling a drain posts to the main loop; the weak reference drops drains aimed at a
    // surface that is gone.
    std::weak_ptr<ScrollView> weak = std::static_pointer_cast<ScrollView>(sharedView());
    queue_->setScheduler([weak](double delay) {
        RunLoop::main().perform(
            [weak] {
                if (auto s = weak.lock()) s->actualConsumeUpdateArray();
            },
            delay);
    });
    zoom_ = 1.0;
    handleUpdatedServerInfo();
    lastSent_ = fb_ ? Point(fb_->width() / 2, fb_->height() / 2) : Point();
    doZoomFinal();
}

void ScrollView::handleUpdatedServerInfo() {
    setNeedsDisplay();
    bool shown = !cc_ || !cc_->serverInfo() || cc_->serverInfo()->screenView();
    holderView_->setAlpha(shown ? 1 : 0);
}

void ScrollView::scheduleUpdate() {
    std::weak_ptr<ScrollView> weak = std::static_pointer_cast<ScrollView>(sharedView());
    RunLoop::main().perform([weak] {
        if (auto s = weak.lock()) s->actualConsumeUpdateArray();
    });
}

void ScrollView::actualConsumeUpdateArray() {
    if (queue_->quitting()) return;
    if (isZooming_ || isPinching_) {
        scheduleUpdate();
        return;
    }
    std::vector<Rect> rects = queue_->takeDue();
    for (const Rect& r : rects)
        for (auto& t : tiles_) t->rectUpdated(r);
}

Point ScrollView::screenCenterOffset() const {
    Point o = contentOffset();
    return {o.x + bounds().width() / 2, o.y + bounds().height() / 2};
}

void ScrollView::doZoomFinal() {
    int w = fb_ ? fb_->width() : 0, h = fb_ ? fb_->height() : 0;
    setContentSize(Size(w * zoom_, h * zoom_));
    holderView_->setFrame(Rect(0, 0, std::max(w * zoom_, bounds().width()), std::max(h * zoom_, bounds().height())));
    for (auto& t : tiles_) t->setRowCol(ScreenView::kParked, ScreenView::kParked, zoom_);
    previousHitRow_ = previousHitCol_ = -100;
    updateScreenViews();
}

void ScrollView::layoutSubviews() {
    if (laidOutFor_ != bounds().size) {
        laidOutFor_ = bounds().size;
        updateScreenViews();
    }
}

void ScrollView::updateScreenViews() {
    if (tiles_.empty()) return;
    int need = gridSizeFor(bounds().size, zoom_, vncView_ ? vncView_->getMatrixSize() : 5);
    if (need > n_) {
        addTiles(need * need - n_ * n_);
        n_ = need;
    }
    Point c = screenCenterOffset();
    int C = int(std::floor(c.x / kTile)), R = int(std::floor(c.y / kTile));
    previousHitCol_ = C;
    previousHitRow_ = R;
    int e = n_ / 2;
    Size content = contentSize();
    std::map<std::pair<int, int>, ScreenView*> occupied;
    for (auto& t : tiles_)
        if (!t->isParked()) occupied[{t->row(), t->col()}] = t.get();
    for (int r = R - e; r <= R + e; ++r) {
        for (int col = C - e; col <= C + e; ++col) {
            if (r < 0 || col < 0 || r * kTile > content.height || col * kTile > content.width) continue;
            if (occupied.count({r, col})) continue;
            auto it = std::find_if(tiles_.begin(), tiles_.end(), [&](const std::shared_ptr<ScreenView>& t) {
                return t->isParked() || std::abs(t->row() - R) > e || std::abs(t->col() - C) > e;
            });
            if (it == tiles_.end()) continue;
            auto tile = *it;
            tiles_.erase(it);
            tiles_.push_back(tile);
            if (!tile->isParked()) occupied.erase({tile->row(), tile->col()});
            tile->setRowCol(r, col, zoom_);
            occupied[{r, col}] = tile.get();
        }
    }
}

void ScrollView::setCursorLocation(int x, int y) { lastSent_ = Point(x, y); }

Point ScrollView::framebufferPoint(const Point& p) const {
    int w = fb_ ? fb_->width() : 1, h = fb_ ? fb_->height() : 1;
    double x = std::floor(p.x / zoom_), y = std::floor(p.y / zoom_);
    x = std::clamp(x, 0.0, double(std::max(w - 1, 0)));
    y = std::clamp(y, 0.0, double(std::max(h - 1, 0)));
    return {x, y};
}

void ScrollView::sendPointer(const Point& fbPoint, uint8_t mask) {
    if (!cc_ || queue_->quitting()) return;
    _rfbPointerEventMsg m;
    m.type = 5;
    m.buttonMask = mask;
    m.x = htons(uint16_t(fbPoint.x));
    m.y = htons(uint16_t(fbPoint.y));
    lastSent_ = fbPoint;
    cc_->sendPointerInput(m);
    cc_->requestDelayedUpdate();
}

bool ScrollView::mouseEvent(const MouseEvent& e) {
    Point p = framebufferPoint(e.location);
    switch (e.type) {
        case MouseEvent::Moved: sendPointer(p, buttons_); break;
        case MouseEvent::ButtonDown:
            if (e.button >= 1 && e.button <= 3) buttons_ |= uint8_t(1u << (e.button - 1));
            sendPointer(p, buttons_);
            break;
        case MouseEvent::ButtonUp:
            if (e.button >= 1 && e.button <= 3) buttons_ &= uint8_t(~(1u << (e.button - 1)));
            sendPointer(p, buttons_);
            break;
        case MouseEvent::Wheel: {
            // Buttons 4 and 5 scroll up and down, 6 and 7 left and right: a press and a release.
            auto click = [&](int button, int times) {
                for (int i = 0; i < times; ++i) {
                    sendPointer(p, uint8_t(buttons_ | (1u << (button - 1))));
                    sendPointer(p, buttons_);
                }
            };
            int ys = int(std::lround(std::min(std::fabs(e.wheelY), 10.0)));
            int xs = int(std::lround(std::min(std::fabs(e.wheelX), 10.0)));
            if (e.wheelY > 0) click(4, std::max(ys, 1));
            if (e.wheelY < 0) click(5, std::max(ys, 1));
            if (e.wheelX < 0) click(6, std::max(xs, 1));
            if (e.wheelX > 0) click(7, std::max(xs, 1));
            break;
        }
    }
    return true;
}

void ScrollView::touchesBegan(const TouchSet& t, Event*) {
    if (t.empty()) return;
    buttons_ |= 1;
    sendPointer(framebufferPoint(t.front()->locationInView(this)), buttons_);
}

void ScrollView::touchesMoved(const TouchSet& t, Event*) {
    if (t.empty()) return;
    sendPointer(framebufferPoint(t.front()->locationInView(this)), buttons_);
}

void ScrollView::touchesEnded(const TouchSet& t, Event*) {
    if (t.empty()) return;
    buttons_ &= uint8_t(~1u);
    sendPointer(framebufferPoint(t.front()->locationInView(this)), buttons_);
}

void ScrollView::touchesCancelled(const TouchSet& t, Event* e) { touchesEnded(t, e); }

void ScrollView::drawRect(GraphicsContext& ctx, const Rect& r) {
    (void)r;
    ctx.fillRect(bounds(), Color::black());
}

}  // namespace ql::screen
