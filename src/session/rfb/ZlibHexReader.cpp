/*
 * Handles hextile tiles whose contents arrive zlib-compressed, leaving other tiles to
 * HextileReader. A compressed tile passes through state 3, which reads a two-byte length, and
 * state 4, which inflates the payload and draws it as raw pixels or as a hextile body. Each of the
 * two forms has its own inflater, reused from tile to tile, so payloads must be inflated in
 * arrival order.
 */
#include "session/rfb/ZlibHexReader.h"

namespace ql {

void ZlibHexReader::onMask(uint8_t mask) {
    // The raw bit wins over both zlib bits.
    if (!(mask & kRaw) && (mask & (kZlibRaw | kZlibHex))) {
        mask_ = mask;
        setState(3);
        setExpectedLength(2);
    } else {
        readMask(mask);
    }
}

bool ZlibHexReader::consumeBytes(const uint8_t* b, int32_t len) {
    if (!refreshTarget()) return true;
    switch (state()) {
        case 3:
            noteFirstGraphicUpdate();
            setState(4);
            setExpectedLength(int64_t(rfbwire::get16(b)) + lookahead());
            return true;
        case 4: {
            // The request included lookahead bytes beyond this tile's payload; they must stay out
            // of the inflater and go to tileDone when more tiles follow.
            const size_t n = size_t(len) - size_t(lookahead());
            if (inflateTile(b, n)) tileDone(moreTiles() ? b + n : nullptr);
            return true;
        }
        default: return HextileReader::consumeBytes(b, len);
    }
}

bool ZlibHexReader::inflateTile(const uint8_t* b, size_t len) {
    const bool hex = mask_ & kZlibHex;
    RectReaderInflater& z = hex ? hexStream_ : rawStream_;
    if (!z.ensureInit()) return fail("error initializing zlib stream");
    // For hex this is a ceiling: two colours, a count and 255 coloured subrectangles, or 1539
    // bytes at 4 bytes per pixel. For raw it is the exact tile size.
    const size_t want = hex ? size_t(2 * bpp_ + 1 + 255 * (bpp_ + 2)) : size_t(tw_) * th_ * bpp_;
    z.setInput(b, len);
    size_t got = 0;
    while (got < want) {
        long n = z.inflateSome(scratch_.data() + got, want - got);
        if (n < 0) return fail("Corrupt compressed data");
        got += size_t(n);
        if (n == 0 && !z.inputLeft()) break;
    }
    // The loop stops once want bytes are out, so surplus data has to be looked for separately.
    if (!z.drainsEmpty()) return fail(hex ? "Corrupt compressed data" : "Compressed tile too long");
    if (!hex) {
        if (got != want) return fail("Compressed tile too short");
        getRectFromBuffer(scratch_.data(), x() + tx_, y() + ty_, tw_, th_);
        return true;
    }
    return drawHexBody(scratch_.data(), got);
}

bool ZlibHexReader::drawHexBody(const uint8_t* p, size_t n) {
    const uint8_t* end = p + n;
    auto need = [&](size_t k) { return size_t(end - p) >= k; };
    size_t head = ((mask_ & kBackgroundSpecified) ? bpp_ : 0) + ((mask_ & kForegroundSpecified) ? bpp_ : 0);
    // Checked before the reads below, which do not test for the end themselves. A colour absent
    // from the mask keeps its earlier value.
    if (!need(head)) return fail("Compressed tile too short");
    px::withKind(px_.kind, [&](auto P) {
        using PX = decltype(P);
        if (mask_ & kBackgroundSpecified) bgColor_ = PX::read(p), p += PX::kWire;
        if (mask_ & kForegroundSpecified) fgColor_ = PX::read(p), p += PX::kWire;
    });
    fillTile(bgColor_);
    if (mask_ & kAnySubrects) {
        if (!need(1)) return fail("Compressed tile too short");
        const int count = *p++;
        const bool coloured = mask_ & kSubrectsColoured;
        // Ten subrectangles take 60 bytes when coloured at 4 bytes per pixel, otherwise 20.
        const size_t body = size_t(count) * (coloured ? bpp_ + 2 : 2);
        if (!need(body)) return fail("Compressed tile too short");
        if (!drawSubrects(p, count, coloured)) return fail("Subrectangle outside its tile");
        p += body;
    }
    if (p != end) return fail("Compressed tile too long");
    return true;
}

}  // namespace ql
