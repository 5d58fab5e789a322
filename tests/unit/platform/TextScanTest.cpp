/*
 * Pins down the text scanning and UTF-8 helpers with tables of inputs and expected results, run
 * row by row in a loop. The integer, port and host tables concentrate on the edges: empty text,
 * signs, overflow and stray characters. Caseless keys are compared only with one another, so their
 * actual form stays free to change. The UTF-8 test runs both ways, encoding code points and
 * decoding them again, then repairing ill-formed bytes. The tests share no state and may run in
 * any order.
 */
#include "platform/TextScan.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/Utf8.h"

namespace ql {
namespace {

// Digits must follow the sign directly, so "- 5" holds no number, while "0x10" yields 0 because
// reading stops at the x. Values out of range stop at the nearest limit instead of wrapping.
TEST(TextScan, LeadingIntegerReadsBlanksSignAndDigitsAndSaturates) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    struct Case {
        const char* text;
        bool found;
        int64_t value;
    } cases[] = {
        {"5900", true, 5900},
        {" \t\n+42abc", true, 42},
        {"-17 ", true, -17},
        {"9223372036854775807", true, kMax},
        {"9223372036854775808", true, kMax},
        {"-9223372036854775808", true, kMin},
        {"-99999999999999999999999", true, kMin},
        {"", false, 0},
        {"abc", false, 0},
        {"+", false, 0},
        {"- 5", false, 0},
        {"0x10", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A value that no row expects, so a write to the output shows up even where the result
        // would be 0.
        int64_t v = 12345;
        EXPECT_EQ(leadingInteger(c.text, v), c.found);
        EXPECT_EQ(v, c.found ? c.value : 12345);  // untouched when there is no number
        EXPECT_EQ(leadingInteger(c.text), c.value);
    }
}

// The bytes C3 84 are a capital letter outside ASCII; Unicode folding would turn them into C3 A4,
// but here they must stay.
TEST(TextScan, AsciiLowercaseLeavesOtherBytesAlone) {
    EXPECT_EQ(asciiLowercase("VNC://Host.Example:5900"), "vnc://host.example:5900");
    EXPECT_EQ(asciiLowercase("\xC3\x84rger \xC3\x9C"), "\xC3\x84rger \xC3\x9C");  // UTF-8 untouched
    EXPECT_EQ(asciiLowercase(""), "");
}

// Texts that differ only in case, in any script, share a key; others do not. Bytes that
// are not UTF-8 (or a NUL) are kept as they are, with only A-Z folded.
TEST(TextScan, CaselessKeysFoldUnicodeCase) {
    // The row with a NUL gives its length explicitly, since a string built from the bare literal
    // would end after "a".
    const std::pair<std::string, std::string> same[] = {
        {"Office", "OFFICE"},
        {"B\u00FCro", "B\u00DCRO"},
        {"\u00E9t\u00E9", "\u00C9T\u00C9"},
        {"Stra\u00DFe", "STRASSE"},
        {"Mu\u0308nchen", "M\u00DCNCHEN"},  // decomposed and precomposed
        {"\u03C3\u03BF\u03C2", "\u03A3\u039F\u03A3"},  // a final sigma
        {"\u212A", "k"},                      // the Kelvin sign
        {"\xFF Lab", "\xFF LAB"},
        {std::string("a\0B", 3), std::string("A\0b", 3)},
    };
    for (const auto& [a, b] : same) EXPECT_EQ(caselessKey(a), caselessKey(b)) << a << " / " << b;
    const std::pair<std::string, std::string> apart[] = {
        {"Gr\u00FCn", "Grun"},
        {"L\u0131nux", "LINUX"},  // a dotless i
        {"\xFF", "\xFE"},
        {"\xC3\x84\xFF", "\xC3\xA4\xFF"},  // not UTF-8: only A-Z folds
        {std::string("a\0b", 3), std::string("a\0c", 3)},
        {"", " "},
    };
    for (const auto& [a, b] : apart) EXPECT_NE(caselessKey(a), caselessKey(b)) << a << " / " << b;
}

// 4294967297 is 2^32 + 1, which would pass as port 1 if the value wrapped at 32 bits. Leading
// zeros are accepted and blanks around the digits are dropped, but a sign is refused.
TEST(TextScan, PortsAreDigitsFrom1To65535) {
    struct Case {
        const char* text;
        int port;  // 0: none
    } cases[] = {
        {"5900", 5900}, {" 1 ", 1},     {"65535", 65535}, {"0", 0},   {"65536", 0},  {"-1", 0},
        {"+22", 0},     {"59a", 0},     {"", 0},          {"  ", 0},  {"4294967297", 0},
        {"005900", 5900}, {"00022", 22}, {"99999999999999999999", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto p = portNumber(c.text);
        // An empty result is turned into 0, the table's mark for no port.
        EXPECT_EQ(p.value_or(0), c.port);
    }
    EXPECT_EQ(trimWhitespace(" \t a b \r\n"), "a b");
    EXPECT_EQ(trimWhitespace(" \n "), "");
}

// Without brackets, a text with several colons is all host, so "2001:db8::7" keeps its last group.
// A closed pair of brackets is stripped from the host, while an unclosed one leaves the text
// whole.
TEST(TextScan, HostAndPortSplitsAtThePortsColonOnly) {
    struct Case {
        const char* text;
        const char* host;
        const char* port;
    } cases[] = {
        {"pc1", "pc1", ""},
        {"pc1:5901", "pc1", "5901"},
        {"pc1:", "pc1", ""},
        {"[fe80::1]:5902", "fe80::1", "5902"},
        {"[2001:db8::5]", "2001:db8::5", ""},
        {"2001:db8::7", "2001:db8::7", ""},
        {"[::1", "[::1", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        HostAndPort hp = splitHostAndPort(c.text);
        EXPECT_EQ(hp.host, c.host);
        EXPECT_EQ(hp.portText, c.port);
    }
}

// The rows sit on both sides of each change in length: 7F/80, 7FF/800 and FFFF/10000. Surrogates
// and values above 10FFFF come out as U+FFFD.
TEST(Utf8, EncodesEveryLengthAndReplacesWhatIsNotACharacter) {
    struct Case {
        char32_t cp;
        const char* bytes;
    } cases[] = {
        {U'A', "A"},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {0xD800, "\xEF\xBF\xBD"},
        {0xDFFF, "\xEF\xBF\xBD"},
        {0x110000, "\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        // The leading "x" shows that encoding appends rather than overwrites, and is why decoding
        // starts at index 1.
        std::string out = "x";
        appendUtf8(out, c.cp);
        EXPECT_EQ(out, std::string("x") + c.bytes) << std::hex << uint32_t(c.cp);
        // Every encoding decodes back to what it stands for.
        size_t i = 1;
        // Decoding moves i past the sequence: for 0x800, three bytes take it from 1 to 4, the size
        // of the text.
        EXPECT_EQ((c.cp >= 0xD800 && c.cp <= 0xDFFF) || c.cp > 0x10FFFF ? 0xFFFD : c.cp, decodeUtf8(out, i));
        EXPECT_EQ(out.size(), i);
        EXPECT_TRUE(isValidUtf8(out));
    }
    // Ill-formed sequences: each becomes U+FFFD, and the text after them is kept.
    const std::pair<std::string, std::string> bad[] = {
        {"\xF5x", "\xEF\xBF\xBDx"},
        {"\xC3", "\xEF\xBF\xBD"},
        {"\xE2\x82x", "\xEF\xBF\xBD\xEF\xBF\xBDx"},
        {"\xC0\xAFx", "\xEF\xBF\xBDx"},
        {"\xED\xB0\x80", "\xEF\xBF\xBD"},
        {"\x80\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    // The number of replacements is not the number of bad bytes: E2 82 gives two, C0 AF only one.
    for (const auto& [in, out] : bad) {
        EXPECT_FALSE(isValidUtf8(in)) << in;
        EXPECT_EQ(out, validUtf8(in));
    }
}

}  // namespace
}  // namespace ql
