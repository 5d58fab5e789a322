// Raw (0): w x h wire pixels, row by row.
#pragma once

#include "session/rfb/RectReader.h"

namespace ql {

class RawReader : public RectReader {
public:
    using RectReader::RectReader;
    // Rectangles are taken in runs of whole rows of at most this many bytes (or one row):
    // each run is copied out while it is still in the cache, and the receive buffer stays
    // small however large the rectangle.
    static constexpr int64_t kMaxChunk = 256 * 1024;
    // While the first screen's progress is shown, which counts the bytes of what the
    // reader asked for, a rectangle comes in one run of up to this many bytes.
    static constexpr int64_t kMaxFirstChunk = 16 * 1024 * 1024;

    RectReader* initReader(const _rfbFramebufferUpdateRectHeader& h, int32_t encoding) override;
    bool consumeBytes(const uint8_t* bytes, int32_t len) override;

private:
    void expectNextRows();
    int rowsDone_ = 0;
    int chunkRows_ = 0;
};

}  // namespace ql
