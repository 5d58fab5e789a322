// The fuzz seeds of these readers are valid streams: each decodes without an alert and
// completes its updates, whole and one byte at a time (so the fuzzer starts from inputs
// that reach deep into the Tight, cursor and Apple states).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "unit/tight/TightTestSupport.h"

namespace ql::test::tight {
namespace {

Fmt formatForSelector(uint8_t sel) {
    const Fmt f[] = {Fmt::P32, Fmt::P16, Fmt::P8Q1, Fmt::P8Q0, Fmt::P8Map, Fmt::P24};
    return f[sel % 6];
}

TEST(FuzzSeeds, DecodeCleanly) {
    const std::filesystem::path dir = std::filesystem::path(QUENLO_SOURCE_DIR) / "tests/fuzz/corpus/server_messages";
    int seen = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("tight_", 0) != 0 && name.rfind("cursor_", 0) != 0 && name != "apple") continue;
        std::ifstream in(e.path(), std::ios::binary);
        Bytes b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_GT(b.size(), 4u);
        for (Split split : {Split::Whole, Split::OneByte}) {
            SCOPED_TRACE(name + " " + splitName(split));
            Session s(formatForSelector(b[0]), b[1] % 64 + 1, b[2] % 64 + 1);
            s.feed(Bytes(b.begin() + 4, b.end()), split);
            EXPECT_TRUE(s.host.errors.empty()) << s.host.errors[0];
            EXPECT_GE(s.host.finished, 1);
        }
        ++seen;
    }
    EXPECT_GE(seen, 13);
}

}  // namespace
}  // namespace ql::test::tight
