/*
 * Converts text between UTF-8, UTF-16 and UTF-32, maps letter case and splits accented letters.
 * The loops that read UTF-8 pass their byte index to decodeUtf8, which moves it on, so they have
 * no step of their own. Case mapping of a string goes through UTF-32: decode, map each code point
 * by itself, encode again. Nothing is kept between calls; the one table is constant.
 */
#include "platform/ui/TextUtil.h"

#include <cstdint>

#include "platform/Utf8.h"

namespace ql {


std::u16string utf8ToUtf16(const std::string& s) {
    std::u16string out;
    // Valid UTF-8 never gives more UTF-16 units than it has bytes (four bytes make two units), so
    // one reservation is enough for it.
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = decodeUtf8(s, i);
        if (cp >= 0x10000) {
            // U+1F600 becomes 0xF600 here; its upper ten bits are 0x3D and its lower ten 0x200,
            // which gives the pair D83D DE00.
            cp -= 0x10000;
            out += char16_t(0xD800 + (cp >> 10));
            out += char16_t(0xDC00 + (cp & 0x3FF));
        } else {
            out += char16_t(cp);
        }
    }
    return out;
}

std::string utf16ToUtf8(const std::u16string& s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        // A high surrogate counts as half of a pair only if a low one follows directly. D83D DE00
        // gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600, and the extra step skips the second
        // unit.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        appendUtf8(out, c);
    }
    return out;
}

std::size_t utf8CodePointCount(const std::string& s) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < s.size();) {
        decodeUtf8(s, i);
        ++n;
    }
    return n;
}

// An n beyond the end gives the whole text. The cut lies where decodeUtf8 stopped, so a sequence
// it reads as one code point is not split.
std::string utf8Prefix(const std::string& s, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < s.size(); ++k) decodeUtf8(s, i);
    return s.substr(0, i);
}

// Walks just as utf8Prefix does, so prefix and suffix for the same number join up to the whole
// text.
std::string utf8Suffix(const std::string& s, std::size_t from) {
    std::size_t i = 0;
    for (std::size_t k = 0; k < from && i < s.size(); ++k) decodeUtf8(s, i);
    return s.substr(i);
}

std::u32string utf8ToUtf32(const std::string& s) {
    std::u32string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) out += decodeUtf8(s, i);
    return out;
}

std::string utf32ToUtf8(const std::u32string& s) {
    std::string out;
    for (char32_t c : s) appendUtf8(out, c);
    return out;
}

// The first matching test returns, so the order matters where ranges overlap. Characters whose
// capital lies at an irregular distance have their own line, such as U+00FF, whose capital U+0178
// is outside Latin-1.
char32_t simpleUpperCase(char32_t c) {
    if (c >= 'a' && c <= 'z') return c - 0x20;
    if (c < 0x80) return c;
    if (c == 0xB5) return 0x39C;
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
    if (c == 0xFF) return 0x178;
    // Latin Extended-A pairs: upper case even, lower case odd, except the run from U+0139 to
    // U+0148 and from U+0179 to U+017E, where it is the other way round.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 0) ? c - 1 : c;
    // The excluded codes have no partner next to them. Elsewhere an odd code steps back by one:
    // U+0101 gives U+0100.
    if (c >= 0x100 && c <= 0x17F && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) return (c % 2 == 1) ? c - 1 : c;
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 0x20;
    // Final sigma shares its capital with the ordinary sigma, so upper case followed by lower case
    // gives U+03C3, not U+03C2.
    if (c == 0x3C2) return 0x3A3;
    if (c >= 0x3AC && c <= 0x3AF) return c == 0x3AC ? 0x386 : c - 0x25;
    if (c >= 0x3CC && c <= 0x3CE) return c == 0x3CC ? 0x38C : c - 0x3F;
    if (c >= 0x430 && c <= 0x44F) return c - 0x20;
    if (c >= 0x450 && c <= 0x45F) return c - 0x50;
    if (c >= 0x490 && c <= 0x4BF) return (c % 2 == 1) ? c - 1 : c;
    return c;
}

char32_t simpleLowerCase(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c + 0x20;
    if (c < 0x80) return c;
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
    // Must come before the pair rule below, which would turn this even code into U+0179.
    if (c == 0x178) return 0xFF;
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 1) ? c + 1 : c;
    if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x138 && c != 0x149 && c != 0x17F) return (c % 2 == 0) ? c + 1 : c;
    if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 0x20;
    if (c == 0x386) return 0x3AC;
    if (c >= 0x388 && c <= 0x38A) return c + 0x25;
    if (c == 0x38C) return 0x3CC;
    if (c == 0x38E || c == 0x38F) return c + 0x3F;
    if (c >= 0x410 && c <= 0x42F) return c + 0x20;
    if (c >= 0x400 && c <= 0x40F) return c + 0x50;
    if (c >= 0x490 && c <= 0x4BF) return (c % 2 == 0) ? c + 1 : c;
    return c;
}

// The result can differ in byte length from the input, since a letter and its capital may need
// different numbers of bytes.
std::string simpleUpperCase(const std::string& utf8) {
    std::u32string s = utf8ToUtf32(utf8);
    for (char32_t& c : s) c = simpleUpperCase(c);
    return utf32ToUtf8(s);
}

std::string simpleLowerCase(const std::string& utf8) {
    std::u32string s = utf8ToUtf32(utf8);
    for (char32_t& c : s) c = simpleLowerCase(c);
    return utf32ToUtf8(s);
}

// A zero mark tells the caller that nothing was split: U+00E9 gives {'e', U+0301}, while 'e' gives
// {'e', 0}.
std::pair<char32_t, char32_t> decomposeAccentedLetter(char32_t c) {
    // Base letters by mark: grave U+0300, acute U+0301, circumflex U+0302, tilde U+0303,
    // diaeresis U+0308.
    static const struct {
        char32_t composed, base, mark;
    } table[] = {
        {0xC0, 'A', 0x300}, {0xC1, 'A', 0x301}, {0xC2, 'A', 0x302}, {0xC3, 'A', 0x303}, {0xC4, 'A', 0x308},
        {0xC8, 'E', 0x300}, {0xC9, 'E', 0x301}, {0xCA, 'E', 0x302}, {0xCB, 'E', 0x308}, {0xCC, 'I', 0x300},
        {0xCD, 'I', 0x301}, {0xCE, 'I', 0x302}, {0xCF, 'I', 0x308}, {0xD1, 'N', 0x303}, {0xD2, 'O', 0x300},
        {0xD3, 'O', 0x301}, {0xD4, 'O', 0x302}, {0xD5, 'O', 0x303}, {0xD6, 'O', 0x308}, {0xD9, 'U', 0x300},
        {0xDA, 'U', 0x301}, {0xDB, 'U', 0x302}, {0xDC, 'U', 0x308}, {0xDD, 'Y', 0x301}, {0xE0, 'a', 0x300},
        {0xE1, 'a', 0x301}, {0xE2, 'a', 0x302}, {0xE3, 'a', 0x303}, {0xE4, 'a', 0x308}, {0xE8, 'e', 0x300},
        {0xE9, 'e', 0x301}, {0xEA, 'e', 0x302}, {0xEB, 'e', 0x308}, {0xEC, 'i', 0x300}, {0xED, 'i', 0x301},
        {0xEE, 'i', 0x302}, {0xEF, 'i', 0x308}, {0xF1, 'n', 0x303}, {0xF2, 'o', 0x300}, {0xF3, 'o', 0x301},
        {0xF4, 'o', 0x302}, {0xF5, 'o', 0x303}, {0xF6, 'o', 0x308}, {0xF9, 'u', 0x300}, {0xFA, 'u', 0x301},
        {0xFB, 'u', 0x302}, {0xFC, 'u', 0x308}, {0xFD, 'y', 0x301}, {0xFF, 'y', 0x308}, {0x178, 'Y', 0x308},
        {0x108, 'C', 0x302}, {0x109, 'c', 0x302}, {0x11C, 'G', 0x302}, {0x11D, 'g', 0x302}, {0x124, 'H', 0x302},
        {0x125, 'h', 0x302}, {0x128, 'I', 0x303}, {0x129, 'i', 0x303}, {0x134, 'J', 0x302}, {0x135, 'j', 0x302},
        {0x143, 'N', 0x301}, {0x144, 'n', 0x301}, {0x154, 'R', 0x301}, {0x155, 'r', 0x301}, {0x15A, 'S', 0x301},
        {0x15B, 's', 0x301}, {0x15C, 'S', 0x302}, {0x15D, 's', 0x302}, {0x168, 'U', 0x303}, {0x169, 'u', 0x303},
        {0x174, 'W', 0x302}, {0x175, 'w', 0x302}, {0x176, 'Y', 0x302}, {0x177, 'y', 0x302}, {0x179, 'Z', 0x301},
        {0x17A, 'z', 0x301}, {0x106, 'C', 0x301}, {0x107, 'c', 0x301}, {0x139, 'L', 0x301}, {0x13A, 'l', 0x301},
    };
    // The rows are not in code order (U+0178 comes before U+0108), so the search has to be linear.
    for (const auto& t : table)
        if (t.composed == c) return {t.base, t.mark};
    return {c, 0};
}

}  // namespace ql
