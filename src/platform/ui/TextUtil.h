// UTF-8 / UTF-16 helpers for the text views (their ranges count UTF-16 units).
#pragma once

#include <cstddef>
#include <string>

namespace ql {

std::u16string utf8ToUtf16(const std::string& s);  // invalid bytes become U+FFFD
std::string utf16ToUtf8(const std::u16string& s);  // lone surrogates become U+FFFD
// Byte offsets of code-point starts, plus s.size() at the end.
std::size_t utf8CodePointCount(const std::string& s);
// The first n code points.
std::string utf8Prefix(const std::string& s, std::size_t n);
std::string utf8Suffix(const std::string& s, std::size_t fromCodePoint);

}  // namespace ql
