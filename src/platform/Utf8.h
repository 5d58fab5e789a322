// UTF-8 encoding shared by the string tables and the text views.
#pragma once

#include <string>

namespace ql {

// Appends the UTF-8 form of one code point; a surrogate or a value past U+10FFFF
// becomes U+FFFD.
void appendUtf8(std::string& out, char32_t cp);

}  // namespace ql
