// Test support for the decoders: a fake session controller, the client pixel formats,
// a byte-stream builder for server messages, and small reference encoders written from
// the RFB wire formats (independent of the decoders under test).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "session/rfb/FrameBuffer.h"
#include "session/rfb/FrameBufferUpdater.h"
#include "session/rfb/HextileReader.h"
#include "support/RfbTestSupport.h"

namespace ql::test {

// ---- Pixel formats -------------------------------------------------------------------

enum class Fmt { P32, P16, P8Q1, P8Q0, P8Map };

// caseName builds gtest parameter names from these strings, so they must stay unique and hold just
// letters, digits or underscores.
inline const char* fmtName(Fmt f) {
    switch (f) {
        case Fmt::P32: return "32bit";
        case Fmt::P16: return "16bit";
        case Fmt::P8Q1: return "8bit64";
        case Fmt::P8Q0: return "8bit8";
        default: return "8bitMap";
    }
}

// The ten values follow the RFB pixel format order: bits per pixel, depth, big-endian flag,
// true-colour flag, the red, green and blue maxima, then their shifts. The big-endian flag is 0
// throughout, which is why the builders here write pixels low byte first.
inline _rfbPixelFormat pixelFormat(Fmt f) {
    _rfbPixelFormat p;
    switch (f) {
        case Fmt::P32: p = {32, 32, 0, 1, 255, 255, 255, 16, 8, 0}; break;
        case Fmt::P16: p = {16, 16, 0, 1, 31, 31, 31, 10, 5, 0}; break;
        case Fmt::P8Q1: p = {8, 8, 0, 1, 3, 3, 3, 4, 2, 0}; break;
        case Fmt::P8Q0: p = {8, 8, 0, 1, 1, 1, 1, 2, 1, 0}; break;
        // With the true-colour flag at 0, a pixel is an index into the colour map and not a set of
        // colour fields.
        case Fmt::P8Map: p = {8, 8, 0, 0, 1, 0, 0, 0, 0, 0}; break;
    }
    return p;
}

inline int wireBytes(Fmt f) { return f == Fmt::P32 ? 4 : f == Fmt::P16 ? 2 : 1; }
// A colour map pixel is 1 byte on the wire but 4 in the frame buffer, because the map entry is
// stored in place of the index. The other formats keep their wire size.
inline int storeBytes(Fmt f) { return (f == Fmt::P32 || f == Fmt::P8Map) ? 4 : f == Fmt::P16 ? 2 : 1; }

// The value the frame buffer must hold for a wire pixel, worked out from the formats
// themselves (not from the decoder's tables).
inline uint32_t storedValue(Fmt f, uint32_t v, const ColourMap& cm) {
    switch (f) {
        case Fmt::P32: return v;
        case Fmt::P16: return v & 0xFFFF;
        case Fmt::P8Q1: return v & 0x3F;  // 2-bit fields, shifts 4, 2, 0: stored unchanged
        case Fmt::P8Q0: {                 // 8 colours become 4 grey levels
            // Counts how many of the three 1-bit channels are set and repeats that level in three
            // 2-bit fields. For v = 5 (binary 101) lit is 2, giving 2 | 8 | 32 = 0x2A; v = 7 gives
            // 0x3F.
            int lit = ((v >> 2) & 1) + ((v >> 1) & 1) + (v & 1);
            return uint32_t(lit | lit << 2 | lit << 4);
        }
        case Fmt::P8Map: return cm.entry(int(v & 0xFF));
    }
    return 0;
}

// A random valid wire pixel.
inline uint32_t randomPixel(Fmt f, std::mt19937& rng) {
    // The masks keep just the bits that the format uses. For 32-bit pixels the top byte must be 0:
    // ZRLE sends three bytes per pixel, while storedValue expects the full value back.
    switch (f) {
        case Fmt::P32: return rng() & 0x00FFFFFF;
        case Fmt::P16: return rng() & 0x7FFF;
        case Fmt::P8Q1: return rng() & 0x3F;
        case Fmt::P8Q0: return rng() & 0x7;
        default: return rng() & 0xFF;
    }
}

// A busy picture of 16 x 16 zones: solid (twice in a row, same colour), two colours,
// noise and a few colours, so that every encoder form gets used.
inline Image busyImage(Fmt f, int w, int h, unsigned seed) {
    // A fixed seed gives the same picture on each run, so a failure can be repeated.
    std::mt19937 rng(seed);
    Image img(w, h);
    std::vector<uint32_t> palette;
    for (int i = 0; i < 6; ++i) palette.push_back(randomPixel(f, rng));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The zone numbers along the top row run 0, 1, 2, 3, 4, 0; the next row of zones
            // starts at 3. Zones 0 and 1 lie side by side in one colour, so a Hextile encoder
            // aligned to them can send the second with mask 0.
            int zone = ((x / 16) + (y / 16) * 3) % 5;
            uint32_t v;
            switch (zone) {
                case 0:
                case 1: v = palette[0]; break;
                case 2: v = (x == y || x % 7 == 0) ? palette[4] : palette[0]; break;
                case 3: v = randomPixel(f, rng); break;
                // x / 3 makes short horizontal runs and the random bit breaks some of them up, so
                // the run-length forms meet both runs and single pixels.
                default: v = palette[1 + (x / 3 + y + rng() % 2) % 3]; break;
            }
            img.at(x, y) = v;
        }
    return img;
}

// ---- The fake session controller -----------------------------------------------------

struct FakeHost : RecordingHost {
    int firstUpdates = 0;
    std::vector<std::string> texts;
    int resets = 0;
    bool mediaKeys = false;
    bool graphicUpdate = false;
    std::vector<int> percents;  // the first screen's progress, as reported

    FakeHost(Fmt f, int w, int h) : FakeHost(pixelFormat(f), w, h) {}
    FakeHost(const _rfbPixelFormat& format, int w, int h) : RecordingHost("test", format, w, h) {}
    void gotFirstUpdate() override { ++firstUpdates; }
    void copyText(const std::string& t) override { texts.push_back(t); }
    void resetView() override { ++resets; }
    void setSupportsMediaKeys() override { mediaKeys = true; }
    bool getFirstGrapicUpdateBeingReceived() const override { return graphicUpdate; }
    void setFirstGraphicUpdateBeingReceived(bool) override { graphicUpdate = true; }
    void setPercentReceived(int p) override { percents.push_back(p); }
};

// How a stream is handed to the updater.
enum class Split { Whole, OneByte, Random };
inline const char* splitName(Split s) { return s == Split::Whole ? "whole" : s == Split::OneByte ? "bytes" : "random"; }

// A session: the fake host with its updater as the root consumer.
struct Session {
    // The host must be declared before the updater, whose constructor takes its address; the
    // updater is then also destroyed first. host.root points into this object, so a Session has to
    // be used where it was built.
    FakeHost host;
    FrameBufferUpdater updater;
    Session(Fmt f, int w, int h) : Session(pixelFormat(f), w, h) {}
    Session(const _rfbPixelFormat& format, int w, int h) : host(format, w, h), updater(&host) { host.root = &updater; }

    // Feeds the bytes the way a socket would deliver them.
    void feed(const Bytes& data, Split split, unsigned seed = 1) {
        // The whole stream goes in with one call, so the updater itself must stop at bad data
        // here. The loop below checks for failure between pieces.
        if (split == Split::Whole) {
            updater.receiveBytes(data.data(), data.size());
            return;
        }
        std::mt19937 rng(seed);
        size_t pos = 0;
        while (pos < data.size() && updater.state() != DataConsumer::kStateFailed) {
            // Random mode offers 1 to 700 bytes at a time. The generator is seeded by the caller,
            // so the same seed tries the same sizes.
            size_t give = split == Split::OneByte ? 1 : 1 + rng() % 700;
            give = std::min(give, data.size() - pos);
            // The updater supplies the buffer and the callback fills it, as a socket read would.
            // The updater may have room for fewer bytes than offered, so pos moves on by what it
            // reports taken, not by give.
            int32_t n = updater.receiveWith(
                [&](uint8_t* buf, size_t max) -> long {
                    size_t k = std::min(max, give);
                    std::memcpy(buf, data.data() + pos, k);
                    return long(k);
                },
                nullptr);
            // Without this exit, a call that takes nothing would leave pos unchanged and the loop
            // would never end.
            if (n <= 0) break;
            pos += size_t(n);
        }
    }
    bool failed() const { return updater.state() == DataConsumer::kStateFailed; }
    // Returns a copy, so a snapshot taken before feeding data stays valid for comparison
    // afterwards.
    Bytes pixels() const { return Bytes(host.fb->buffer(), host.fb->buffer() + host.fb->bufferLength()); }
};

// ---- Building server messages --------------------------------------------------------

struct Msg : MsgBuilder<Msg> {
    // Held here so that pixel() writes the right number of bytes and a test case can be built
    // without knowing the format.
    Fmt fmt;
    explicit Msg(Fmt f) : fmt(f) {}
    Msg& pixel(uint32_t v) {  // little-endian wire pixel
        for (int i = 0; i < wireBytes(fmt); ++i) u8(v >> (8 * i));
        return *this;
    }
    Msg& colourMap(int first, int n, const ColourMap& cm) {
        // Colour map message: type 1, a padding byte, the first index and the count, then 16-bit
        // red, green and blue for each entry. The entries are read from cm at their own indices,
        // so first + n must lie within its arrays.
        u8(1); u8(0); u16(first); u16(n);
        for (int i = first; i < first + n; ++i) { u16(cm.r[i]); u16(cm.g[i]); u16(cm.b[i]); }
        return *this;
    }
};

// ---- Reference encoders --------------------------------------------------------------

inline void putPixel(Bytes& b, Fmt f, uint32_t v) {
    for (int i = 0; i < wireBytes(f); ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// Rows are sent top to bottom without padding, and a zero width or height gives no bytes. The zlib
// encoding compresses this same layout.
inline Bytes rawData(Fmt f, const Image& img, int x, int y, int w, int h) {
    Bytes b;
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) putPixel(b, f, img.at(x + c, y + r));
    return b;
}

// RRE: background is the first pixel; every horizontal run of another colour becomes a
// one-row subrectangle.
inline Bytes rreData(Fmt f, const Image& img, int x, int y, int w, int h) {
    // The subrectangle count comes first on the wire but is known just after the scan, so the
    // subrectangles are gathered separately and appended behind the header.
    Bytes body;
    uint32_t bg = img.at(x, y);
    uint32_t count = 0;
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w;) {
            uint32_t v = img.at(x + c, y + r);
            int e = c + 1;
            while (e < w && img.at(x + e, y + r) == v) ++e;
            if (v != bg) {
                putPixel(body, f, v);
                // Position and size are big-endian 16-bit numbers relative to the rectangle. A run
                // over columns 3 to 6 of row 2 is sent as 00 03 00 02 00 04 00 01.
                for (int k : {c, r, e - c, 1}) { body.push_back(uint8_t(k >> 8)); body.push_back(uint8_t(k)); }
                ++count;
            }
            c = e;
        }
    Bytes b{uint8_t(count >> 24), uint8_t(count >> 16), uint8_t(count >> 8), uint8_t(count)};
    putPixel(b, f, bg);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// Hextile (and ZlibHex when `zlibHex`): each tile as solid (mask 0 when the background
// is unchanged), two-colour subrectangles, coloured subrectangles or raw, whichever
// applies first; the foreground and background are sent only when they change.
// With zlibHex, every other eligible tile goes through the two zlib streams.
struct HextileEncoder {
    // The colours last sent and the zlib streams carry over from tile to tile and from one encode
    // call to the next. One encoder must therefore produce the Hextile rectangles of a session in
    // the order in which they are sent.
    explicit HextileEncoder(Fmt fmt, bool zlib = false) : f(fmt), zlibHex(zlib) {}
    Fmt f;
    bool zlibHex = false;
    // False means the decoder has no colour to fall back on, so the next tile that needs it must
    // send it, even if bg or fg happens to match.
    bool haveBg = false, haveFg = false;
    uint32_t bg = 0, fg = 0;
    // Raw tiles go through rawZ and the others through hexZ. They are separate streams, each with
    // its own history, so data from one must not be fed to the other.
    Deflater rawZ, hexZ;
    int tileNo = 0;
    // Lets a test prove that the picture really exercised the sub-encoding flags it is meant to
    // cover.
    std::set<int> masksUsed;

    Bytes encode(const Image& img, int x, int y, int w, int h) {
        Bytes out;
        // Tiles at the right and bottom edges are cut to what is left: a width of 33 gives tiles
        // of 16, 16 and 1.
        for (int ty = 0; ty < h; ty += 16)
            for (int tx = 0; tx < w; tx += 16) tile(out, img, x + tx, y + ty, std::min(16, w - tx), std::min(16, h - ty));
        return out;
    }

    void tile(Bytes& out, const Image& img, int x, int y, int tw, int th) {
        ++tileNo;
        std::map<uint32_t, int> counts;
        for (int r = 0; r < th; ++r)
            for (int c = 0; c < tw; ++c) ++counts[img.at(x + c, y + r)];
        // The background is the most frequent colour, which keeps the subrectangles few. The map
        // is ordered and the comparison strict, so a tie goes to the smallest value and the output
        // is repeatable.
        uint32_t tbg = counts.begin()->first;
        for (auto& [v, n] : counts)
            if (n > counts[tbg]) tbg = v;
        // Subrectangles: runs of non-background pixels per row.
        struct Sub { uint32_t v; int x, y, w; };
        std::vector<Sub> subs;
        for (int r = 0; r < th; ++r)
            for (int c = 0; c < tw;) {
                uint32_t v = img.at(x + c, y + r);
                int e = c + 1;
                while (e < tw && img.at(x + e, y + r) == v) ++e;
                if (v != tbg) subs.push_back({v, c, r, e - c});
                c = e;
            }
        uint8_t mask = 0;
        Bytes body;
        // The subrectangle count is sent in one byte. A 16 x 16 tile has at least one background
        // pixel, so its runs number 255 at most and fit. Raw tiles thus come from the tile number:
        // with more than two colours, tiles 5, 10, 15 and so on go raw.
        bool raw = counts.size() > 2 && (subs.size() > 255 || tileNo % 5 == 0);
        if (counts.size() > 1 && subs.size() > 255) raw = true;
        if (raw) {
            mask = HextileReader::kRaw;
            for (int r = 0; r < th; ++r)
                for (int c = 0; c < tw; ++c) putPixel(body, f, img.at(x + c, y + r));
            haveBg = haveFg = false;  // undefined after a raw tile
        } else {
            // A one-colour tile whose background is already known leaves mask at 0 and body empty,
            // so it costs a single byte.
            if (!haveBg || bg != tbg) {
                mask |= HextileReader::kBackgroundSpecified;
                putPixel(body, f, tbg);
                bg = tbg;
                haveBg = true;
            }
            if (counts.size() == 2) {
                // With two colours there is at least one run that is not background, and the runs
                // share one colour, so the first stands for them all.
                uint32_t tfg = subs[0].v;
                if (!haveFg || fg != tfg) {
                    mask |= HextileReader::kForegroundSpecified;
                    putPixel(body, f, tfg);
                    fg = tfg;
                    haveFg = true;
                }
                mask |= HextileReader::kAnySubrects;
                body.push_back(uint8_t(subs.size()));
                // Two bytes for each run: x and y in the high and low half, then width - 1 and
                // height - 1. A run at x 3, y 2 of width 4 becomes 0x32 0x30; the height is 1, so
                // its half is 0.
                for (auto& s : subs) { body.push_back(uint8_t(s.x << 4 | s.y)); body.push_back(uint8_t((s.w - 1) << 4)); }
            } else if (counts.size() > 2) {
                mask |= HextileReader::kAnySubrects | HextileReader::kSubrectsColoured;
                body.push_back(uint8_t(subs.size()));
                for (auto& s : subs) {
                    putPixel(body, f, s.v);
                    body.push_back(uint8_t(s.x << 4 | s.y));
                    body.push_back(uint8_t((s.w - 1) << 4));
                }
                // Coloured subrectangles leave the foreground undefined, so the next two-colour
                // tile has to send it again.
                haveFg = false;
            }
        }
        // A tile with mask 0 has no body to compress and stays a single byte. Tiles are counted
        // from 1, so the compressed ones are tiles 2, 4, 6 and so on.
        if (zlibHex && tileNo % 2 == 0 && !(mask == 0)) {
            Bytes z;
            if (mask & HextileReader::kRaw) {
                // Replaces the raw flag, while the other branch adds its flag to the Hextile bits,
                // which the decoder still needs to read the inflated body.
                mask = HextileReader::kZlibRaw;
                z = rawZ(body);
            } else {
                mask |= HextileReader::kZlibHex;
                if (tileNo % 4 == 0) mask |= HextileReader::kZlibRaw;  // both bits: the hextile stream
                z = hexZ(body);
            }
            masksUsed.insert(mask);
            out.push_back(mask);
            // The compressed length is 16 bits, high byte first. A tile body is at most a couple
            // of kilobytes, so it fits.
            out.push_back(uint8_t(z.size() >> 8));
            out.push_back(uint8_t(z.size()));
            out.insert(out.end(), z.begin(), z.end());
            return;
        }
        masksUsed.insert(mask);
        out.push_back(mask);
        out.insert(out.end(), body.begin(), body.end());
    }
};

// ZRLE tiles. `form` picks the subencoding of each tile by its index; a tile that cannot
// use the form (too many colours) falls back to raw.
enum class ZForm { Raw, Solid, Packed, PlainRle, PaletteRle, Auto };

struct ZrleEncoder {
    explicit ZrleEncoder(Fmt fmt) : f(fmt) {}
    Fmt f;
    // Called with a tile index that starts at 0 and runs on across rectangles. A test can replace
    // it to force one form.
    std::function<ZForm(int)> form = [](int) { return ZForm::Auto; };
    int tileNo = 0;
    std::set<int> subsUsed;

    // ZRLE sends 32-bit pixels without their top byte, so 0xABCDEF goes out as EF CD AB. The
    // smaller formats keep their full size.
    int cpixelBytes() const { return f == Fmt::P32 ? 3 : wireBytes(f); }
    void cpixel(Bytes& b, uint32_t v) const {
        for (int i = 0; i < cpixelBytes(); ++i) b.push_back(uint8_t(v >> (8 * i)));
    }
    // The length less one is written as a run of 255s and a final byte below 255, which marks the
    // end. A length of 1 gives 0, 256 gives 255 0, and 600 gives 255 255 89.
    static void runLength(Bytes& b, int len) {
        int l = len - 1;
        while (l >= 255) { b.push_back(255); l -= 255; }
        b.push_back(uint8_t(l));
    }

    Bytes encode(const Image& img, int x, int y, int w, int h) {
        Bytes out;
        for (int ty = 0; ty < h; ty += 64)
            for (int tx = 0; tx < w; tx += 64) tile(out, img, x + tx, y + ty, std::min(64, w - tx), std::min(64, h - ty));
        return out;
    }

    void tile(Bytes& out, const Image& img, int x, int y, int tw, int th) {
        // The tile is flattened because ZRLE runs may continue from the end of one row into the
        // next.
        std::vector<uint32_t> px;
        for (int r = 0; r < th; ++r)
            for (int c = 0; c < tw; ++c) px.push_back(img.at(x + c, y + r));
        std::vector<uint32_t> pal;
        std::map<uint32_t, int> index;
        // Colours are numbered in order of first appearance; that number is both the place in the
        // palette sent and the index used by the pixels.
        for (uint32_t v : px)
            if (!index.count(v)) { index[v] = int(pal.size()); pal.push_back(v); }
        ZForm fm = form(tileNo++);
        if (fm == ZForm::Auto) fm = pal.size() == 1 ? ZForm::Solid : pal.size() <= 16 ? ZForm::Packed : pal.size() <= 127 ? ZForm::PaletteRle : ZForm::PlainRle;
        // These checks apply to forms chosen by a test as well as to Auto, so a forced form cannot
        // produce an illegal palette size.
        if (fm == ZForm::Solid && pal.size() != 1) fm = ZForm::Raw;
        if (fm == ZForm::Packed && (pal.size() < 2 || pal.size() > 16)) fm = ZForm::Raw;
        if (fm == ZForm::PaletteRle && (pal.size() < 2 || pal.size() > 127)) fm = ZForm::Raw;
        switch (fm) {
            case ZForm::Solid:
                out.push_back(1);
                cpixel(out, pal[0]);
                subsUsed.insert(1);
                return;
            case ZForm::Packed: {
                int k = int(pal.size());
                out.push_back(uint8_t(k));
                subsUsed.insert(k);
                for (uint32_t v : pal) cpixel(out, v);
                // Two colours need 1 bit, three or four need 2, and five to sixteen need 4. These
                // widths divide 8, so n reaches 8 exactly and no index straddles two bytes.
                int bits = k == 2 ? 1 : k <= 4 ? 2 : 4;
                for (int r = 0; r < th; ++r) {
                    uint32_t acc = 0;
                    int n = 0;
                    for (int c = 0; c < tw; ++c) {
                        acc = acc << bits | uint32_t(index[px[size_t(r) * tw + c]]);
                        n += bits;
                        if (n == 8) { out.push_back(uint8_t(acc)); acc = 0; n = 0; }
                    }
                    // Rows start on a byte boundary, so a partly filled last byte is shifted up to
                    // put its indices in the high bits. Five pixels of 2 bits fill one byte and
                    // leave 2 bits, shifted by 6.
                    if (n > 0) out.push_back(uint8_t(acc << (8 - n)));
                }
                return;
            }
            case ZForm::PlainRle:
            case ZForm::PaletteRle: {
                bool palette = fm == ZForm::PaletteRle;
                // 128 alone means plain runs; adding the palette size gives 130 to 255 for 2 to
                // 127 colours.
                int sub = palette ? 128 + int(pal.size()) : 128;
                out.push_back(uint8_t(sub));
                subsUsed.insert(sub);
                if (palette)
                    for (uint32_t v : pal) cpixel(out, v);
                for (size_t i = 0; i < px.size();) {
                    size_t e = i + 1;
                    while (e < px.size() && px[e] == px[i]) ++e;
                    int len = int(e - i);
                    if (palette) {
                        // The top bit tells the two cases apart: a bare index is one pixel, an
                        // index with 128 added is followed by a length. Indices stay below 127, so
                        // they never set that bit themselves.
                        if (len == 1) out.push_back(uint8_t(index[px[i]]));
                        else { out.push_back(uint8_t(128 | index[px[i]])); runLength(out, len); }
                    } else {
                        cpixel(out, px[i]);
                        runLength(out, len);
                    }
                    i = e;
                }
                return;
            }
            default:
                out.push_back(0);
                subsUsed.insert(0);
                for (uint32_t v : px) cpixel(out, v);
                return;
        }
    }
};

// The frame buffer contents expected when `img` is drawn at (x, y) over `base`.
inline Bytes expectedPixels(Fmt f, const ColourMap& cm, const Image& screen) {
    // Writes storeBytes bytes per pixel, low byte first and without row padding, to be compared
    // byte for byte with Session::pixels().
    Bytes out;
    for (uint32_t v : screen.px) {
        uint32_t s = storedValue(f, v, cm);
        for (int i = 0; i < storeBytes(f); ++i) out.push_back(uint8_t(s >> (8 * i)));
    }
    return out;
}

}  // namespace ql::test
