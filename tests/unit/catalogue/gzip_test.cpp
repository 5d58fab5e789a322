/*
 * Packs and unpacks byte strings with gzipDeflate and gzipInflate and holds the results against
 * the gzip command and zlib's own compressor. Inputs come from a seeded generator or a constant
 * fill, so a failing case repeats with the same bytes. Input that is cut, damaged or followed by
 * stray bytes must be refused whole, and so must output larger than the cap given as second
 * argument.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "catalogue/Gzip.h"
#include "support/Command.h"
#include "unit/catalogue/TestUtil.h"

using namespace ql;
using namespace ql::test;

namespace {

Bytes pseudoRandom(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes b(n);
    // Seven letters, 'a' to 'g', carry under 3 bits a byte, which leaves deflate something to
    // gain. The standard fixes mt19937's output, so one seed gives the same bytes everywhere.
    for (auto& c : b) c = uint8_t(gen() % 7 + 'a');  // compressible but not trivial
    return b;
}

Bytes zlibCompress(const Bytes& in) {
    // compressBound is the worst case, so the output cannot run out of room; compress then
    // overwrites len with the real size, which the resize needs.
    uLongf len = compressBound(uLong(in.size()));
    Bytes out(len);
    compress(out.data(), &len, in.data(), uLong(in.size()));
    out.resize(len);
    return out;
}

}  // namespace

TEST(Gzip, RoundTripsInputsOfSeveralSizes) {
    for (size_t n : {size_t(1), size_t(16384), size_t(1024 * 1024)}) {
        SCOPED_TRACE(n);
        Bytes in = pseudoRandom(n, unsigned(n));
        auto packed = gzipDeflate(in);
        ASSERT_TRUE(packed);
        auto back = gzipInflate(*packed);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, in);
    }
}

TEST(Gzip, EmptyInputComesBackUnchanged) {
    // Empty stays empty both ways: no header is written for it, and inflating nothing is not a
    // refusal.
    EXPECT_EQ(gzipDeflate({}), Bytes{});
    EXPECT_EQ(gzipInflate({}), Bytes{});
}

TEST(Gzip, OutputIsReadByTheGzipTool) {
    TempDir dir;
    Bytes in = pseudoRandom(100000, 7);
    auto packed = gzipDeflate(in);
    ASSERT_TRUE(packed);
    // The name matters: gzip -d drops the .gz suffix, so the unpacked bytes land in list.qlz.
    writeBytes(dir.file("list.qlz.gz"), *packed);
    ASSERT_TRUE(succeeds("gzip -d '" + dir.file("list.qlz.gz") + "'"));
    EXPECT_EQ(readBytes(dir.file("list.qlz")), in);
}

TEST(Gzip, ReadsWhatTheGzipToolWrote) {
    TempDir dir;
    Bytes in = pseudoRandom(50000, 9);
    writeBytes(dir.file("plain"), in);
    ASSERT_TRUE(succeeds("gzip -9 '" + dir.file("plain") + "'"));
    auto back = gzipInflate(readBytes(dir.file("plain.gz")));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, in);
}

TEST(Gzip, InflatesZlibStreamsAndHighRatios) {
    Bytes zeros(1000000, 0);  // compresses far more than 1.5 : 1
    auto back = gzipInflate(zlibCompress(zeros));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, zeros);
}

TEST(Gzip, RefusesWhatIsNotOneWholeStream) {
    Bytes valid = *gzipDeflate(pseudoRandom(20000, 3));
    Bytes truncated(valid.begin(), valid.begin() + long(valid.size() / 2));
    Bytes damaged = valid;
    // XOR with a non-zero mask is sure to change a byte, whatever it held.
    damaged[valid.size() / 2] ^= 0xFF;
    damaged[valid.size() / 2 + 1] ^= 0x5A;
    auto join = [](Bytes a, const Bytes& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // Joined zlib streams are refused below, while joined gzip members are accepted in the next
    // test.
    Bytes zlibStream = zlibCompress(pseudoRandom(1000, 4));
    struct Case {
        const char* what;
        Bytes input;
    } cases[] = {
        {"plain text", bytesOf("this is not compressed at all")},
        {"truncated", truncated},
        {"header only", Bytes(valid.begin(), valid.begin() + 10)},
        {"damaged", damaged},
        {"trailing garbage", join(valid, bytesOf("garbage"))},
        {"one trailing byte", join(valid, Bytes{0})},
        {"trailing zeros", join(valid, Bytes(64, 0))},
        {"a whole member, then half of another", join(valid, truncated)},
        {"a zlib stream with more after it", join(zlibStream, zlibStream)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(gzipInflate(c.input));
    }
}

TEST(Gzip, JoinsTheMembersOfAMultiMemberFile) {
    // What `cat a.gz b.gz` makes, and what the gzip tool reads back whole.
    TempDir dir;
    Bytes a = pseudoRandom(30000, 11), b = pseudoRandom(5, 12), c = pseudoRandom(70000, 13);
    Bytes packed;
    for (const Bytes* part : {&a, &b, &c}) {
        Bytes m = *gzipDeflate(*part);
        packed.insert(packed.end(), m.begin(), m.end());
    }
    Bytes whole = a;
    whole.insert(whole.end(), b.begin(), b.end());
    whole.insert(whole.end(), c.begin(), c.end());
    auto back = gzipInflate(packed);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, whole);
    writeBytes(dir.file("joined.gz"), packed);
    ASSERT_TRUE(succeeds("gzip -d '" + dir.file("joined.gz") + "'"));
    EXPECT_EQ(readBytes(dir.file("joined")), whole);
    // The cap counts every member together.
    EXPECT_FALSE(gzipInflate(packed, whole.size() - 1));
    // 30000 + 5 + 70000 = 100005 bytes, so 100004 refuses and 100005 passes. Each member alone
    // fits under both caps.
    EXPECT_TRUE(gzipInflate(packed, whole.size()));
}

TEST(Gzip, RefusesAnInflationBombAtTheCap) {
    Bytes big(8 * 1024 * 1024, 'A');
    Bytes packed = *gzipDeflate(big);
    // Packed at least 128 : 1, the input itself is far below the 1 MiB cap, so only the inflated
    // size can cause the refusal.
    ASSERT_LT(packed.size(), 64u * 1024);
    EXPECT_FALSE(gzipInflate(packed, 1024 * 1024));    // beyond the cap: refused whole
    EXPECT_TRUE(gzipInflate(packed, big.size()));      // exactly at the cap: fine
    EXPECT_FALSE(gzipInflate(packed, big.size() - 1));
}
