// Zlib (6): a 32-bit length and that many bytes of one connection-long zlib stream that
// inflate to the rectangle's raw pixels. The pixels are inflated straight into the frame
// buffer's rows (through one scratch row for 8-bit formats).
#pragma once

#include <vector>

#include "session/rfb/InflatingRectReader.h"

namespace ql {

class ZlibReader : public InflatingRectReader {
public:
    using InflatingRectReader::InflatingRectReader;

private:
    uint64_t startRect() override;
    bool rectDone() const override;
    bool inflateChunk(const uint8_t* b, size_t n, bool last) override;

    std::vector<uint8_t> row_;  // scratch row for 8-bit formats
    int rowsDone_ = 0;
    size_t rowOffset_ = 0;      // bytes of the current row already inflated
};

}  // namespace ql
