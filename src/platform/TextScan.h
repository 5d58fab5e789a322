// Small text helpers shared across the layers: ASCII case folding and reading the leading
// integer of a text.
#pragma once

#include <cstdint>
#include <string>

namespace ql {

// `s` with A-Z turned into a-z; every other byte (UTF-8 included) stays as it is.
std::string asciiLowercase(std::string s);

// The leading number of a text in the manner of the platform's string readers: leading
// blanks, an optional sign, decimal digits, saturating at the int64_t range. Returns false
// (and leaves `out` alone) when there is no digit.
bool leadingInteger(const std::string& s, int64_t& out);
// The same, 0 when there is no digit.
int64_t leadingInteger(const std::string& s);

}  // namespace ql
