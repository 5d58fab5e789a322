/*
 * Reads a cursor shape in one piece and discards it, after working out its exact length from the
 * encoding and size.
 */
#include "session/rfb/RichCursorReader.h"

#include "session/rfb/FrameBufferUpdater.h"

namespace ql {

// A 10 x 3 RichCursor at 4 bytes a pixel is 120 + 3 * 2 = 126 bytes; as an XCursor it is 6 + 2 * 6
// = 18.
int64_t RichCursorReader::dataLength(int32_t encoding, int w, int h, int bytesPerPixel) {
    const int64_t mask = int64_t((w + 7) / 8) * h;
    if (encoding == rfb::kEncodingXCursor) return int64_t(w) * h == 0 ? 0 : 6 + 2 * mask;
    return int64_t(w) * bytesPerPixel * h + mask;
}

RectReader* RichCursorReader::initReader(const _rfbFramebufferUpdateRectHeader& hd, int32_t encoding) {
    RectReader::initReader(hd, encoding);
    if (w() > kMaxCursorSide || h() > kMaxCursorSide) {
        fail("Cursor shape too large");
        return this;
    }
    FrameBuffer* fb = host() ? host()->frameBuffer() : nullptr;
    if (!fb) {
        fail("No frame buffer");
        return this;
    }
    const int64_t n = dataLength(encoding, w(), h(), fb->serverBytesPerPixel());
    if (n == 0) finish();
    else setExpectedLength(n);
    return this;
}

bool RichCursorReader::consumeBytes(const uint8_t*, int32_t) {
    finish();
    return true;
}

}  // namespace ql
