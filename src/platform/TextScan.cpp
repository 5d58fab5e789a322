#include "platform/TextScan.h"

#include <glib.h>
#include <langinfo.h>
#include <string.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>

namespace ql {

namespace {
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool isAscii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

using Owned = std::unique_ptr<gchar, decltype(&g_free)>;
}  // namespace

std::string asciiLowercase(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

std::string caselessKey(std::string_view s) {
    // ASCII is its own decomposition, and folds to its lowercase.
    if (isAscii(s)) return asciiLowercase(std::string(s));
    // (With a length given, GLib takes a NUL for invalid too.)
    if (!g_utf8_validate(s.data(), gssize(s.size()), nullptr)) return asciiLowercase(std::string(s));
    Owned decomposed(g_utf8_normalize(s.data(), gssize(s.size()), G_NORMALIZE_NFD), g_free);
    if (!decomposed) return asciiLowercase(std::string(s));
    Owned folded(g_utf8_casefold(decomposed.get(), -1), g_free);
    Owned key(g_utf8_normalize(folded.get(), -1, G_NORMALIZE_NFD), g_free);
    return key ? std::string(key.get()) : std::string(folded.get());
}

namespace {

// Bytes of a name that the locale's collation looks at.
constexpr size_t kCollatedBytes = 1024;

// A locale name under which the C library collates by code point alone.
bool collatesByCodePoint(const std::string& name) {
    return name.empty() || name == "C" || name == "POSIX" || name.rfind("C.", 0) == 0 || name.rfind("C@", 0) == 0;
}

std::string withoutNul(std::string s) {
    s.erase(std::remove(s.begin(), s.end(), '\0'), s.end());
    return s;
}

// The letters-only part of a name's key, for UTF-8 text without NUL: the case folding, decomposed with
// compatibility, without non-spacing marks.
std::string baseLetters(std::string_view s) {
    Owned folded(g_utf8_casefold(s.data(), gssize(s.size())), g_free);
    Owned decomposed(g_utf8_normalize(folded.get(), -1, G_NORMALIZE_NFKD), g_free);
    if (!decomposed) return folded.get();
    std::string out;
    for (const gchar* p = decomposed.get(); *p;) {
        const gchar* next = g_utf8_next_char(p);
        if (g_unichar_type(g_utf8_get_char(p)) != G_UNICODE_NON_SPACING_MARK) out.append(p, size_t(next - p));
        p = next;
    }
    return out;
}

// The collation part of a name's key, for UTF-8 text without NUL, added to `out`: at most
// kCollatedBytes of it (whole characters) in NFKC, transformed by the locale's collation.
void appendCollated(std::string& out, std::string_view s, locale_t locale) {
    if (s.size() > kCollatedBytes) {
        const gchar* end = g_utf8_find_prev_char(s.data(), s.data() + kCollatedBytes + 1);
        s = s.substr(0, end ? size_t(end - s.data()) : 0);
    }
    // ASCII is its own NFKC form; the transform wants a text ended by a NUL.
    std::string ascii;
    Owned composed(nullptr, g_free);
    const char* text;
    if (isAscii(s)) {
        ascii.assign(s);
        text = ascii.c_str();
    } else {
        composed.reset(g_utf8_normalize(s.data(), gssize(s.size()), G_NORMALIZE_ALL_COMPOSE));
        if (!composed) return;
        text = composed.get();
    }
    // The transform (a text without NUL) is a few times longer than the text; a second
    // call when the guess was short.
    const size_t at = out.size();
    size_t room = s.size() * 8 + 32;
    out.resize(at + room);
    size_t n = strxfrm_l(out.data() + at, text, room, locale);
    if (n >= room) {
        room = n + 1;
        out.resize(at + room);
        n = strxfrm_l(out.data() + at, text, room, locale);
    }
    out.resize(at + std::min(n, room - 1));
}

}  // namespace

NameOrder::NameOrder(const std::string& localeName) {
    if (collatesByCodePoint(localeName)) return;
    locale_t l = newlocale(LC_COLLATE_MASK | LC_CTYPE_MASK, localeName.c_str(), locale_t(0));
    if (l == locale_t(0)) return;  // not installed
    // The collation's tables are made for the locale's character set.
    const char* codeset = nl_langinfo_l(CODESET, l);
    if (codeset && std::string(codeset) == "UTF-8") locale_ = l;
    else freelocale(l);
}

NameOrder::~NameOrder() {
    if (locale_ != locale_t(0)) freelocale(locale_);
}

const NameOrder& NameOrder::user() {
    // Never destroyed: threads may sort while the process ends.
    static const NameOrder* order = [] {
        std::string name;
        for (const char* var : {"LC_ALL", "LC_COLLATE", "LANG"}) {
            const char* v = std::getenv(var);
            if (v && *v) {
                name = v;
                break;
            }
        }
        return new NameOrder(name);
    }();
    return *order;
}

std::string NameOrder::key(std::string_view name) const {
    const bool ascii = isAscii(name);
    const bool text = ascii || g_utf8_validate(name.data(), gssize(name.size()), nullptr);
    std::string out;
    if (followsLocale()) {
        if (text) appendCollated(out, name, locale_);
        out += '\0';
    }
    if (ascii) {
        // Its letters, without accents, are its case folding.
        const std::string lower = asciiLowercase(std::string(name));
        out.append(lower).append(1, '\0').append(lower);
    } else {
        out += text ? baseLetters(name) : withoutNul(asciiLowercase(std::string(name)));
        out += '\0';
        out += withoutNul(caselessKey(name));
    }
    out += '\0';
    out.append(name);
    return out;
}

std::string nameOrderKey(std::string_view name) { return NameOrder::user().key(name); }

bool leadingInteger(const std::string& s, int64_t& out) {
    size_t i = 0;
    while (i < s.size() && isSpace(s[i])) ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    uint64_t v = 0;
    const uint64_t limit = neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1 : uint64_t(std::numeric_limits<int64_t>::max());
    bool overflow = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        unsigned d = unsigned(s[i] - '0');
        if (v > (limit - d) / 10) {
            overflow = true;
            v = limit;
        } else if (!overflow) {
            v = v * 10 + d;
        }
    }
    if (neg)
        out = v == uint64_t(std::numeric_limits<int64_t>::max()) + 1 ? std::numeric_limits<int64_t>::min() : -int64_t(v);
    else
        out = int64_t(v);
    return true;
}

int64_t leadingInteger(const std::string& s) {
    int64_t v = 0;
    return leadingInteger(s, v) ? v : 0;
}

std::string trimWhitespace(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && isSpace(s[b])) ++b;
    while (e > b && isSpace(s[e - 1])) --e;
    return s.substr(b, e - b);
}

std::optional<int> portNumber(const std::string& s) {
    std::string t = trimWhitespace(s);
    if (t.empty()) return std::nullopt;
    int v = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        v = std::min(v * 10 + (c - '0'), 65536);  // anything larger is out of range anyway
    }
    if (v < 1 || v > 65535) return std::nullopt;
    return v;
}

HostAndPort splitHostAndPort(const std::string& h) {
    if (!h.empty() && h[0] == '[') {
        size_t close = h.find(']');
        if (close != std::string::npos) {
            HostAndPort p{h.substr(1, close - 1), ""};
            if (close + 1 < h.size() && h[close + 1] == ':') p.portText = h.substr(close + 2);
            return p;
        }
    }
    size_t first = h.find(':');
    if (first == std::string::npos) return {h, ""};
    if (h.find(':', first + 1) != std::string::npos) return {h, ""};  // a bare IPv6 address
    return {h.substr(0, first), h.substr(first + 1)};
}

}  // namespace ql
