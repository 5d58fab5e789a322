#include "platform/TextScan.h"

#include <limits>

namespace ql {

namespace {
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
}  // namespace

std::string asciiLowercase(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return s;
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

}  // namespace ql
