// The server-message reader: message types, pseudo-encodings, colour maps, cut text,
// CopyRect, and the frame buffer's formats, 32-bit copy, resize and screenshot.
#include <algorithm>
#include <cstring>
#include <gtest/gtest.h>

#include "unit/decoders/DecoderTestSupport.h"

namespace ql::test {
namespace {

uint32_t px32(const FrameBuffer& fb, int x, int y) { return px::loadLE<uint32_t>(fb.buffer() + (size_t(y) * fb.width() + x) * 4); }

TEST(MessagesTest, BellAndEmptyUpdate) {
    Session s(Fmt::P32, 8, 8);
    Msg m(Fmt::P32);
    m.u8(2).update(0).u8(2).update(0);
    s.feed(m.b, Split::OneByte);
    EXPECT_TRUE(s.host.errors.empty());
    EXPECT_EQ(s.host.finished, 2);  // each empty update lets the controller ask for the next
    EXPECT_TRUE(s.host.rects.empty());
    EXPECT_EQ(s.updater.state(), FrameBufferUpdater::kMessageType);
}

TEST(MessagesTest, LastRectEndsAnOpenEndedUpdate) {
    Session s(Fmt::P32, 8, 8);
    Msg m(Fmt::P32);
    m.update(65535).rect(1, 1, 1, 1, 0).pixel(0x112233).rect(0, 0, 0, 0, -224);
    m.update(1).rect(2, 2, 1, 1, 0).pixel(0x445566);
    s.feed(m.b, Split::Whole);
    EXPECT_TRUE(s.host.errors.empty());
    EXPECT_EQ(s.host.finished, 2);
    EXPECT_EQ(s.host.firstUpdates, 1);
    EXPECT_EQ(px32(*s.host.fb, 2, 2), 0x445566u);
}

TEST(MessagesTest, PseudoEncodingsWithoutData) {
    Session s(Fmt::P16, 8, 8);
    Msg m(Fmt::P16);
    m.update(5).rect(3, 4, 0, 0, -232).rect(5, 6, 0, 0, 1100).rect(0, 0, 0, 0, -208);
    m.rect(0, 0, 20, 10, -223);  // desktop size: the next rectangle already uses it
    m.rect(19, 9, 1, 1, 0).pixel(0x7FFF);
    s.feed(m.b, Split::OneByte);
    ASSERT_TRUE(s.host.errors.empty()) << s.host.errors[0];
    EXPECT_EQ(s.host.cursor, (std::vector<std::pair<int, int>>{{3, 4}, {5, 6}}));
    EXPECT_TRUE(s.host.mediaKeys);
    EXPECT_EQ(s.host.resets, 1);
    EXPECT_EQ(s.host.fb->width(), 20);
    EXPECT_EQ(s.host.fb->height(), 10);
    // Every rectangle is reported, the data-less included, clipped to the frame buffer.
    EXPECT_EQ(s.host.rects, (std::vector<FbRect>{{3, 4, 0, 0}, {5, 6, 0, 0}, {0, 0, 0, 0}, {0, 0, 20, 10}, {19, 9, 1, 1}}));
    EXPECT_EQ(s.host.finished, 1);
    EXPECT_EQ(s.host.fb->buffer_src()[(9 * 20 + 19) * 4 + 2], 248);  // 32-bit copy of the new pixel
}

// A cursor shape may hang over the edge of the screen; what is reported for redrawing
// stays inside the frame buffer.
TEST(MessagesTest, ReportedRectanglesStayInsideTheFrameBuffer) {
    Session s(Fmt::P16, 10, 6);
    Msg m(Fmt::P16);
    m.update(1).rect(8, 3, 4, 4, -239);
    for (int i = 0; i < 4 * 4; ++i) m.pixel(0x1234);
    m.bytes(Bytes(4, 0xF0));  // the mask, one byte per row
    s.feed(m.b, Split::OneByte);
    ASSERT_TRUE(s.host.errors.empty()) << s.host.errors[0];
    EXPECT_EQ(s.host.rects, (std::vector<FbRect>{{8, 3, 2, 3}}));
    EXPECT_EQ(s.pixels(), Bytes(10 * 6 * 2, 0));  // the shape is not drawn into the screen
}

TEST(MessagesTest, ColourMapEntries) {
    Session s(Fmt::P8Map, 4, 1);
    ColourMap cm;
    Msg m(Fmt::P8Map);
    m.colourMap(16, 2, cm).update(1).rect(0, 0, 4, 1, 0).pixel(16).pixel(17).pixel(16).pixel(3);
    s.feed(m.b, Split::OneByte);
    ASSERT_TRUE(s.host.errors.empty());
    const uint32_t* t = s.host.fb->colorMapTable();
    EXPECT_EQ(t[16], cm.entry(16));
    EXPECT_EQ(t[17], cm.entry(17));
    EXPECT_EQ(t[15], 0u);
    EXPECT_EQ(px32(*s.host.fb, 0, 0), cm.entry(16));
    EXPECT_EQ(px32(*s.host.fb, 1, 0), cm.entry(17));
    EXPECT_EQ(px32(*s.host.fb, 3, 0), 0u);
    EXPECT_FALSE(s.host.fb->didAllocateCompatibleBuffer());  // stored as 32-bit pixels already
}

TEST(MessagesTest, ServerCutText) {
    Session s(Fmt::P32, 4, 4);
    Msg m(Fmt::P32);
    m.u8(3).u8(0).u8(0).u8(0).u32(0);
    m.u8(3).u8(0).u8(0).u8(0).u32(6).bytes({'c', 'a', 'f', 0xE9, ' ', 0xB5});
    m.u8(2);
    s.feed(m.b, Split::OneByte);
    EXPECT_TRUE(s.host.errors.empty());
    EXPECT_EQ(s.host.texts, (std::vector<std::string>{"", "caf\xC3\xA9 \xC2\xB5"}));
    EXPECT_EQ(s.updater.state(), FrameBufferUpdater::kMessageType);
}

// An oversized cut text is read past in pieces and never reaches the clipboard.
TEST(MessagesTest, OversizedCutTextIsSkipped) {
    Session s(Fmt::P32, 4, 4);
    const uint32_t n = FrameBufferUpdater::kMaxCutText + 5;
    Msg m(Fmt::P32);
    m.u8(3).u8(0).u8(0).u8(0).u32(n);
    m.b.resize(m.b.size() + n, 'x');
    m.update(1).rect(0, 0, 1, 1, 0).pixel(0xABCDEF);
    s.feed(m.b, Split::Random);
    EXPECT_TRUE(s.host.errors.empty());
    EXPECT_TRUE(s.host.texts.empty());
    EXPECT_EQ(px32(*s.host.fb, 0, 0), 0xABCDEFu);
}

// CopyRect copies the source as it was before the copy, whichever way the two overlap.
TEST(MessagesTest, CopyRectOverlaps) {
    struct C { int sx, sy, dx, dy, w, h; };
    const C cases[] = {{0, 0, 3, 2, 10, 8}, {3, 2, 0, 0, 10, 8}, {0, 5, 4, 5, 12, 3}, {4, 5, 0, 5, 12, 3},
                       {2, 0, 2, 4, 5, 9},  {2, 4, 2, 0, 5, 9},  {1, 1, 1, 1, 6, 6},  {0, 0, 15, 12, 1, 1}};
    for (Fmt f : {Fmt::P32, Fmt::P16, Fmt::P8Q1, Fmt::P8Map})
        for (const C& c : cases) {
            SCOPED_TRACE(std::string(fmtName(f)) + " from " + std::to_string(c.sx) + "," + std::to_string(c.sy));
            ColourMap cm;
            Image screen = busyImage(f, 16, 13, 11);
            Msg m(f);
            if (f == Fmt::P8Map) m.colourMap(0, 256, cm);
            m.update(2).rect(0, 0, 16, 13, 0).bytes(rawData(f, screen, 0, 0, 16, 13));
            m.rect(c.dx, c.dy, c.w, c.h, 1).u16(c.sx).u16(c.sy);
            Image before = screen;
            for (int y = 0; y < c.h; ++y)
                for (int x = 0; x < c.w; ++x) screen.at(c.dx + x, c.dy + y) = before.at(c.sx + x, c.sy + y);
            Session s(f, 16, 13);
            s.feed(m.b, Split::OneByte);
            ASSERT_TRUE(s.host.errors.empty());
            EXPECT_EQ(s.pixels(), expectedPixels(f, cm, screen));
        }
}

// A rectangle's progress display starts with the first pixel data; CopyRect never starts it.
TEST(MessagesTest, FirstGraphicUpdateProgress) {
    {
        Session s(Fmt::P32, 8, 8);
        Msg m(Fmt::P32);
        m.update(1).rect(0, 0, 2, 2, 1).u16(4).u16(4);
        s.feed(m.b, Split::Whole);
        EXPECT_FALSE(s.host.graphicUpdate);
    }
    Session s(Fmt::P32, 8, 8);
    Msg m(Fmt::P32);
    m.update(1).rect(0, 0, 1, 1, 0).pixel(1);
    s.feed(m.b, Split::Whole);
    EXPECT_TRUE(s.host.graphicUpdate);
}

// A first screen far larger than the runs a Raw rectangle is otherwise taken in: its
// progress counts the whole rectangle, reaching 100 with its last bytes only.
TEST(MessagesTest, FirstRawScreenProgressCountsTheWholeRectangle) {
    constexpr int W = 1024, H = 512;
    Session s(Fmt::P32, W, H);
    Msg m(Fmt::P32);
    m.update(1).rect(0, 0, W, H, 0);
    for (int i = 0; i < W * H; ++i) m.pixel(uint32_t(i) & 0xFFFFFF);
    size_t pos = 0;
    while (pos < m.b.size()) {
        const int32_t got = s.updater.receiveWith(
            [&](uint8_t* buf, size_t max) -> long {
                const size_t k = std::min({max, m.b.size() - pos, size_t(100000)});
                std::memcpy(buf, m.b.data() + pos, k);
                return long(k);
            },
            nullptr);
        ASSERT_GT(got, 0);
        pos += size_t(got);
        if (pos < m.b.size() && !s.host.percents.empty()) {
            EXPECT_LT(s.host.percents.back(), 100) << pos;
        }
    }
    ASSERT_TRUE(s.host.errors.empty());
    ASSERT_GT(s.host.percents.size(), 10u);
    EXPECT_TRUE(std::is_sorted(s.host.percents.begin(), s.host.percents.end()));
    EXPECT_EQ(s.host.percents.back(), 100);
    EXPECT_EQ(s.host.finished, 1);
}

TEST(FrameBufferTest, SixteenBitPixelsWidened) {
    struct C { uint16_t v; uint64_t r, g, b; };
    for (C c : {C{0x7FFF, 248, 248, 248}, C{0x001F, 0, 0, 248}, C{0x7C00, 248, 0, 0}, C{0x03E0, 0, 248, 0}, C{0, 0, 0, 0}}) {
        auto rgb = FrameBuffer::rgb16_to_rgb32(c.v);
        EXPECT_EQ(rgb.red, c.r) << std::hex << c.v;
        EXPECT_EQ(rgb.green, c.g) << std::hex << c.v;
        EXPECT_EQ(rgb.blue, c.b) << std::hex << c.v;
    }
}

TEST(FrameBufferTest, FormatsAndThirtyTwoBitCopy) {
    struct C { Fmt f; uint32_t wire; uint32_t drawn; bool copy; int bpc; };
    const C cases[] = {
        {Fmt::P32, 0x00123456, 0x123456, false, 8},
        {Fmt::P16, 0x7C1F, 0xF800F8, true, 5},
        {Fmt::P8Q1, 0x39, 0xFFAA55, true, 2},  // 11 10 01
        {Fmt::P8Q0, 5, 0xAAAAAA, true, 2},     // red and blue lit: grey level 2
        {Fmt::P8Q0, 7, 0xFFFFFF, true, 2},
    };
    for (const C& c : cases) {
        SCOPED_TRACE(fmtName(c.f));
        Session s(c.f, 3, 2);
        EXPECT_EQ(s.host.fb->didAllocateCompatibleBuffer(), c.copy);
        // A 32-bit frame buffer keeps no unused copy.
        EXPECT_EQ(s.host.fb->buffer_src() != nullptr, c.copy);
        EXPECT_EQ(s.host.fb->clientBitsPerComponent(), c.bpc);
        Msg m(c.f);
        m.update(1).rect(1, 1, 1, 1, 0).pixel(c.wire);
        s.feed(m.b, Split::Whole);
        const uint8_t* d = s.host.fb->drawingPixels() + (1 * 3 + 1) * 4;
        EXPECT_EQ(px::loadLE<uint32_t>(d), c.drawn);
        auto shot = s.host.fb->takeScreenshot();
        EXPECT_EQ(shot.pixels[4], c.drawn);
        EXPECT_EQ(shot.pixels[0], 0u);
    }
    // The 8-colour format: the table entry of wire pixel 5 is 42.
    Session s(Fmt::P8Q0, 1, 1);
    EXPECT_EQ(s.host.fb->lowColorMapTable()[5], 42);
}

TEST(FrameBufferTest, ResizeGivesZeroedBuffersOfTheNewSize) {
    Session s(Fmt::P16, 4, 4);
    Msg m(Fmt::P16);
    m.update(1).rect(0, 0, 4, 4, 0);
    for (int i = 0; i < 16; ++i) m.pixel(0x7FFF);
    s.feed(m.b, Split::Whole);
    FrameBuffer& fb = *s.host.fb;
    ASSERT_TRUE(fb.setFrameBufferSize(7, 5));
    EXPECT_EQ(fb.bufferLength(), 7u * 5 * 2);
    EXPECT_TRUE(std::all_of(fb.buffer(), fb.buffer() + fb.bufferLength(), [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(fb.buffer_src(), fb.buffer_src() + 7 * 5 * 4, [](uint8_t b) { return b == 0; }));
    EXPECT_FALSE(fb.setFrameBufferSize(FrameBuffer::kMaxDimension + 1, 10));
    EXPECT_FALSE(fb.setFrameBufferSize(16384, 16384));
    EXPECT_EQ(fb.width(), 7);
    _rfbServerInitMsg bad;
    bad.framebufferWidth = 10;
    bad.framebufferHeight = 10;
    bad.format = pixelFormat(Fmt::P32);
    bad.format.bitsPerPixel = 24;
    EXPECT_FALSE(FrameBuffer::isSupported(bad));
    EXPECT_THROW(FrameBuffer("x", bad), std::invalid_argument);
}

}  // namespace
}  // namespace ql::test
