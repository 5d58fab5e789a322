// Zlib (6): a 32-bit length and that many bytes of one connection-long zlib stream that
// inflate to the rectangle's raw pixels. The pixels are inflated straight into the frame
// buffer's rows (through one scratch row for 8-bit formats).
#pragma once

#include <vector>

#include "session/rfb/RectReader.h"
#include "session/rfb/RectReaderInflater.h"

namespace ql {

class ZlibReader : public RectReader {
public:
    using RectReader::RectReader;
    // Compressed data is taken in runs of at most this many bytes.
    static constexpr uint32_t kMaxChunk = 1024 * 1024;

    RectReader* initReader(const _rfbFramebufferUpdateRectHeader& h, int32_t encoding) override;
    bool consumeBytes(const uint8_t* bytes, int32_t len) override;

private:
    bool inflateChunk(const uint8_t* b, size_t n, bool last);
    void expectChunk();

    RectReaderInflater stream_;
    std::vector<uint8_t> row_;  // scratch row for 8-bit formats
    uint32_t remaining_ = 0;    // compressed bytes still to come
    int rowsDone_ = 0;
    size_t rowOffset_ = 0;      // bytes of the current row already inflated
};

}  // namespace ql
