// Every encoding in every client pixel format and every segmentation must draw exactly
// the pixels a reference encoder put in.
#include <gtest/gtest.h>

#include "unit/decoders/DecoderTestSupport.h"
#include "session/rfb/HextileReader.h"

namespace ql::test {
namespace {

constexpr int W = 83, H = 71;  // not a multiple of either tile size

struct Case {
    int32_t enc;
    Fmt fmt;
    Split split;
};

std::string caseName(const testing::TestParamInfo<Case>& i) {
    return "enc" + std::to_string(i.param.enc) + "_" + fmtName(i.param.fmt) + "_" + splitName(i.param.split);
}

// Encodes a rectangle of `img` in `enc`, keeping the zlib streams of the encoders.
struct Encoders {
    Fmt f;
    Deflater zlib;
    Deflater zrleZ;
    HextileEncoder hex;
    HextileEncoder zhex;
    ZrleEncoder zrle;
    explicit Encoders(Fmt fmt) : f(fmt), hex(fmt), zhex(fmt, true), zrle(fmt) {}

    void rect(Msg& m, int32_t enc, const Image& img, int x, int y, int w, int h) {
        m.rect(x, y, w, h, enc);
        switch (enc) {
            case 0: m.bytes(rawData(f, img, x, y, w, h)); break;
            case 2: m.bytes(rreData(f, img, x, y, w, h)); break;
            case 5: m.bytes(hex.encode(img, x, y, w, h)); break;
            case 6: {
                Bytes z = zlib(rawData(f, img, x, y, w, h));
                m.u32(uint32_t(z.size())).bytes(z);
                break;
            }
            case 8: m.bytes(zhex.encode(img, x, y, w, h)); break;
            case 16: {
                Bytes z = zrleZ(zrle.encode(img, x, y, w, h));
                m.u32(uint32_t(z.size())).bytes(z);
                break;
            }
        }
    }
};

class EncodingsTest : public testing::TestWithParam<Case> {};

TEST_P(EncodingsTest, DrawsWhatTheServerEncoded) {
    const Case c = GetParam();
    ColourMap cm;
    Image screen = busyImage(c.fmt, W, H, 1);
    Image second = busyImage(c.fmt, W, H, 2);
    Encoders enc(c.fmt);

    Msg m(c.fmt);
    if (c.fmt == Fmt::P8Map) m.colourMap(0, 256, cm);
    // Update 1: the whole screen. Update 2: an inner rectangle, the 1-pixel corners at
    // the right and bottom edges and an empty rectangle at the right edge.
    m.update(1);
    enc.rect(m, c.enc, screen, 0, 0, W, H);
    struct R { int x, y, w, h; };
    const R rs[] = {{17, 9, 33, 17}, {W - 1, 0, 1, 1}, {0, H - 1, 1, 1}, {W - 1, H - 1, 1, 1}, {W - 20, H - 1, 20, 1}, {W, 3, 0, 5}};
    m.update(int(std::size(rs)));
    for (const R& r : rs) {
        enc.rect(m, c.enc, second, r.x, r.y, r.w, r.h);
        for (int y = r.y; y < r.y + r.h; ++y)
            for (int x = r.x; x < r.x + r.w; ++x) screen.at(x, y) = second.at(x, y);
    }
    m.u8(2);  // a Bell at the end

    Session s(c.fmt, W, H);
    s.feed(m.b, c.split, 42);
    ASSERT_TRUE(s.host.errors.empty()) << s.host.errors[0];
    EXPECT_EQ(s.updater.state(), FrameBufferUpdater::kMessageType);
    EXPECT_EQ(s.updater.buffered(), 0);
    EXPECT_EQ(s.pixels(), expectedPixels(c.fmt, cm, screen));
    EXPECT_EQ(s.host.finished, 2);
    EXPECT_EQ(s.host.firstUpdates, 1);
    ASSERT_EQ(s.host.rects.size(), 1 + std::size(rs));
    EXPECT_EQ(s.host.rects[1], (FbRect{17, 9, 33, 17}));
    if (c.enc == 5 || c.enc == 8) {
        // The reference encoder used every Hextile sub-encoding flag.
        int seen = 0;
        for (int mask : (c.enc == 5 ? enc.hex : enc.zhex).masksUsed) seen |= mask;
        EXPECT_EQ(seen & 0x1F, 0x1F);
        if (c.enc == 8) {
            EXPECT_EQ(seen & 0x60, 0x60);
        }
        EXPECT_TRUE((c.enc == 5 ? enc.hex : enc.zhex).masksUsed.count(0));
    }
}

std::vector<Case> allCases() {
    std::vector<Case> v;
    for (int32_t e : {0, 2, 5, 6, 8, 16})
        for (Fmt f : {Fmt::P32, Fmt::P16, Fmt::P8Q1, Fmt::P8Q0, Fmt::P8Map})
            for (Split s : {Split::Whole, Split::OneByte, Split::Random}) v.push_back({e, f, s});
    return v;
}

INSTANTIATE_TEST_SUITE_P(All, EncodingsTest, testing::ValuesIn(allCases()), caseName);

// Two tiles of one colour each, 33 x 17: 3 x 2 tiles, the last column 1 pixel wide and
// the last row 1 pixel high.
TEST(HextileTest, EdgeTilesAreNarrowAndLow) {
    Session s(Fmt::P32, 40, 20);
    Msg m(Fmt::P32);
    m.update(1).rect(2, 1, 33, 17, 5);
    // Six tiles, each its own solid colour; then the last one gets one subrectangle.
    for (int t = 0; t < 6; ++t) {
        if (t < 5) {
            m.u8(HextileReader::kBackgroundSpecified).pixel(0x100 + t);
        } else {
            m.u8(HextileReader::kBackgroundSpecified | HextileReader::kForegroundSpecified | HextileReader::kAnySubrects)
                .pixel(0x105).pixel(0xABCDEF).u8(1).u8(0x00).u8(0x00);
        }
    }
    s.feed(m.b, Split::OneByte);
    ASSERT_TRUE(s.host.errors.empty());
    const FrameBuffer& fb = *s.host.fb;
    auto at = [&](int x, int y) { return px::loadLE<uint32_t>(fb.buffer() + (size_t(y) * 40 + x) * 4); };
    EXPECT_EQ(at(2, 1), 0x100u);
    EXPECT_EQ(at(18, 16), 0x101u);
    EXPECT_EQ(at(34, 1), 0x102u);    // 1-pixel-wide column
    EXPECT_EQ(at(2, 17), 0x103u);    // 1-pixel-high row
    EXPECT_EQ(at(34, 17), 0xABCDEFu);  // last tile, 1 x 1, covered by its subrectangle
    EXPECT_EQ(at(35, 1), 0u);
    EXPECT_EQ(at(2, 18), 0u);
}

// Zero-sized Hextile and ZlibHex rectangles have no tiles and read no tile data.
TEST(HextileTest, EmptyRectanglesReadNothing) {
    for (int32_t enc : {5, 8}) {
        Session s(Fmt::P16, 8, 8);
        Msg m(Fmt::P16);
        m.update(3).rect(0, 0, 0, 8, enc).rect(4, 4, 4, 0, enc).rect(0, 0, 1, 1, 0).pixel(0x1234);
        s.feed(m.b, Split::Whole);
        EXPECT_TRUE(s.host.errors.empty());
        EXPECT_EQ(s.host.finished, 1);
        EXPECT_EQ(s.host.fb->buffer()[0], 0x34);
    }
}

// Compressed data large enough to be taken in several runs, and decoded data bigger
// than the raw pixels would be (16-bit ZRLE where every pixel is its own run). The
// rectangle spans the frame buffer's width (its rows lie end to end) or leaves a margin
// on either side (its rows are not contiguous, and the runs of input end inside rows).
TEST(ZlibStreamsTest, LargeAndExpandingRectangles) {
    for (int32_t encoding : {6, 16}) {
        for (int margin : {0, 37}) {
            const int w = 900, h = 700, fbw = w + 2 * margin;
            std::mt19937 rng(5);
            Image img(fbw, h);
            for (int y = 0; y < h; ++y)
                for (int x = margin; x < margin + w; ++x) img.at(x, y) = rng() & 0xFFFFFF;  // incompressible
            Encoders enc(Fmt::P32);
            Msg m(Fmt::P32);
            m.update(1);
            enc.rect(m, encoding, img, margin, 0, w, h);
            ASSERT_GT(m.b.size(), 2u * 1024 * 1024);
            Session s(Fmt::P32, fbw, h);
            s.feed(m.b, Split::Random);
            ASSERT_TRUE(s.host.errors.empty()) << s.host.errors[0];
            EXPECT_EQ(s.pixels(), expectedPixels(Fmt::P32, ColourMap(), img)) << encoding << " margin " << margin;
        }
    }
    Image img(64, 64);
    for (int i = 0; i < 64 * 64; ++i) img.px[size_t(i)] = uint32_t(i & 0x7FFF);
    ZrleEncoder z(Fmt::P16);
    z.form = [](int) { return ZForm::PlainRle; };
    Bytes tiles = z.encode(img, 0, 0, 64, 64);
    ASSERT_GT(tiles.size(), 64u * 64 * 2);
    Deflater d;
    Bytes c = d(tiles);
    Msg m(Fmt::P16);
    m.update(1).rect(0, 0, 64, 64, 16).u32(uint32_t(c.size())).bytes(c);
    Session s(Fmt::P16, 64, 64);
    s.feed(m.b, Split::Whole);
    ASSERT_TRUE(s.host.errors.empty()) << s.host.errors[0];
    EXPECT_EQ(s.pixels(), expectedPixels(Fmt::P16, ColourMap(), img));
}

// Compressed data that the server flushed in several pieces within one rectangle: all of
// it is inflated, nothing left behind for the next rectangle.
TEST(ZlibStreamsTest, SeveralFlushesInOneRectangle) {
    Image a = busyImage(Fmt::P32, 32, 8, 3), b = busyImage(Fmt::P32, 32, 8, 4);
    Deflater d;
    Bytes raw = rawData(Fmt::P32, a, 0, 0, 32, 8);
    Bytes half1(raw.begin(), raw.begin() + 300), half2(raw.begin() + 300, raw.end());
    Bytes c1 = d(half1), c2 = d(half2);
    Bytes c = c1;
    c.insert(c.end(), c2.begin(), c2.end());
    Bytes c3 = d(rawData(Fmt::P32, b, 0, 0, 32, 8));
    Msg m(Fmt::P32);
    m.update(2).rect(0, 0, 32, 8, 6).u32(uint32_t(c.size())).bytes(c);
    m.rect(0, 8, 32, 8, 6).u32(uint32_t(c3.size())).bytes(c3);
    for (Split sp : {Split::Whole, Split::OneByte}) {
        Session s(Fmt::P32, 32, 16);
        s.feed(m.b, sp);
        ASSERT_TRUE(s.host.errors.empty()) << s.host.errors[0];
        Image both(32, 16);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 32; ++x) both.at(x, y) = a.at(x, y), both.at(x, y + 8) = b.at(x, y);
        EXPECT_EQ(s.pixels(), expectedPixels(Fmt::P32, ColourMap(), both));
    }
}

}  // namespace
}  // namespace ql::test
