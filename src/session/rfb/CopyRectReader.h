// CopyRect (1): the source position of a w x h block already in the frame buffer.
#pragma once

#include "session/rfb/RectReader.h"

namespace ql {

class CopyRectReader : public RectReader {
public:
    using RectReader::RectReader;
    RectReader* initReader(const _rfbFramebufferUpdateRectHeader& h, int32_t encoding) override;
    bool consumeBytes(const uint8_t* bytes, int32_t len) override;
};

}  // namespace ql
