// ZlibHex (8): Hextile whose tiles may instead carry zlib-compressed raw pixels (mask bit
// 5) or a compressed Hextile tile body (bit 6), each kind on its own zlib stream.
#pragma once

#include <array>

#include "session/rfb/HextileReader.h"
#include "session/rfb/RectReaderInflater.h"

namespace ql {

class ZlibHexReader : public HextileReader {
public:
    using HextileReader::HextileReader;
    // The largest decoded tile: a compressed body of 2 pixels, a count and 255 coloured
    // subrectangles, or 16 x 16 raw pixels.
    static constexpr size_t kScratch = 2 * 4 + 1 + 255 * (4 + 2);

    bool consumeBytes(const uint8_t* bytes, int32_t len) override;

protected:
    void onMask(uint8_t mask) override;

private:
    bool inflateTile(const uint8_t* b, size_t len);
    bool drawHexBody(const uint8_t* p, size_t n);

    RectReaderInflater rawStream_;
    RectReaderInflater hexStream_;
    std::array<uint8_t, kScratch> scratch_{};
};

}  // namespace ql
