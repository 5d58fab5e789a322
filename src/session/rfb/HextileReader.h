// Hextile (5): 16 x 16 tiles, each raw or a background with solid subrectangles.
#pragma once

#include "session/rfb/RectReader.h"

namespace ql {

class HextileReader : public RectReader {
public:
    using RectReader::RectReader;
    enum : uint8_t {
        kRaw = 1,
        kBackgroundSpecified = 2,
        kForegroundSpecified = 4,
        kAnySubrects = 8,
        kSubrectsColoured = 16,
        kZlibRaw = 32,
        kZlibHex = 64,
    };

    RectReader* initReader(const _rfbFramebufferUpdateRectHeader& h, int32_t encoding) override;
    bool consumeBytes(const uint8_t* bytes, int32_t len) override;

protected:
    // A tile's mask: what the tile carries and what the reader asks for next.
    virtual void onMask(uint8_t mask) { readMask(mask); }
    // Handles a tile's mask the Hextile way (raw data or background/foreground/count).
    void readMask(uint8_t mask);
    // State 1: background, foreground and subrectangle count as the mask says.
    void readHeader(const uint8_t* b);
    // State 2: raw pixels or the subrectangles.
    void readBody(const uint8_t* b);
    // Draws `count` subrectangles from p; false when one reaches outside its tile.
    bool drawSubrects(const uint8_t* p, int count, bool coloured);
    void fillTile(uint32_t wirePixel);
    // Moves to the next tile; `nextMask` is its mask when the last step already read it.
    void tileDone(const uint8_t* nextMask = nullptr);
    // Steps that end a tile also take the next tile's mask, when there is one, so that a
    // tile costs one step fewer.
    bool moreTiles() const { return tx_ + 16 < w() || ty_ + 16 < h(); }
    int lookahead() const { return moreTiles() ? 1 : 0; }

    int bpp_ = 4;
    int tx_ = 0, ty_ = 0, tw_ = 0, th_ = 0;  // current tile, relative to the rectangle
    uint8_t mask_ = 0;
    uint32_t bgColor_ = 0, fgColor_ = 0;  // wire values, kept across tiles and rectangles
    int numSubRects_ = 0;

private:
    void placeTile();
};

}  // namespace ql
