// Pixel access for the rectangle readers, specialised by pixel kind so that the inner
// loops carry no per-pixel branches or virtual calls. Wire pixels are little-endian; the
// frame buffer stores 32- and 16-bit pixels as they arrive, 8-bit true-colour pixels as
// one byte through the low-colour table and colour-map indices as 32-bit map entries.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "session/rfb/FrameBuffer.h"

namespace ql::px {

// The frame buffer's layout, taken at the start of each reader step.
struct Target {
    uint8_t* fb = nullptr;
    size_t stride = 0;  // bytes per row
    int width = 0;
    int height = 0;
    int wireBpp = 4;
    int storeBpp = 4;
    PixelKind kind = PixelKind::P32;
    const uint16_t* low = nullptr;
    const uint32_t* cmap = nullptr;

    uint8_t* at(int x, int y) const { return fb + size_t(y) * stride + size_t(x) * storeBpp; }
    bool contains(int x, int y, int w, int h) const {
        return x >= 0 && y >= 0 && w >= 0 && h >= 0 && int64_t(x) + w <= width && int64_t(y) + h <= height;
    }
};

inline Target targetOf(FrameBuffer& fb) {
    Target t;
    t.fb = fb.buffer();
    t.stride = fb.bytesPerRow();
    t.width = fb.width();
    t.height = fb.height();
    t.wireBpp = fb.serverBytesPerPixel();
    t.storeBpp = fb.clientBytesPerPixel();
    t.kind = fb.pixelKind();
    t.low = fb.lowColorMapTable();
    t.cmap = fb.colorMapTable();
    return t;
}

template <class T>
inline T loadLE(const uint8_t* p) {
    if constexpr (sizeof(T) == 4) return T(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
    else return T(uint32_t(p[0]) | uint32_t(p[1]) << 8);
}
template <class T>
inline void storeLE(uint8_t* p, T v) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &v, sizeof v);
    } else {
        for (size_t i = 0; i < sizeof v; ++i) p[i] = uint8_t(uint32_t(v) >> (8 * i));
    }
}

template <PixelKind K>
struct Px {
    static constexpr int kWire = K == PixelKind::P32 ? 4 : K == PixelKind::P16 ? 2 : 1;
    static constexpr int kStore = (K == PixelKind::P32 || K == PixelKind::P8Map) ? 4 : K == PixelKind::P16 ? 2 : 1;
    using Stored = std::conditional_t<kStore == 4, uint32_t, std::conditional_t<kStore == 2, uint16_t, uint8_t>>;

    // A wire pixel's value.
    static uint32_t read(const uint8_t* p) {
        if constexpr (kWire == 4) return loadLE<uint32_t>(p);
        else if constexpr (kWire == 2) return loadLE<uint16_t>(p);
        else return *p;
    }
    // The value stored in the frame buffer for a wire pixel value.
    static Stored resolve(uint32_t v, const Target& t) {
        if constexpr (K == PixelKind::P32) return v;
        else if constexpr (K == PixelKind::P16) return uint16_t(v);
        else if constexpr (K == PixelKind::P8True) return uint8_t(t.low[v & 0xFF]);
        else return t.cmap[v & 0xFF];
    }
    static void put(uint8_t* d, Stored s) {
        if constexpr (kStore == 1) *d = s;
        else storeLE<Stored>(d, s);
    }
    // 16 bytes of the stored pixel repeated, for filling in 16-byte stores.
    struct Pattern {
        uint8_t b[16];
        explicit Pattern(Stored s) {
            for (size_t i = 0; i < sizeof b; i += kStore) put(b + i, s);
        }
    };
    static void fillRow(uint8_t* d, int n, Stored s) {
        if constexpr (kStore == 1) {
            std::memset(d, s, size_t(n));
        } else if (size_t(n) * kStore < 16) {
            for (int i = 0; i < n; ++i) put(d + size_t(i) * kStore, s);
        } else {
            fillRow(d, n, s, Pattern(s));
        }
    }
    // Most fills are short (Hextile subrectangles, ZRLE runs): rows of 16 bytes or more
    // are written in 16-byte stores, the last one overlapping the one before it.
    static void fillRow(uint8_t* d, int n, Stored s, const Pattern& p) {
        const size_t bytes = size_t(n) * kStore;
        if (bytes >= 16) {
            uint8_t* last = d + bytes - 16;
            for (; d < last; d += 16) std::memcpy(d, p.b, 16);
            std::memcpy(last, p.b, 16);
        } else {
            for (int i = 0; i < n; ++i) put(d + size_t(i) * kStore, s);
        }
    }
    static void fill(uint8_t* d, size_t stride, int w, int h, Stored s) {
        if constexpr (kStore == 1) {
            for (int y = 0; y < h; ++y, d += stride) std::memset(d, s, size_t(w));
        } else {
            const Pattern p(s);
            if (size_t(w) * kStore == 64) {  // rows of 64 bytes: a 16-pixel tile row of 32-bit pixels
                for (int y = 0; y < h; ++y, d += stride)
                    for (int i = 0; i < 64; i += 16) std::memcpy(d + i, p.b, 16);
                return;
            }
            for (int y = 0; y < h; ++y, d += stride) fillRow(d, w, s, p);
        }
    }
    // n wire pixels to n stored pixels.
    static void copyRow(uint8_t* d, const uint8_t* s, int n, const Target& t) {
        if constexpr (K == PixelKind::P32 || K == PixelKind::P16) {
            const size_t bytes = size_t(n) * kWire;
            if (bytes == 64) std::memcpy(d, s, 64);  // a 16-pixel tile row, without a call
            else std::memcpy(d, s, bytes);
        } else if constexpr (K == PixelKind::P8True) {
            for (int i = 0; i < n; ++i) d[i] = uint8_t(t.low[s[i]]);
        } else {
            for (int i = 0; i < n; ++i) storeLE<uint32_t>(d + size_t(i) * 4, t.cmap[s[i]]);
        }
    }
};

// Calls f with the Px specialisation of the kind.
template <class F>
inline decltype(auto) withKind(PixelKind k, F&& f) {
    switch (k) {
        case PixelKind::P16: return f(Px<PixelKind::P16>{});
        case PixelKind::P8True: return f(Px<PixelKind::P8True>{});
        case PixelKind::P8Map: return f(Px<PixelKind::P8Map>{});
        case PixelKind::P32:
        default: return f(Px<PixelKind::P32>{});
    }
}

}  // namespace ql::px
