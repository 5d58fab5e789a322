// A real server's first full update, in each encoding it offers and each client pixel
// format, must decode to the server's own screen (the fixed test picture it shows).
#include <gtest/gtest.h>

#include <memory>
#include <vector>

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

// Servers scale an 8-bit component c down to `max` in one of these ways (x11vnc rounds,
// TigerVNC adds 128 before dividing).
using Scale = uint32_t (*)(uint32_t c, uint32_t max);
const Scale kScales[] = {
    [](uint32_t c, uint32_t max) { return (c * max + 127) / 255; },
    [](uint32_t c, uint32_t max) { return (c * max + 128) / 255; },
    [](uint32_t c, uint32_t max) { return c * max / 255; },
};

// Whether the stored pixel is what the server should send for picture colour rgb.
bool pixelMatches(int quality, const FrameBuffer& fb, int x, int y, uint32_t rgb) {
    const uint32_t r = rgb >> 16 & 255, g = rgb >> 8 & 255, b = rgb & 255;
    const uint8_t* p = fb.buffer() + (size_t(y) * fb.width() + x) * fb.clientBytesPerPixel();
    if (quality == 4) return (px::loadLE<uint32_t>(p) & 0xFFFFFF) == rgb;
    if (quality == 2) {  // the server's colour map: its nearest colour, within a step of 3 bits
        const uint32_t v = px::loadLE<uint32_t>(p);
        auto near = [](uint32_t a, uint32_t b) { return (a > b ? a - b : b - a) <= 48; };
        return near(v >> 16 & 255, r) && near(v >> 8 & 255, g) && near(v & 255, b);
    }
    for (Scale s : kScales) {
        switch (quality) {
            case 3: {
                const uint32_t v = px::loadLE<uint16_t>(p);
                if (v == (s(r, 31) << 10 | s(g, 31) << 5 | s(b, 31))) return true;
                break;
            }
            case 1:
                if (p[0] == (s(r, 3) << 4 | s(g, 3) << 2 | s(b, 3))) return true;
                break;
            case 0: {  // 8 colours shown as 4 grey levels: the number of lit components
                const uint32_t lit = s(r, 1) + s(g, 1) + s(b, 1);
                if (p[0] == (lit | lit << 2 | lit << 4)) return true;
                break;
            }
        }
    }
    return false;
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
    int fx = -1, fy = -1;
    for (int y = 0; y < pic.height; ++y)
        for (int x = 0; x < pic.width; ++x)
            if (!pixelMatches(c.quality, fb, x, y, pic.at(x, y))) {
                if (bad++ == 0) fx = x, fy = y;
            }
    uint32_t got = 0;
    if (fx >= 0) {
        const uint8_t* p = fb.buffer() + (size_t(fy) * fb.width() + fx) * fb.clientBytesPerPixel();
        for (int i = fb.clientBytesPerPixel() - 1; i >= 0; --i) got = got << 8 | p[i];
    }
    EXPECT_EQ(bad, 0) << "first difference at " << fx << "," << fy << ": picture " << std::hex
                      << (fx >= 0 ? pic.at(fx, fy) : 0) << ", stored " << got;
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
