#include "session/rfb/ZlibReader.h"

#include <algorithm>

namespace ql {

RectReader* ZlibReader::initReader(const _rfbFramebufferUpdateRectHeader& h, int32_t encoding) {
    RectReader::initReader(h, encoding);
    setState(0);
    setExpectedLength(4);
    return this;
}

void ZlibReader::expectChunk() { setExpectedLength(std::min(remaining_, kMaxChunk)); }

bool ZlibReader::consumeBytes(const uint8_t* b, int32_t len) {
    if (!refreshTarget()) return true;
    if (state() == 0) {
        remaining_ = rfbwire::get32(b);
        const uint64_t decoded = uint64_t(w()) * h() * px_.wireBpp;
        if (remaining_ > RectReaderInflater::maxCompressedSize(decoded)) {
            fail("Compressed data too long");
            return true;
        }
        if (!stream_.ensureInit()) {
            fail("error initializing zlib stream");
            return true;
        }
        rowsDone_ = 0;
        rowOffset_ = 0;
        if (px_.kind == PixelKind::P8True || px_.kind == PixelKind::P8Map) row_.resize(size_t(w()));
        noteFirstGraphicUpdate();
        if (remaining_ == 0) {
            if (decoded != 0) fail("Compressed data too short");
            else finish();
            return true;
        }
        setState(1);
        expectChunk();
        return true;
    }
    remaining_ -= uint32_t(len);
    const bool last = remaining_ == 0;
    if (!inflateChunk(b, size_t(len), last)) return true;
    if (last) finish();
    else expectChunk();
    return true;
}

bool ZlibReader::inflateChunk(const uint8_t* b, size_t n, bool last) {
    const bool direct = !(px_.kind == PixelKind::P8True || px_.kind == PixelKind::P8Map);
    const size_t rowBytes = size_t(w()) * px_.wireBpp;
    stream_.setInput(b, n);
    while (rowsDone_ < h() && rowBytes > 0) {
        uint8_t* win = direct ? px_.at(x(), y() + rowsDone_) + rowOffset_ : row_.data() + rowOffset_;
        long got = stream_.inflateSome(win, rowBytes - rowOffset_);
        if (got < 0) return fail("Corrupt compressed data");
        rowOffset_ += size_t(got);
        if (rowOffset_ == rowBytes) {
            if (!direct) getRectFromBuffer(row_.data(), x(), y() + rowsDone_, w(), 1);
            ++rowsDone_;
            rowOffset_ = 0;
            continue;
        }
        if (!stream_.inputLeft()) break;  // the next run of input carries on
    }
    const bool complete = rowsDone_ >= h() || rowBytes == 0;
    if (complete && (stream_.inputLeft() || last) && !stream_.drainsEmpty()) return fail("Compressed data too long");
    if (last && !complete) return fail("Compressed data too short");
    return true;
}

}  // namespace ql
