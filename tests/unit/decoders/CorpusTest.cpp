// The fuzzer's seed inputs are valid server streams: each decodes without an alert, in
// one piece and byte by byte, to the same pixels.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "unit/decoders/DecoderTestSupport.h"

namespace ql::test {
namespace {

TEST(CorpusTest, SeedsAreValidStreams) {
    const std::filesystem::path dir = std::filesystem::path(QUENLO_SOURCE_DIR) / "tests/fuzz/corpus/server_messages";
    int seen = 0;
    for (auto& e : std::filesystem::directory_iterator(dir)) {
        SCOPED_TRACE(e.path().filename().string());
        std::ifstream in(e.path(), std::ios::binary);
        Bytes all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_GE(all.size(), 4u);
        // The fuzzer's formats by selector; 5 is 32 bits of depth 24 (3-byte Tight pixels).
        const Fmt fmts[] = {Fmt::P32, Fmt::P16, Fmt::P8Q1, Fmt::P8Q0, Fmt::P8Map, Fmt::P32};
        _rfbPixelFormat f = pixelFormat(fmts[all[0] % 6]);
        if (all[0] % 6 == 5) f.depth = 24;
        Bytes stream(all.begin() + 4, all.end());
        Bytes first;
        for (Split sp : {Split::Whole, Split::OneByte}) {
            Session s(f, all[1] % 64 + 1, all[2] % 64 + 1);
            s.feed(stream, sp);
            EXPECT_TRUE(s.host.errors.empty()) << s.host.errors[0];
            EXPECT_GE(s.host.finished, 1);
            EXPECT_EQ(s.updater.state(), FrameBufferUpdater::kMessageType);
            if (first.empty()) first = s.pixels();
            else EXPECT_EQ(s.pixels(), first);
        }
        ++seen;
    }
    EXPECT_GE(seen, 30);
}

}  // namespace
}  // namespace ql::test
