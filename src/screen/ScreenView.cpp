#include "screen/ScreenView.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ql {

void FrameBufferSource::readPixels(int x, int y, int w, int h, uint32_t* dst, int dstStride) const {
    if (!fb_ || !dst) return;
    const int W = fb_->width(), H = fb_->height();
    const uint8_t* px = fb_->drawingPixels();
    // The drawing copy is 32-bit (blue, green, red, pad in memory) unless the client format
    // is already 32-bit, which stores the same layout.
    bool direct32 = fb_->didAllocateCompatibleBuffer() || fb_->clientBytesPerPixel() == 4;
    for (int row = 0; row < h; ++row) {
        uint32_t* out = dst + size_t(row) * size_t(dstStride);
        int sy = y + row;
        if (sy < 0 || sy >= H || !px || !direct32) {
            for (int c = 0; c < w; ++c) out[c] = 0xFF000000;
            continue;
        }
        for (int c = 0; c < w; ++c) {
            int sx = x + c;
            if (sx < 0 || sx >= W) {
                out[c] = 0xFF000000;
                continue;
            }
            uint32_t v;
            std::memcpy(&v, px + (size_t(sy) * size_t(W) + size_t(sx)) * 4, 4);
            out[c] = 0xFF000000 | (v & 0x00FFFFFF);
        }
    }
}

const uint32_t* FrameBufferSource::directPixels(int& stride) const {
    // The drawing copy, or a 32-bit client buffer, holds blue, green, red and a pad byte in
    // memory: 0x??RRGGBB words on this little-endian machine.
    if (!fb_ || !fb_->drawingPixels() || !(fb_->didAllocateCompatibleBuffer() || fb_->clientBytesPerPixel() == 4))
        return nullptr;
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the frame buffer's words are read little-endian");
    stride = fb_->width();
    return reinterpret_cast<const uint32_t*>(fb_->drawingPixels());
}

ScreenView::ScreenView(int row, int col, std::shared_ptr<FrameBufferSource> source)
    : row_(row), col_(col), fbSource_(std::move(source)) {
    setSource(fbSource_);
    setSmoothScaling(false);
    setRowCol(row, col, 1.0);
}

void ScreenView::setRowCol(int row, int col, double zoom) {
    row_ = row;
    col_ = col;
    setTag(row == kParked ? kParked : 10000 + row * 100 + col);
    if (!(zoom > 0) || !std::isfinite(zoom)) zoom = 1;
    int W = fbSource_ ? fbSource_->pixelWidth() : 0, H = fbSource_ ? fbSource_->pixelHeight() : 0;
    if (row == kParked || row < 0 || col < 0) {
        cell_ = Rect();
        setFrame(Rect(-100.0 * kTileSize, -100.0 * kTileSize, kTileSize, kTileSize));
        setHidden(true);
        return;
    }
    // The frame-buffer pixels of the cell: those whose left (top) edge lies in it at this
    // zoom, so that each pixel belongs to one tile and tiles that meet share the edge of a
    // pixel. The tile covers them whole: its frame is their area in content points, which
    // may begin up to a pixel before the cell. (A pixel's edge a hair before the cell's
    // counts as on it: the products reach the last digits of a double.)
    auto first = [zoom](int cell, int limit) {
        double k = std::ceil(cell * double(kTileSize) / zoom - 1e-7);
        return int(std::clamp(k, 0.0, double(limit)));
    };
    int x0 = first(col, W), x1 = first(col + 1, W), y0 = first(row, H), y1 = first(row + 1, H);
    if (x1 <= x0 || y1 <= y0) {
        cell_ = Rect();
        setFrame(Rect(col * double(kTileSize), row * double(kTileSize), kTileSize, kTileSize));
        setHidden(true);
        return;
    }
    cell_ = Rect(x0, y0, x1 - x0, y1 - y0);
    Rect shown(x0 * zoom, y0 * zoom, (x1 - x0) * zoom, (y1 - y0) * zoom);
    setFrame(shown);
    setSourceRect(cell_);
    setHidden(false);
    invalidateAll();
    setNeedsDisplay();
}

void ScreenView::rectUpdated(const Rect& r) {
    Rect hit = r.intersection(cell_);
    if (hit.isEmpty()) return;
    Rect i = hit.integral();
    // The changed pixels damage only their own area (not the whole tile).
    invalidatePixels(PixelRect{int(i.x()), int(i.y()), int(i.width()), int(i.height())});
}

}  // namespace ql
