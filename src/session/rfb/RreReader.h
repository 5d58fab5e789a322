// RRE (2): a background pixel and a list of solid subrectangles.
#pragma once

#include "session/rfb/RectReader.h"

namespace ql {

class RreReader : public RectReader {
public:
    using RectReader::RectReader;
    // Subrectangles are taken in batches of at most this many.
    static constexpr uint32_t kBatch = 4096;
    // Each subrectangle may cover the whole rectangle, so a batch is also limited to about
    // this many pixels of drawing: between batches the session can still be closed, however
    // many full-size subrectangles a server sends.
    static constexpr uint64_t kPixelsPerBatch = uint64_t(1) << 24;

    RectReader* initReader(const _rfbFramebufferUpdateRectHeader& h, int32_t encoding) override;
    bool consumeBytes(const uint8_t* bytes, int32_t len) override;

private:
    void expectBatch();
    uint32_t batchSize() const;
    int bpp_ = 4;
    uint32_t numRects_ = 0;
    uint32_t color_ = 0;
};

}  // namespace ql
