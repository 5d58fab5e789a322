// Malformed and hostile server data: each case must end the session with an alert,
// leave every byte after the bad one unread, and write nothing outside the frame buffer.
#include <gtest/gtest.h>

#include "unit/decoders/DecoderTestSupport.h"

namespace ql::test {
namespace {

// The cases are built around this size: W - 4 with a width of 8, for instance, runs 4 pixels past
// the right edge.
constexpr int W = 32, H = 24;

// The error must match the alert text exactly. The name does more than label a failure: the test
// looks for \"zrle\", \"zlib\", \"rre\" and \"hextile sub\" in it to decide which formats to run
// and whether pixels may have changed, so a renamed case can change what is checked.
struct Hostile {
    const char* name;
    const char* error;
    std::function<void(Msg&)> build;
};

// A case appends its bad message to a stream that is still empty. The compressed ones use a new
// Deflater, because the session they are fed to is also at the start of its zlib streams.
std::vector<Hostile> cases() {
    return {
        {"raw rectangle outside", "Rectangle outside the frame buffer",
         [](Msg& m) { m.update(1).rect(W - 4, 0, 8, 1, 0); for (int i = 0; i < 8; ++i) m.pixel(1); }},
        {"hextile rectangle below", "Rectangle outside the frame buffer",
         [](Msg& m) { m.update(1).rect(0, H, 1, 1, 5).u8(0); }},
        {"copy source outside", "Copy source outside the frame buffer",
         [](Msg& m) { m.update(1).rect(0, 0, 16, 16, 1).u16(W - 8).u16(0); }},
        {"colour map past 255", "Colour map index out of range",
         [](Msg& m) { m.u8(1).u8(0).u16(250).u16(10); for (int i = 0; i < 60; ++i) m.u8(0); }},
        {"zlib length 2^31", "Compressed data too long",
         [](Msg& m) { m.update(1).rect(0, 0, 4, 4, 6).u32(0x80000000u).u32(0); }},
        {"zrle length 2^31", "Compressed data too long",
         [](Msg& m) { m.update(1).rect(0, 0, 4, 4, 16).u32(0x80000000u).u32(0); }},
        {"zrle run past its tile", "Malformed ZRLE tile",
         [](Msg& m) {
             Deflater d;
             // 128 selects plain runs and 1, 2, 3 is one 32-bit pixel in its three-byte form. The
             // length bytes add up to 765, plus one, against 64 pixels in the tile.
             Bytes t{128, 1, 2, 3, 255, 255, 255, 0};  // a run of 766 pixels in an 8 x 8 tile
             Bytes z = d(t);
             m.update(1).rect(0, 0, 8, 8, 16).u32(uint32_t(z.size())).bytes(z);
         }},
        {"zrle palette index past palette", "Malformed ZRLE tile",
         [](Msg& m) {
             Deflater d;
             // Four pixels at 2 bits each fill the one index byte, so 0xFF asks for index 3 four
             // times while the palette ends at index 2.
             Bytes t{3, 1, 1, 1, 2, 2, 2, 3, 3, 3, 0xFF};  // 3 colours, 2-bit index 3
             Bytes z = d(t);
             m.update(1).rect(0, 0, 4, 1, 16).u32(uint32_t(z.size())).bytes(z);
         }},
        {"zrle undefined subencoding", "Malformed ZRLE tile",
         [](Msg& m) {
             Deflater d;
             // Packed palettes end at 16 colours and the run-length forms start at 128, so 17 is
             // the first value with no meaning.
             Bytes z = d(Bytes{17});
             m.update(1).rect(0, 0, 4, 4, 16).u32(uint32_t(z.size())).bytes(z);
         }},
        {"zrle data longer than its tiles", "ZRLE data longer than its tiles",
         [](Msg& m) {
             Deflater d;
             // This holds two solid tiles of four bytes each, but a 4 x 4 rectangle has a single
             // tile, so the second is left over.
             Bytes z = d(Bytes{1, 9, 9, 9, 1, 9, 9, 9});
             m.update(1).rect(0, 0, 4, 4, 16).u32(uint32_t(z.size())).bytes(z);
         }},
        {"zrle data short", "Compressed data too short",
         [](Msg& m) {
             Deflater d;
             // One bit per pixel and byte-aligned rows make one byte per row of four pixels. The
             // tile needs four such bytes and gets one.
             Bytes z = d(Bytes{2, 1, 1, 1, 2, 2, 2, 0x50});  // 2 colours, 1 of 4 index rows
             m.update(1).rect(0, 0, 4, 4, 16).u32(uint32_t(z.size())).bytes(z);
         }},
        {"zlib data short", "Compressed data too short",
         [](Msg& m) {
             Deflater d;
             // Sized by the format so that it is one pixel short in both: 60 of 64 bytes at 32
             // bits, 15 of 16 with the colour map.
             Bytes z = d(Bytes(size_t(15 * wireBytes(m.fmt)), 7));  // 15 of 16 pixels
             m.update(1).rect(0, 0, 4, 4, 6).u32(uint32_t(z.size())).bytes(z);
         }},
        {"zlib data long", "Compressed data too long",
         [](Msg& m) {
             Deflater d;
             // One pixel too many. The alert has the same text as for an oversized length field,
             // although here the length sent is honest and the excess shows up on inflating.
             Bytes z = d(Bytes(size_t(17 * wireBytes(m.fmt)), 7));
             m.update(1).rect(0, 0, 4, 4, 6).u32(uint32_t(z.size())).bytes(z);
         }},
        {"zlib corrupt", "Corrupt compressed data",
         [](Msg& m) { m.update(1).rect(0, 0, 4, 4, 6).u32(8).bytes({0x78, 0x9c, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}); }},
        {"zlib stream with a preset dictionary", "Corrupt compressed data",
         [](Msg& m) { m.update(1).rect(0, 0, 4, 4, 6).u32(8).bytes({0x78, 0xBB, 0, 0, 0, 1, 0x01, 0x02}); }},
        {"zlib stream of another method", "Corrupt compressed data",
         [](Msg& m) { m.update(1).rect(0, 0, 4, 4, 6).u32(6).bytes({0x79, 0x18, 0x01, 0x00, 0x00, 0xFF}); }},
        {"zlibhex raw tile short", "Compressed tile too short",
         [](Msg& m) {
             Deflater d;
             // Ten bytes are too few in both formats tested: the 4 x 4 tile needs 64 bytes at 32
             // bits and 16 with the colour map.
             Bytes z = d(Bytes(10, 1));
             m.update(1).rect(0, 0, 4, 4, 8).u8(HextileReader::kZlibRaw).u16(uint32_t(z.size())).bytes(z);
         }},
        {"rre subrectangle outside", "Subrectangle outside its rectangle",
         [](Msg& m) { m.update(1).rect(0, 0, 8, 8, 2).u32(1).pixel(0).pixel(5).u16(6).u16(0).u16(4).u16(1); }},
        {"rre subrectangle count", "Too many subrectangles",
         [](Msg& m) { m.update(1).rect(0, 0, 8, 8, 2).u32(0xFFFFFFFFu).pixel(0); }},
        {"hextile subrectangle outside its tile", "Subrectangle outside its tile",
         [](Msg& m) {
             m.update(1).rect(0, 0, 8, 8, 5).u8(HextileReader::kForegroundSpecified | HextileReader::kAnySubrects).pixel(3).u8(1);
             // The position and width each fit their 4-bit fields, but 6 + 4 = 10 passes the right
             // edge of this 8-pixel tile.
             m.u8(0x60).u8(0x30);  // x 6, width 4
         }},
        {"unknown encoding", "Unknown encoding", [](Msg& m) { m.update(1).rect(0, 0, 1, 1, 12345); }},
        {"CoRRE is not offered", "Unknown encoding", [](Msg& m) { m.update(1).rect(0, 0, 1, 1, 4); }},
        {"unknown message type", FrameBufferUpdater::kUnknownMessageText, [](Msg& m) { m.u8(4); }},
        {"desktop size too large", "Bad desktop size", [](Msg& m) { m.update(1).rect(0, 0, 20000, 20000, -223); }},
    };
}

TEST(HostileTest, BadDataEndsTheSession) {
    for (Fmt f : {Fmt::P32, Fmt::P8Map})
        for (const Hostile& c : cases())
            for (Split sp : {Split::Whole, Split::OneByte}) {
                SCOPED_TRACE(std::string(c.name) + " " + fmtName(f) + " " + splitName(sp));
                // The ZRLE cases spell out three-byte pixels by hand, which is right for the
                // 32-bit format alone.
                if (f != Fmt::P32 && std::string(c.name).find("zrle") != std::string::npos) continue;
                Msg m(f);
                c.build(m);
                // A valid update after the bad data must never be applied.
                m.update(1).rect(0, 0, 1, 1, 0).pixel(0x55);
                Session s(f, W, H);
                // Taken before any data arrives, as the reference for cases that must not draw.
                const Bytes before = s.pixels();
                s.feed(m.b, sp);
                // Exactly one alert: the valid update that follows the bad data must not raise
                // another.
                ASSERT_EQ(s.host.errors.size(), 1u);
                EXPECT_EQ(s.host.errors[0], c.error);
                EXPECT_TRUE(s.failed());
                EXPECT_TRUE(s.updater.needToWaitForUserInput());
                // Neither the bad update nor the valid one behind it may be reported as finished.
                EXPECT_EQ(s.host.finished, 0);
                // The refused desktop size must not have resized the frame buffer.
                EXPECT_EQ(s.host.fb->width(), W);
                // rfind with position 0 tests for a prefix. The cases excluded here find their
                // error while decoding pixel data, when part of the rectangle may already be
                // drawn; \"zlib\" also covers the zlibhex case. The others are refused from their
                // headers.
                if (std::string(c.name).rfind("zlib", 0) != 0 && std::string(c.name).rfind("zrle", 0) != 0 &&
                    std::string(c.name).rfind("rre", 0) != 0 && std::string(c.name).rfind("hextile sub", 0) != 0) {
                    EXPECT_EQ(s.pixels(), before);  // refused before anything was drawn
                }
            }
}

// A stream cut in the middle of a rectangle just waits for the rest: no alert, no update
// reported, and the rest completes it.
TEST(HostileTest, TruncatedStreamWaits) {
    Image img = busyImage(Fmt::P32, W, H, 4);
    Deflater d;
    Bytes z = d(rawData(Fmt::P32, img, 0, 0, W, H));
    Msg m(Fmt::P32);
    m.update(1).rect(0, 0, W, H, 6).u32(uint32_t(z.size())).bytes(z);
    Session s(Fmt::P32, W, H);
    // The cut falls inside the compressed data, so the session must keep both its place in the
    // rectangle and its zlib state between the two feeds.
    Bytes head(m.b.begin(), m.b.begin() + long(m.b.size() / 2)), tail(m.b.begin() + long(m.b.size() / 2), m.b.end());
    s.feed(head, Split::Random);
    EXPECT_TRUE(s.host.errors.empty());
    EXPECT_EQ(s.host.finished, 0);
    s.feed(tail, Split::Random);
    EXPECT_TRUE(s.host.errors.empty());
    EXPECT_EQ(s.host.finished, 1);
    EXPECT_EQ(s.pixels(), expectedPixels(Fmt::P32, ColourMap(), img));
}

// RRE subrectangles may each cover the whole rectangle, so a server can ask for far more
// drawing than it sends bytes. The reader draws them in batches small enough that a
// session closed meanwhile stops within a few batches, and the batches still add up to
// the right picture.
TEST(HostileTest, LargeRreCountsAreDrawnInShortSteps) {
    constexpr int S = 1024, N = 1000;
    struct ClosingHost : FakeHost {
        using FakeHost::FakeHost;
        // Mutable because connected() is const, yet has to count how often it is asked.
        mutable int calls = 0;
        // Large enough to keep the session open for the whole of the first part; the second part
        // lowers it.
        int openFor = 1 << 30;
        bool connected() const override { return ++calls <= openFor; }
    };
    // Subrectangle i is row i in colour i + 1 (the picture), or the whole rectangle (hostile).
    auto stream = [&](bool whole) {
        Msg m(Fmt::P16);
        m.update(1).rect(0, 0, S, S, 2).u32(N).pixel(0);
        // Drawn as rows, the 1000 subrectangles leave rows 1000 to 1023 in the background colour
        // 0. Drawn whole, each one covers those before it.
        for (int i = 0; i < N; ++i) m.pixel(uint32_t(i + 1)).u16(0).u16(whole ? 0 : i).u16(S).u16(whole ? S : 1);
        return m.b;
    };
    auto pixelAt = [](const FrameBuffer& fb, int x, int y) {
        const uint8_t* p = fb.buffer() + (size_t(y) * fb.width() + x) * 2;
        return int(p[0] | p[1] << 8);
    };
    {
        ClosingHost host(Fmt::P16, S, S);
        FrameBufferUpdater u(&host);
        host.root = &u;
        const Bytes b = stream(false);
        u.receiveBytes(b.data(), b.size());
        EXPECT_TRUE(host.errors.empty());
        EXPECT_EQ(host.finished, 1);
        // Row y was drawn by subrectangle y in colour y + 1, so a skipped or misplaced
        // subrectangle at one of these rows shows up as a wrong value.
        for (int y : {0, 1, 15, 16, 17, 500, N - 1}) EXPECT_EQ(pixelAt(*host.fb, 7, y), y + 1) << y;
        EXPECT_EQ(pixelAt(*host.fb, 0, S - 1), 0);
    }
    {
        ClosingHost host(Fmt::P16, S, S);
        // connected() answers true 12 times and false from then on, which closes the session by
        // the number of checks and not by time, so the result does not depend on the machine's
        // speed.
        host.openFor = 12;  // the session is closed a few steps into the rectangle
        FrameBufferUpdater u(&host);
        host.root = &u;
        const Bytes b = stream(true);
        u.receiveBytes(b.data(), b.size());
        EXPECT_EQ(host.finished, 0);
        // Subrectangle i paints the whole area in colour i + 1, so the value of any pixel is the
        // number of subrectangles drawn so far.
        const int drawn = pixelAt(*host.fb, S / 2, S / 2);
        // Above 0 proves that drawing had started before the close; below 100 of the 1000 proves
        // that it stopped soon after.
        EXPECT_GT(drawn, 0);
        EXPECT_LT(drawn, 100) << "subrectangles drawn after the session was closed";
    }
}

}  // namespace
}  // namespace ql::test
