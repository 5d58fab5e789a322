#include "platform/Value.h"

#include <gtest/gtest.h>

#include <string>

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
