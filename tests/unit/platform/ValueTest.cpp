#include "platform/Value.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/Utf8.h"

namespace ql {
namespace {

Value sample() {
    Value v;
    v.set("flag", true);
    v.set("off", false);
    v.set("one", 1);
    v.set("zero", 0);
    v.set("negative", -42);
    v.set("big", int64_t(1) << 40);
    v.set("min", std::numeric_limits<int64_t>::min());
    v.set("real", 2.5);
    v.set("name", "Büro-PC <&>");
    v.set("empty", "");
    v.set("data", Bytes{0, 1, 2, 0xff, 0x80});
    v.set("when", Date{1700000000});
    v.set("ref", Uid{7});
    Value::Array list{Value(1), Value("two"), Value(Value::Dict{{"x", Value(3.0)}}), Value(Value::Array{})};
    v.set("list", list);
    Value inner;
    inner.set("deeper", Value::Dict{{"k", Value(true)}});
    v.set("inner", inner);
    v.set("nothing", Value::Dict{});
    return v;
}

TEST(ValueTest, PlistRoundTripsKeepEveryType) {
    const Value v = sample();
    for (bool binary : {false, true}) {
        SCOPED_TRACE(binary ? "binary" : "xml");
        std::optional<Value> back = binary ? Value::fromPlist(v.toBinaryPlist()) : Value::fromPlist(v.toXmlPlist());
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(v, *back);
        // Booleans stay booleans and integers stay integers.
        EXPECT_TRUE((*back)["flag"].isBool());
        EXPECT_TRUE((*back)["off"].isBool());
        EXPECT_TRUE((*back)["one"].isInteger());
        EXPECT_TRUE((*back)["zero"].isInteger());
        EXPECT_EQ(-42, (*back)["negative"].asInt());
        EXPECT_TRUE((*back)["real"].isReal());
        EXPECT_TRUE((*back)["ref"].isUid());
        EXPECT_EQ(7u, (*back)["ref"].uid().value);
        EXPECT_EQ((Bytes{0, 1, 2, 0xff, 0x80}), (*back)["data"].data());
    }
}

TEST(ValueTest, BinaryPlistKeepsFractionsOfDates) {
    Value v(Value::Array{Value(Date{1700000000.25}), Value(Date{-100000.5}), Value(Date{978307200})});
    auto back = Value::fromPlist(v.toBinaryPlist());
    ASSERT_TRUE(back);
    ASSERT_EQ(3u, back->array().size());
    EXPECT_NEAR(1700000000.25, back->array()[0].date().secondsSince1970, 1e-6);
    EXPECT_NEAR(-100000.5, back->array()[1].date().secondsSince1970, 1e-6);
    EXPECT_NEAR(978307200, back->array()[2].date().secondsSince1970, 1e-6);
}

TEST(ValueTest, ADateOutOfRangeReadsAsOneThatSurvivesTheBinaryForm) {
    // A binary plist holding one date, as its 8-byte real, and nothing else.
    for (double seconds : {-1.4e47, 1.4e47, 3e9, -3e9, 8589934592.5, -3e9 - 0.25}) {
        SCOPED_TRACE(seconds);
        uint64_t bits = 0;
        std::memcpy(&bits, &seconds, sizeof bits);
        Bytes file{'b', 'p', 'l', 'i', 's', 't', '0', '0', 0x33};
        for (int i = 7; i >= 0; --i) file.push_back(uint8_t(bits >> (8 * i)));
        file.push_back(0x08);  // offset table
        Bytes trailer(32, 0);
        trailer[6] = 1;   // offset size
        trailer[7] = 1;   // reference size
        trailer[15] = 1;  // one object
        trailer[31] = 17; // offset table at byte 17
        file.insert(file.end(), trailer.begin(), trailer.end());
        auto read = Value::fromPlist(file);
        ASSERT_TRUE(read);
        ASSERT_TRUE(read->isDate());
        auto back = Value::fromPlist(read->toBinaryPlist());
        ASSERT_TRUE(back);
        EXPECT_EQ(read->date().secondsSince1970, back->date().secondsSince1970);
    }
}

TEST(ValueTest, NullsAreLeftOutOfPlists) {
    Value v;
    v.set("keep", 1);
    v.set("drop", nullptr);
    v.set("list", Value::Array{Value(1), Value(), Value(2)});
    auto back = Value::fromPlist(v.toXmlPlist());
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->has("drop"));
    EXPECT_EQ(2u, (*back)["list"].array().size());
    EXPECT_EQ("", Value().toXmlPlist());
    EXPECT_TRUE(Value().toBinaryPlist().empty());
}

// A binary property list of `n` objects where object i is an array holding the objects
// listed in refs[i] (4-byte references and offsets).
Bytes binaryArrays(const std::vector<std::vector<uint32_t>>& refs, uint64_t top = 0) {
    auto be = [](Bytes& out, uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
    };
    Bytes out{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    std::vector<uint64_t> offsets;
    for (const auto& r : refs) {
        offsets.push_back(out.size());
        if (r.size() < 15) {
            out.push_back(uint8_t(0xA0 | r.size()));
        } else {
            out.push_back(0xAF);
            out.push_back(0x12);
            be(out, r.size(), 4);
        }
        for (uint32_t x : r) be(out, x, 4);
    }
    uint64_t table = out.size();
    for (uint64_t o : offsets) be(out, o, 4);
    out.insert(out.end(), 6, 0);
    out.push_back(4);
    out.push_back(4);
    be(out, refs.size(), 8);
    be(out, top, 8);
    be(out, table, 8);
    return out;
}

Bytes chainOfArrays(size_t n) {
    std::vector<std::vector<uint32_t>> refs(n);
    for (size_t i = 0; i + 1 < n; ++i) refs[i] = {uint32_t(i + 1)};
    return binaryArrays(refs);
}

std::string xmlNest(size_t n) {
    std::string s = "<?xml version=\"1.0\"?><plist version=\"1.0\">";
    for (size_t i = 0; i < n; ++i) s += "<array>";
    for (size_t i = 0; i < n; ++i) s += "</array>";
    return s + "</plist>";
}

TEST(ValueTest, NestingIsBoundedBeforeTheLibrarySeesTheBytes) {
    // Deep enough to overflow the stack of a recursive reader: refused up front.
    EXPECT_FALSE(Value::fromPlist(chainOfArrays(200000)).has_value());
    EXPECT_FALSE(Value::fromPlist(xmlNest(200000)).has_value());
    EXPECT_FALSE(Value::fromPlist(chainOfArrays(Value::kMaxDepth + 2)).has_value());
    // Within the bound: read.
    EXPECT_TRUE(Value::fromPlist(chainOfArrays(Value::kMaxDepth - 1)).has_value());
    EXPECT_TRUE(Value::fromPlist(xmlNest(Value::kMaxDepth - 1)).has_value());
    // Shared objects are fine; cycles and dangling references are not.
    auto shared = Value::fromPlist(binaryArrays({{1, 1, 1}, {2, 2}, {}}));
    ASSERT_TRUE(shared.has_value());
    EXPECT_EQ(3u, shared->array().size());
    EXPECT_FALSE(Value::fromPlist(binaryArrays({{1}, {0}})).has_value());
    EXPECT_FALSE(Value::fromPlist(binaryArrays({{0}})).has_value());
    EXPECT_FALSE(Value::fromPlist(binaryArrays({{5}})).has_value());
    EXPECT_FALSE(Value::fromPlist(binaryArrays({{}}, 3)).has_value());
    std::vector<std::vector<uint32_t>> wide(2);
    wide[0].assign(20, 1);  // a long count field
    EXPECT_TRUE(Value::fromPlist(binaryArrays(wide)).has_value());
}

TEST(ValueTest, SharedContainersCannotUnfoldIntoAHugeTree) {
    // Each array holds the next one twice: 64 objects in a few hundred bytes that unfold
    // into 2^63 nodes. Refused up front instead of being expanded.
    std::vector<std::vector<uint32_t>> doubling(64);
    for (uint32_t i = 0; i + 1 < doubling.size(); ++i) doubling[i] = {i + 1, i + 1};
    EXPECT_FALSE(Value::fromPlist(binaryArrays(doubling)).has_value());
    // A few levels of sharing unfold into a small tree: still read, every copy in place.
    std::vector<std::vector<uint32_t>> few(5);
    for (uint32_t i = 0; i + 1 < few.size(); ++i) few[i] = {i + 1, i + 1};
    auto v = Value::fromPlist(binaryArrays(few));
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(2u, v->array()[1].array()[1].array()[0].array().size());
}

TEST(ValueTest, MalformedInputIsRefused) {
    const Bytes good = sample().toBinaryPlist();
    const std::string xml = sample().toXmlPlist();
    struct Case {
        const char* what;
        Bytes bytes;
    };
    std::string deep;
    for (int i = 0; i < Value::kMaxDepth + 50; ++i) deep += "<array>";
    for (int i = 0; i < Value::kMaxDepth + 50; ++i) deep += "</array>";
    deep = "<?xml version=\"1.0\"?><plist version=\"1.0\">" + deep + "</plist>";
    const Case cases[] = {
        {"empty", {}},
        {"text", Bytes{'h', 'e', 'l', 'l', 'o'}},
        {"truncated binary", Bytes(good.begin(), good.begin() + long(good.size() / 2))},
        {"binary header only", Bytes{'b', 'p', 'l', 'i', 's', 't', '0', '0'}},
        {"truncated xml", Bytes(xml.begin(), xml.begin() + long(xml.size() / 2))},
        {"too deep", Bytes(deep.begin(), deep.end())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(Value::fromPlist(c.bytes).has_value());
    }
}

// A binary property list whose only object is one text: `marker` 0x5_ (8-bit) or 0x6_
// (UTF-16, big-endian units in `body`), the count in the marker's low half.
Bytes binaryText(uint8_t marker, const Bytes& body) {
    Bytes out{'b', 'p', 'l', 'i', 's', 't', '0', '0', marker};
    out.insert(out.end(), body.begin(), body.end());
    const auto table = uint8_t(out.size());
    out.push_back(8);  // the object's offset
    out.insert(out.end(), 6, 0);
    out.push_back(1);  // offset size
    out.push_back(1);  // reference size
    for (uint64_t v : {uint64_t(1), uint64_t(0), uint64_t(table)})
        for (int i = 7; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
    return out;
}

TEST(ValueTest, TextThatIsNotUtf8ReadsAsReplacementCharactersAndSurvivesEveryForm) {
    // The binary writer used to cut a text at its first byte that is not UTF-8, so a key
    // "quali\xF5y" read from an XML file came back from the binary form as "quali".
    struct Case {
        const char* what;
        std::string raw, read;
    };
    const Case cases[] = {
        {"impossible byte", "quali\xF5y", "quali\xEF\xBF\xBDy"},
        {"cut at the end", "caf\xC3", "caf\xEF\xBF\xBD"},
        {"overlong slash", "a\xC0\xAF" "b", "a\xEF\xBF\xBD" "b"},
        {"surrogate", "x\xED\xA0\x80", "x\xEF\xBF\xBD"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD"},
        {"well formed", "B\xC3\xBCro \xF0\x9F\x98\x80 \xEF\xBF\xBD", "B\xC3\xBCro \xF0\x9F\x98\x80 \xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>" + c.raw +
                                "</key><string>" + c.raw + "</string><key>plain</key><string>1</string></dict></plist>";
        auto v = Value::fromPlist(xml);
        ASSERT_TRUE(v.has_value());
        ASSERT_TRUE(v->has(c.read));
        EXPECT_EQ(c.read, (*v)[c.read].asString());
        EXPECT_EQ(2u, v->dict().size());
        for (bool binary : {false, true}) {
            SCOPED_TRACE(binary ? "binary" : "xml");
            auto back = binary ? Value::fromPlist(v->toBinaryPlist()) : Value::fromPlist(v->toXmlPlist());
            ASSERT_TRUE(back.has_value());
            EXPECT_EQ(*v, *back);
        }
        // A text made in the application (a launch URL's name, say) is written the same way.
        Value made;
        made.set(c.raw, c.raw);
        auto back = Value::fromPlist(made.toBinaryPlist());
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(c.read, (*back)[c.read].asString());
    }
    // Binary files: 8-bit texts with bytes past ASCII and UTF-16 with a lone surrogate.
    auto latin = Value::fromPlist(binaryText(0x53, Bytes{'a', 0xE9, 'b'}));
    ASSERT_TRUE(latin.has_value());
    EXPECT_EQ("a\xEF\xBF\xBD" "b", latin->asString());
    auto lone = Value::fromPlist(binaryText(0x62, Bytes{0xD8, 0x00, 0x00, 'z'}));
    ASSERT_TRUE(lone.has_value());
    EXPECT_TRUE(isValidUtf8(lone->asString())) << lone->asString();
    EXPECT_EQ(*lone, *Value::fromPlist(lone->toBinaryPlist()));
}

TEST(ValueTest, LenientReadersAndStrictAccessors) {
    struct Case {
        Value v;
        bool b;
        int64_t i;
        double d;
        std::string s;
    };
    const Case cases[] = {
        {Value(true), true, 1, 1.0, "1"},
        {Value(0), false, 0, 0.0, "0"},
        {Value(-7), true, -7, -7.0, "-7"},
        {Value(2.75), true, 2, 2.75, "2.75"},
        {Value("YES"), true, 99, 99.0, "YES"},
        {Value("true"), true, 99, 99.0, "true"},
        {Value("no"), false, 99, 99.0, "no"},
        {Value(" 5900 "), true, 5900, 5900.0, " 5900 "},
        {Value("-12abc"), true, -12, -12.0, "-12abc"},
        {Value("0.5"), false, 0, 0.5, "0.5"},
        {Value("99999999999999999999999"), true, std::numeric_limits<int64_t>::max(), 1e23, "99999999999999999999999"},
        {Value(), false, 99, 99.0, "def"},
        {Value(Bytes{1}), false, 99, 99.0, "def"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.s);
        EXPECT_EQ(c.b, c.v.asBool(false));
        EXPECT_EQ(c.i, c.v.asInt(99));
        EXPECT_DOUBLE_EQ(c.d, c.v.asDouble(99.0));
        EXPECT_EQ(c.s, c.v.asString("def"));
    }
    Value s("text");
    EXPECT_TRUE(s.data().empty());
    EXPECT_TRUE(s.array().empty());
    EXPECT_TRUE(s.dict().empty());
    EXPECT_TRUE(s["missing"].isNull());
    s.set("k", 1);  // a non-dictionary becomes one when written to
    EXPECT_TRUE(s.isDict());
    EXPECT_EQ(1, s["k"].asInt());
    s.erase("k");
    EXPECT_FALSE(s.has("k"));
    EXPECT_NE(Value(1), Value(true));
    EXPECT_NE(Value(1), Value(1.0));
}

}  // namespace
}  // namespace ql
