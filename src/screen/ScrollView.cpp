// The surface itself: construction, the tiles and the update queue.
#include "screen/ScrollView.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "catalogue/ServerManager.h"
#include "platform/NotificationCenter.h"
#include "platform/ui/Application.h"
#include "platform/ui/Controls.h"
#include "screen/ExternalScreenManager.h"
#include "screen/VNCView.h"
#include "session/ConnectionController.h"

namespace ql::screen {

namespace {
constexpr double kTile = ScreenView::kTileSize;

// The pattern behind the content where no tile covers it: 12-point cells of two white and
// two light grey squares, as one image of 8 x 8 cells.
const Image& checkerboard() {
    static const std::shared_ptr<Image> img = [] {
        constexpr int kSide = 96;
        std::vector<uint32_t> px(size_t(kSide) * kSide);
        for (int y = 0; y < kSide; ++y)
            for (int x = 0; x < kSide; ++x) {
                bool white = ((x % 12) < 6) == ((y % 12) < 6);
                px[size_t(y) * kSide + size_t(x)] = white ? 0xFFFFFFFFu : 0xFFCCCCCCu;
            }
        return std::make_shared<Image>(kSide, kSide, std::move(px));
    }();
    return *img;
}
}  // namespace

ScrollView::ScrollView(const Rect& frame, VNCView* vncView, ConnectionController* cc, std::shared_ptr<FrameBuffer> fb)
    : ql::ScrollView(frame), vncView_(vncView), cc_(cc), sink_(cc), fb_(std::move(fb)) {
    // One frame-buffer pixel per device pixel.
    auto screen = ExternalScreenManager::sharedExternalScreenManager().currentScreen();
    if (screen && screen->scale() > 0) pureZoomFactor_ = 1.0 / screen->scale();
    scrollthreshold_ = record() && record()->isRDP() ? 60 : 30;
    source_ = std::make_shared<FrameBufferSource>(fb_);
    queue_ = std::make_shared<UpdateQueue>();
    setShowsHorizontalScrollIndicator(false);
    setShowsVerticalScrollIndicator(false);
    // (Its top stays under the toolbar, whose height a resize does not change.)
    setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
    setScrollEnabled(false);
    setClipsToBounds(true);
    setContentMode(ContentMode::Center);
    setMultipleTouchEnabled(true);

    holderView_ = std::make_shared<View>(bounds());
    holderView_->setAutoresizingMask(kAutoresizingFlexibleWidth | kAutoresizingFlexibleHeight);
    holderView_->setClipsToBounds(false);
    holderView_->setContentMode(ContentMode::Center);
    holderView_->setUserInteractionEnabled(false);
    int minimum = vncView_ ? vncView_->getMatrixSize() : 5;
    n_ = gridSizeFor(bounds().size, zoomFactor_, minimum);
    addTiles(n_ * n_);
    addSubview(holderView_);

    // The window losing the focus: held buttons are let go, a gesture ends as cancelled.
    std::weak_ptr<int> alive = alive_;
    resignObserver_ = NotificationCenter::defaultCenter().addObserver(
        kApplicationWillResignActiveNotification, [this, alive](const Notification&) {
            if (alive.lock()) releaseInput();
        });
}

ScrollView::~ScrollView() {
    if (resignObserver_) NotificationCenter::defaultCenter().removeObserver(resignObserver_);
    queue_->setScheduler({});
    for (TimerRef* t : {&momentumTimer_, &sendClickUpTimer_, &tapTimer_, &doubleClickTimer_, &dragTimer_,
                        &rightClickTimer_, &fourFingerTimer_, &edgeTimer_})
        cancelTimer(*t);
}

// ---------------------------------------------------------------- the record

const ServerInfo* ScrollView::record() const { return cc_ && cc_->serverInfo() ? cc_->serverInfo().get() : nullptr; }
int ScrollView::fbWidth() const { return fb_ ? fb_->width() : 0; }
int ScrollView::fbHeight() const { return fb_ ? fb_->height() : 0; }
bool ScrollView::pictureOn() const { return !record() || record()->screenView(); }
bool ScrollView::absoluteMode() const { return record() && record()->isTouchScreen(); }
bool ScrollView::controlsEnabled() const { return !record() || record()->controlsEnabled(); }
int ScrollView::computerType() const { return record() ? record()->computerType() : -1; }

bool ScrollView::externalReady() const {
    auto& esm = ExternalScreenManager::sharedExternalScreenManager();
    // Only while this surface is the one on the external display.
    return esm.isExternalScreenConnectedAndReady() && vncView_ && vncView_->scrollViewWindow() &&
           window() == vncView_->scrollViewWindow().get();
}

Rect ScrollView::externalBounds() const { return ExternalScreenManager::sharedExternalScreenManager().connectedScreenBounds(); }

void ScrollView::setQuitting(bool q) {
    queue_->setQuitting(q);
    if (q) {
        stopMomentum();
        cancelTimer(edgeTimer_);
    }
}

// ---------------------------------------------------------------- start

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
    if (computerType() == 3 || !ServerManager::sharedManager().doAutoZoom())
        zoomFactor_ = fitAllZoomFactor();
    else
        zoomFactor_ = fitBestZoomFactor();
    const char* kind = computerType() == 0 ? "mac" : computerType() == 3 ? "vortex" : "win";
    auto image = Image::named(std::string("cursor") + kind + ".png");
    cursor_ = std::make_shared<ImageView>(image);
    if (!image) cursor_->setFrame(Rect(0, 0, 32, 32));
    cursor_->setUserInteractionEnabled(false);
    handleUpdatedServerInfo();
    addSubview(cursor_);
    lastSentMouseLocation_ = Point(fbWidth() / 2, fbHeight() / 2);
    doZoomFinal();
    saveZoomState();
    laidOutFor_ = bounds().size;
}

void ScrollView::handleUpdatedServerInfo() {
    setNeedsDisplay();
    const ServerInfo* s = record();
    bool pointer = !s || (s->computerType() != 3 && s->controlsEnabled() && s->screenView());
    // Drawn once a touch moves the pointer; a desktop mouse shows where it is itself.
    if (cursor_) cursor_->setAlpha(pointer && pointerBy_ == PointerBy::Touch ? 1 : 0);
    holderView_->setAlpha(pictureOn() ? 1 : 0);
    scrollthreshold_ = s && s->isRDP() ? 60 : 30;
}

// ---------------------------------------------------------------- the update queue

void ScrollView::scheduleUpdate() {
    std::weak_ptr<ScrollView> weak = std::static_pointer_cast<ScrollView>(sharedView());
    RunLoop::main().perform([weak] {
        if (auto s = weak.lock()) s->actualConsumeUpdateArray();
    });
}

void ScrollView::actualConsumeUpdateArray() {
    if (queue_->quitting()) return;
    // While a zoom or a pinch scales the tiles, nothing is drawn: the queue waits.
    if (isZooming_ || isPinching_) {
        scheduleUpdate();
        return;
    }
    std::vector<Rect> rects = queue_->takeDue();
    for (const Rect& r : rects)
        for (auto& t : tiles_) t->rectUpdated(r);
}

// ---------------------------------------------------------------- tiles

void ScrollView::addTiles(int count) {
    for (int i = 0; i < count; ++i) {
        auto t = std::make_shared<ScreenView>(ScreenView::kParked, ScreenView::kParked, source_);
        tiles_.insert(tiles_.begin(), t);  // new tiles are the first to be re-used
        holderView_->addSubview(t);
    }
}

void ScrollView::parkTiles() {
    for (auto& t : tiles_) t->setRowCol(ScreenView::kParked, ScreenView::kParked, zoomFactor_);
    previousHitRow_ = previousHitCol_ = -100;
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

Point ScrollView::screenCenterOffset() const {
    Point o = contentOffset();
    return {o.x + bounds().width() / 2, o.y + (bounds().height() - heightOfDisplayedElements(0)) / 2};
}

void ScrollView::updateScreenViews() {
    if (tiles_.empty()) return;
    // A window larger than the grid was made for (a desktop window can be) gets more tiles.
    int need = gridSizeFor(bounds().size, zoomFactor_, vncView_ ? vncView_->getMatrixSize() : 5);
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
            // A cell whose origin lies exactly on the content's edge is still served.
            if (r < 0 || col < 0 || r * kTile > content.height || col * kTile > content.width) continue;
            if (occupied.count({r, col})) continue;
            auto it = std::find_if(tiles_.begin(), tiles_.end(), [&](const std::shared_ptr<ScreenView>& t) {
                return t->isParked() || std::abs(t->row() - R) > e || std::abs(t->col() - C) > e;
            });
            if (it == tiles_.end()) continue;
            auto tile = *it;
            tiles_.erase(it);
            tiles_.push_back(tile);  // least recently moved first
            if (!tile->isParked()) occupied.erase({tile->row(), tile->col()});
            tile->setRowCol(r, col, zoomFactor_);
            occupied[{r, col}] = tile.get();
        }
    }
}

void ScrollView::layoutSubviews() {
    if (laidOutFor_ == bounds().size) return;
    bool first = laidOutFor_.width == 0 && laidOutFor_.height == 0;
    laidOutFor_ = bounds().size;
    // (A rotation or a zoom under way lays the content out itself when it ends.)
    if (isRotating_ || isZooming_) return;
    if (first || !cursor_) {
        updateScreenViews();
        return;
    }
    // The window changed its size (a resize, or the full-screen switch of the session
    // view): a fit zoom stays the same fit at the new size.
    restoreZoomState();
    doZoomFinal();
}

void ScrollView::drawRect(GraphicsContext& ctx, const Rect& r) {
    ctx.fillRect(bounds(), Color::black());
    if (!pictureOn() || alpha() != 1) return;
    // The checkerboard shows where the content has no tile (only cells without one).
    Rect content(0, 0, contentSize().width, contentSize().height);
    Rect need = content.intersection(r).intersection(bounds());
    if (need.isEmpty()) return;
    std::map<std::pair<int, int>, bool> covered;
    for (const auto& t : tiles_)
        if (!t->isParked() && !t->isHidden()) covered[{t->row(), t->col()}] = true;
    const Image& pattern = checkerboard();
    int c0 = int(need.minX() / kTile), c1 = int(std::ceil(need.maxX() / kTile)) - 1;
    int r0 = int(need.minY() / kTile), r1 = int(std::ceil(need.maxY() / kTile)) - 1;
    for (int row = r0; row <= r1; ++row)
        for (int col = c0; col <= c1; ++col) {
            if (covered.count({row, col})) continue;
            Rect cell = Rect(col * kTile, row * kTile, kTile, kTile).intersection(need);
            if (cell.isEmpty()) continue;
            ctx.save();
            ctx.clipTo(cell);
            double side = pattern.size().width;
            for (double y = std::floor(cell.minY() / side) * side; y < cell.maxY(); y += side)
                for (double x = std::floor(cell.minX() / side) * side; x < cell.maxX(); x += side)
                    ctx.drawImage(pattern, Rect(x, y, side, side));
            ctx.restore();
        }
}

}  // namespace ql::screen
