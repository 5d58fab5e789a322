// ZRLE (16): a 32-bit length and that many bytes of one connection-long zlib stream that
// inflate to 64 x 64 tiles (raw, solid, packed palette, plain RLE, palette RLE). The data
// is inflated into a window and each tile is drawn as soon as all its bytes are there, so
// the window only ever has to hold the largest legal tile plus one inflate step.
#pragma once

#include <vector>

#include "session/rfb/InflatingRectReader.h"

namespace ql {

class ZrleReader : public InflatingRectReader {
public:
    using InflatingRectReader::InflatingRectReader;
    static constexpr int kTile = 64;
    // The largest legal encoded tile: subencoding, a 127-colour palette of 4-byte pixels,
    // and every pixel a run of its own (a 4-byte pixel and a length byte).
    static constexpr size_t kMaxTileBytes = 1 + 127 * 4 + size_t(kTile) * kTile * 5;
    static constexpr size_t kWindow = 128 * 1024;

    // Draws every complete tile at the start of data[0, n); returns the bytes used, or
    // -1 after a stream error.
    long handleZrleData(const uint8_t* data, size_t n);

private:
    uint64_t startRect() override;
    bool rectDone() const override { return tilesDone(); }
    bool inflateChunk(const uint8_t* b, size_t n, bool last) override;
    bool tilesDone() const { return ty_ >= h() || w() == 0; }
    // Bytes of one compact pixel and, for 3-byte ones, the shift that places them.
    void choosePixelForm();
    template <class PX, int CP, int SHIFT>
    long drawTiles(const uint8_t* data, size_t n);

    std::vector<uint8_t> window_;
    size_t have_ = 0;
    int tx_ = 0, ty_ = 0;  // next tile, relative to the rectangle
    int cpixel_ = 4;
    int cshift_ = 0;
};

}  // namespace ql
