// Our scripted server (tests/peers/rfbscenarios/tight.py): the records the client reads past
// or hands on, and hostile Tight and cursor data, over a real connection.
#include <gtest/gtest.h>

#include <cstdlib>

#include "integration/tight/TightConnection.h"
#include "support/Peer.h"

namespace ql::test {
namespace {

int scenarioPort(const Peer& peer, const std::string& key) { return std::atoi(peer.get(key, "0").c_str()); }

TEST(TestServerTight, RecordsAreReadAndHandedOn) {
    Peer peer("rfbtest");
    QL_REQUIRE_PEER(peer);
    Connection c(scenarioPort(peer, "PORT_TIGHT_RECORDS"), {7, -251, -239, -232, -224, 1101, 1105, 0}, 4);
    ASSERT_EQ(c.waitForUpdates(1), "");
    DecodeHost& h = c.host();
    EXPECT_TRUE(h.alerts.empty());
    ASSERT_EQ(h.details.size(), 1u);
    EXPECT_EQ(h.details[0].totalWidth(), 3840);
    EXPECT_EQ(h.details[0].numDisplays(), 2);
    ASSERT_EQ(h.monitors.size(), 2u);
    EXPECT_EQ(h.monitors[1].monitorId(), 0x201u);
    EXPECT_EQ(h.monitors[1].left(), 1920);
    EXPECT_EQ(h.monitors[1].width(), 1920);
    // Continuous updates restarted around a full update request.
    EXPECT_EQ(h.continuousUpdates, (std::vector<bool>{false, true}));
    // The handshake's full update request, then the one of the continuous-updates record.
    EXPECT_EQ(h.updateRequests, (std::vector<bool>{false, false}));
    EXPECT_EQ(h.cursor, (std::vector<std::pair<int, int>>{{10, 20}}));
    // The fill, then blue and red stripes of 4 pixels in rows 8 to 15.
    const FrameBuffer& fb = *h.fb;
    auto at = [&](int x, int y) { return px::loadLE<uint32_t>(fb.buffer() + (size_t(y) * fb.width() + x) * 4); };
    EXPECT_EQ(at(0, 0), 0x00123456u);
    EXPECT_EQ(at(63, 47), 0x00123456u);
    EXPECT_EQ(at(0, 8), 0x000000FFu);
    EXPECT_EQ(at(4, 8), 0x00FF0000u);
    EXPECT_EQ(at(63, 15), 0x00FF0000u);
    EXPECT_EQ(at(0, 16), 0x00123456u);
}

TEST(TestServerTight, HostileDataEndsTheSessionWithOneAlert) {
    Peer peer("rfbtest");
    QL_REQUIRE_PEER(peer);
    struct Case {
        const char* key;
        const char* text;
    } cases[] = {
        {"PORT_TIGHT_BAD_SUBENCODING", "sub-encoding"},
        {"PORT_TIGHT_BAD_JPEG", "JPEG"},
        {"PORT_TIGHT_PALETTE_INDEX", "Palette index"},
        {"PORT_TIGHT_CORRUPT_ZLIB", "inflate"},
        {"PORT_CURSOR_HUGE", "Cursor shape too large"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.key);
        Connection c(scenarioPort(peer, k.key), {7, -251, -239, 0}, 4);
        ASSERT_EQ(c.waitForFailure(), "");
        ASSERT_EQ(c.host().alerts.size(), 1u);
        EXPECT_EQ(c.host().alerts[0].title, "STREAM_ERROR");
        EXPECT_NE(c.host().alerts[0].text.find(k.text), std::string::npos) << c.host().alerts[0].text;
        EXPECT_EQ(c.host().updates, 0);
        // The white 1x1 fill after the bad rectangle never lands.
        EXPECT_EQ(px::loadLE<uint32_t>(c.host().fb->buffer()), 0u);
    }
}

}  // namespace
}  // namespace ql::test
