// The root consumer: hand-over from the handshake to the updater, failure propagation,
// and the KeyEvent and PointerEvent messages it builds.
#include <gtest/gtest.h>

#include "unit/rfb/RfbTestUtil.h"

using namespace ql;
using namespace ql::test;

namespace {

// 43 bytes in all: the 12-byte greeting, a list of one security type (1, None), a four-byte result
// of 0 for success, and a 25-byte ServerInit for a 4x4 screen named "n".
Bytes noneHandshake() { return cat({str("RFB 003.008\n"), u8({1, 1}), be32(0), serverInit(4, 4, "n")}); }

// Fails on its second byte.
class FailingConsumer : public DataConsumer {
public:
    // An expected length of 1 makes each call stand for one byte, so calls counts the bytes
    // delivered.
    explicit FailingConsumer(ConsumerHost* cc) : DataConsumer(cc) { setExpectedLength(1); }
    bool consumeBytes(const uint8_t*, int32_t) override {
        // The failure is reported through streamError alone; the return value is never false.
        if (++calls == 2) streamError("bad");
        return true;
    }
    int calls = 0;
};

}  // namespace

TEST(VNCConsumer, StartsWithTheGreetingLength) {
    FakeHandshakeHost host;
    VNCConsumer vnc(&host);
    // The length of "RFB 003.008\n", newline included.
    EXPECT_EQ(vnc.expectedLength(), 12);
    EXPECT_EQ(vnc.consumer(), vnc.handshaker());
}

TEST(VNCConsumer, FailingUpdaterStopsTheSession) {
    FakeHandshakeHost host;
    auto f = std::make_unique<FailingConsumer>(&host);
    FailingConsumer* updater = f.get();
    VNCConsumer vnc(&host, std::move(f));
    host.root = &vnc;
    // The four extra bytes arrive in the same buffer as the handshake. The updater takes the first
    // and fails on the second, so the last two must be dropped although they have already been
    // received.
    Bytes in = cat({noneHandshake(), u8({2, 2, 2, 2})});
    vnc.receiveBytes(in.data(), in.size());
    EXPECT_EQ(updater->calls, 2);  // nothing after the failing byte
    EXPECT_EQ(vnc.state(), DataConsumer::kStateFailed);
    // ASSERT, not EXPECT, since the next line indexes the list.
    ASSERT_EQ(host.alerts.size(), 1u);
    EXPECT_EQ(host.alerts[0].title, "STREAM_ERROR");
    // More bytes change nothing.
    vnc.receiveBytes(in.data(), 4);
    EXPECT_EQ(updater->calls, 2);
}

TEST(VNCConsumer, HoldsBytesUntilAnUpdaterIsGiven) {
    FakeHandshakeHost host;
    VNCConsumer vnc(&host);
    host.root = &vnc;
    Bytes in = cat({noneHandshake(), u8({9, 8, 7})});
    // The handshake completes inside this call, and the three bytes after it have no consumer yet.
    // They must stay buffered with the wait flag set.
    vnc.receiveBytes(in.data(), in.size());
    EXPECT_EQ(vnc.handshaker()->state(), DataConsumer::kStateDone);
    EXPECT_TRUE(vnc.needToWaitForUserInput());
    EXPECT_EQ(vnc.buffered(), 3);

    auto u = std::make_unique<RecordingConsumer>(&host);
    RecordingConsumer* rec = u.get();
    // The updater has to be in place before consumeData() runs, or the session goes back to
    // waiting. The explicit call is needed because no new bytes arrive to start the processing.
    vnc.setFrameBufferUpdater(std::move(u));
    vnc.setNeedToWaitForUserInput(false);
    vnc.consumeData();
    EXPECT_EQ(rec->received, u8({9, 8, 7}));
    EXPECT_EQ(vnc.consumer(), rec);
}

TEST(VNCConsumer, ResumingWithoutAnUpdaterKeepsWaiting) {
    FakeHandshakeHost host;
    VNCConsumer vnc(&host);
    host.root = &vnc;
    Bytes in = cat({noneHandshake(), u8({9, 8, 7})});
    vnc.receiveBytes(in.data(), in.size());
    ASSERT_TRUE(vnc.needToWaitForUserInput());
    // Clearing the flag without giving an updater must be harmless: the flag comes back, the three
    // bytes stay and no alert is raised.
    vnc.setNeedToWaitForUserInput(false);
    vnc.consumeData();  // returns: nothing can take the bytes yet
    EXPECT_TRUE(vnc.needToWaitForUserInput());
    EXPECT_EQ(vnc.buffered(), 3);
    EXPECT_TRUE(host.alerts.empty());
}

TEST(VNCConsumer, KeyEvents) {
    // Keys from 0x100 to 0x7FFE go out with 0x01000000 added, the X11 form for Unicode characters,
    // so 0x20AC becomes 0x010020AC. The cases sit on both sides of each limit: 0xFF and 0x7FFF
    // pass unchanged, as does 0xFF0D (Return). On the wire come type 4, the down flag, two zero
    // bytes and the key, high byte first.
    struct Case {
        uint32_t key;
        uint8_t down;
        Bytes wire;
    } cases[] = {
        {0xFF, 1, cat({u8({4, 1, 0, 0}), be32(0xFF)})},
        {0x7FFF, 0, cat({u8({4, 0, 0, 0}), be32(0x7FFF)})},
        {0xFF0D, 1, cat({u8({4, 1, 0, 0}), be32(0xFF0D)})},
        {0x100, 1, cat({u8({4, 1, 0, 0}), be32(0x01000100)})},
        {0x7FFE, 0, cat({u8({4, 0, 0, 0}), be32(0x01007FFE)})},
        {0x20AC, 1, cat({u8({4, 1, 0, 0}), be32(0x010020AC)})},
    };
    for (const auto& c : cases) {
        FakeHandshakeHost host;
        VNCConsumer vnc(&host);
        QuenloKeyEvent ev;
        ev.down = c.down;
        ev.key = c.key;
        ev.mappingMarker = QuenloKeyEvent::kMappedScancode;  // not sent
        // Nonzero, so that a scancode leaking into the message would break the comparison with the
        // eight expected bytes.
        ev.scancode = 0x1234;
        vnc.sendKeyEvent(ev);
        EXPECT_EQ(host.sent, c.wire) << std::hex << c.key;
    }
}

TEST(VNCConsumer, PointerEventGoesOutUnchanged) {
    FakeHandshakeHost host;
    VNCConsumer vnc(&host);
    _rfbPointerEventMsg ev;
    ev.buttonMask = 0x05;
    const uint8_t x[2] = {0x01, 0x02}, y[2] = {0x03, 0x04};  // already in network order
    // Copied as raw bytes, because assigning 0x0102 on a little-endian machine would store 02 01.
    std::memcpy(&ev.x, x, 2);
    std::memcpy(&ev.y, y, 2);
    vnc.sendPointerEvent(ev);
    // The first 5 is the message type, the second the button mask (buttons 1 and 3). A second byte
    // swap would turn 1, 2 into 2, 1.
    EXPECT_EQ(host.sent, u8({5, 5, 1, 2, 3, 4}));
}
