/*
 * Inflates one long-lived zlib stream piece by piece. A caller runs ensureInit, hands over bytes
 * with setInput, calls inflateSome until its output is full, then drainsEmpty to prove that
 * nothing is left over. The 2-byte header is collected in header_ across calls and is not passed
 * on to inflate.
 */
#include "session/rfb/RectReaderInflater.h"

#include <climits>

namespace ql {

RectReaderInflater::~RectReaderInflater() {
    if (init_) inflateEnd(&s_);
}

bool RectReaderInflater::ensureInit() {
    if (init_) return true;
    s_ = z_stream{};
    // Negative window bits select raw deflate, so inflate expects neither a zlib header nor a
    // checksum.
    if (inflateInit2(&s_, -MAX_WBITS) != Z_OK) return false;
    init_ = true;
    headerSeen_ = 0;
    badHeader_ = false;
    return true;
}

void RectReaderInflater::setInput(const uint8_t* in, size_t n) {
    // The stream header (which may arrive split over two rectangles or runs of input).
    while (headerSeen_ < 2 && n > 0) {
        header_[headerSeen_++] = *in++;
        --n;
        if (headerSeen_ == 2) {
            const unsigned cmf = header_[0], flg = header_[1];
            // For example 0x78 0x9C passes: method 8, window 7 + 8 = 15, 0x789C = 30876 = 31 *
            // 996, and the dictionary bit 0x20 is clear.
            badHeader_ = (cmf & 0x0F) != Z_DEFLATED || (cmf >> 4) + 8 > MAX_WBITS || ((cmf << 8) | flg) % 31 != 0 ||
                         (flg & 0x20) != 0;
        }
    }
    s_.next_in = const_cast<Bytef*>(in);
    s_.avail_in = uInt(n);
}

long RectReaderInflater::inflateSome(uint8_t* out, size_t cap) {
    if (!init_ || badHeader_) return -1;
    if (cap == 0) return 0;
    if (cap > UINT_MAX) cap = UINT_MAX;
    const uInt inBefore = s_.avail_in;
    s_.next_out = out;
    s_.avail_out = uInt(cap);
    int r = inflate(&s_, Z_SYNC_FLUSH);
    const long produced = long(cap - s_.avail_out);
    switch (r) {
        case Z_OK: break;
        case Z_BUF_ERROR:  // no progress possible: fine only when nothing was left to do
            if (s_.avail_in > 0) return -1;
            break;
        case Z_STREAM_END:  // the server ended its stream: nothing may follow
            if (s_.avail_in > 0) return -1;
            if (produced == 0 && inBefore > 0 && s_.avail_in == inBefore) return -1;
            break;
        default: return -1;
    }
    if (produced == 0 && s_.avail_in > 0 && s_.avail_in == inBefore) return -1;  // stuck
    return produced;
}

bool RectReaderInflater::drainsEmpty() {
    if (!init_ || badHeader_) return false;
    for (;;) {
        // One spare byte is enough to learn whether inflate still has output: if it gets filled,
        // the data was longer than the caller's size.
        uint8_t probe[1];
        const uInt inBefore = s_.avail_in;
        s_.next_out = probe;
        s_.avail_out = 1;
        int r = inflate(&s_, Z_SYNC_FLUSH);
        if (s_.avail_out == 0) return false;  // more output than the caller allows
        if (r != Z_OK && r != Z_BUF_ERROR && r != Z_STREAM_END) return false;
        if (s_.avail_in == 0) return true;
        if (r == Z_STREAM_END || s_.avail_in == inBefore) return false;
    }
}

}  // namespace ql
