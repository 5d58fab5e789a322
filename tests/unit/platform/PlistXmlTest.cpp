// The defaults store's own XML property-list reader and writer: what one writes the other
// and libplist read back the same, and what libplist writes they read the same.
#include "platform/PlistXml.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ql {
namespace {

struct Case {
    const char* what;
    Value value;
};

std::vector<Case> cases() {
    Bytes binary;
    for (int i = 0; i < 300; ++i) binary.push_back(uint8_t(i * 7));
    return {
        {"booleans", Value(Value::Array{Value(true), Value(false)})},
        {"integers", Value(Value::Array{Value(0), Value(-1), Value(5900), Value(int64_t(-9223372036854775807LL - 1)),
                                        Value(int64_t(9223372036854775807LL))})},
        {"texts", Value(Value::Array{Value(""), Value("plain"), Value("a < b & c > d \"quoted\" 'single'"),
                                     Value("Büro Zürich ☃ 😀"), Value("  blanks kept \n\t and lines  ")})},
        {"data", Value(Value::Array{Value(Bytes{}), Value(Bytes{1}), Value(Bytes{1, 2}), Value(binary)})},
        {"empty containers", Value(Value::Dict{{"a", Value(Value::Array{})}, {"d", Value(Value::Dict{})}})},
        {"nested",
         Value(Value::Dict{{"manualServerList",
                            Value(Value::Dict{{"manualServer0", Value(Value::Dict{{"name", Value("Office")},
                                                                                  {"port", Value(5901)},
                                                                                  {"password", Value(Bytes{9, 8, 7})},
                                                                                  {"encodingsArray",
                                                                                   Value(Value::Array{Value(7), Value(-251)})}})}})},
                           {"selectedServerTab", Value(2)},
                           {"key with <markup> & more", Value("v")}})},
        {"real and date", Value(Value::Array{Value(0.75), Value(-3.5e10), Value(Date{1392408000})})},
        {"object reference", Value(Value::Array{Value(Uid{42})})},
    };
}

TEST(PlistXmlTest, EachWritesWhatTheOtherReads) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        // Ours written, libplist and ours read.
        const std::string ours = plistxml::document(c.value);
        auto byLibrary = Value::fromPlist(ours);
        ASSERT_TRUE(byLibrary);
        EXPECT_EQ(*byLibrary, c.value);
        auto byUs = plistxml::parse(ours);
        ASSERT_TRUE(byUs);
        EXPECT_EQ(*byUs, c.value);
        // libplist written, ours read.
        auto fromLibrary = plistxml::parse(c.value.toXmlPlist());
        ASSERT_TRUE(fromLibrary);
        EXPECT_EQ(*fromLibrary, c.value);
    }
}

TEST(PlistXmlTest, TextsThatAreNotUtf8AreWrittenAsTheLibraryReadsThem) {
    Value v(Value::Array{Value(std::string("quali\xF5y"))});
    auto back = Value::fromPlist(plistxml::document(v));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, *Value::fromPlist(v.toXmlPlist()));
}

// What XML cannot hold (NUL, the C0 controls but TAB, LF and CR, U+FFFE, U+FFFF) is left
// out of texts and keys; everything else, CR and CR LF included, reads back the same, by
// this reader and by libplist. The document is never one that a reader refuses.
TEST(PlistXmlTest, TextsAreWrittenAsEveryReaderTakesThem) {
    struct Case {
        std::string text, kept;
    };
    std::vector<Case> cases = {
        {std::string("a\0b", 3), "ab"},
        {"\x01\x02\x08\x0B\x0C\x1F", ""},
        {"tab\tline\nreturn\r", "tab\tline\nreturn\r"},
        {"a\r\nb", "a\r\nb"},
        {"\xEF\xBF\xBEx\xEF\xBF\xBF", "x"},               // U+FFFE, U+FFFF
        {"\x7F\xC2\x85\xEF\xBF\xBD", "\x7F\xC2\x85\xEF\xBF\xBD"},  // DEL, NEL, U+FFFD: XML holds them
        {"\xF0\x9F\x98\x80 \xE2\x98\x83", "\xF0\x9F\x98\x80 \xE2\x98\x83"},
    };
    std::string everyByte;
    for (int b = 1; b < 128; ++b) everyByte += char(b);
    std::string everyByteKept = "\t\n\r";
    for (int b = 0x20; b < 128; ++b) everyByteKept += char(b);
    cases.push_back({everyByte, everyByteKept});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Value v(Value::Dict{{"k" + c.text, Value(Value::Array{Value(c.text)})}});
        const Value kept(Value::Dict{{"k" + c.kept, Value(Value::Array{Value(c.kept)})}});
        const std::string doc = plistxml::document(v);
        auto byUs = plistxml::parse(doc);
        ASSERT_TRUE(byUs);
        EXPECT_EQ(*byUs, kept);
        auto byLibrary = Value::fromPlist(doc);
        ASSERT_TRUE(byLibrary);
        EXPECT_EQ(*byLibrary, kept);
    }
}

// A value nested deeper than any reader takes cannot be written whole: the writer says so
// instead of leaving a document that does not read.
TEST(PlistXmlTest, AValueTooDeepIsNotWritten) {
    Value deep(Value::Array{});
    for (int i = 0; i < Value::kMaxDepth + 2; ++i) deep = Value(Value::Dict{{"k", deep}});
    std::string out;
    EXPECT_FALSE(plistxml::appendValue(out, deep, 1));
    EXPECT_EQ(plistxml::document(deep), "");
    std::string fine;
    EXPECT_TRUE(plistxml::appendValue(fine, Value(Value::Dict{{"k", Value(1)}}), 1));
}

TEST(PlistXmlTest, AnythingElseIsRefused) {
    using namespace std::string_view_literals;
    const std::string_view bad[] = {
        "",
        "<plist version=\"1.0\"><dict><key>k</key><integer>1",       // cut short
        "<plist version=\"1.0\"><dict><key>k</key></dict></plist>",  // a key without a value
        "<plist version=\"1.0\"><dict><string>x</string></dict></plist>",
        "<plist version=\"1.0\"><array><foo/></array></plist>",
        "<plist version=\"1.0\"><str\0ing>a</string></plist>"sv,  // a NUL in markup
        "<plist version=\"1.0\"><string>x</string></plist>\xEF\xBB\xBF",  // a byte-order mark, not at the start
        "<plist version=\"1.0\"><string>a&bogus;b</string></plist>",
        "<plist version=\"1.0\"><integer>12x</integer></plist>",
        "<plist version=\"1.0\"><data>%%%</data></plist>",
        "<plist version=\"1.0\"><true>yes</true></plist>",
        "<plist version=\"1.0\"><string>x</string></plist> trailing",
    };
    for (const std::string_view text : bad) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(plistxml::parse(text));
    }
    // Nesting beyond what the general reader accepts.
    std::string deep = "<plist version=\"1.0\">";
    for (int i = 0; i < Value::kMaxDepth + 10; ++i) deep += "<array>";
    for (int i = 0; i < Value::kMaxDepth + 10; ++i) deep += "</array>";
    deep += "</plist>";
    EXPECT_FALSE(plistxml::parse(deep));
}

// A NUL character in a text (raw, as a character reference, in a CDATA section) is left
// out, as the writer leaves it out; a UTF-8 byte-order mark before the document is read
// past, by both readers.
TEST(PlistXmlTest, ANulInATextIsLeftOutAndAByteOrderMarkReadPast) {
    using namespace std::string_view_literals;
    const Value ab(Value::Dict{{"k", Value("ab")}});
    const struct {
        std::string_view text;
        Value value;
    } cases[] = {
        {"<plist version=\"1.0\"><dict><key>k</key><string>a&#0;b</string></dict></plist>", ab},
        {"<plist version=\"1.0\"><dict><key>k</key><string>&#x00;a\0b\0</string></dict></plist>"sv, ab},
        {"<plist version=\"1.0\"><dict><key>k</key><string><![CDATA[a\0b]]></string></dict></plist>"sv, ab},
        {"<plist version=\"1.0\"><dict><key>a&#0;b</key><integer>1</integer></dict></plist>",
         Value(Value::Dict{{"ab", Value(1)}})},
        {"\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>k</key>"
         "<string>ab</string></dict></plist>",
         ab},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto v = plistxml::parse(c.text);
        ASSERT_TRUE(v);
        EXPECT_EQ(*v, c.value);
        std::vector<plistxml::DeferredValue> deferred;
        auto top = plistxml::parseTopLevel(c.text, 1 << 20, deferred);
        ASSERT_TRUE(top);
        EXPECT_EQ(Value(*top), c.value);
    }
}

TEST(PlistXmlTest, LargeTopLevelValuesAreLeftForLaterAndElementsTransformed) {
    Value::Dict list;
    for (int i = 0; i < 200; ++i)
        list["s" + std::to_string(i)] = Value(Value::Dict{{"name", Value("Computer " + std::to_string(i))},
                                                          {"port", Value(5900)}});
    const std::string text = plistxml::document(Value(Value::Dict{{"big", Value(list)}, {"small", Value(3)}}));
    std::vector<plistxml::DeferredValue> deferred;
    auto top = plistxml::parseTopLevel(text, 1024, deferred);
    ASSERT_TRUE(top);
    EXPECT_EQ((*top)["small"], Value(3));
    EXPECT_EQ(top->count("big"), 0u);
    ASSERT_EQ(deferred.size(), 1u);
    EXPECT_EQ(deferred[0].key, "big");
    // Read later, each element through the transform as it is read.
    int seen = 0;
    auto big = plistxml::parse(deferred[0].text, [&](const std::string&, Value&& v) {
        ++seen;
        v.erase("port");
        return std::move(v);
    });
    ASSERT_TRUE(big);
    EXPECT_EQ(seen, 200);
    EXPECT_EQ(big->dict().size(), 200u);
    EXPECT_FALSE((*big)["s7"].has("port"));
    EXPECT_EQ((*big)["s7"]["name"].asString(), "Computer 7");
    // Nothing is left for later below the size given.
    top = plistxml::parseTopLevel(text, text.size(), deferred);
    ASSERT_TRUE(top);
    EXPECT_TRUE(deferred.empty());
    EXPECT_EQ((*top)["big"].dict().size(), 200u);
}

}  // namespace
}  // namespace ql
