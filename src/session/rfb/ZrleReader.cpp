#include "session/rfb/ZrleReader.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ql {

namespace {
enum { kParseNeedMore = 0, kParseError = -1 };
}

// A tile is drawn only once all its bytes are in the window.
static_assert(ZrleReader::kWindow >= ZrleReader::kMaxTileBytes);

void ZrleReader::choosePixelForm() {
    cpixel_ = px_.wireBpp;
    cshift_ = 0;
    FrameBuffer* fb = host_->frameBuffer();
    if (px_.wireBpp != 4 || !fb) return;
    const _rfbPixelFormat& f = fb->format();
    if (!f.trueColour) return;
    const uint64_t maxPixel = (uint64_t(f.redMax) << f.redShift) | (uint64_t(f.greenMax) << f.greenShift) |
                              (uint64_t(f.blueMax) << f.blueShift);
    if (maxPixel < (1u << 24)) {
        cpixel_ = 3;
    } else if ((maxPixel & 0xFF) == 0 && maxPixel <= 0xFFFFFFFFu) {
        cpixel_ = 3;
        cshift_ = 8;
    }
}

uint64_t ZrleReader::startRect() {
    choosePixelForm();
    if (window_.size() < kWindow) window_.resize(kWindow);
    have_ = 0;
    tx_ = ty_ = 0;
    const uint64_t tiles = uint64_t((w() + kTile - 1) / kTile) * uint64_t((h() + kTile - 1) / kTile);
    return tiles * (1 + 127 * uint64_t(cpixel_)) + uint64_t(w()) * h() * (cpixel_ + 1);
}

bool ZrleReader::inflateChunk(const uint8_t* b, size_t n, bool last) {
    stream_.setInput(b, n);
    while (!tilesDone()) {
        const size_t room = window_.size() - have_;
        long got = stream_.inflateSome(window_.data() + have_, room);
        if (got < 0) return fail("Corrupt compressed data");
        have_ += size_t(got);
        long used = handleZrleData(window_.data(), have_);
        if (used < 0) return false;
        if (used > 0) {
            std::memmove(window_.data(), window_.data() + used, have_ - size_t(used));
            have_ -= size_t(used);
        } else if (have_ == window_.size()) {
            return fail("Malformed ZRLE tile");  // cannot happen with legal tiles
        }
        // Go on while input is left or zlib may still hold output for a full window.
        if (!stream_.inputLeft() && size_t(got) < room) break;
    }
    if (tilesDone() && (have_ > 0 || ((stream_.inputLeft() || last) && !stream_.drainsEmpty())))
        return fail("ZRLE data longer than its tiles");
    if (last && !tilesDone()) return fail("Compressed data too short");
    return true;
}

namespace {

template <int CP, int SHIFT>
inline uint32_t readCPixel(const uint8_t* p) {
    if constexpr (CP == 4) return px::loadLE<uint32_t>(p);
    else if constexpr (CP == 3) return (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16) << SHIFT;
    else if constexpr (CP == 2) return px::loadLE<uint16_t>(p);
    else return p[0];
}

// Fills `len` pixels from (cx, cy) of a tile, wrapping at the tile's width.
template <class PX>
inline void fillRun(uint8_t* tile, size_t stride, int tw, int& cx, int& cy, int len, typename PX::Stored s) {
    while (len > 0) {
        const int k = std::min(len, tw - cx);
        PX::fillRow(tile + size_t(cy) * stride + size_t(cx) * PX::kStore, k, s);
        cx += k;
        len -= k;
        if (cx == tw) {
            cx = 0;
            ++cy;
        }
    }
}

// Reads a run length at p[pos...]; 0 when more data is needed, -1 when the run passes
// `left` pixels.
[[maybe_unused]] inline long readRunLength(const uint8_t* p, size_t n, size_t& pos, long left) {
    long len = 1;
    for (;;) {
        if (pos >= n) return 0;
        const uint8_t b = p[pos++];
        len += b;
        if (len > left) return -1;
        if (b != 255) return len;
    }
}

}  // namespace

// Palette indices of BITS bits, most significant first, each row starting on a new byte:
// draws the rows and raises `worst` to the largest index met.
template <class PX, int BITS, bool CHECK>
static inline void packedRows(const uint8_t* s, size_t rowBytes, uint8_t* tile, size_t stride, int tw, int th,
                              const typename PX::Stored* pal, unsigned& worst) {
    constexpr int kPerByte = 8 / BITS;
    constexpr unsigned kMask = (1u << BITS) - 1;
    unsigned seen = 0;
    const int whole = tw / kPerByte, rest = tw % kPerByte;
    for (int r = 0; r < th; ++r, tile += stride, s += rowBytes) {
        uint8_t* d = tile;
        const uint8_t* q = s;
        for (int i = 0; i < whole; ++i, ++q) {
            const unsigned b = *q;
            for (int j = 0; j < kPerByte; ++j, d += PX::kStore) {
                const unsigned idx = (b >> (8 - BITS * (j + 1))) & kMask;
                if constexpr (CHECK) seen |= 1u << idx;
                PX::put(d, pal[idx]);
            }
        }
        if (rest) {  // the row's last byte, padded with bits that are no pixels
            const unsigned b = *q;
            for (int j = 0; j < rest; ++j, d += PX::kStore) {
                const unsigned idx = (b >> (8 - BITS * (j + 1))) & kMask;
                if constexpr (CHECK) seen |= 1u << idx;
                PX::put(d, pal[idx]);
            }
        }
    }
    if (seen) worst = std::max(worst, unsigned(31 - __builtin_clz(seen)));
}

// The same for 32-bit pixels and 1- or 2-bit indices: each 4 bits of index data are 4 or
// 2 pixels looked up whole (the tables take a few dozen stores per tile, against one per
// pixel saved). Index 3 of a 3-colour palette raises `worst` as above.
template <class PX, int BITS>
static inline void packedRows32(const uint8_t* s, size_t rowBytes, uint8_t* tile, size_t stride, int tw, int th,
                                const typename PX::Stored* pal, int k, unsigned& worst) {
    static_assert(PX::kStore == 4 && (BITS == 1 || BITS == 2));
    constexpr int kPerNibble = 4 / BITS;
    constexpr int kPerByte = 2 * kPerNibble;
    uint32_t table[16][kPerNibble];
    for (unsigned nib = 0; nib < 16; ++nib)
        for (int j = 0; j < kPerNibble; ++j) table[nib][j] = pal[(nib >> (4 - BITS * (j + 1))) & ((1u << BITS) - 1)];
    constexpr size_t kGroup = sizeof table[0];  // bytes of pixels per 4 bits of index data
    unsigned threes = 0;  // 2-bit indices of 3 (bit pairs 11), when k is 3
    const int whole = tw / kPerByte, rest = tw % kPerByte;
    for (int r = 0; r < th; ++r, tile += stride, s += rowBytes) {
        uint8_t* d = tile;
        const uint8_t* q = s;
        for (int i = 0; i < whole; ++i, ++q, d += 2 * kGroup) {
            const unsigned b = *q;
            if constexpr (BITS == 2) threes |= b & (b >> 1) & 0x55u;
            std::memcpy(d, table[b >> 4], kGroup);
            std::memcpy(d + kGroup, table[b & 15], kGroup);
        }
        if (rest) {  // the row's last byte, padded with bits that are no pixels
            const unsigned b = *q;
            for (int j = 0; j < rest; ++j, d += 4) {
                const unsigned idx = (b >> (8 - BITS * (j + 1))) & ((1u << BITS) - 1);
                if (idx == 3) threes = 1;
                PX::put(d, pal[idx]);
            }
        }
    }
    if (BITS == 2 && k == 3 && threes) worst = std::max(worst, 3u);
}

// Returns the bytes of the tile at p (drawing it), 0 when more bytes are needed, -1 on
// malformed data.
template <class PX, int CP, int SHIFT>
static long drawTile(const uint8_t* p, size_t n, uint8_t* tile, size_t stride, int tw, int th, const px::Target& t) {
    using Stored = typename PX::Stored;
    if (n < 1) return kParseNeedMore;
    const int sub = p[0];
    const long total = long(tw) * th;
    size_t pos = 1;
    if (sub == 0) {  // raw
        const size_t need = 1 + size_t(total) * CP;
        if (n < need) return kParseNeedMore;
        const uint8_t* s = p + 1;
        for (int r = 0; r < th; ++r, tile += stride) {
            if constexpr (CP == PX::kWire && PX::kStore == PX::kWire && PX::kWire > 1) {
                std::memcpy(tile, s, size_t(tw) * CP);
                s += size_t(tw) * CP;
            } else {
                uint8_t* d = tile;
                int c = 0;
#if defined(__SSE2__)
                if constexpr (CP == 3 && PX::kWire == 4) {
                    // Four 3-byte pixels from one 16-byte load (its last 4 bytes, which
                    // belong to what follows, are read only while they lie in the data).
                    const __m128i low24 = _mm_set1_epi32(0x00FFFFFF);
                    for (; c + 4 <= tw && s + 16 <= p + n; c += 4, s += 12, d += 16) {
                        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
                        const __m128i ab = _mm_unpacklo_epi32(v, _mm_srli_si128(v, 3));
                        const __m128i ce = _mm_unpacklo_epi32(_mm_srli_si128(v, 6), _mm_srli_si128(v, 9));
                        __m128i px4 = _mm_unpacklo_epi64(ab, ce);
                        px4 = SHIFT == 8 ? _mm_slli_epi32(px4, 8) : _mm_and_si128(px4, low24);
                        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), px4);
                    }
                }
#endif
                if constexpr (CP == 3 && PX::kStore == 4) {
                    // Four 3-byte pixels from three 32-bit words.
                    for (; c + 4 <= tw; c += 4, s += 12, d += 16) {
                        const uint32_t a = px::loadLE<uint32_t>(s), b = px::loadLE<uint32_t>(s + 4),
                                       e = px::loadLE<uint32_t>(s + 8);
                        PX::put(d, PX::resolve((a & 0xFFFFFF) << SHIFT, t));
                        PX::put(d + 4, PX::resolve((a >> 24 | (b & 0xFFFF) << 8) << SHIFT, t));
                        PX::put(d + 8, PX::resolve((b >> 16 | (e & 0xFF) << 16) << SHIFT, t));
                        PX::put(d + 12, PX::resolve((e >> 8) << SHIFT, t));
                    }
                }
                for (; c < tw; ++c, s += CP, d += PX::kStore) PX::put(d, PX::resolve(readCPixel<CP, SHIFT>(s), t));
            }
        }
        return long(need);
    }
    if (sub == 1) {  // solid
        if (n < 1 + CP) return kParseNeedMore;
        PX::fill(tile, stride, tw, th, PX::resolve(readCPixel<CP, SHIFT>(p + 1), t));
        return 1 + CP;
    }
    if (sub <= 16) {  // packed palette
        const int k = sub;
        const int bits = k == 2 ? 1 : k <= 4 ? 2 : 4;
        const size_t rowBytes = (size_t(tw) * bits + 7) / 8;
        const size_t need = 1 + size_t(k) * CP + rowBytes * th;
        if (n < need) return kParseNeedMore;
        // Every index the bits can hold has an entry; one that is not in the palette is
        // drawn black and fails the tile once it is drawn.
        Stored pal[16] = {};
        for (int i = 0; i < k; ++i) pal[i] = PX::resolve(readCPixel<CP, SHIFT>(p + 1 + i * CP), t);
        const uint8_t* s = p + 1 + k * CP;
        unsigned worst = 0;
        if constexpr (PX::kStore == 4 && std::endian::native == std::endian::little) {
            if (k <= 4) {
                if (k == 2) packedRows32<PX, 1>(s, rowBytes, tile, stride, tw, th, pal, k, worst);
                else packedRows32<PX, 2>(s, rowBytes, tile, stride, tw, th, pal, k, worst);
                if (worst >= unsigned(k)) return kParseError;
                return long(need);
            }
        }
        // With 2, 4 or 16 colours every index is in the palette.
        switch (k) {
            case 2: packedRows<PX, 1, false>(s, rowBytes, tile, stride, tw, th, pal, worst); break;
            case 3: packedRows<PX, 2, true>(s, rowBytes, tile, stride, tw, th, pal, worst); break;
            case 4: packedRows<PX, 2, false>(s, rowBytes, tile, stride, tw, th, pal, worst); break;
            case 16: packedRows<PX, 4, false>(s, rowBytes, tile, stride, tw, th, pal, worst); break;
            default: packedRows<PX, 4, true>(s, rowBytes, tile, stride, tw, th, pal, worst); break;
        }
        if (worst >= unsigned(k)) return kParseError;
        return long(need);
    }
    if (sub == 128) {  // plain RLE
        int cx = 0, cy = 0;
        long done = 0;
        while (done < total) {
            if (n - pos < size_t(CP)) return kParseNeedMore;
            const Stored s = PX::resolve(readCPixel<CP, SHIFT>(p + pos), t);
            pos += CP;
            const long len = readRunLength(p, n, pos, total - done);
            if (len <= 0) return len;
            fillRun<PX>(tile, stride, tw, cx, cy, int(len), s);
            done += len;
        }
        return long(pos);
    }
    if (sub >= 130) {  // palette RLE
        const int k = sub - 128;
        if (n < 1 + size_t(k) * CP) return kParseNeedMore;
        Stored pal[128];
        for (int i = 0; i < k; ++i) pal[i] = PX::resolve(readCPixel<CP, SHIFT>(p + 1 + i * CP), t);
        pos = 1 + size_t(k) * CP;
        int cx = 0, cy = 0;
        long done = 0;
        while (done < total) {
            if (pos >= n) return kParseNeedMore;
            const uint8_t b = p[pos++];
            const int idx = b & 127;
            if (idx >= k) return kParseError;
            long len = 1;
            if (b & 128) {
                len = readRunLength(p, n, pos, total - done);
                if (len <= 0) return len;
            }
            fillRun<PX>(tile, stride, tw, cx, cy, int(len), pal[idx]);
            done += len;
        }
        return long(pos);
    }
    return kParseError;  // 17..127 and 129 are not defined
}

template <class PX, int CP, int SHIFT>
long ZrleReader::drawTiles(const uint8_t* data, size_t n) {
    size_t used = 0;
    while (!tilesDone()) {
        const int tw = std::min(kTile, w() - tx_), th = std::min(kTile, h() - ty_);
        long r = drawTile<PX, CP, SHIFT>(data + used, n - used, px_.at(x() + tx_, y() + ty_), px_.stride, tw, th, px_);
        if (r == kParseNeedMore) break;
        if (r < 0) {
            fail("Malformed ZRLE tile");
            return -1;
        }
        used += size_t(r);
        tx_ += kTile;
        if (tx_ >= w()) {
            tx_ = 0;
            ty_ += kTile;
        }
    }
    return long(used);
}

long ZrleReader::handleZrleData(const uint8_t* data, size_t n) {
    return px::withKind(px_.kind, [&](auto P) -> long {
        using PX = decltype(P);
        if constexpr (PX::kWire == 4) {
            if (cpixel_ == 4) return drawTiles<PX, 4, 0>(data, n);
            if (cshift_ == 8) return drawTiles<PX, 3, 8>(data, n);
            return drawTiles<PX, 3, 0>(data, n);
        } else {
            return drawTiles<PX, PX::kWire, 0>(data, n);
        }
    });
}

}  // namespace ql
