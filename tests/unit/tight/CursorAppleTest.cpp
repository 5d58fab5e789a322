// Cursor shapes, cursor positions, LastRect, and the Apple display records, each followed
// by a Tight fill that must still land: the data-less and skipped records consume exactly
// their bytes.
#include <gtest/gtest.h>

#include "unit/tight/TightTestSupport.h"

namespace ql::test::tight {
namespace {

// Appends a 1x1 Tight fill at (0, 0) with a 32-bit colour.
void marker(Msg& m, uint32_t colour) { m.rect(0, 0, 1, 1, rfb::kEncodingTight).u8(0x80).u8(colour).u8(colour >> 8).u8(colour >> 16).u8(colour >> 24); }

// Each shape is followed by a small fill, so a decoder that takes one byte too many or too few
// reads the fill's header from the wrong place and the pixel checks fail.
TEST(CursorShapes, ConsumeTheirDataAndDrawNothing) {
    struct C {
        int32_t enc;
        int w, h;
        Fmt fmt;
        // Length of the shape data. A rich cursor sends its pixels plus a one-bit mask with rows
        // padded to whole bytes: 9x3 at two bytes a pixel is 9 * 2 * 3 = 54, plus 2 * 3 = 6 of
        // mask. An X cursor sends 6 bytes of colours and two such bitmaps: 9x2 gives 6 + 2 * 4 =
        // 14. An empty shape sends nothing, not even the 6 colour bytes.
        size_t bytes;
    } cases[] = {
        {rfb::kEncodingRichCursor, 16, 16, Fmt::P32, 1024 + 32},
        {rfb::kEncodingRichCursor, 0, 0, Fmt::P32, 0},
        {rfb::kEncodingRichCursor, 9, 3, Fmt::P16, 9 * 2 * 3 + 2 * 3},
        {rfb::kEncodingRichCursor, 5, 2, Fmt::P8Q0, 5 * 2 + 2},
        {rfb::kEncodingXCursor, 16, 16, Fmt::P32, 6 + 2 * 32},
        {rfb::kEncodingXCursor, 9, 2, Fmt::P16, 6 + 2 * 4},
        {rfb::kEncodingXCursor, 0, 0, Fmt::P32, 0},
    };
    for (const C& c : cases)
        for (Split split : {Split::Whole, Split::OneByte}) {
            SCOPED_TRACE(std::to_string(c.enc) + " " + std::to_string(c.w) + "x" + std::to_string(c.h) + " " + fmtName(c.fmt));
            // The cursor is bigger than the 8x8 screen: its size is not a place on it.
            Session s(c.fmt, 8, 8);
            Msg m;
            m.update(2).rect(30, 40, c.w, c.h, c.enc).bytes(Bytes(c.bytes, 0xA5));
            // The fill's colour is as long as the format makes it, so a fixed four bytes would
            // leave strays in the stream for the smaller formats.
            const int n = tpixelBytes(c.fmt);
            m.rect(0, 0, 1, 1, rfb::kEncodingTight).u8(0x80).bytes(Bytes(size_t(n), 0x01));
            s.feed(m.b, split);
            ASSERT_TRUE(s.host.errors.empty()) << s.host.errors[0];
            EXPECT_EQ(s.host.finished, 1);
            EXPECT_NE(s.stored(0, 0), 0u);
            // The far corner stays zero although the shape data is all 0xA5, so none of it reached
            // the framebuffer.
            EXPECT_EQ(s.stored(7, 7), 0u);
        }
}

// Only the rectangle header is fed, so the error has to come from the size alone, without waiting
// for pixels. Each side is checked by itself: 1025x1 is refused although its area is small.
TEST(CursorShapes, OversizedShapeIsRefusedBeforeItsData) {
    for (auto [w, h] : {std::pair{1025, 1}, {1, 1025}, {65535, 65535}}) {
        Session s(Fmt::P32, 8, 8);
        Msg m;
        m.update(1).rect(0, 0, w, h, rfb::kEncodingRichCursor);
        s.feed(m.b, Split::Whole);
        EXPECT_TRUE(s.failed());
        ASSERT_EQ(s.host.errors.size(), 1u);
        EXPECT_EQ(s.host.errors[0], "Cursor shape too large");
    }
}

// Cursor positions and LastRect carry no data; LastRect ends an update that announced
// 65535 rectangles; a desktop size change is followed by a Tight rectangle at the new size.
TEST(PseudoRectangles, PositionsLastRectAndDesktopSize) {
    for (Split split : {Split::Whole, Split::OneByte}) {
        Session s(Fmt::P32, 8, 8);
        Msg m;
        // The count is far above the five rectangles sent, so only LastRect can end this update.
        m.update(65535);
        m.rect(3, 4, 0, 0, rfb::kEncodingPointerPos);
        m.rect(5, 6, 0, 0, rfb::kEncodingMacCursorPos);
        m.rect(0, 0, 20, 10, rfb::kEncodingNewFBSize);
        // (19, 9) is the last pixel of the 20x10 screen and lies outside the old 8x8 one, so the
        // resize must take effect before this rectangle is decoded.
        m.rect(19, 9, 1, 1, rfb::kEncodingTight).u8(0x80).u32(0x11223300);
        m.rect(0, 0, 0, 0, rfb::kEncodingLastRect);
        // If LastRect had not ended the first update, this header would be read as one more
        // rectangle.
        m.update(1);
        marker(m, 0x00445566);
        s.feed(m.b, split);
        ASSERT_TRUE(s.host.errors.empty()) << s.host.errors[0];
        EXPECT_EQ(s.host.finished, 2);
        EXPECT_EQ(s.host.cursor, (std::vector<std::pair<int, int>>{{3, 4}, {5, 6}}));
        EXPECT_EQ(s.host.fb->width(), 20);
        // The colour went out as bytes 11 22 33 00 and is stored with the first byte lowest, hence
        // 0x00332211.
        EXPECT_EQ(s.stored(19, 9), 0x00332211u);
        EXPECT_EQ(s.stored(0, 0), 0x00445566u);
    }
}

// Builds one 40-byte display record: 24 bytes of fields, then a 16-byte pixel format. The edges go
// in the order top, left, bottom, right.
Bytes monitorRecord(uint32_t id, uint16_t top, uint16_t left, uint16_t bottom, uint16_t right) {
    Msg r;
    r.u32(id).u16(1).u16(2).u16(3).u16(4).u16(top).u16(left).u16(bottom).u16(right).u8(7).u8(8).u8(9).u8(10);
    _rfbPixelFormat pf{32, 24, 0, 1, 255, 255, 255, 16, 8, 0};
    uint8_t f[16];
    pf.write(f);
    r.bytes(Bytes(f, f + 16));
    return r.b;
}

TEST(AppleMultiMonitor, SummaryAndMonitorsReachTheController) {
    struct C {
        int numDisplays;
        // A count of 0 is still followed by one record, so this differs from numDisplays in that
        // case.
        int monitors;  // records read
    } cases[] = {{2, 2}, {1, 1}, {0, 1}, {3, 3}};
    for (const C& c : cases)
        for (Split split : {Split::Whole, Split::OneByte}) {
            SCOPED_TRACE(std::to_string(c.numDisplays) + " " + splitName(split));
            Session s(Fmt::P32, 8, 8);
            Msg m;
            m.update(2).rect(0, 0, 0, 0, rfb::kEncodingMacMultiMonitor);
            m.u32(0xDEADBEEF).u16(3840).u16(1080).u16(1920).u16(1080).u32(0x12345678).u32(16).u16(uint32_t(c.numDisplays));
            for (int i = 0; i < c.monitors; ++i) {
                // These 16 filler bytes precede each record and must be skipped, or the monitor id
                // would read as 0xEEEEEEEE.
                m.bytes(Bytes(16, 0xEE));
                // The displays stand side by side: the second spans 1920 to 3840, so its width is
                // right minus left, 1920.
                m.bytes(monitorRecord(0x100u + uint32_t(i), 0, uint16_t(1920 * i), 1080, uint16_t(1920 * (i + 1))));
            }
            marker(m, 0x00010203);
            s.feed(m.b, split);
            ASSERT_TRUE(s.host.errors.empty()) << s.host.errors[0];
            EXPECT_EQ(s.host.finished, 1);
            EXPECT_EQ(s.stored(0, 0), 0x00010203u);
            ASSERT_EQ(s.host.details.size(), 1u);
            EXPECT_EQ(s.host.details[0].totalWidth(), 3840);
            EXPECT_EQ(s.host.details[0].displayWidth(), 1920);
            EXPECT_EQ(s.host.details[0].allMonitorsIdentifier(), 0x12345678u);
            EXPECT_EQ(s.host.details[0].numDisplays(), c.numDisplays);
            EXPECT_EQ(s.host.details[0].bytes[0], 0xDE);  // kept as sent
            ASSERT_EQ(int(s.host.monitors.size()), c.monitors);
            for (int i = 0; i < c.monitors; ++i) {
                const _rfbMacMonitor& mon = s.host.monitors[size_t(i)];
                EXPECT_EQ(mon.monitorId(), 0x100u + uint32_t(i));
                EXPECT_EQ(mon.width(), 1920);
                EXPECT_EQ(mon.height(), 1080);
                EXPECT_EQ(mon.left(), 1920 * i);
                // The index counts from 1: the record's single bytes are 7, 8, 9, 10, and 4 gives
                // the last.
                EXPECT_EQ(mon.byteValue(4), 10);
                EXPECT_EQ(mon.pixelFormat().depth, 24);
            }
        }
}

// When continuous updates are enabled, the record makes the host turn them off and request a full
// update, in that order; in the first two cases they are then turned on again. When they are
// disabled no call is made, yet the record's bytes must still be consumed for the fill to land.
TEST(AppleContinuousUpdates, RestartsUpdatesWhenAsked) {
    struct C {
        int displays;
        int records;
        bool enabled;
        int serverType;
        std::vector<std::string> calls;
    } cases[] = {
        {3, 3, true, 1, {"cu:off", "full", "cu:on"}},
        {0, 1, true, 0, {"cu:off", "full", "cu:on"}},
        {1, 1, true, 2, {"cu:off", "full"}},
        {2, 2, true, 3, {"cu:off", "full"}},
        {3, 3, false, 1, {}},
    };
    for (const C& c : cases)
        for (Split split : {Split::Whole, Split::OneByte}) {
            SCOPED_TRACE(std::to_string(c.displays) + " type " + std::to_string(c.serverType) + " " + splitName(split));
            Session s(Fmt::P32, 8, 8);
            // The host's state has to be set before feeding, because the calls are made while the
            // bytes are being decoded.
            s.host.cuEnabled = c.enabled;
            s.host.type = c.serverType;
            Msg m;
            m.update(2).rect(0, 0, 0, 0, rfb::kEncodingMacContinuousUpdates);
            m.u16(1).u16(2).u16(3).u16(4).u16(uint32_t(c.displays));
            // Each display adds 28 bytes after the 10-byte head, so three displays take 10 + 3 *
            // 28 = 94; a count of 0 still brings one record.
            for (int i = 0; i < c.records; ++i) m.bytes(Bytes(28, uint8_t(i)));
            marker(m, 0x00070809);
            s.feed(m.b, split);
            ASSERT_TRUE(s.host.errors.empty()) << s.host.errors[0];
            EXPECT_EQ(s.stored(0, 0), 0x00070809u);
            EXPECT_EQ(s.host.calls, c.calls);
        }
}

}  // namespace
}  // namespace ql::test::tight
