// A real server's first full update, in each encoding it offers and each client pixel
// format, must decode to the server's own screen (the fixed test picture it shows).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "session/rfb/FrameBufferUpdater.h"
#include "session/rfb/VNCConsumer.h"
#include "support/Peer.h"
#include "support/Picture.h"
#include "unit/rfb/FakeHandshakeHost.h"

namespace ql::test {
namespace {

// The handshake side of the fake controller plus what the decoders need of it.
struct DecodeHost : FakeHandshakeHost, UpdaterHost {
    std::unique_ptr<FrameBuffer> fb;
    int updates = 0;
    int colourMapReady = 0;

    bool connected() const override { return isConnected; }
    bool getFirstGrapicUpdateBeingReceived() const override { return false; }
    void setPercentReceived(int) override {}
    void connectionErrorWithTitle(const std::string& title, const std::string& text) override {
        alerts.push_back({Alert::Titled, title, text});
    }
    void setWasExpectingDisconnection(bool v) override { wasExpectingDisconnection = v; }
    DataConsumer* consumer() override { return root; }
    void sendData(const uint8_t* b, size_t n) override { FakeHandshakeHost::sendData(b, n); }
    void completeHandshakeWithName(const std::string& name, const _rfbServerInitMsg& sim) override {
        FakeHandshakeHost::completeHandshakeWithName(name, sim);
        fb = std::make_unique<FrameBuffer>(name, sim);
    }
    FrameBuffer* frameBuffer() override { return fb.get(); }
    void finishedReceivingUpdate() override { ++updates; }
};

struct Outcome {
    bool ok = false;
    std::string why;
    std::unique_ptr<DecodeHost> host;
};

// Connects, runs the handshake asking only for `encoding` in the format of `quality`, and
// decodes until the first update is complete.
Outcome decodeFirstUpdate(const Peer& peer, int32_t encoding, int quality) {
    Outcome o;
    o.host = std::make_unique<DecodeHost>();
    DecodeHost& h = *o.host;
    h.quality = quality;
    h.enabled = {encoding, -239};  // cursor shapes, so that no server paints its cursor into the screen
    auto updater = std::make_unique<FrameBufferUpdater>(static_cast<UpdaterHost*>(&h));
    VNCConsumer vnc(static_cast<HandshakeHost*>(&h), std::move(updater));
    h.root = &vnc;

    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(peer.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        o.why = "cannot connect";
        return o;
    }
    h.onSend = [fd](const uint8_t* b, size_t n) {
        while (n > 0) {
            ssize_t w = ::send(fd, b, n, MSG_NOSIGNAL);
            if (w <= 0) return;
            b += w;
            n -= size_t(w);
        }
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (h.updates == 0) {
        if (vnc.state() == DataConsumer::kStateFailed || vnc.needToWaitForUserInput()) {
            o.why = "session failed: " + (h.alerts.empty() ? std::string("?") : h.alerts.back().text);
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            o.why = "timed out";
            break;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        bool eof = false;
        int32_t n = vnc.receiveWith(
            [&](uint8_t* buf, size_t len) -> long {
                ssize_t got = ::recv(fd, buf, len, 0);
                if (got == 0) eof = true;
                return got < 0 ? -1 : long(got);
            },
            nullptr);
        if (eof || n < 0) {
            o.why = "end of stream";
            break;
        }
    }
    h.onSend = nullptr;
    ::close(fd);
    o.ok = h.updates > 0 && h.fb;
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
