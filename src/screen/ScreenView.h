// One square tile of the remote screen: it shows the part of the frame buffer under its
// grid cell, and redraws only the pixels that updates touch. Tiles are few and re-used as
// the visible area moves.
#pragma once

#include <memory>

#include "platform/ui/PixelView.h"
#include "session/rfb/FrameBuffer.h"

namespace ql {

// The frame buffer as pixels for the renderer (0xFFRRGGBB).
class FrameBufferSource : public PixelSource {
public:
    explicit FrameBufferSource(std::shared_ptr<FrameBuffer> fb) : fb_(std::move(fb)) {}
    int pixelWidth() const override { return fb_ ? fb_->width() : 0; }
    int pixelHeight() const override { return fb_ ? fb_->height() : 0; }
    void readPixels(int x, int y, int w, int h, uint32_t* dst, int dstStride) const override;
    const uint32_t* directPixels(int& stride) const override;
    const std::shared_ptr<FrameBuffer>& frameBuffer() const { return fb_; }

private:
    std::shared_ptr<FrameBuffer> fb_;
};

class ScreenView : public PixelView {
public:
    static constexpr int kTileSize = 512;
    static constexpr int kParked = -100;

    ScreenView(int row, int col, std::shared_ptr<FrameBufferSource> source);

    int row() const { return row_; }
    int col() const { return col_; }
    bool isParked() const { return row_ == kParked; }
    // Moves the tile to a cell (kParked, kParked parks it outside the content).
    void setRowCol(int row, int col, double zoomFactor);
    // The frame-buffer rectangle `r` changed: mark what this tile shows of it.
    void rectUpdated(const Rect& r);
    // The cell's part of the frame buffer (empty when parked or outside).
    Rect sourceCell() const { return cell_; }
    // Re-reads the frame buffer's size (after a resize).
    void refreshGeometry(double zoomFactor) { setRowCol(row_, col_, zoomFactor); }
    // Frame-buffer pixels are opaque, and a tile in a cell shows them over all its area.
    bool coversBoundsOpaquely() const override { return !cell_.isEmpty() && fbSource_ && fbSource_->pixelWidth() > 0; }

private:
    int row_, col_;
    Rect cell_;
    std::shared_ptr<FrameBufferSource> fbSource_;
};

}  // namespace ql
