#include "platform/ui/PixelView.h"

#include <algorithm>
#include <atomic>

namespace ql {

PixelRect PixelRect::clippedTo(int width, int height) const {
    long x0 = std::max<long>(0, x), y0 = std::max<long>(0, y);
    long x1 = std::min<long>(width, long(x) + std::max(0, w)), y1 = std::min<long>(height, long(y) + std::max(0, h));
    if (x1 <= x0 || y1 <= y0) return {};
    return {int(x0), int(y0), int(x1 - x0), int(y1 - y0)};
}

PixelRect PixelRect::unionWith(const PixelRect& o) const {
    if (o.empty()) return *this;
    if (empty()) return o;
    int x0 = std::min(x, o.x), y0 = std::min(y, o.y);
    int x1 = std::max(x + w, o.x + o.w), y1 = std::max(y + h, o.y + o.h);
    return {x0, y0, x1 - x0, y1 - y0};
}

uint64_t PixelView::nextId() {
    static std::atomic<uint64_t> n{1};
    return n++;
}

std::shared_ptr<PixelSource> PixelView::source() const {
    std::lock_guard<std::mutex> g(m_);
    return source_;
}

void PixelView::setSource(std::shared_ptr<PixelSource> s) {
    {
        std::lock_guard<std::mutex> g(m_);
        source_ = std::move(s);
        dirty_.clear();
        allDirty_ = true;
    }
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
    bool wasClean;
    {
        std::lock_guard<std::mutex> g(m_);
        if (source_ != s || allDirty_) return;
        wasClean = dirty_.empty();
        if (dirty_.size() >= kMaxDirtyRects) {
            PixelRect u = c;
            for (auto& d : dirty_) u = u.unionWith(d);
            dirty_.assign(1, u);
        } else {
            dirty_.push_back(c);
        }
    }
    // The first change since the last draw wakes the renderer (the writer is usually the
    // connection thread while the main loop sleeps); later ones ride on that wake.
    if (wasClean) View::requestRender();
    else View::bumpRenderGeneration();
}

void PixelView::invalidateAll() {
    bool wasClean;
    {
        std::lock_guard<std::mutex> g(m_);
        wasClean = !allDirty_ && dirty_.empty();
        allDirty_ = true;
        dirty_.clear();
    }
    if (wasClean) View::requestRender();
    else View::bumpRenderGeneration();
}

std::vector<PixelRect> PixelView::takeDirtyRects(bool& all) {
    std::lock_guard<std::mutex> g(m_);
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
    for (int row = 0; row < c.h; ++row)
        std::copy_n(&px_[size_t(c.y + row) * w_ + c.x], c.w, dst + size_t(c.y - y + row) * stride + (c.x - x));
}

void PixelBuffer::fill(const PixelRect& r, uint32_t argb) {
    std::lock_guard<std::mutex> g(m_);
    PixelRect c = r.clippedTo(w_, h_);
    for (int row = 0; row < c.h; ++row) std::fill_n(&px_[size_t(c.y + row) * w_ + c.x], c.w, argb);
}

uint32_t PixelBuffer::pixel(int x, int y) const {
    std::lock_guard<std::mutex> g(m_);
    if (x < 0 || y < 0 || x >= w_ || y >= h_) return 0;
    return px_[size_t(y) * w_ + x];
}

}  // namespace ql
