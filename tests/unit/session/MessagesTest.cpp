#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "screen/VNCView.h"
#include "session/ConnectionController.h"

namespace ql {
namespace {

template <size_t N>
std::vector<uint8_t> v(const std::array<uint8_t, N>& a) {
    return std::vector<uint8_t>(a.begin(), a.end());
}

TEST(ClientMessages, UpdateRequests) {
    using CC = ConnectionController;
    // Screen display off after the first update: the 2 x 2 centre square, incremental.
    EXPECT_EQ(v(CC::updateRequestBytes(true, false, 1024, 768)),
              (std::vector<uint8_t>{0x03, 0x01, 0x02, 0x00, 0x01, 0x80, 0x00, 0x02, 0x00, 0x02}));
    // The whole screen, full.
    EXPECT_EQ(v(CC::updateRequestBytes(false, true, 1024, 768)),
              (std::vector<uint8_t>{0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0x00, 0x03, 0x00}));
}

// The encodings asked for keep every Tight JPEG quality and compression level the record
// has, and drop only encodings without a reader.
TEST(ClientMessages, EncodingsSentKeepEveryTightLevel) {
    const std::vector<int> wanted{7, -32, -27, -23, -256, -255, -251, -248, -247, 16, 6, -232, -239, 1100, 4242, -224, 0};
    EXPECT_EQ(ConnectionController::encodingsToSend(wanted),
              (std::vector<int32_t>{7, -32, -27, -23, -256, -255, -251, -248, -247, 16, 6, -232, -239, 1100, -224, 0}));
}

TEST(ClientMessages, AppleMessages) {
    using CC = ConnectionController;
    EXPECT_EQ(v(CC::selectMonitorBytes(-1)), (std::vector<uint8_t>{0x0D, 0x01, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
    int32_t id;
    const uint8_t wire[4] = {0, 0, 0, 1};
    std::memcpy(&id, wire, 4);  // as stored from the server's record
    EXPECT_EQ(v(CC::selectMonitorBytes(id)), (std::vector<uint8_t>{0x0D, 0x00, 0, 0, 0, 0, 0, 1}));
    // The all-displays flag is the caller's choice, never read from the id: a display whose
    // id bytes happen to read as -1 is still that one display.
    EXPECT_EQ(v(CC::selectMonitorBytes(false, -1)), (std::vector<uint8_t>{0x0D, 0x00, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(v(CC::selectMonitorBytes(true, -1)), (std::vector<uint8_t>{0x0D, 0x01, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(v(CC::continuousUpdatesBytes(false, 1280, 800)),
              (std::vector<uint8_t>{0x09, 0, 0, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0x05, 0x00, 0x03, 0x20}));
    EXPECT_EQ(v(CC::continuousUpdatesBytes(true, 1280, 800))[4], 0);
}

TEST(ClientMessages, ApplePlainBlocks) {
    struct Case {
        uint8_t mask, expect;
    };
    const Case cases[] = {{0b110, 0b110}, {0b010, 0b100}, {0b100, 0b010}, {0b001, 0b001}, {0b1001010, 0b1001100}};
    for (const auto& c : cases) {
        _rfbPointerEventMsg m;
        m.buttonMask = c.mask;
        m.x = htons(300);
        m.y = htons(2);
        auto b = ConnectionController::applePointerBlock(m);
        EXPECT_EQ(b[10], 0xFF);
        EXPECT_EQ(b[11], c.expect) << int(c.mask);
        EXPECT_EQ(b[12], 0x01);
        EXPECT_EQ(b[13], 0x2C);
        EXPECT_EQ(b[15], 0x02);
    }
    QuenloKeyEvent k;
    k.down = 1;
    k.key = 'a';
    k.mappingMarker = 43;
    k.scancode = 0x0102;
    auto kb = ConnectionController::appleKeyBlock(k);
    EXPECT_EQ(v(kb), (std::vector<uint8_t>{0xFF, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 43, 0x01, 0x02}));
}

}  // namespace
}  // namespace ql
