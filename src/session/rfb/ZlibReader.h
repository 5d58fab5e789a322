// Zlib (6): a 32-bit length and that many bytes of one connection-long zlib stream that
// inflate to the rectangle's raw pixels. A rectangle as wide as the frame buffer inflates
// straight into its rows (they lie end to end); any other goes through a scratch buffer
// that holds many rows, so that zlib works on long runs of output (a call per row would
// leave the end of every row to its slow path) and the rows are then copied into place.
#pragma once

#include <vector>

#include "session/rfb/InflatingRectReader.h"

namespace ql {

class ZlibReader : public InflatingRectReader {
public:
    using InflatingRectReader::InflatingRectReader;
    // Size of the scratch buffer: it stays in the cache, and the widest row (16384 pixels
    // of 4 bytes) fits twice.
    static constexpr size_t kScratch = 128 * 1024;

private:
    uint64_t startRect() override;
    bool rectDone() const override;
    bool inflateChunk(const uint8_t* b, size_t n, bool last) override;
    // Copies the whole rows at the start of the scratch buffer into place and keeps the
    // part of a row after them.
    void flushRows();

    std::vector<uint8_t> scratch_;
    size_t have_ = 0;           // inflated bytes in the scratch buffer
    int rowsDone_ = 0;          // rows in place
    size_t rowOffset_ = 0;      // direct inflation: bytes of the current row already inflated
};

}  // namespace ql
