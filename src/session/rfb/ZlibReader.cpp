/*
 * Turns a run of compressed chunks into rows of pixels, carrying an unfinished row from one chunk
 * to the next. startRect resets the progress, then inflateChunk takes the chunks in order and
 * inflates either straight into the frame buffer or into scratch_, from which flushRows places
 * whole rows. rowsDone_ ties them together: it sets where output goes, how much is still asked for
 * and when rectDone holds.
 */
#include "session/rfb/ZlibReader.h"

#include <cstring>

namespace ql {

uint64_t ZlibReader::startRect() {
    rowsDone_ = 0;
    rowOffset_ = 0;
    have_ = 0;
    return uint64_t(w()) * h() * px_.wireBpp;
}

bool ZlibReader::rectDone() const { return rowsDone_ >= h() || size_t(w()) * px_.wireBpp == 0; }

void ZlibReader::flushRows() {
    const size_t rowBytes = size_t(w()) * px_.wireBpp;
    // The caller ensures that rowBytes is not 0. With 10-byte rows and have_ at 25, two rows are
    // placed and 5 bytes move to the front.
    const int rows = int(std::min<size_t>(have_ / rowBytes, size_t(h() - rowsDone_)));
    if (rows <= 0) return;
    getRectFromBuffer(scratch_.data(), x(), y() + rowsDone_, w(), rows);
    rowsDone_ += rows;
    const size_t used = size_t(rows) * rowBytes;
    if (have_ > used) std::memmove(scratch_.data(), scratch_.data() + used, have_ - used);
    have_ -= used;
}

bool ZlibReader::inflateChunk(const uint8_t* b, size_t n, bool last) {
    const bool wire = !(px_.kind == PixelKind::P8True || px_.kind == PixelKind::P8Map);
    const size_t rowBytes = size_t(w()) * px_.wireBpp;
    stream_.setInput(b, n);
    if (rowBytes > 0 && wire && px_.stride == rowBytes) {
        // Rows as wide as the frame buffer lie end to end in it: inflate in place.
        while (rowsDone_ < h()) {
            uint8_t* win = px_.at(x(), y() + rowsDone_) + rowOffset_;
            long got = stream_.inflateSome(win, size_t(h() - rowsDone_) * rowBytes - rowOffset_);
            if (got < 0) return fail("Corrupt compressed data");
            const size_t done = rowOffset_ + size_t(got);
            rowsDone_ += int(done / rowBytes);
            // With 100-byte rows, rowOffset_ 30 and got 250, done is 280: two more rows, and 80
            // bytes into the third.
            rowOffset_ = done % rowBytes;
            if (!stream_.inputLeft()) break;
        }
    } else if (rowBytes > 0) {
        if (scratch_.size() < kScratch) scratch_.resize(kScratch);
        // Whole rows only, so that nothing past the rectangle's end is ever asked for.
        const size_t room = kScratch / rowBytes * rowBytes;
        while (rowsDone_ < h()) {
            const size_t rest = size_t(h() - rowsDone_) * rowBytes;
            const size_t want = std::min(room, rest) - have_;
            long got = stream_.inflateSome(scratch_.data() + have_, want);
            if (got < 0) return fail("Corrupt compressed data");
            have_ += size_t(got);
            if (size_t(got) < want && !stream_.inputLeft()) break;  // the next run of input carries on
            flushRows();
        }
        if (last || rowsDone_ >= h()) flushRows();
    }
    const bool complete = rowsDone_ >= h() || rowBytes == 0;
    // Input left after the last row is accepted only if it inflates to nothing, such as a flush
    // marker.
    if (complete && (stream_.inputLeft() || last) && !stream_.drainsEmpty()) return fail("Compressed data too long");
    if (last && !complete) return fail("Compressed data too short");
    return true;
}

}  // namespace ql
