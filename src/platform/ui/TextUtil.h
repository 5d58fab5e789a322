// UTF-8 / UTF-16 helpers for the text views (their ranges count UTF-16 units).
#pragma once

#include <cstddef>
#include <string>
#include <utility>

namespace ql {

std::u16string utf8ToUtf16(const std::string& s);  // invalid bytes become U+FFFD
std::string utf16ToUtf8(const std::u16string& s);  // lone surrogates become U+FFFD
// Byte offsets of code-point starts, plus s.size() at the end.
std::size_t utf8CodePointCount(const std::string& s);
// The first n code points.
std::string utf8Prefix(const std::string& s, std::size_t n);
std::string utf8Suffix(const std::string& s, std::size_t fromCodePoint);
// The code points of a text (invalid bytes become U+FFFD).
std::u32string utf8ToUtf32(const std::string& s);
std::string utf32ToUtf8(const std::u32string& s);

// Simple one-to-one case mapping for the scripts of keyboard layouts: Latin-1, Latin
// Extended-A, Greek and Cyrillic. Other characters are returned unchanged (so is ß, whose
// upper-case form is two letters).
char32_t simpleUpperCase(char32_t c);
char32_t simpleLowerCase(char32_t c);
std::string simpleUpperCase(const std::string& utf8);
std::string simpleLowerCase(const std::string& utf8);

// The canonical decomposition of a Latin letter with a grave, acute, circumflex, tilde or
// diaeresis: {base letter, combining mark}; {c, 0} for any other character.
std::pair<char32_t, char32_t> decomposeAccentedLetter(char32_t c);

}  // namespace ql
