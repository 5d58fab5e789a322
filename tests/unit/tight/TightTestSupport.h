// Test support for the Tight, cursor and Apple readers: a session controller fake over a
// frame buffer of any client pixel format, a server-message builder, and a reference
// Tight encoder written from the protocol (independent of the decoder under test).
#pragma once

#include <gtest/gtest.h>
#include <jpeglib.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "session/rfb/FrameBufferUpdater.h"
#include "session/rfb/MacContinuousUpdatesReader.h"
#include "session/rfb/MacMultiMonitorReader.h"
#include "session/rfb/RichCursorReader.h"
#include "session/rfb/TightReader.h"
#include "support/RfbTestSupport.h"

namespace ql::test::tight {

// Client pixel formats: the ones the handshake asks for, plus the 24-bit-depth 32-bit
// format whose Tight pixels travel as 3 bytes.
enum class Fmt { P32, P24, P16, P8Q1, P8Q0, P8Map };
// The parameterised Tight tests loop over this list, so a format added to the enum is not covered
// there until it is added here too.
inline const Fmt kAllFormats[] = {Fmt::P32, Fmt::P24, Fmt::P16, Fmt::P8Q1, Fmt::P8Q0, Fmt::P8Map};

// The text becomes part of a googletest parameter name, which may hold only letters, digits and
// underscores and must be unique within the suite.
inline const char* fmtName(Fmt f) {
    switch (f) {
        case Fmt::P32: return "32bit";
        case Fmt::P24: return "24in32";
        case Fmt::P16: return "16bit";
        case Fmt::P8Q1: return "8bit64";
        case Fmt::P8Q0: return "8bit8";
        default: return "8bitMap";
    }
}

// P32 and P24 differ only in the second number, the depth. Depth 24 in 32 bits is what makes a
// Tight pixel travel as 3 bytes instead of 4. P8Map has no usable components: its maxima are 1, 0,
// 0 and its shifts are zero.
inline _rfbPixelFormat pixelFormat(Fmt f) {
    switch (f) {
        case Fmt::P32: return {32, 32, 0, 1, 255, 255, 255, 16, 8, 0};
        case Fmt::P24: return {32, 24, 0, 1, 255, 255, 255, 16, 8, 0};
        case Fmt::P16: return {16, 16, 0, 1, 31, 31, 31, 10, 5, 0};
        case Fmt::P8Q1: return {8, 8, 0, 1, 3, 3, 3, 4, 2, 0};
        case Fmt::P8Q0: return {8, 8, 0, 1, 1, 1, 1, 2, 1, 0};
        default: return {8, 8, 0, 0, 1, 0, 0, 0, 0, 0};
    }
}

// Bytes of one Tight pixel on the wire, and of one stored pixel.
inline int tpixelBytes(Fmt f) { return f == Fmt::P24 ? 3 : f == Fmt::P32 ? 4 : f == Fmt::P16 ? 2 : 1; }
inline int storeBytes(Fmt f) { return (f == Fmt::P32 || f == Fmt::P24 || f == Fmt::P8Map) ? 4 : f == Fmt::P16 ? 2 : 1; }

// Index 0, 1, 2 means red, green, blue in both arrays. A component is (v >> shift) & max, so in
// P16 green is (v >> 5) & 31.
struct Comp {
    uint32_t max[3];
    uint32_t shift[3];
};
inline Comp comps(Fmt f) {
    _rfbPixelFormat p = pixelFormat(f);
    return {{p.redMax, p.greenMax, p.blueMax}, {p.redShift, p.greenShift, p.blueShift}};
}

// Colour map of the colour-map format, as SetColourMapEntries sends it.
struct ColourMap : test::ColourMap {
    ColourMap() : test::ColourMap(11) {}
};

// The value the frame buffer must hold for a client pixel value.
inline uint32_t storedValue(Fmt f, uint32_t v, const ColourMap& cm) {
    switch (f) {
        case Fmt::P32:
        case Fmt::P24: return v;
        case Fmt::P16: return v & 0xFFFF;
        case Fmt::P8Q1: return v & 0x3F;
        case Fmt::P8Q0: {
            // The three one-bit components are counted into a grey level from 0 to 3, which is
            // then repeated in three two-bit fields. For v = 5 two bits are set, so the result is
            // 2 | 8 | 32 = 42.
            int lit = ((v >> 2) & 1) + ((v >> 1) & 1) + (v & 1);
            return uint32_t(lit | lit << 2 | lit << 4);
        }
        case Fmt::P8Map: return cm.entry(int(v & 0xFF));
    }
    return 0;
}

// Components stay within their maxima and unused bits stay zero. P24 needs this: its top byte is
// not sent, so a non-zero one could not come back from the frame buffer.
inline uint32_t randomPixel(Fmt f, std::mt19937& rng) {
    const Comp c = comps(f);
    if (f == Fmt::P8Map) return rng() & 0xFF;
    uint32_t v = 0;
    for (int i = 0; i < 3; ++i) v |= (rng() % (c.max[i] + 1)) << c.shift[i];
    return v;
}

// The same seed gives the same picture. The result hardly compresses, which the length tests use:
// 90 x 90 pixels in P32 are 32400 bytes, 24300 of them random, so the deflated data still needs a
// three-byte length.
inline Image noise(Fmt f, int w, int h, unsigned seed) {
    std::mt19937 rng(seed);
    Image img(w, h);
    for (auto& v : img.px) v = randomPixel(f, rng);
    return img;
}

// A picture with `n` colours in stripes and blobs.
inline Image fewColours(Fmt f, int w, int h, int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint32_t> pal;
    // Duplicates are rejected so that the palette really has n colours. The loop ends only if the
    // format has that many: P8Q0 offers 2 * 2 * 2 = 8, and the tests ask for at most 7.
    while (int(pal.size()) < n) {
        uint32_t v = randomPixel(f, rng);
        bool dup = false;
        for (uint32_t p : pal) dup |= p == v;
        if (!dup) pal.push_back(v);
    }
    Image img(w, h);
    // A tiny picture may not use the whole palette. At 2 x 1 both pixels compute index 0, so the
    // encoder finds a single colour and writes a one-colour palette.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) img.at(x, y) = pal[size_t((x / 3 + y * 7 + (x * y) % 5) % n)];
    return img;
}

// A smooth picture (where the gradient filter is meant to be used).
inline Image smooth(Fmt f, int w, int h) {
    const Comp c = comps(f);
    Image img(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint32_t v = 0;
            const uint32_t k[3] = {uint32_t(x * 5 + y), uint32_t(y * 3 + 40), uint32_t((x + y) * 2 + (x * y) % 7)};
            // The modulo keeps a component in range, and a maximum of 0 gives 0. With small maxima
            // the ramp wraps: in P16, red at x = 7, y = 0 is 35 % 32 = 3, a sharp step that also
            // exercises the gradient prediction.
            for (int i = 0; i < 3; ++i) v |= (k[i] % (c.max[i] + 1)) << c.shift[i];
            img.at(x, y) = v;
        }
    return img;
}

// ---- The fake session controller -------------------------------------------------------

struct Host : RecordingHost {
    // Apple records and the continuous-updates calls, in order ("cu:on", "cu:off", "full").
    std::vector<_rfbMacMultiMonitorDetails> details;
    std::vector<_rfbMacMonitor> monitors;
    std::vector<std::string> calls;
    bool cuEnabled = true;
    int type = 1;

    explicit Host(const _rfbPixelFormat& pf, int w, int h) : RecordingHost("tight", pf, w, h) {}
    void initializeDisplayDetails(const _rfbMacMultiMonitorDetails& d) override { details.push_back(d); }
    void initializeMonitor(const _rfbMacMonitor& m) override { monitors.push_back(m); }
    void enableContinuousUpdates(bool on) override { calls.push_back(on ? "cu:on" : "cu:off"); }
    void sendUpdateRequestWithIncremental(bool inc) override { calls.push_back(inc ? "incremental" : "full"); }
    bool isEnabledEncoding(int32_t e) const override { return e == rfb::kEncodingMacContinuousUpdates && cuEnabled; }
    int serverType() const override { return type; }
};

// OneByte makes a reader suspend and resume between bytes, so state it fails to keep across calls
// shows up as a difference from Whole.
enum class Split { Whole, OneByte };
inline const char* splitName(Split s) { return s == Split::Whole ? "whole" : "bytes"; }

// The host is declared before the updater because the updater is built with its address. The host
// then points back at the updater, so a session must stay where it was constructed; a copy would
// point into the original.
struct Session {
    Fmt fmt;
    Host host;
    FrameBufferUpdater updater;
    Session(Fmt f, int w, int h) : fmt(f), host(pixelFormat(f), w, h), updater(&host) {
        host.root = &updater;
    }
    void feed(const Bytes& data, Split split) {
        if (split == Split::Whole) {
            updater.receiveBytes(data.data(), data.size());
            return;
        }
        // Feeding stops at the first failure, so bytes after a fatal error are not delivered.
        for (size_t pos = 0; pos < data.size() && !failed(); ++pos) {
            const uint8_t* p = data.data() + pos;
            // However much room the reader offers, the callback hands over a single byte, which
            // matches the one step that pos takes per turn.
            int32_t n = updater.receiveWith(
                [&](uint8_t* buf, size_t max) -> long {
                    if (max == 0) return 0;
                    *buf = *p;
                    return 1;
                },
                nullptr);
            if (n <= 0) break;
        }
    }
    bool failed() const { return updater.state() == DataConsumer::kStateFailed; }
    // The stored value of pixel (x, y).
    uint32_t stored(int x, int y) const {
        // Bytes are joined lowest first, so EF CD AB 00 reads as 0x00ABCDEF. Rows are stepped by
        // bytesPerRow, which need not equal width times pixel size. Coordinates are not checked.
        const int b = host.fb->clientBytesPerPixel();
        const uint8_t* p = host.fb->buffer() + size_t(y) * host.fb->bytesPerRow() + size_t(x) * b;
        uint32_t v = 0;
        for (int i = 0; i < b; ++i) v |= uint32_t(p[i]) << (8 * i);
        return v;
    }
};

// ---- Building server messages ------------------------------------------------------------

struct Msg : MsgBuilder<Msg> {
    Msg& colourMap(const ColourMap& cm) {
        // Message type 1, a padding byte, first entry 0, then 256 entries of three 16-bit
        // components: 6 + 1536 bytes. It has to precede the update whose pixels use the map.
        u8(1); u8(0); u16(0); u16(256);
        for (int i = 0; i < 256; ++i) { u16(cm.r[i]); u16(cm.g[i]); u16(cm.b[i]); }
        return *this;
    }
};

// ---- Reference Tight encoder ---------------------------------------------------------

inline Bytes compactLength(size_t n) {
    // Seven bits go in each of the first two bytes, whose top bit says that another follows. The
    // third holds eight bits and no flag, so lengths up to 4194303 fit. For 16384 the bytes are 80
    // 80 01.
    Bytes b{uint8_t(n & 0x7F)};
    if (n > 0x7F) {
        b[0] |= 0x80;
        b.push_back(uint8_t((n >> 7) & 0x7F));
        if (n > 0x3FFF) {
            b[1] |= 0x80;
            b.push_back(uint8_t(n >> 14));
        }
    }
    return b;
}

// A JPEG of w x h RGB pixels made with libjpeg.
inline Bytes makeJpeg(const std::vector<uint8_t>& rgb, int w, int h, int quality = 90) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    // The error manager is set before the create call, which already reports through it. The
    // standard one exits the process on a fatal error, so there is no failure path here.
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    // A null pointer and zero size make libjpeg allocate the output itself. It may move the buffer
    // while it grows, so both values are read only after jpeg_finish_compress, and the buffer is
    // released with free, not by the destroy call.
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = JDIMENSION(w);
    c.image_height = JDIMENSION(h);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space, so that is set first; the quality comes afterwards
    // because the defaults would overwrite it.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    jpeg_start_compress(&c, TRUE);
    for (int y = 0; y < h; ++y) {
        JSAMPROW row = const_cast<uint8_t*>(rgb.data() + size_t(y) * w * 3);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    Bytes b(out, out + size);
    jpeg_destroy_compress(&c);
    free(out);
    return b;
}

// Decodes a JPEG to RGB with libjpeg (what the client must show).
inline std::vector<uint8_t> decodeJpeg(const Bytes& jpg, int& w, int& h) {
    jpeg_decompress_struct d{};
    jpeg_error_mgr err{};
    d.err = jpeg_std_error(&err);
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, jpg.data(), jpg.size());
    jpeg_read_header(&d, TRUE);
    // This belongs between reading the header, which picks a default output space, and starting
    // decompression. The output size is valid only after the start.
    d.out_color_space = JCS_RGB;
    jpeg_start_decompress(&d);
    w = int(d.output_width);
    h = int(d.output_height);
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = rgb.data() + size_t(d.output_scanline) * w * 3;
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return rgb;
}

enum class Form { Fill, Copy, Palette2, PaletteN, Gradient, Jpeg };
// The names are indexed by the enum's value, so both lists must keep the same order.
inline const char* formName(Form f) {
    const char* n[] = {"fill", "copy", "palette2", "paletteN", "gradient", "jpeg"};
    return n[int(f)];
}

struct Encoder {
    Fmt f;
    // The compressors live as long as the encoder and carry their dictionaries from one rectangle
    // to the next. Rectangles must therefore be sent in the order they were encoded.
    Deflater z[4];
    explicit Encoder(Fmt fmt) : f(fmt) {}

    void tpixel(Bytes& b, uint32_t v) const {
        // Packed pixels go out red, green, blue: 0xABCDEF becomes AB CD EF. Other formats go
        // lowest byte first, so P32 sends EF CD AB 00.
        if (f == Fmt::P24) {
            b.push_back(uint8_t(v >> 16));
            b.push_back(uint8_t(v >> 8));
            b.push_back(uint8_t(v));
            return;
        }
        for (int i = 0; i < tpixelBytes(f); ++i) b.push_back(uint8_t(v >> (8 * i)));
    }
    // Compressed (12 bytes or more) or raw data, on stream `id`.
    void data(Bytes& out, const Bytes& d, int id) {
        // The limit applies to the size before compression. Short data carries no length, since
        // the receiver can work it out from the rectangle, and leaves the stream untouched. In P32
        // a 2 x 1 copy is 8 raw bytes, while 2 x 2 is 16 and gets compressed.
        if (d.size() < 12) {
            out.insert(out.end(), d.begin(), d.end());
            return;
        }
        Bytes c = z[id](d);
        Bytes l = compactLength(c.size());
        out.insert(out.end(), l.begin(), l.end());
        out.insert(out.end(), c.begin(), c.end());
    }
    // The rectangle's Tight data. `resetMask` goes in the control byte's low bits (and
    // resets those streams here as well).
    Bytes encode(Form form, const Image& img, int id = 0, uint8_t resetMask = 0, int jpegQuality = 90) {
        // Resets come before any compression, because the control byte that announces them
        // precedes the data. Mask 0x06 restarts streams 1 and 2.
        for (int i = 0; i < 4; ++i)
            if (resetMask & (1 << i)) z[i].reset();
        Bytes out;
        switch (form) {
            case Form::Fill:
                out.push_back(uint8_t(0x80 | resetMask));
                // Only the first pixel is sent, so the image must not be empty, and the stream
                // number plays no part.
                tpixel(out, img.px[0]);
                return out;
            case Form::Copy: {
                out.push_back(uint8_t(id << 4 | resetMask));
                Bytes d;
                for (uint32_t v : img.px) tpixel(d, v);
                data(out, d, id);
                return out;
            }
            case Form::Palette2:
            case Form::PaletteN: {
                std::vector<uint32_t> pal;
                std::map<uint32_t, int> index;
                for (uint32_t v : img.px)
                    if (!index.count(v)) {
                        index[v] = int(pal.size());
                        pal.push_back(v);
                    }
                // 0x40 announces an explicit filter byte, here 1 for a palette. Stream 1 without
                // resets gives 0x50.
                out.push_back(uint8_t(0x40 | id << 4 | resetMask));
                out.push_back(1);
                // The count is sent minus one, so one colour is written as 0 and at most 256
                // colours fit.
                out.push_back(uint8_t(pal.size() - 1));
                for (uint32_t v : pal) tpixel(out, v);
                Bytes d;
                if (pal.size() <= 2) {
                    for (int y = 0; y < img.h; ++y) {
                        uint8_t acc = 0;
                        int n = 0;
                        for (int x = 0; x < img.w; ++x) {
                            acc = uint8_t(acc << 1 | index[img.at(x, y)]);
                            if (++n == 8) { d.push_back(acc); acc = 0; n = 0; }
                        }
                        // Rows start on a byte boundary, with the first pixel in the highest bit.
                        // A row of 20 pixels takes 3 bytes; its last four bits, say 1011, are
                        // shifted up to 0xB0.
                        if (n) d.push_back(uint8_t(acc << (8 - n)));
                    }
                } else {
                    for (uint32_t v : img.px) d.push_back(uint8_t(index[v]));
                }
                data(out, d, id);
                return out;
            }
            case Form::Gradient: {
                out.push_back(uint8_t(0x40 | id << 4 | resetMask));
                out.push_back(2);
                const Comp c = f == Fmt::P24 ? Comp{{255, 255, 255}, {16, 8, 0}} : comps(f);
                auto comp = [&](int x, int y, int k) -> int {
                    // Neighbours left of or above the rectangle count as zero, so the first pixel
                    // is sent as its own value.
                    if (x < 0 || y < 0) return 0;
                    return int((img.at(x, y) >> c.shift[k]) & c.max[k]);
                };
                Bytes d;
                for (int y = 0; y < img.h; ++y)
                    for (int x = 0; x < img.w; ++x) {
                        uint32_t diff[3];
                        for (int k = 0; k < 3; ++k) {
                            int p = comp(x - 1, y, k) + comp(x, y - 1, k) - comp(x - 1, y - 1, k);
                            p = std::max(0, std::min(p, int(c.max[k])));
                            // The difference wraps within the component's bits, which works
                            // because the maxima are one less than a power of two. In P16, left
                            // 30, above 28 and corner 20 predict 38, clamped to 31; a value of 3
                            // is sent as -28 & 31 = 4, and (31 + 4) & 31 restores 3.
                            diff[k] = uint32_t(comp(x, y, k) - p) & c.max[k];
                        }
                        if (f == Fmt::P24) {
                            for (int k = 0; k < 3; ++k) d.push_back(uint8_t(diff[k]));
                        } else {
                            uint32_t v = diff[0] << c.shift[0] | diff[1] << c.shift[1] | diff[2] << c.shift[2];
                            tpixel(d, v);
                        }
                    }
                data(out, d, id);
                return out;
            }
            case Form::Jpeg: {
                out.push_back(uint8_t(0x90 | resetMask));
                Bytes jpg = makeJpeg(rgbOf(img), img.w, img.h, jpegQuality);
                // Unlike zlib data, a JPEG has its length written whatever its size, and it uses
                // none of the streams.
                Bytes l = compactLength(jpg.size());
                out.insert(out.end(), l.begin(), l.end());
                out.insert(out.end(), jpg.begin(), jpg.end());
                return out;
            }
        }
        return out;
    }
    // The picture as 8-bit RGB (components scaled up from the format's maxima).
    std::vector<uint8_t> rgbOf(const Image& img) const {
        const Comp c = comps(f);
        std::vector<uint8_t> rgb;
        for (uint32_t v : img.px)
            for (int k = 0; k < 3; ++k) {
                // A zero maximum becomes 1 to avoid dividing by zero. In P8Map the three
                // components then all read the lowest bit, giving black or white.
                uint32_t m = c.max[k] ? c.max[k] : 1;
                rgb.push_back(uint8_t(((v >> c.shift[k]) & m) * 255 / m));
            }
        return rgb;
    }
};

// What the client stores for a JPEG pixel of components r, g, b.
inline uint32_t jpegPixel(Fmt f, uint8_t r, uint8_t g, uint8_t b) {
    const Comp c = comps(f);
    if (f == Fmt::P24 || f == Fmt::P32) return uint32_t(r) << 16 | uint32_t(g) << 8 | b;
    const uint8_t k[3] = {r, g, b};
    uint32_t v = 0;
    // Scaling rounds to nearest, which undoes the truncation in rgbOf: P16 value 16 becomes 131
    // there, and (31 * 131 + 127) / 255 is 16 again. In P8Map only red counts, giving index 1 from
    // 128 upwards and 0 below.
    for (int i = 0; i < 3; ++i) v |= (c.max[i] * k[i] + 127) / 255 << c.shift[i];
    return v;
}

}  // namespace ql::test::tight
