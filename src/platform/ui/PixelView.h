// A view that shows pixels supplied by its source (the remote screen): the renderer draws
// again only the rectangles marked changed, straight from the source's memory where it can.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/ui/View.h"

namespace ql {

struct PixelRect {
    int x = 0, y = 0, w = 0, h = 0;
    bool operator==(const PixelRect&) const = default;
    bool empty() const { return w <= 0 || h <= 0; }
    // Cut to a w x h surface; empty when outside.
    PixelRect clippedTo(int width, int height) const;
    PixelRect unionWith(const PixelRect& o) const;
};

class PixelView : public View {
public:
    static constexpr std::size_t kMaxDirtyRects = 64;
    PixelView() { setUserInteractionEnabled(false); }
    explicit PixelView(const Rect& f) : View(f) { setUserInteractionEnabled(false); }
    ~PixelView() override;

    std::shared_ptr<PixelSource> source() const;
    void setSource(std::shared_ptr<PixelSource> s);
    // The part of the source shown in the bounds, in source pixels; empty = all of it.
    Rect sourceRect() const { return sourceRect_; }
    void setSourceRect(const Rect& r);
    // The source rectangle actually drawn: sourceRect or the whole source.
    Rect effectiveSourceRect() const;
    // Marks source pixels as changed; any thread. Rectangles are clipped to the source; past
    // kMaxDirtyRects they are merged into one. The first change that the renderer has not
    // yet seen wakes it (View::requestRender).
    void invalidatePixels(const PixelRect& r);
    void invalidateAll();
    // For the renderer: the changed rectangles since the last call; `all` when everything.
    std::vector<PixelRect> takeDirtyRects(bool& all);
    // For the renderer: the views marked changed since the last call (main thread, where
    // views are destroyed, so the pointers stay valid while it runs).
    static std::vector<PixelView*> takeChangedViews();
    static bool hasChangedViews();
    // The source rectangle s (source pixels) in this view's bounds coordinates.
    Rect boundsRectForSource(const PixelRect& s) const;
    bool smoothScaling() const { return smooth_; }
    void setSmoothScaling(bool s) { smooth_ = s; setNeedsDisplay(); }
    // A unique number the renderer keys its texture by.
    uint64_t surfaceId() const { return id_; }

    void drawRect(GraphicsContext& ctx, const Rect& r) override;

private:
    void markChanged();

    mutable std::mutex m_;
    std::shared_ptr<PixelSource> source_;
    Rect sourceRect_;
    std::vector<PixelRect> dirty_;
    bool allDirty_ = true;
    bool smooth_ = true;
    uint64_t id_ = nextId();
    static uint64_t nextId();
};

// Merges rectangles whose union costs little more than the rectangles themselves (side by
// side or overlapping strips of one update), so that each region is uploaded once.
void mergePixelRects(std::vector<PixelRect>& rects);

// A plain pixel buffer as a source (tests, the loading image, small surfaces).
class PixelBuffer : public PixelSource {
public:
    PixelBuffer(int w, int h, uint32_t fill = 0xFF000000);
    int pixelWidth() const override { return w_; }
    int pixelHeight() const override { return h_; }
    void readPixels(int x, int y, int w, int h, uint32_t* dst, int dstStride) const override;
    void fill(const PixelRect& r, uint32_t argb);
    uint32_t pixel(int x, int y) const;

private:
    int w_, h_;
    mutable std::mutex m_;
    std::vector<uint32_t> px_;
};

}  // namespace ql
