// ZRLE tile forms: every palette size of the packed and RLE palettes, plain RLE with long
// runs, raw and solid tiles, in the pixel formats that change the compact pixel.
#include <gtest/gtest.h>

#include "unit/decoders/DecoderTestSupport.h"

namespace ql::test {
namespace {

// A tile of exactly `colours` colours in runs of varying length.
Image tileWithColours(Fmt f, int w, int h, int colours, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint32_t> pal;
    std::set<uint32_t> seen;
    while (int(pal.size()) < colours) {
        uint32_t v = f == Fmt::P32 ? rng() & 0xFFFFFF : f == Fmt::P16 ? rng() & 0x7FFF : rng() & 0xFF;
        if (seen.insert(v).second) pal.push_back(v);
    }
    Image img(w, h);
    for (size_t i = 0; i < img.px.size(); ++i) img.px[i] = pal[(i / (1 + i % 5)) % pal.size()];
    for (int c = 0; c < colours && c < w * h; ++c) img.px[size_t(c)] = pal[size_t(c)];  // every colour appears
    return img;
}

void expectDecodes(Fmt f, const Image& img, ZForm form, int expectSub) {
    ZrleEncoder z(f);
    z.form = [form](int) { return form; };
    Deflater d;
    Bytes c = d(z.encode(img, 0, 0, img.w, img.h));
    if (expectSub >= 0) {
        ASSERT_TRUE(z.subsUsed.count(expectSub)) << "encoder did not use subencoding " << expectSub;
    }
    ColourMap cm;
    Msg m(f);
    if (f == Fmt::P8Map) m.colourMap(0, 256, cm);
    m.update(1).rect(0, 0, img.w, img.h, 16).u32(uint32_t(c.size())).bytes(c);
    for (Split sp : {Split::Whole, Split::OneByte}) {
        Session s(f, img.w, img.h);
        s.feed(m.b, sp);
        ASSERT_TRUE(s.host.errors.empty()) << s.host.errors[0];
        EXPECT_EQ(s.pixels(), expectedPixels(f, cm, img)) << "form " << int(form) << " sub " << expectSub;
    }
}

TEST(ZrleTest, PackedPaletteSizes2To16) {
    for (Fmt f : {Fmt::P32, Fmt::P16, Fmt::P8Map})
        for (int k = 2; k <= 16; ++k) {
            SCOPED_TRACE(std::string(fmtName(f)) + " k=" + std::to_string(k));
            expectDecodes(f, tileWithColours(f, 64, 64, k, unsigned(k)), ZForm::Packed, k);
            // Narrow tiles: row padding (10 pixels at 1 bit take 2 bytes per row).
            expectDecodes(f, tileWithColours(f, 10, 7, k, unsigned(k)), ZForm::Packed, k);
        }
}

TEST(ZrleTest, PaletteRleSizes2To127) {
    for (Fmt f : {Fmt::P32, Fmt::P16, Fmt::P8Map})
        for (int k = 2; k <= 127; k += (f == Fmt::P32 ? 1 : 5)) {
            SCOPED_TRACE(std::string(fmtName(f)) + " k=" + std::to_string(k));
            expectDecodes(f, tileWithColours(f, 64, 61, k, unsigned(k)), ZForm::PaletteRle, 128 + k);
        }
}

TEST(ZrleTest, RawSolidAndPlainRle) {
    for (Fmt f : {Fmt::P32, Fmt::P16, Fmt::P8Q1, Fmt::P8Q0, Fmt::P8Map}) {
        SCOPED_TRACE(fmtName(f));
        expectDecodes(f, busyImage(f, 64, 64, 9), ZForm::Raw, 0);
        expectDecodes(f, Image(37, 64, 5), ZForm::Solid, 1);
        expectDecodes(f, busyImage(f, 70, 66, 10), ZForm::PlainRle, 128);
    }
}

// Runs of 514 pixels (length bytes 255, 255, 3) and runs that cross rows.
TEST(ZrleTest, LongRuns) {
    Image img(64, 64);
    for (size_t i = 0; i < img.px.size(); ++i) img.px[i] = (i / 514) % 2 ? 0x123456 : 0x00FF00;
    for (ZForm form : {ZForm::PlainRle, ZForm::PaletteRle}) expectDecodes(Fmt::P32, img, form, -1);
    // The run-length bytes themselves.
    Bytes b;
    ZrleEncoder::runLength(b, 514);
    EXPECT_EQ(b, (Bytes{255, 255, 3}));
}

// With 32-bit pixels a raw 64 x 64 tile carries 3-byte compact pixels: 12288 bytes.
TEST(ZrleTest, RawTileOf32BitPixelsUsesThreeBytes) {
    ZrleEncoder z(Fmt::P32);
    z.form = [](int) { return ZForm::Raw; };
    Bytes t = z.encode(busyImage(Fmt::P32, 64, 64, 3), 0, 0, 64, 64);
    EXPECT_EQ(t.size(), 1u + 12288u);
    expectDecodes(Fmt::P32, busyImage(Fmt::P32, 64, 64, 3), ZForm::Raw, 0);
}


// The largest tiles a server may legally send: plain RLE with every pixel a run of its own
// (a 3-byte pixel and a length byte each) and a 127-colour palette RLE that spells every
// single pixel in the long form (index | 128, then a length byte 0). A 128 x 128 rectangle
// of four such tiles must decode in any segmentation.
TEST(ZrleTest, LargestLegalTiles) {
    constexpr int S = 128;
    Image img(S, S);
    for (size_t i = 0; i < img.px.size(); ++i) img.px[i] = uint32_t(i * 2654435761u) & 0xFFFFFF;
    Image pal127(S, S);
    for (size_t i = 0; i < pal127.px.size(); ++i) pal127.px[i] = 0x010203u * uint32_t(i % 127 + 1);

    struct C {
        const char* name;
        const Image* img;
        std::function<void(Bytes&, const Image&, int, int)> tile;
    };
    const std::vector<C> cases = {
        {"plain RLE, runs of one", &img,
         [](Bytes& t, const Image& im, int tx, int ty) {
             t.push_back(128);
             for (int y = 0; y < 64; ++y)
                 for (int x = 0; x < 64; ++x) {
                     const uint32_t v = im.at(tx + x, ty + y);
                     t.insert(t.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), 0});
                 }
         }},
        {"palette RLE of 127, long form", &pal127,
         [](Bytes& t, const Image& im, int tx, int ty) {
             t.push_back(128 + 127);
             for (uint32_t k = 1; k <= 127; ++k) {
                 const uint32_t v = 0x010203u * k;
                 t.insert(t.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16)});
             }
             for (int y = 0; y < 64; ++y)
                 for (int x = 0; x < 64; ++x) {
                     const size_t i = size_t(ty + y) * size_t(im.w) + size_t(tx + x);
                     t.insert(t.end(), {uint8_t(128 | i % 127), 0});  // pixel i has colour i % 127 + 1
                 }
         }},
    };
    for (const C& c : cases) {
        Bytes tiles;
        for (int ty = 0; ty < S; ty += 64)
            for (int tx = 0; tx < S; tx += 64) c.tile(tiles, *c.img, tx, ty);
        Deflater d;
        const Bytes z = d(tiles);
        Msg m(Fmt::P32);
        m.update(1).rect(0, 0, S, S, 16).u32(uint32_t(z.size())).bytes(z);
        for (Split sp : {Split::Whole, Split::OneByte, Split::Random}) {
            SCOPED_TRACE(std::string(c.name) + " " + splitName(sp));
            Session s(Fmt::P32, S, S);
            s.feed(m.b, sp);
            ASSERT_TRUE(s.host.errors.empty()) << s.host.errors[0];
            EXPECT_EQ(s.host.finished, 1);
            EXPECT_EQ(s.pixels(), expectedPixels(Fmt::P32, ColourMap(), *c.img));
        }
    }
}

}  // namespace
}  // namespace ql::test
