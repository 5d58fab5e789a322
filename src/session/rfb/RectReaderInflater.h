// One zlib inflate stream that lives as long as its reader (RFB keeps the dictionary from
// rectangle to rectangle). Every input byte is inflated: nothing is left behind between
// calls, and output that would not fit where the caller allows is detected, never dropped
// into the next rectangle. The stream's 2-byte zlib header is checked here and the rest is
// inflated raw: RFB streams never end, so their checksum is never compared and computing
// it would only cost time.
#pragma once

#include <cstddef>
#include <cstdint>

#include <zlib.h>

namespace ql {

class RectReaderInflater {
public:
    RectReaderInflater() = default;
    ~RectReaderInflater();
    RectReaderInflater(const RectReaderInflater&) = delete;
    RectReaderInflater& operator=(const RectReaderInflater&) = delete;

    // Creates the stream on first use; false when zlib cannot.
    bool ensureInit();
    bool initialized() const { return init_; }

    // The compressed bytes to inflate next (they must stay valid while inflating).
    void setInput(const uint8_t* in, size_t n);
    bool inputLeft() const { return s_.avail_in > 0; }
    // The header was not that of a deflate stream without a preset dictionary.
    bool badHeader() const { return badHeader_; }

    // Inflates pending input into out[0, cap). Returns the bytes written (0 when nothing
    // is pending), or -1 on corrupt data. With cap 0 nothing happens.
    long inflateSome(uint8_t* out, size_t cap);

    // True when neither the pending input nor zlib's own pending output yields any more
    // bytes (so the caller's output is complete); consumes the rest of the input.
    bool drainsEmpty();

    // A sane bound for the compressed size of `decoded` bytes (stored blocks and flush
    // markers included).
    static uint64_t maxCompressedSize(uint64_t decoded) { return decoded + decoded / 4 + 4096; }

private:
    z_stream s_{};
    bool init_ = false;
    int headerSeen_ = 0;
    uint8_t header_[2] = {0, 0};
    bool badHeader_ = false;
};

}  // namespace ql
