#include "platform/TextScan.h"

#include <glib.h>

#include <algorithm>
#include <limits>
#include <memory>

namespace ql {

namespace {
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
}  // namespace

std::string asciiLowercase(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
}

std::string caselessKey(std::string_view s) {
    // ASCII is its own decomposition, and folds to its lowercase.
    if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return asciiLowercase(std::string(s));
    // (With a length given, GLib takes a NUL for invalid too.)
    if (!g_utf8_validate(s.data(), gssize(s.size()), nullptr)) return asciiLowercase(std::string(s));
    using Owned = std::unique_ptr<gchar, decltype(&g_free)>;
    Owned decomposed(g_utf8_normalize(s.data(), gssize(s.size()), G_NORMALIZE_NFD), g_free);
    if (!decomposed) return asciiLowercase(std::string(s));
    Owned folded(g_utf8_casefold(decomposed.get(), -1), g_free);
    Owned key(g_utf8_normalize(folded.get(), -1, G_NORMALIZE_NFD), g_free);
    return key ? std::string(key.get()) : std::string(folded.get());
}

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
