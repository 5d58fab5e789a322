// Small text helpers shared across the layers: case folding, trimming, reading the
// leading integer of a text, and host and port texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ql {

// `s` with A-Z turned into a-z; every other byte (UTF-8 included) stays as it is.
std::string asciiLowercase(std::string s);

// The form of `s` under which texts that differ only in case are equal, in any script
// ("Büro" and "BÜRO", "été" and "ÉTÉ", "Straße" and "STRASSE"): Unicode's canonical
// caseless match, the case folding of the decomposed text, decomposed again (GLib does
// both), so a precomposed and a decomposed "ü" are equal too. Compare keys, never show
// them. A text that is not UTF-8 (or holds a NUL) has only A-Z folded.
std::string caselessKey(std::string_view s);

// The leading number of a text in the manner of the platform's string readers: leading
// blanks, an optional sign, decimal digits, saturating at the int64_t range. Returns false
// (and leaves `out` alone) when there is no digit.
bool leadingInteger(const std::string& s, int64_t& out);
// The same, 0 when there is no digit.
int64_t leadingInteger(const std::string& s);

// `s` without white space and line ends at either end.
std::string trimWhitespace(const std::string& s);

// A TCP port typed by a user: decimal digits only (blanks around them allowed), 1..65535.
std::optional<int> portNumber(const std::string& s);

// "host", "host:port", "[v6]", "[v6]:port" or a bare IPv6 address (two colons or more,
// kept whole) split into the host and the text after the port's colon ("" when none).
struct HostAndPort {
    std::string host;
    std::string portText;
};
HostAndPort splitHostAndPort(const std::string& s);

}  // namespace ql
