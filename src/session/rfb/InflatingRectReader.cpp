/*
 * Reads the compressed length in state 0, then counts it down in state 1 while passing each run to
 * the subclass. startRect runs before any data is inflated, because its bound decides whether the
 * length is accepted.
 */
#include "session/rfb/InflatingRectReader.h"

#include <algorithm>

namespace ql {

RectReader* InflatingRectReader::initReader(const _rfbFramebufferUpdateRectHeader& h, int32_t encoding) {
    RectReader::initReader(h, encoding);
    setState(0);
    setExpectedLength(4);
    return this;
}

void InflatingRectReader::expectChunk() { setExpectedLength(std::min(remaining_, kMaxChunk)); }

bool InflatingRectReader::consumeBytes(const uint8_t* b, int32_t len) {
    if (!refreshTarget()) return true;
    if (state() == 0) {
        remaining_ = rfbwire::get32(b);
        if (remaining_ > RectReaderInflater::maxCompressedSize(startRect())) {
            fail("Compressed data too long");
            return true;
        }
        if (!stream_.ensureInit()) {
            fail("error initializing zlib stream");
            return true;
        }
        noteFirstGraphicUpdate();
        // An empty payload is valid only if the subclass already needs no bytes.
        if (remaining_ == 0) {
            if (!rectDone()) fail("Compressed data too short");
            else finish();
            return true;
        }
        setState(1);
        expectChunk();
        return true;
    }
    // Relies on len being the length asked for, which never exceeds remaining_: 2.5 MiB arrives as
    // 1, 1 and 0.5 MiB, the final run flagged as last.
    remaining_ -= uint32_t(len);
    const bool last = remaining_ == 0;
    if (!inflateChunk(b, size_t(len), last)) return true;
    if (last) finish();
    else expectChunk();
    return true;
}

}  // namespace ql
