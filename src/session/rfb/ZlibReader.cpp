#include "session/rfb/ZlibReader.h"

namespace ql {

uint64_t ZlibReader::startRect() {
    rowsDone_ = 0;
    rowOffset_ = 0;
    if (px_.kind == PixelKind::P8True || px_.kind == PixelKind::P8Map) row_.resize(size_t(w()));
    return uint64_t(w()) * h() * px_.wireBpp;
}

bool ZlibReader::rectDone() const { return rowsDone_ >= h() || size_t(w()) * px_.wireBpp == 0; }

bool ZlibReader::inflateChunk(const uint8_t* b, size_t n, bool last) {
    const bool direct = !(px_.kind == PixelKind::P8True || px_.kind == PixelKind::P8Map);
    const size_t rowBytes = size_t(w()) * px_.wireBpp;
    stream_.setInput(b, n);
    // Rows as wide as the frame buffer lie end to end in it: they inflate in one call.
    const bool contiguous = direct && px_.stride == rowBytes;
    while (rowsDone_ < h() && rowBytes > 0) {
        uint8_t* win = direct ? px_.at(x(), y() + rowsDone_) + rowOffset_ : row_.data() + rowOffset_;
        if (contiguous) {
            long got = stream_.inflateSome(win, size_t(h() - rowsDone_) * rowBytes - rowOffset_);
            if (got < 0) return fail("Corrupt compressed data");
            const size_t done = rowOffset_ + size_t(got);
            rowsDone_ += int(done / rowBytes);
            rowOffset_ = done % rowBytes;
            if (!stream_.inputLeft()) break;
            continue;
        }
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
