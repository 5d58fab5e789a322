// Small text helpers shared across the layers: case folding, trimming, reading the
// leading integer of a text, and host and port texts.
#pragma once

#include <locale.h>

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

// The order in which names are listed (computers in every list): as the user's language
// sorts text where the desktop's locale says how, and by the letters alone where it does
// not. A name's key is compared byte by byte with another's (std::string's operator<);
// keys of different names always differ, so the order is total and the same whatever the
// order a list was in. Keys are long: make one per name and sort by those.
//
// A key is the sequence of these parts, each ended by a NUL (no part holds one), so that
// the first part that differs decides:
//  1. The locale's collation of the name (strxfrm of its NFKC form: accented letters
//     among their base letters, case and accents weighed after the letters, punctuation
//     after that, and whatever else the language's rules say, such as a Swedish "Å" after
//     "Z"). Only with a locale that has rules of its own and UTF-8 text; under "C",
//     "POSIX" and "C.UTF-8" (CI, containers, many desktops) collation is the order of the
//     code points, which would put "Ålesund" after "Zebra", so this part is left out.
//  2. The letters without case and accents: the case folding decomposed with
//     compatibility (NFKD), non-spacing marks dropped ("Ålesund" → "alesund", "Éclair" →
//     "eclair", "ﬁ" → "fi"), in code point order. Without a locale this sorts Latin,
//     Greek, Cyrillic, then other scripts, and each name among its letters.
//  3. caselessKey: names that differ only in accents, unaccented first.
//  4. The name itself, so that names equal but for case (or for the form of a composed
//     letter) still have one order: upper case first.
// The locale is read once per process from the environment (LC_ALL, else LC_COLLATE,
// else LANG, as the C library reads it) into a locale object of its own: the process's
// own locale, which GLib's g_utf8_collate_key would follow, stays "C" in this program, and
// changing it would change it for every thread and library. Only the first 1,024 bytes of
// a name are collated; the other parts hold all of it.
class NameOrder {
public:
    // The order of the locale named as in LC_COLLATE ("sv_SE.UTF-8"); "", "C", "POSIX",
    // "C.UTF-8", and a locale that is not installed or not UTF-8 leave the collation out.
    explicit NameOrder(const std::string& localeName);
    ~NameOrder();
    NameOrder(const NameOrder&) = delete;
    NameOrder& operator=(const NameOrder&) = delete;

    // The order of the user's locale, made on first use and kept for the process.
    static const NameOrder& user();

    std::string key(std::string_view name) const;
    // Whether the locale's collation is in the keys.
    bool followsLocale() const { return locale_ != locale_t(0); }

private:
    locale_t locale_ = locale_t(0);
};

// NameOrder::user().key(name): the key that orders every list of computers by name.
std::string nameOrderKey(std::string_view name);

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
