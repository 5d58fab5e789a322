/*
 * Decodes a rectangle tile by tile, left to right and then down, as a state machine driven by
 * consumeBytes: state 0 takes a mask, 1 the colours and count, 2 raw pixels or subrectangles.
 * Handlers set the next state and expected length, and tileDone either moves on or finishes the
 * rectangle. A step known to end its tile also asks for the following mask byte, so the length
 * requested and the pointer given to tileDone must agree on moreTiles().
 */
#include "session/rfb/HextileReader.h"

#include <algorithm>

namespace ql {

RectReader* HextileReader::initReader(const _rfbFramebufferUpdateRectHeader& h, int32_t encoding) {
    RectReader::initReader(h, encoding);
    if (!refreshTarget()) return this;
    bpp_ = px_.wireBpp;
    tx_ = ty_ = 0;
    if (w() == 0 || this->h() == 0) {
        finish();
        return this;
    }
    placeTile();
    setState(0);
    setExpectedLength(1);
    return this;
}

// Clips the tile at the right and bottom edges: a rectangle 40 wide has tiles of width 16, 16 and
// 8.
void HextileReader::placeTile() {
    tw_ = std::min(16, w() - tx_);
    th_ = std::min(16, h() - ty_);
}

void HextileReader::tileDone(const uint8_t* nextMask) {
    tx_ += 16;
    if (tx_ >= w()) {
        tx_ = 0;
        ty_ += 16;
        if (ty_ >= h()) {
            finish();
            return;
        }
    }
    // The new tile's size must be set before its mask is handled, since readMask computes the raw
    // length from tw_ and th_.
    placeTile();
    if (nextMask) {
        onMask(*nextMask);
        return;
    }
    setState(0);
    setExpectedLength(1);
}

void HextileReader::fillTile(uint32_t v) { fillRect(x() + tx_, y() + ty_, tw_, th_, v); }

void HextileReader::readMask(uint8_t mask) {
    mask_ = mask;
    // Raw wins over the other bits, and such a tile leaves the kept background and foreground
    // colours unchanged.
    if (mask & kRaw) {
        noteFirstGraphicUpdate();
        setState(2);
        setExpectedLength(int64_t(tw_) * th_ * bpp_ + lookahead());
        return;
    }
    // With 4-byte pixels, a mask of background plus subrectangles gives 4 + 1 = 5 bytes. No
    // lookahead is added then, because the count decides whether the tile has more data.
    const int n = ((mask & kBackgroundSpecified) ? bpp_ : 0) + ((mask & kForegroundSpecified) ? bpp_ : 0) +
                  ((mask & kAnySubrects) ? 1 : 0);
    if (n == 0) {  // same background as before, nothing else
        fillTile(bgColor_);
        tileDone();
        return;
    }
    setState(1);
    // Without subrectangles the header ends the tile.
    setExpectedLength(n + ((mask & kAnySubrects) ? 0 : lookahead()));
}

void HextileReader::readHeader(const uint8_t* b) {
    px::withKind(px_.kind, [&](auto P) {
        using PX = decltype(P);
        if (mask_ & kBackgroundSpecified) bgColor_ = PX::read(b), b += PX::kWire;
        if (mask_ & kForegroundSpecified) fgColor_ = PX::read(b), b += PX::kWire;
    });
    // The background goes down first, as subrectangles are drawn over it.
    fillTile(bgColor_);
    if (mask_ & kAnySubrects) {
        numSubRects_ = *b;
        if (numSubRects_ > 0) {
            noteFirstGraphicUpdate();
            setState(2);
            setExpectedLength(int64_t(numSubRects_) * ((mask_ & kSubrectsColoured) ? bpp_ + 2 : 2) + lookahead());
            return;
        }
        // A count of zero ends the tile here, but the next mask was not requested with this
        // header, so it needs its own step.
        tileDone();
        return;
    }
    // b has moved past the colours and now points at the lookahead byte. moreTiles() is asked
    // before tileDone advances the tile, so it answers as it did when the length was set.
    tileDone(moreTiles() ? b : nullptr);
}

bool HextileReader::drawSubrects(const uint8_t* p, int count, bool coloured) {
    return px::withKind(px_.kind, [&](auto P) {
        using PX = decltype(P);
        using Stored = typename PX::Stored;
        // Locals only: stores into the frame buffer may alias any member, which the
        // compiler would otherwise read again after every pixel.
        uint8_t* const tile = px_.at(x() + tx_, y() + ty_);
        const size_t stride = px_.stride;
        const unsigned tw = unsigned(tw_), th = unsigned(th_);
        const px::Target& t = px_;
        // One subrectangle at q (x << 4 | y, (w - 1) << 4 | (h - 1)); false when it
        // reaches outside the tile. Most are a few pixels of text: plain stores beat any
        // fill for them.
        auto draw = [&](const uint8_t* q, Stored v) {
            // Bytes 0x23 0x41 mean x 2, y 3, width 5, height 2. In an edge tile 8 wide, x 6 with
            // width 3 reaches 9 and is refused before any of its pixels is written; earlier
            // subrectangles stay drawn.
            const unsigned sx = q[0] >> 4, sy = q[0] & 15u, sw = (q[1] >> 4) + 1u, sh = (q[1] & 15u) + 1u;
            if (sx + sw > tw || sy + sh > th) return false;
            uint8_t* d = tile + size_t(sy) * stride + size_t(sx) * PX::kStore;
            if (sh == 1) {
                for (unsigned c = 0; c < sw; ++c) PX::put(d + size_t(c) * PX::kStore, v);
            } else if (sw == 1) {
                for (unsigned r = 0; r < sh; ++r, d += stride) PX::put(d, v);
            } else {
                for (unsigned r = 0; r < sh; ++r, d += stride)
                    for (unsigned c = 0; c < sw; ++c) PX::put(d + size_t(c) * PX::kStore, v);
            }
            return true;
        };
        if (coloured) {
            uint32_t last = fgColor_;
            for (int i = 0; i < count; ++i, p += PX::kWire + 2) {
                last = PX::read(p);
                if (!draw(p + PX::kWire, PX::resolve(last, t))) return false;
            }
            // The last subrectangle's colour becomes the foreground for later tiles that specify
            // none.
            fgColor_ = last;
            return true;
        }
        const Stored fg = PX::resolve(fgColor_, t);
        for (int i = 0; i < count; ++i, p += 2)
            if (!draw(p, fg)) return false;
        return true;
    });
}

void HextileReader::readBody(const uint8_t* b) {
    const uint8_t* end;
    if (mask_ & kRaw) {
        getRectFromBuffer(b, x() + tx_, y() + ty_, tw_, th_);
        end = b + size_t(tw_) * th_ * bpp_;
    } else {
        const bool coloured = mask_ & kSubrectsColoured;
        if (!drawSubrects(b, numSubRects_, coloured)) {
            fail("Subrectangle outside its tile");
            return;
        }
        end = b + size_t(numSubRects_) * (coloured ? bpp_ + 2 : 2);
    }
    tileDone(moreTiles() ? end : nullptr);
}

bool HextileReader::consumeBytes(const uint8_t* b, int32_t) {
    if (!refreshTarget()) return true;
    switch (state()) {
        case 0: onMask(b[0]); break;
        case 1: readHeader(b); break;
        case 2: readBody(b); break;
        default: fail("Bad decoder state"); break;
    }
    return true;
}

}  // namespace ql
