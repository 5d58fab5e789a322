// Raw (0): w x h wire pixels, row by row.
#pragma once

#include "session/rfb/RectReader.h"

namespace ql {

class RawReader : public RectReader {
public:
    using RectReader::RectReader;
    // Very large rectangles are taken in runs of whole rows of at most this many bytes.
    static constexpr int64_t kMaxChunk = 16 * 1024 * 1024;

    RectReader* initReader(const _rfbFramebufferUpdateRectHeader& h, int32_t encoding) override;
    bool consumeBytes(const uint8_t* bytes, int32_t len) override;

private:
    void expectNextRows();
    int rowsDone_ = 0;
    int chunkRows_ = 0;
};

}  // namespace ql
