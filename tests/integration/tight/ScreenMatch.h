// Whether a decoded frame buffer shows a server's screen (the fixed test picture), for
// each client pixel format the handshake can ask for.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "session/rfb/FrameBuffer.h"
#include "session/rfb/RectReaderPixels.h"
#include "support/Picture.h"

namespace ql::test {

// Servers scale an 8-bit component c down to `max` in one of these ways (x11vnc rounds,
// TigerVNC adds 128 before dividing).
using Scale = uint32_t (*)(uint32_t c, uint32_t max);
inline const Scale kScales[] = {
    [](uint32_t c, uint32_t max) { return (c * max + 127) / 255; },
    [](uint32_t c, uint32_t max) { return (c * max + 128) / 255; },
    [](uint32_t c, uint32_t max) { return c * max / 255; },
};

// Whether the stored pixel is what the server should send for picture colour rgb in the
// format of `quality`. Quality 7 stands for "the server's own format" (32 bits, depth 24:
// Tight sends 3-byte pixels then).
inline bool pixelMatches(int quality, const FrameBuffer& fb, int x, int y, uint32_t rgb) {
    const uint32_t r = rgb >> 16 & 255, g = rgb >> 8 & 255, b = rgb & 255;
    const uint8_t* p = fb.buffer() + (size_t(y) * fb.width() + x) * fb.clientBytesPerPixel();
    if (quality == 4 || quality == 7) return (px::loadLE<uint32_t>(p) & 0xFFFFFF) == rgb;
    if (quality == 2) {  // the server's colour map: its nearest colour, within a step of 3 bits
        const uint32_t v = px::loadLE<uint32_t>(p);
        auto near = [](uint32_t a, uint32_t b) { return (a > b ? a - b : b - a) <= 48; };
        return near(v >> 16 & 255, r) && near(v >> 8 & 255, g) && near(v & 255, b);
    }
    for (Scale s : kScales) {
        switch (quality) {
            case 3:
                if (px::loadLE<uint16_t>(p) == (s(r, 31) << 10 | s(g, 31) << 5 | s(b, 31))) return true;
                break;
            case 1:
                if (p[0] == (s(r, 3) << 4 | s(g, 3) << 2 | s(b, 3))) return true;
                break;
            case 0: {
                const uint32_t lit = s(r, 1) + s(g, 1) + s(b, 1);
                if (p[0] == (lit | lit << 2 | lit << 4)) return true;
                break;
            }
        }
    }
    return false;
}

// Differences from the picture: pixels that do not match, with the first one described.
inline std::string compareToPicture(int quality, const FrameBuffer& fb, const Picture& pic, long& bad) {
    bad = 0;
    std::string first;
    for (int y = 0; y < pic.height; ++y)
        for (int x = 0; x < pic.width; ++x)
            if (!pixelMatches(quality, fb, x, y, pic.at(x, y)) && bad++ == 0) {
                const uint8_t* p = fb.buffer() + (size_t(y) * fb.width() + x) * fb.clientBytesPerPixel();
                uint32_t got = 0;
                for (int i = fb.clientBytesPerPixel() - 1; i >= 0; --i) got = got << 8 | p[i];
                char buf[96];
                std::snprintf(buf, sizeof buf, "first at %d,%d: picture %06x, stored %x", x, y, pic.at(x, y), got);
                first = buf;
            }
    return first;
}

}  // namespace ql::test
