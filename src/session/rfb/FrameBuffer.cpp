/*
 * Keeps the remote screen as stored pixels and, for formats the drawing cannot read directly, a
 * second copy widened to 32 bits. The constructor checks the format, chooses the pixel kind,
 * builds the lookup tables and allocates through setFrameBufferSize, which replaces both buffers
 * with zeroed ones. A change in buffer_ reaches bufferSrc_ only when copyRectToCompatibleBuffer
 * runs for its rectangle, while takeScreenshot widens straight from buffer_.
 */
#include "session/rfb/FrameBuffer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace ql {

namespace {
constexpr int kDrawBitsPerComponent = 8;
constexpr int kDrawBitsPerPixel = 32;
constexpr int kDrawBytesPerPixel = 4;

// Assembled byte by byte, so the order is little-endian on every host and p needs no alignment:
// bytes 10 20 30 00 (hex) give 0x00302010.
inline uint32_t load32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void store32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
}  // namespace

// The product is taken in 64 bits so that it cannot overflow before the comparison. A side of 0 is
// accepted and gives an empty buffer.
bool FrameBuffer::sizeIsSane(int w, int h) {
    return w >= 0 && h >= 0 && w <= kMaxDimension && h <= kMaxDimension && int64_t(w) * h <= kMaxPixels;
}

bool FrameBuffer::isSupported(const _rfbServerInitMsg& sim, std::string* why) {
    int bpp = sim.format.bitsPerPixel;
    if (bpp != 8 && bpp != 16 && bpp != 32) {
        if (why) *why = "Unsupported pixel format";
        return false;
    }
    if (!sizeIsSane(sim.framebufferWidth, sim.framebufferHeight)) {
        if (why) *why = "Screen too large";
        return false;
    }
    return true;
}

// Throws std::invalid_argument for a format or size that isSupported refuses; calling that first
// avoids the exception.
FrameBuffer::FrameBuffer(std::string name, const _rfbServerInitMsg& sim) : name_(std::move(name)), sim_(sim) {
    std::string why;
    if (!isSupported(sim, &why)) throw std::invalid_argument(why);
    serverBpp_ = (sim.format.bitsPerPixel + 7) / 8;
    if (serverBpp_ > 1) {
        clientBpp_ = serverBpp_;
        kind_ = serverBpp_ == 2 ? PixelKind::P16 : PixelKind::P32;
    } else if (sim.format.trueColour) {
        clientBpp_ = 1;
        kind_ = PixelKind::P8True;
    } else {
        // A colour-mapped pixel is one byte in the server's format but takes four here, because it
        // is stored as the colour already looked up; widen reads it like a 32-bit pixel.
        clientBpp_ = 4;
        kind_ = PixelKind::P8Map;
    }
    switch (sim.format.bitsPerPixel) {
        case 8:
            clientBitsPerComponent_ = sim.format.trueColour ? 2 : 8;
            if (sim.format.trueColour) initLowColorMap();
            break;
        case 16: clientBitsPerComponent_ = 5; break;
        default: clientBitsPerComponent_ = 8; break;
    }
    // Two bits per component, times 85 to span 0 to 255. Index 0x1B holds red 1, green 2, blue 3
    // and gives 0x55AAFF. The top two bits are ignored, so the table repeats every 64 entries.
    for (int s = 0; s < 256; ++s) {
        uint32_t b = (s & 3) * 85, g = ((s >> 2) & 3) * 85, r = ((s >> 4) & 3) * 85;
        lowTo32_[s] = r << 16 | g << 8 | b;
    }
    setFrameBufferSize(sim.framebufferWidth, sim.framebufferHeight);
    initBuffer();
}

void FrameBuffer::initLowColorMap() {
    const int b = clientBitsPerComponent_;  // 2
    const int a = (1 << b) - 1;             // 3
    const _rfbPixelFormat& f = sim_.format;
    const int m = f.redMax;
    lowColorMap_.fill(0);
    if (m == 3) {
        // With a maximum of 3 the fields already have the stored width, so the first 64 entries
        // map to themselves and the rest stay 0.
        for (int r = 0; r < 4; ++r)
            for (int g = 0; g < 4; ++g)
                for (int k = 0; k < 4; ++k)
                    lowColorMap_[r << 4 | g << 2 | k] =
                        uint16_t(int(k / 3.0 * a) | int(g / 3.0 * a) << b | int(r / 3.0 * a) << 2 * b);
    } else if (m == 1) {
        for (int r = 0; r <= 1; ++r)
            for (int g = 0; g <= 1; ++g)
                for (int k = 0; k <= 1; ++k) {
                    // One-bit components become a grey whose level is the number of bits set: red
                    // and green without blue give h = 2, so entry 6 holds 2 | 8 | 32 = 42.
                    int h = int(((k != 0) + (g != 0) + (r != 0)) / 3.0 * a);
                    lowColorMap_[r << 2 | g << 1 | k] = uint16_t(h | h << b | h << 2 * b);
                }
    } else {
        // Any other 8-bit true-colour layout (a server's own format): scale each component
        // to the 2-bit fields.
        auto scale = [&](int v, int shift, int max) -> int {
            // A maximum of 0 would divide by zero, and a shift above 7 lies outside the byte; both
            // yield 0. Otherwise a component of 5 with a maximum of 7 becomes 5 * 3 / 7 = 2.
            if (max <= 0 || shift > 7) return 0;
            int c = (v >> shift) & max;
            return std::min(a, c * a / max);
        };
        for (int v = 0; v < 256; ++v)
            lowColorMap_[v] = uint16_t(scale(v, f.blueShift, f.blueMax) | scale(v, f.greenShift, f.greenMax) << b |
                                       scale(v, f.redShift, f.redMax) << 2 * b);
    }
}

// A refused size returns false before anything changes. An accepted one discards the old picture,
// even when the size stays the same.
bool FrameBuffer::setFrameBufferSize(int w, int h) {
    if (!sizeIsSane(w, h)) return false;
    didAllocateBuffer_ = true;
    sim_.framebufferWidth = uint16_t(w);
    sim_.framebufferHeight = uint16_t(h);
    // Swapping with a temporary releases the old memory, which resizing in place would keep after
    // a large screen shrinks.
    std::vector<uint8_t>(size_t(w) * size_t(h) * size_t(clientBpp_), 0).swap(buffer_);
    // Has to come before the next allocation, which depends on the flag it sets.
    initBuffer();
    // The 32-bit copy only for formats the drawing cannot read as they are.
    std::vector<uint8_t>(allocatedCompatibleBuffer_ ? size_t(w) * size_t(h) * 4 : 0, 0).swap(bufferSrc_);
    return true;
}

// The flag is cleared first, so after a refused size it stays false and the old buffers remain.
bool FrameBuffer::resetFrameBuffer(int w, int h) {
    didAllocateBuffer_ = false;
    return setFrameBufferSize(w, h);
}

// The copy is needed as soon as one property differs from the drawing format, as with 16-bit
// pixels (5 bits per component) and 8-bit true colour (2 bits).
void FrameBuffer::initBuffer() {
    allocatedCompatibleBuffer_ = clientBitsPerComponent_ != kDrawBitsPerComponent ||
                                 clientBitsPerPixel() != kDrawBitsPerPixel || clientBpp_ != kDrawBytesPerPixel;
}

// Reads red from bits 10 to 14, green from 5 to 9 and blue from 0 to 4, each moved to the top of
// its byte. The low three bits stay 0, so 0x7FFF becomes 0xF8F8F8.
FrameBuffer::Rgb FrameBuffer::rgb16_to_rgb32(uint16_t v) {
    Rgb c;
    c.red = (v >> 7) & 0xF8;
    c.green = (v >> 2) & 0xF8;
    c.blue = uint64_t(v & 0x1F) << 3;
    return c;
}

// One stored pixel widened to 0x00RRGGBB.
uint32_t FrameBuffer::widen(const uint8_t* p) const {
    switch (kind_) {
        case PixelKind::P16: {
            Rgb c = rgb16_to_rgb32(uint16_t(p[0] | p[1] << 8));
            return uint32_t(c.red << 16 | c.green << 8 | c.blue);
        }
        case PixelKind::P8True: return lowTo32_[p[0]];
        default: return load32(p) & 0xFFFFFF;
    }
}

void FrameBuffer::copyRectToCompatibleBuffer(const FbRect& rect) {
    if (!allocatedCompatibleBuffer_) return;
    const int W = width(), H = height();
    int x0 = std::max(rect.x, 0), y0 = std::max(rect.y, 0);
    // The far edges are summed in 64 bits, so a rectangle reaching far past the screen is clipped
    // instead of overflowing.
    int x1 = std::min<int64_t>(int64_t(rect.x) + rect.w, W), y1 = std::min<int64_t>(int64_t(rect.y) + rect.h, H);
    if (x0 >= x1 || y0 >= y1) return;
    const size_t B = size_t(clientBpp_);
    for (int y = y0; y < y1; ++y) {
        const uint8_t* s = buffer_.data() + (size_t(y) * W + x0) * B;
        uint8_t* d = bufferSrc_.data() + (size_t(y) * W + x0) * 4;
        // Does the work of widen and store32 inline for each pixel, in the byte order blue, green,
        // red, zero: 0x7C00, pure red, is written as 00 00 F8 00.
        if (kind_ == PixelKind::P16) {
            for (int x = x0; x < x1; ++x, s += 2, d += 4) {
                uint32_t v = uint32_t(s[0] | s[1] << 8);
                d[0] = uint8_t((v & 0x1F) << 3);
                d[1] = uint8_t((v >> 2) & 0xF8);
                d[2] = uint8_t((v >> 7) & 0xF8);
                d[3] = 0;
            }
        } else if (kind_ == PixelKind::P8True) {
            for (int x = x0; x < x1; ++x, ++s, d += 4) store32(d, lowTo32_[*s]);
        } else {
            for (int x = x0; x < x1; ++x, s += B, d += 4) store32(d, widen(s));
        }
    }
}

// Rows follow each other without padding, so one running index covers the picture. It does not
// depend on the 32-bit copy being up to date.
FrameBufferImage FrameBuffer::takeScreenshot() const {
    FrameBufferImage img;
    img.width = width();
    img.height = height();
    img.pixels.resize(size_t(img.width) * img.height);
    const uint8_t* s = buffer_.data();
    for (size_t i = 0; i < img.pixels.size(); ++i, s += clientBpp_) img.pixels[i] = widen(s);
    return img;
}

}  // namespace ql
