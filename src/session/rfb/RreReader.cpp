/*
 * Draws a rectangle as one background fill followed by solid subrectangles. State 0 takes the
 * count and the background pixel; state 1 takes batches until numRects_, the number still to come,
 * reaches zero. The batch size is computed from that count both when asking for bytes and when
 * decoding them, so the count must change only after a batch is drawn.
 */
#include "session/rfb/RreReader.h"

#include <algorithm>

namespace ql {

RectReader* RreReader::initReader(const _rfbFramebufferUpdateRectHeader& h, int32_t encoding) {
    RectReader::initReader(h, encoding);
    if (!refreshTarget()) return this;
    bpp_ = px_.wireBpp;
    setState(0);
    setExpectedLength(4 + bpp_);
    return this;
}

uint32_t RreReader::batchSize() const {
    const uint64_t area = std::max<uint64_t>(1, uint64_t(w()) * uint64_t(h()));
    // A 1920 x 1080 rectangle has 2073600 pixels, so 16777216 / 2073600 allows 8 subrectangles a
    // batch; a 64 x 64 one allows 4096.
    const uint64_t byArea = std::clamp<uint64_t>(kPixelsPerBatch / area, 1, kBatch);
    return std::min(numRects_, uint32_t(byArea));
}

void RreReader::expectBatch() { setExpectedLength(int64_t(batchSize()) * (bpp_ + 8)); }

bool RreReader::consumeBytes(const uint8_t* b, int32_t) {
    if (!refreshTarget()) return true;
    if (state() == 0) {
        numRects_ = rfbwire::get32(b);
        // Every subrectangle covers at least one pixel of the rectangle.
        if (uint64_t(numRects_) > uint64_t(w()) * uint64_t(h())) {
            fail("Too many subrectangles");
            return true;
        }
        px::withKind(px_.kind, [&](auto P) { color_ = decltype(P)::read(b + 4); });
        noteFirstGraphicUpdate();
        fillRect(x(), y(), w(), h(), color_);
        if (numRects_ == 0) {
            finish();
            return true;
        }
        setState(1);
        expectBatch();
        return true;
    }
    const uint32_t n = batchSize();
    bool ok = px::withKind(px_.kind, [&](auto P) {
        using PX = decltype(P);
        const uint8_t* p = b;
        for (uint32_t i = 0; i < n; ++i, p += PX::kWire + 8) {
            color_ = PX::read(p);
            const uint8_t* q = p + PX::kWire;
            const int sx = rfbwire::get16(q), sy = rfbwire::get16(q + 2), sw = rfbwire::get16(q + 4),
                      sh = rfbwire::get16(q + 6);
            // The values are 16-bit, so the int sums cannot overflow; the fill below relies on
            // this check.
            if (sx + sw > w() || sy + sh > h()) return false;
            PX::fill(px_.at(x() + sx, y() + sy), px_.stride, sw, sh, PX::resolve(color_, px_));
        }
        return true;
    });
    if (!ok) {
        fail("Subrectangle outside its rectangle");
        return true;
    }
    numRects_ -= n;
    if (numRects_ == 0) finish();
    else expectBatch();
    return true;
}

}  // namespace ql
