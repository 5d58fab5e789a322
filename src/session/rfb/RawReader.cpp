/*
 * Copies an uncompressed rectangle into the frame buffer in runs of whole rows: initReader fixes
 * the run height, and each consumeBytes copies one run, then asks for the next or finishes.
 */
#include "session/rfb/RawReader.h"

#include <algorithm>

namespace ql {

RectReader* RawReader::initReader(const _rfbFramebufferUpdateRectHeader& h, int32_t encoding) {
    RectReader::initReader(h, encoding);
    rowsDone_ = 0;
    if (!refreshTarget()) return this;
    if (w() > 0 && this->h() > 0) noteFirstGraphicUpdate();
    const int64_t rowBytes = int64_t(w()) * px_.wireBpp;
    const int64_t most = host_ && host_->getFirstGrapicUpdateBeingReceived() ? kMaxFirstChunk : kMaxChunk;
    // A 1920-pixel row at 4 bytes a pixel is 7680 bytes, so 262144 / 7680 gives runs of 34 rows; a
    // row above the limit still goes as one row.
    chunkRows_ = rowBytes == 0 ? h.r.h : int(std::max<int64_t>(1, std::min<int64_t>(this->h(), most / rowBytes)));
    expectNextRows();
    return this;
}

void RawReader::expectNextRows() {
    const int rows = std::min(chunkRows_, h() - rowsDone_);
    setExpectedLength(int64_t(rows) * w() * px_.wireBpp);
}

bool RawReader::consumeBytes(const uint8_t* bytes, int32_t) {
    if (!refreshTarget()) return true;
    const int rows = std::min(chunkRows_, h() - rowsDone_);
    if (rows > 0 && w() > 0) getRectFromBuffer(bytes, x(), y() + rowsDone_, w(), rows);
    rowsDone_ += rows;
    if (rowsDone_ >= h()) finish();
    else expectNextRows();
    return true;
}

}  // namespace ql
