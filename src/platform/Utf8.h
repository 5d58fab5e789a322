// UTF-8 encoding and decoding shared by the string tables, the text views and the
// property-list reader.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ql {

// Appends the UTF-8 form of one code point; a surrogate or a value past U+10FFFF
// becomes U+FFFD.
void appendUtf8(std::string& out, char32_t cp);

// Decodes the code point at s[i] and moves i past it. A byte that cannot start a sequence,
// a cut sequence, an overlong form, a surrogate or a value past U+10FFFF gives U+FFFD.
char32_t decodeUtf8(std::string_view s, std::size_t& i);

// The text with every ill-formed sequence replaced by U+FFFD; a well-formed text is
// returned as it is.
bool isValidUtf8(std::string_view s);
std::string validUtf8(std::string_view s);

// Whether XML 1.0 (and so a property list) can hold the code point: not NUL, no C0
// control other than TAB, LF and CR, not U+FFFE or U+FFFF.
bool isXmlChar(char32_t cp);
// The text as a property list can keep it: well-formed UTF-8 (see validUtf8), without the
// code points isXmlChar refuses. A text that is already so is returned as it is.
bool isXmlText(std::string_view s);
std::string xmlText(std::string_view s);
// Whether the text holds a control character: U+0000 to U+001F, U+007F to U+009F.
bool hasControlCharacter(std::string_view s);

}  // namespace ql

namespace ql {

// The code points of a UTF-8 text; a byte that does not start a well-formed sequence
// (overlong forms and surrogates included) becomes one U+FFFD.
std::u32string decodeUtf8(const std::string& text);

}  // namespace ql
