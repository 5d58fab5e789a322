#include "session/rfb/CopyRectReader.h"

#include <cstring>

namespace ql {

RectReader* CopyRectReader::initReader(const _rfbFramebufferUpdateRectHeader& h, int32_t encoding) {
    RectReader::initReader(h, encoding);
    setExpectedLength(4);
    return this;
}

bool CopyRectReader::consumeBytes(const uint8_t* b, int32_t) {
    if (!refreshTarget()) return true;
    const int sx = rfbwire::get16(b), sy = rfbwire::get16(b + 2);
    if (!px_.contains(sx, sy, w(), h())) {
        fail("Copy source outside the frame buffer");
        return true;
    }
    const size_t rowBytes = size_t(w()) * px_.storeBpp;
    if (rowBytes > 0 && h() > 0 && (sx != x() || sy != y())) {
        // Rows in the order that never overwrites a source row before it is read;
        // memmove handles the overlap within a row.
        if (sy < y()) {
            for (int r = h() - 1; r >= 0; --r) std::memmove(px_.at(x(), y() + r), px_.at(sx, sy + r), rowBytes);
        } else {
            for (int r = 0; r < h(); ++r) std::memmove(px_.at(x(), y() + r), px_.at(sx, sy + r), rowBytes);
        }
    }
    finish();
    return true;
}

}  // namespace ql
