// A real server's first full update, in each encoding it offers and each client pixel
// format, must decode to the server's own screen (the fixed test picture it shows).
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "integration/tight/ScreenMatch.h"
#include "integration/tight/TightConnection.h"
#include "support/Peer.h"
#include "support/Picture.h"

namespace ql::test {
namespace {

struct Outcome {
    bool ok = false;
    std::string why;
    std::unique_ptr<Connection> connection;
    DecodeHost* host = nullptr;
};

// Connects, runs the handshake asking only for `encoding` in the format of `quality`, and
// decodes until the first update is complete.
Outcome decodeFirstUpdate(const Peer& peer, int32_t encoding, int quality) {
    Outcome o;
    // Cursor shapes too, so that no server paints its cursor into the screen.
    o.connection = std::make_unique<Connection>(peer.port(), std::vector<int32_t>{encoding, -239}, quality);
    o.host = &o.connection->host();
    o.why = o.connection->waitForUpdates(1);
    o.ok = o.why.empty() && o.host->fb;
    return o;
}

struct Case {
    int32_t encoding;
    int quality;
};

class RealServerDecode : public testing::TestWithParam<Case> {};

TEST_P(RealServerDecode, FirstUpdateEqualsTheServersScreen) {
    Peer peer(QL_DECODE_PEER);
    QL_REQUIRE_PEER(peer);
    Picture pic = Picture::load(peer.get("PICTURE"));
    ASSERT_FALSE(pic.empty());
    const Case c = GetParam();
    const std::string name = QL_DECODE_PEER;
    if (name == "xvnc-none" && c.encoding == 6) GTEST_SKIP() << "Xvnc has no Zlib";
    // libvncserver sends raw ZRLE tiles of 5-5-5 pixels with one byte per pixel instead of
    // two; the client refuses such a stream (a stream error), so that pair is not compared.
    if (name == "x11vnc-nopw" && c.encoding == 16 && c.quality == 3) GTEST_SKIP() << "server sends malformed ZRLE here";
    Outcome o = decodeFirstUpdate(peer, c.encoding, c.quality);
    ASSERT_TRUE(o.ok) << o.why;
    const FrameBuffer& fb = *o.host->fb;
    ASSERT_EQ(fb.width(), pic.width);
    ASSERT_EQ(fb.height(), pic.height);
    long bad = 0;
    const std::string first = compareToPicture(c.quality, fb, pic, bad);
    EXPECT_EQ(bad, 0) << first;
    EXPECT_TRUE(o.host->alerts.empty());
}

std::vector<Case> cases() {
    std::vector<Case> v;
    for (int32_t e : {0, 2, 5, 6, 16})
        for (int q : {4, 3, 2, 1, 0}) v.push_back({e, q});
    return v;
}

INSTANTIATE_TEST_SUITE_P(All, RealServerDecode, testing::ValuesIn(cases()), [](const testing::TestParamInfo<Case>& i) {
    return "enc" + std::to_string(i.param.encoding) + "_q" + std::to_string(i.param.quality);
});

}  // namespace
}  // namespace ql::test
