// Tight from real servers: lossless updates equal the server's screen pixel for pixel in
// every client pixel format, update after update on the same connection (so the server's
// four zlib streams and ours stay in step); JPEG updates stay within a tolerance of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "integration/tight/ScreenMatch.h"
#include "integration/tight/TightConnection.h"
#include "support/Peer.h"
#include "support/Picture.h"

namespace ql::test {
namespace {

Picture peerPicture(const Peer& peer) { return Picture::load(peer.get("PICTURE")); }

class TightLossless : public testing::TestWithParam<int> {};

// Three full updates on one connection, each equal to the screen: the later ones are
// encoded on zlib streams the earlier ones have filled.
TEST_P(TightLossless, UpdatesEqualTheServersScreen) {
    Peer peer(QL_TIGHT_PEER);
    QL_REQUIRE_PEER(peer);
    Picture pic = peerPicture(peer);
    ASSERT_FALSE(pic.empty());
    const int quality = GetParam();
    for (int level : {1, 6, 9}) {
        SCOPED_TRACE("compression level " + std::to_string(level));
        Connection c(peer.port(), {7, -256 + level, -239}, quality);
        for (int update = 1; update <= 3; ++update) {
            SCOPED_TRACE("update " + std::to_string(update));
            if (update > 1) c.requestFullUpdate();
            ASSERT_EQ(c.waitForUpdates(update), "");
            const FrameBuffer& fb = *c.host().fb;
            ASSERT_EQ(fb.width(), pic.width);
            ASSERT_EQ(fb.height(), pic.height);
            long bad = 0;
            std::string first = compareToPicture(quality, fb, pic, bad);
            EXPECT_EQ(bad, 0) << first;
        }
        EXPECT_TRUE(c.host().alerts.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, TightLossless, testing::Values(4, 7, 3, 1, 0, 2),
                         [](const testing::TestParamInfo<int>& i) { return "q" + std::to_string(i.param); });

// JPEG rectangles: each component close to the screen's, the picture as a whole very
// close, and not exact (so JPEG was really used for the smooth regions).
TEST(TightJpeg, UpdatesStayCloseToTheServersScreen) {
    Peer peer(QL_TIGHT_PEER);
    QL_REQUIRE_PEER(peer);
    Picture pic = peerPicture(peer);
    ASSERT_FALSE(pic.empty());
    // Quality 9 must be close everywhere; at quality 5 the noise regions of the picture
    // lose much more (the same for both servers, which share the JPEG settings).
    struct Q {
        int quality;
        double meanError, farShare;
    };
    for (auto [jpegQuality, meanError, farShare] : {Q{9, 3.0, 0.01}, Q{5, 12.0, 0.15}}) {
        SCOPED_TRACE("JPEG quality " + std::to_string(jpegQuality));
        Connection c(peer.port(), {7, -32 + jpegQuality, -250, -239}, 4);
        for (int update = 1; update <= 2; ++update) {
            if (update > 1) c.requestFullUpdate();
            ASSERT_EQ(c.waitForUpdates(update), "");
            const FrameBuffer& fb = *c.host().fb;
            ASSERT_EQ(fb.width(), pic.width);
            double sum = 0;
            long differing = 0, far = 0;
            for (int y = 0; y < pic.height; ++y)
                for (int x = 0; x < pic.width; ++x) {
                    const uint32_t want = pic.at(x, y);
                    const uint32_t got = px::loadLE<uint32_t>(fb.buffer() + (size_t(y) * fb.width() + x) * 4);
                    int worst = 0;
                    for (int k : {0, 8, 16}) {
                        const int d = std::abs(int(want >> k & 255) - int(got >> k & 255));
                        sum += d;
                        worst = std::max(worst, d);
                    }
                    differing += worst > 0;
                    far += worst > 64;
                }
            const double pixels = double(pic.width) * pic.height;
            EXPECT_GT(differing, 0) << "no lossy rectangle";
            EXPECT_LT(sum / (pixels * 3), meanError);
            EXPECT_LT(double(far) / pixels, farShare);
        }
        EXPECT_TRUE(c.host().alerts.empty());
    }
}

}  // namespace
}  // namespace ql::test
