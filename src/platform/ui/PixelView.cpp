/*
 * Gathers changes to a pixel source from any thread and hands them to the renderer in two steps.
 * The invalidate calls record what changed under the view's own m_, then markChanged puts the view
 * in one shared list under a second mutex. The renderer takes that list with takeChangedViews,
 * then each view's rectangles with takeDirtyRects; both empty what they return. The two mutexes
 * are not held together here, so they need no locking order.
 */
#include "platform/ui/PixelView.h"

#include <algorithm>
#include <atomic>

namespace ql {

PixelRect PixelRect::clippedTo(int width, int height) const {
    // Works on edges, not sizes: {-5, 10, 20, 20} cut to 100 x 25 has edges 0..15 and 10..25,
    // giving {0, 10, 15, 15}. A negative w or h counts as zero.
    long x0 = std::max<long>(0, x), y0 = std::max<long>(0, y);
    long x1 = std::min<long>(width, long(x) + std::max(0, w)), y1 = std::min<long>(height, long(y) + std::max(0, h));
    if (x1 <= x0 || y1 <= y0) return {};
    return {int(x0), int(y0), int(x1 - x0), int(y1 - y0)};
}

PixelRect PixelRect::unionWith(const PixelRect& o) const {
    // An empty rectangle must not lend its corner: {0, 0, 0, 0} would otherwise stretch {50, 50,
    // 10, 10} to {0, 0, 60, 60}.
    if (o.empty()) return *this;
    if (empty()) return o;
    int x0 = std::min(x, o.x), y0 = std::min(y, o.y);
    int x1 = std::max(x + w, o.x + o.w), y1 = std::max(y + h, o.y + o.h);
    return {x0, y0, x1 - x0, y1 - y0};
}

void mergePixelRects(std::vector<PixelRect>& rects) {
    auto area = [](const PixelRect& r) { return int64_t(r.w) * r.h; };
    // A merge may add this much uncovered area beyond what the two rectangles hold: about
    // what one more upload call costs in pixels.
    constexpr int64_t kSlack = 4096;
    bool merged = true;
    // Starts over after each merge, since the grown rectangle may now reach ones it was already
    // compared with. A merge removes one entry, so the loop ends.
    while (merged && rects.size() > 1) {
        merged = false;
        for (size_t i = 0; i < rects.size() && !merged; ++i)
            for (size_t j = i + 1; j < rects.size(); ++j) {
                PixelRect u = rects[i].unionWith(rects[j]);
                // Two stacked 100 x 10 strips merge (2000 <= 2000 + 4096); 10 x 10 squares at (0,
                // 0) and (100, 100) do not (12100 > 4296).
                if (area(u) <= area(rects[i]) + area(rects[j]) + kSlack) {
                    rects[i] = u;
                    rects.erase(rects.begin() + std::ptrdiff_t(j));
                    merged = true;
                    break;
                }
            }
    }
}

namespace {
// The views with changes the renderer has not taken yet.
std::mutex& changedMutex() {
    static std::mutex m;
    return m;
}
std::vector<PixelView*>& changedViews() {
    static std::vector<PixelView*> v;
    return v;
}
}  // namespace

// The list holds raw pointers, so a view has to leave it before its memory goes.
PixelView::~PixelView() {
    std::lock_guard<std::mutex> g(changedMutex());
    auto& v = changedViews();
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
}

void PixelView::markChanged() {
    bool first;
    {
        std::lock_guard<std::mutex> g(changedMutex());
        auto& v = changedViews();
        // A view is listed once however often it changes, and a repeat does not wake the renderer
        // again.
        if (std::find(v.begin(), v.end(), this) != v.end()) return;
        first = v.empty();
        v.push_back(this);
    }
    // The first change since the renderer last looked wakes it (the writer is usually the
    // connection thread while the main loop sleeps); later ones ride on that wake.
    if (first) View::requestRender();
}

bool PixelView::hasChangedViews() {
    std::lock_guard<std::mutex> g(changedMutex());
    return !changedViews().empty();
}

std::vector<PixelView*> PixelView::takeChangedViews() {
    std::lock_guard<std::mutex> g(changedMutex());
    std::vector<PixelView*> out;
    // Emptying the list under the lock means a change that comes later starts a new list and wakes
    // the renderer again.
    out.swap(changedViews());
    return out;
}

Rect PixelView::boundsRectForSource(const PixelRect& p) const {
    Rect src = effectiveSourceRect(), b = bounds();
    // Also keeps the divisions below from dividing by zero.
    if (src.isEmpty()) return {};
    double kx = b.width() / src.width(), ky = b.height() / src.height();
    return {b.minX() + (p.x - src.minX()) * kx, b.minY() + (p.y - src.minY()) * ky, p.w * kx, p.h * ky};
}

uint64_t PixelView::nextId() {
    static std::atomic<uint64_t> n{1};
    return n++;
}

// The returned pointer keeps the source alive for the caller even if setSource replaces it
// meanwhile.
std::shared_ptr<PixelSource> PixelView::source() const {
    std::lock_guard<std::mutex> g(m_);
    return source_;
}

void PixelView::setSource(std::shared_ptr<PixelSource> s) {
    {
        std::lock_guard<std::mutex> g(m_);
        source_ = std::move(s);
        // The old rectangles were clipped to the old source and mean nothing for the new one.
        dirty_.clear();
        allDirty_ = true;
    }
    markChanged();
    setNeedsDisplay();
}

void PixelView::setSourceRect(const Rect& r) {
    sourceRect_ = r;
    setNeedsDisplay();
}

Rect PixelView::effectiveSourceRect() const {
    auto s = source();
    if (!s) return {};
    Rect all{0, 0, double(s->pixelWidth()), double(s->pixelHeight())};
    if (sourceRect_.isEmpty()) return all;
    return sourceRect_.intersection(all);
}

void PixelView::invalidatePixels(const PixelRect& r) {
    // The source's size is asked without our lock held: the source may take locks of its
    // own, and the writer calling us may hold them.
    std::shared_ptr<PixelSource> s = source();
    if (!s) return;
    PixelRect c = r.clippedTo(s->pixelWidth(), s->pixelHeight());
    if (c.empty()) return;
    {
        std::lock_guard<std::mutex> g(m_);
        // The source may have been replaced while the lock was free; c was then clipped to the
        // wrong size, and setSource has marked everything anyway.
        if (source_ != s || allDirty_) return;
        // With 64 rectangles held, the next one is joined with them all and the list starts again
        // from that single union.
        if (dirty_.size() >= kMaxDirtyRects) {
            PixelRect u = c;
            for (auto& d : dirty_) u = u.unionWith(d);
            dirty_.assign(1, u);
        } else {
            dirty_.push_back(c);
        }
    }
    markChanged();
}

void PixelView::invalidateAll() {
    {
        std::lock_guard<std::mutex> g(m_);
        allDirty_ = true;
        dirty_.clear();
    }
    markChanged();
}

std::vector<PixelRect> PixelView::takeDirtyRects(bool& all) {
    std::lock_guard<std::mutex> g(m_);
    // Flag and list are taken under one lock, so no change falls between them. When `all` is true
    // the list is empty, as nothing is added while allDirty_ is set.
    all = allDirty_;
    allDirty_ = false;
    std::vector<PixelRect> out;
    out.swap(dirty_);
    return out;
}

void PixelView::drawRect(GraphicsContext& ctx, const Rect& r) {
    View::drawRect(ctx, r);
    Rect src = effectiveSourceRect();
    if (!src.isEmpty()) ctx.drawPixels(*this, src, bounds());
}

PixelBuffer::PixelBuffer(int w, int h, uint32_t fill) : w_(std::max(0, w)), h_(std::max(0, h)), px_(size_t(w_) * h_, fill) {}

void PixelBuffer::readPixels(int x, int y, int w, int h, uint32_t* dst, int stride) const {
    std::lock_guard<std::mutex> g(m_);
    PixelRect c = PixelRect{x, y, w, h}.clippedTo(w_, h_);
    if (c.empty()) return;
    // The target is offset by what was cut off: with x = -2 and w = 5, three pixels go to dst + 2
    // and the first two stay as they were. The stride counts pixels, not bytes.
    for (int row = 0; row < c.h; ++row)
        std::copy_n(&px_[size_t(c.y + row) * w_ + c.x], c.w, dst + size_t(c.y - y + row) * stride + (c.x - x));
}

void PixelBuffer::fill(const PixelRect& r, uint32_t argb) {
    std::lock_guard<std::mutex> g(m_);
    PixelRect c = r.clippedTo(w_, h_);
    // An empty c has no rows, so px_ is not indexed.
    for (int row = 0; row < c.h; ++row) std::fill_n(&px_[size_t(c.y + row) * w_ + c.x], c.w, argb);
}

uint32_t PixelBuffer::pixel(int x, int y) const {
    std::lock_guard<std::mutex> g(m_);
    if (x < 0 || y < 0 || x >= w_ || y >= h_) return 0;
    return px_[size_t(y) * w_ + x];
}

}  // namespace ql
