// Our scripted server (tests/peers/rfbscenarios/decoders.py) over a real connection: the
// corner cases no real server produces here, decoded to a picture this test computes on
// its own, and hostile data that must end the session with one alert.
#include <gtest/gtest.h>

#include <cstdlib>

#include "integration/tight/TightConnection.h"
#include "support/Peer.h"

namespace ql::test {
namespace {

constexpr int W = 64, H = 48;
const std::vector<int32_t> kEncodings = {8, 5, 16, 6, 2, 1, 0};

int scenarioPort(const Peer& peer, const std::string& key) { return std::atoi(peer.get(key, "0").c_str()); }

uint32_t picture(int x, int y) { return (x / 4 + y / 3) % 2 ? 0x00FF8000u : 0x000080FFu; }

uint32_t stored(const FrameBuffer& fb, int x, int y) {
    return px::loadLE<uint32_t>(fb.buffer() + (size_t(y) * fb.width() + x) * 4) & 0xFFFFFF;
}

TEST(TestServerDecode, CornerCasesDrawThePicture) {
    Peer peer("rfbtest");
    QL_REQUIRE_PEER(peer);
    Connection c(scenarioPort(peer, "PORT_DECODERS_CORNER_CASES"), kEncodings, 4);
    ASSERT_EQ(c.waitForUpdates(1), "");
    const DecodeHost& h = c.host();
    EXPECT_TRUE(h.alerts.empty());
    const FrameBuffer& fb = *h.fb;
    ASSERT_EQ(fb.width(), W);
    ASSERT_EQ(fb.height(), H);
    // The rectangles the server drew (ZlibHex, ZlibHex, Hextile and the edge pixels).
    auto covered = [](int x, int y) {
        return (x < 33 && y < 17) || (x < 40 && y >= 20 && y < 40) || (x >= 40 && y < 20) ||
               (x == W - 1 && (y == 0 || y == H - 1)) || (x == 0 && y == H - 1);
    };
    long bad = 0;
    int fx = -1, fy = -1;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            if (stored(fb, x, y) != (covered(x, y) ? picture(x, y) : 0u) && bad++ == 0) fx = x, fy = y;
    EXPECT_EQ(bad, 0) << "first difference at " << fx << "," << fy;
}

TEST(TestServerDecode, HostileDataEndsTheSessionWithOneAlert) {
    Peer peer("rfbtest");
    QL_REQUIRE_PEER(peer);
    struct Case {
        const char* key;
        const char* text;
    } cases[] = {
        {"PORT_DECODERS_RECT_OUTSIDE", "Rectangle outside the frame buffer"},
        {"PORT_DECODERS_COPY_SOURCE_OUTSIDE", "Copy source outside the frame buffer"},
        {"PORT_DECODERS_COLOUR_MAP_PAST_255", "Colour map index out of range"},
        {"PORT_DECODERS_ZRLE_RUN_PAST_TILE", "Malformed ZRLE tile"},
        {"PORT_DECODERS_ZLIB_LENGTH_2_31", "Compressed data too long"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.key);
        Connection c(scenarioPort(peer, k.key), kEncodings, 4);
        ASSERT_EQ(c.waitForFailure(), "");
        ASSERT_EQ(c.host().alerts.size(), 1u);
        EXPECT_EQ(c.host().alerts[0].title, "STREAM_ERROR");
        EXPECT_EQ(c.host().alerts[0].text, k.text);
        EXPECT_EQ(c.host().updates, 0);
        // The white pixel sent after the bad message never lands.
        EXPECT_EQ(stored(*c.host().fb, 0, 0), 0u);
    }
}

// A server that goes away in the middle of a rectangle: the stream just ends; nothing is
// reported as decoded and no decoder alert is raised.
TEST(TestServerDecode, TruncatedStreamEndsWithoutAnUpdate) {
    Peer peer("rfbtest");
    QL_REQUIRE_PEER(peer);
    Connection c(scenarioPort(peer, "PORT_DECODERS_TRUNCATED"), kEncodings, 4);
    EXPECT_EQ(c.waitForUpdates(1), "end of stream");
    EXPECT_EQ(c.host().updates, 0);
    EXPECT_TRUE(c.host().alerts.empty());
}

}  // namespace
}  // namespace ql::test
