// Tight rectangles in every client pixel format, fed at once and one byte at a time, from
// a reference encoder written from the protocol; zlib stream bookkeeping; hostile data.
#include <gtest/gtest.h>

#include "unit/tight/TightTestSupport.h"

namespace ql::test::tight {
namespace {

constexpr int kW = 64, kH = 48;

struct Case {
    Fmt fmt;
    Form form;
    Split split;
};

std::string caseName(const testing::TestParamInfo<Case>& i) {
    return std::string(fmtName(i.param.fmt)) + "_" + formName(i.param.form) + "_" + splitName(i.param.split);
}

std::vector<Case> allCases() {
    std::vector<Case> v;
    for (Fmt f : kAllFormats)
        for (Form form : {Form::Fill, Form::Copy, Form::Palette2, Form::PaletteN, Form::Gradient, Form::Jpeg})
            for (Split s : {Split::Whole, Split::OneByte}) {
                if (form == Form::Gradient && f == Fmt::P8Map) continue;  // no colour components
                v.push_back({f, form, s});
            }
    return v;
}

class TightForms : public testing::TestWithParam<Case> {};

// Each form draws two rectangles at different places on stream 1 (the second one
// depends on the dictionary of the first), then a small rectangle whose data is short
// enough to travel uncompressed. Every pixel outside the rectangles stays zero.
TEST_P(TightForms, DrawsExactlyWhatWasEncoded) {
    const Case c = GetParam();
    Session s(c.fmt, kW, kH);
    ColourMap cm;
    Encoder enc(c.fmt);
    struct Part {
        int x, y;
        Image img;
    };
    auto picture = [&](int w, int h, unsigned seed) {
        switch (c.form) {
            case Form::Fill: {
                std::mt19937 rng(seed);
                return Image(w, h, randomPixel(c.fmt, rng));
            }
            case Form::Palette2: return fewColours(c.fmt, w, h, 2, seed);
            case Form::PaletteN: return fewColours(c.fmt, w, h, 7, seed);
            case Form::Gradient: return smooth(c.fmt, w, h);
            case Form::Jpeg: return smooth(c.fmt, w, h);
            default: return noise(c.fmt, w, h, seed);
        }
    };
    std::vector<Part> parts{{3, 2, picture(37, 21, 1)}, {20, 25, picture(40, 20, 2)}, {60, 40, picture(2, 1, 3)}};
    Msg m;
    if (c.fmt == Fmt::P8Map) m.colourMap(cm);
    m.update(int(parts.size()));
    for (auto& p : parts) {
        Bytes d = enc.encode(c.form, p.img, 1);
        m.rect(p.x, p.y, p.img.w, p.img.h, rfb::kEncodingTight).bytes(d);
    }
    s.feed(m.b, c.split);
    ASSERT_TRUE(s.host.errors.empty()) << s.host.errors[0];
    ASSERT_FALSE(s.failed());
    EXPECT_EQ(s.host.finished, 1);

    // The expected screen: later parts over earlier ones.
    std::vector<uint32_t> want(size_t(kW) * kH, 0);
    std::vector<bool> drawn(want.size(), false);
    for (size_t k = 0; k < parts.size(); ++k) {
        const Part& p = parts[k];
        std::vector<uint8_t> rgb;
        if (c.form == Form::Jpeg) {
            // The JPEG as the encoder wrote it (same input, same output).
            Bytes jpg = makeJpeg(enc.rgbOf(p.img), p.img.w, p.img.h);
            int jw = 0, jh = 0;
            rgb = decodeJpeg(jpg, jw, jh);
            ASSERT_EQ(jw, p.img.w);
        }
        for (int y = 0; y < p.img.h; ++y)
            for (int x = 0; x < p.img.w; ++x) {
                size_t i = size_t(p.y + y) * kW + p.x + x;
                uint32_t v = p.img.at(x, y);
                if (c.form == Form::Jpeg) {
                    const uint8_t* q = &rgb[(size_t(y) * p.img.w + x) * 3];
                    v = jpegPixel(c.fmt, q[0], q[1], q[2]);
                }
                want[i] = storedValue(c.fmt, v, cm);
                drawn[i] = true;
            }
    }
    int bad = 0;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            size_t i = size_t(y) * kW + x;
            uint32_t expect = drawn[i] ? want[i] : 0;
            if (s.stored(x, y) != expect && bad++ < 5)
                ADD_FAILURE() << "pixel " << x << "," << y << ": " << std::hex << s.stored(x, y) << " != " << expect;
        }
    EXPECT_EQ(bad, 0);
}

INSTANTIATE_TEST_SUITE_P(All, TightForms, testing::ValuesIn(allCases()), caseName);

// A JPEG rectangle stays close to the picture it was made from (the decoder is not just
// consistent with libjpeg but puts the right colours in the right places).
TEST(TightJpeg, CloseToTheSourcePicture) {
    Session s(Fmt::P32, 64, 64);
    Encoder enc(Fmt::P32);
    Image img(64, 64);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) img.at(x, y) = uint32_t(x * 3) << 16 | uint32_t(y * 3) << 8 | uint32_t(x + y) * 2;
    Msg m;
    m.update(1).rect(0, 0, 64, 64, rfb::kEncodingTight).bytes(enc.encode(Form::Jpeg, img, 0, 0, 95));
    s.feed(m.b, Split::Whole);
    ASSERT_TRUE(s.host.errors.empty());
    int worst = 0;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            for (int k : {0, 8, 16})
                worst = std::max(worst, std::abs(int((s.stored(x, y) >> k) & 0xFF) - int((img.at(x, y) >> k) & 0xFF)));
    EXPECT_LE(worst, 12);
}

// The four streams keep their own dictionaries; a reset bit starts its stream afresh
// and leaves the others alone; a desktop-size change keeps them all.
TEST(TightStreams, FourStreamsResetsAndDesktopSize) {
    for (Split split : {Split::Whole, Split::OneByte}) {
        SCOPED_TRACE(splitName(split));
        Session s(Fmt::P32, 80, 60);
        Encoder enc(Fmt::P32);
        // Repeated content, so that later rectangles refer back into each dictionary.
        Image a = noise(Fmt::P32, 30, 20, 5);
        Msg m;
        m.update(12);
        for (int id = 0; id < 4; ++id) m.rect(id * 10, 0, 30, 20, rfb::kEncodingTight).bytes(enc.encode(Form::Copy, a, id));
        for (int id = 3; id >= 0; --id) m.rect(id * 10, 20, 30, 20, rfb::kEncodingTight).bytes(enc.encode(Form::Copy, a, id));
        // Reset streams 1 and 2 (mask 0x06) while drawing on stream 2; stream 1 goes on
        // afresh, streams 0 and 3 continue.
        m.rect(0, 40, 30, 20, rfb::kEncodingTight).bytes(enc.encode(Form::Copy, a, 2, 0x06));
        m.rect(30, 40, 30, 20, rfb::kEncodingTight).bytes(enc.encode(Form::Copy, a, 1));
        // A desktop-size change between two rectangles of the same stream.
        m.rect(0, 0, 80, 60, rfb::kEncodingNewFBSize);
        m.rect(50, 40, 30, 20, rfb::kEncodingTight).bytes(enc.encode(Form::Copy, a, 3));
        s.feed(m.b, split);
        ASSERT_TRUE(s.host.errors.empty()) << s.host.errors[0];
        EXPECT_EQ(s.host.finished, 1);
        for (int y = 0; y < 20; ++y)
            for (int x = 0; x < 30; ++x) ASSERT_EQ(s.stored(50 + x, 40 + y), a.at(x, y)) << x << "," << y;
        const TightReader* r = static_cast<const TightReader*>(s.updater.readerFor(rfb::kEncodingTight));
        for (int id = 0; id < 4; ++id) EXPECT_TRUE(r->decoder().streamActive(id)) << id;

        // A reset mask of 0x0F ends every stream; data that continues the old stream 0
        // (no reset on the encoder side) must now fail to inflate.
        Msg m2;
        Encoder fresh(Fmt::P32);
        fresh.encode(Form::Copy, a, 0);  // advances the encoder's stream 0 past its header
        Bytes cont = fresh.encode(Form::Copy, a, 0);
        Bytes resetOnly{0x8F, 1, 2, 3, 4};  // a fill that resets all four streams
        m2.update(2).rect(0, 0, 1, 1, rfb::kEncodingTight).bytes(resetOnly);
        m2.rect(0, 0, 30, 20, rfb::kEncodingTight).bytes(cont);
        s.feed(m2.b, split);
        ASSERT_EQ(s.host.errors.size(), 1u);
        EXPECT_NE(s.host.errors[0].find("inflate"), std::string::npos) << s.host.errors[0];
    }
}

// Lengths in one, two and three compact bytes (up to and past 16383 bytes).
TEST(TightStreams, CompactLengths) {
    EXPECT_EQ(compactLength(133), (Bytes{0x85, 0x01}));
    for (int side : {2, 6, 40, 90}) {
        SCOPED_TRACE(side);
        Session s(Fmt::P32, 100, 100);
        Encoder enc(Fmt::P32);
        Image img = noise(Fmt::P32, side, side, unsigned(side));
        Msg m;
        m.update(1).rect(1, 2, side, side, rfb::kEncodingTight).bytes(enc.encode(Form::Copy, img));
        s.feed(m.b, Split::Whole);
        ASSERT_TRUE(s.host.errors.empty()) << s.host.errors[0];
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x) ASSERT_EQ(s.stored(1 + x, 2 + y), img.at(x, y));
    }
}

// An empty rectangle still carries its control byte and data; nothing is drawn.
TEST(TightEdges, EmptyRectanglesDrawNothing) {
    for (Split split : {Split::Whole, Split::OneByte}) {
        Session s(Fmt::P32, 16, 16);
        Msg m;
        m.update(4);
        m.rect(3, 3, 0, 5, rfb::kEncodingTight).u8(0x80).u32(0x11223344);  // fill: reads its colour
        m.rect(3, 3, 5, 0, rfb::kEncodingTight).u8(0x00);                  // copy: no data
        m.rect(3, 3, 0, 0, rfb::kEncodingTight).u8(0x90).u8(3).u8(1).u8(2).u8(3);  // JPEG skipped
        m.rect(0, 0, 1, 1, rfb::kEncodingTight).u8(0x80).u8(0xEF).u8(0xCD).u8(0xAB).u8(0);
        s.feed(m.b, split);
        ASSERT_TRUE(s.host.errors.empty()) << s.host.errors[0];
        EXPECT_EQ(s.host.finished, 1);
        EXPECT_EQ(s.stored(0, 0), 0x00ABCDEFu);
        EXPECT_EQ(s.stored(3, 3), 0u);
    }
}

// Hostile data: each ends the session with one alert, draws nothing outside the frame
// buffer and leaves a failed JPEG rectangle untouched.
TEST(TightHostile, EndsTheSessionWithOneAlert) {
    Encoder enc(Fmt::P32);
    Image img = smooth(Fmt::P32, 16, 8);
    Bytes jpg = enc.encode(Form::Jpeg, img);
    Image narrow = smooth(Fmt::P32, 15, 8);
    Bytes jpgNarrow = enc.encode(Form::Jpeg, narrow);
    Bytes truncated(jpg.begin(), jpg.begin() + long(jpg.size() / 2));
    truncated[1] = uint8_t((truncated.size() - 3) & 0x7F) | 0x80;  // keep the length honest
    truncated[2] = uint8_t((truncated.size() - 3) >> 7);
    Bytes garbage{0x90, 10, 0xFF, 0xD8, 1, 2, 3, 4, 5, 6, 7, 8};
    Encoder z(Fmt::P32);
    Bytes shortData = z.encode(Form::Copy, noise(Fmt::P32, 16, 7, 1));  // 16x7 data for a 16x8 rectangle
    Bytes corrupt = Encoder(Fmt::P32).encode(Form::Copy, noise(Fmt::P32, 16, 8, 2));
    for (size_t i = 6; i < corrupt.size(); i += 3) corrupt[i] ^= 0x5A;
    Bytes longData = Encoder(Fmt::P32).encode(Form::Copy, noise(Fmt::P32, 16, 9, 3));
    // Palette of 3 colours with an index of 5 (raw: 2x2 = 4 index bytes).
    Bytes badIndex{0x40, 1, 2, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0, 1, 2, 5};
    // Palette of one colour with a set bit.
    Bytes badBit{0x40, 1, 0, 9, 0, 0, 0, 0x40};

    struct Hostile {
        const char* name;
        int w, h;
        Bytes data;
        const char* text;
    } cases[] = {
        {"sub-encoding 0xA0", 16, 8, {0xA0}, "sub-encoding"},
        {"sub-encoding 0xF5", 16, 8, {0xF5}, "sub-encoding"},
        {"filter 3", 16, 8, {0x40, 3}, "filter"},
        {"palette index", 2, 2, badIndex, "Palette index"},
        {"palette bit", 2, 1, badBit, "Palette index"},
        {"jpeg garbage", 16, 8, garbage, "JPEG"},
        {"jpeg narrower", 16, 8, jpgNarrow, "JPEG"},
        {"jpeg truncated", 16, 8, truncated, "JPEG"},
        {"jpeg empty", 16, 8, {0x90, 0}, "JPEG"},
        {"zlib short", 16, 8, shortData, "less than expected"},
        {"zlib corrupt", 16, 8, corrupt, "inflate"},
        {"zlib long", 16, 8, longData, "more than expected"},
        {"zlib empty", 16, 8, {0x00, 0x00}, "less than expected"},
    };
    for (const Hostile& c : cases) {
        for (Split split : {Split::Whole, Split::OneByte}) {
            SCOPED_TRACE(std::string(c.name) + " " + splitName(split));
            Session s(Fmt::P32, 32, 32);
            Msg m;
            m.update(2).rect(4, 4, c.w, c.h, rfb::kEncodingTight).bytes(c.data);
            m.rect(0, 0, 32, 32, rfb::kEncodingTight).u8(0x80).u32(0x00FFFFFF);  // must not be reached
            s.feed(m.b, split);
            EXPECT_TRUE(s.failed());
            ASSERT_EQ(s.host.errors.size(), 1u);
            EXPECT_NE(s.host.errors[0].find(c.text), std::string::npos) << s.host.errors[0];
            EXPECT_EQ(s.host.finished, 0);
            if (std::string(c.name).rfind("jpeg", 0) == 0) {
                for (int y = 0; y < 32; ++y)
                    for (int x = 0; x < 32; ++x) ASSERT_EQ(s.stored(x, y), 0u) << x << "," << y;
            }
        }
    }
}

// A Tight rectangle outside the frame buffer is refused before any data is read.
TEST(TightHostile, RectangleOutsideTheFrameBuffer) {
    for (auto [x, y, w, h] : {std::tuple{30, 0, 3, 1}, {0, 31, 1, 2}, {65535, 0, 1, 1}, {0, 0, 33, 32}}) {
        Session s(Fmt::P32, 32, 32);
        Msg m;
        m.update(1).rect(x, y, w, h, rfb::kEncodingTight).u8(0x80).u32(1);
        s.feed(m.b, Split::Whole);
        EXPECT_TRUE(s.failed());
        EXPECT_EQ(s.host.errors.size(), 1u);
    }
}

// The decoder on its own: the set-up checks and the control-byte state table.
TEST(TightDecoderUnit, SetupAndSizes) {
    std::vector<uint8_t> mem(32 * 4 * 4);
    px::Target t;
    t.fb = mem.data();
    t.stride = 32 * 4;
    t.width = 32;
    t.height = 4;
    TightDecoder d;
    EXPECT_FALSE(d.setFramebuffer(t, {24, 24, 255, 255, 255, 16, 8, 0}));
    EXPECT_EQ(d.error(), "Invalid bits-per-pixel value in pixel format");
    EXPECT_FALSE(d.setFramebuffer(t, {32, 33, 255, 255, 255, 16, 8, 0}));
    EXPECT_EQ(d.error(), "Invalid color depth in pixel format");
    EXPECT_FALSE(d.setFramebuffer(t, {32, 32, 255, 255, 255, 40, 8, 0}));

    ASSERT_TRUE(d.setFramebuffer(t, {32, 24, 255, 255, 255, 16, 8, 0}));
    EXPECT_TRUE(d.packedPixels());
    EXPECT_EQ(d.beginRect(0, 0, 20, 2), 1);
    EXPECT_EQ(d.feed((const uint8_t*)"\x80", 1), 3);  // a fill colour of 3 bytes when packed
    ASSERT_TRUE(d.setFramebuffer(t, {32, 32, 255, 255, 255, 16, 8, 0}));
    EXPECT_EQ(d.beginRect(0, 0, 20, 2), 1);
    EXPECT_EQ(d.feed((const uint8_t*)"\x80", 1), 4);
    // Explicit filter on stream 1, palette of 2 colours, 20 x 2: 6 raw index bytes.
    EXPECT_EQ(d.beginRect(0, 0, 20, 2), 1);
    EXPECT_EQ(d.feed((const uint8_t*)"\x50", 1), 1);
    EXPECT_EQ(d.feed((const uint8_t*)"\x01", 1), 1);
    EXPECT_EQ(d.feed((const uint8_t*)"\x01", 1), 8);
    const uint8_t pal[8] = {1, 0, 0, 0, 2, 0, 0, 0};
    EXPECT_EQ(d.feed(pal, 8), 6);
    const uint8_t idx[6] = {0xF0, 0x0F, 0xA0, 0, 0, 0xF0};
    EXPECT_EQ(d.feed(idx, 6), 0);
    EXPECT_EQ(mem[0], 2);
    EXPECT_EQ(mem[4 * 4], 1);
    EXPECT_EQ(d.feed(idx, 1), -1);  // no rectangle in progress
    EXPECT_EQ(d.error(), "Invalid decoder state");
    EXPECT_EQ(d.beginRect(30, 0, 3, 1), -1);
    EXPECT_EQ(d.error(), "Rectangle out of the framebuffer bounds (30,0 3x1)");
}

}  // namespace
}  // namespace ql::test::tight
