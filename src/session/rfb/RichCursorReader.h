// Cursor shapes (RichCursor -239 and XCursor -240). The shape is read and dropped: the
// cursor is drawn locally, placed by the cursor-position pseudo-rectangles. Both sizes are
// bounded before the data is asked for.
#pragma once

#include "session/rfb/RectReader.h"

namespace ql {

class RichCursorReader : public RectReader {
public:
    using RectReader::RectReader;
    // Largest cursor accepted, per side.
    static constexpr int kMaxCursorSide = 1024;

    RectReader* initReader(const _rfbFramebufferUpdateRectHeader& h, int32_t encoding) override;
    bool consumeBytes(const uint8_t* bytes, int32_t len) override;
    // x and y are the hot spot, not a place on the screen.
    bool writesPixels() const override { return false; }

    // Bytes of a cursor shape: RichCursor w x h pixels and a bitmask with rows padded to
    // whole bytes; XCursor two colours (6 bytes) and two such bitmasks, nothing when empty.
    static int64_t dataLength(int32_t encoding, int w, int h, int bytesPerPixel);
};

}  // namespace ql
