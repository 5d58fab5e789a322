#include "platform/Value.h"

#include <plist/plist.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/TextScan.h"
#include "platform/Utf8.h"

namespace ql {

namespace {

// Seconds between 1970-01-01 and the property-list epoch 2001-01-01.
constexpr double kPlistEpoch = 978307200.0;

const Bytes kNoBytes;
const Value::Array kNoArray;
const Value::Dict kNoDict;
const Value kNull;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool leadingDouble(const std::string& s, double& out) {
    size_t i = 0;
    while (i < s.size() && isSpace(s[i])) ++i;
    if (i < s.size() && s[i] == '+') ++i;
    const char* b = s.data() + i;
    const char* e = s.data() + s.size();
    auto r = std::from_chars(b, e, out, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
        out = (i < s.size() && s[i] == '-') ? -HUGE_VAL : HUGE_VAL;
        return true;
    }
    return r.ec == std::errc() && r.ptr != b;
}

int64_t clampToInt(double d) {
    if (std::isnan(d)) return 0;
    if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return int64_t(d);
}

std::string shortestDouble(double d) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    return std::string(buf, r.ptr);
}

struct PlistFree {
    void operator()(void* p) const {
        if (p) plist_free(static_cast<plist_t>(p));
    }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// Texts go to the library and come back from it as well-formed UTF-8 only: its binary
// writer turns a text into UTF-16 and silently cuts it at the first byte that is not
// UTF-8 ("quali\xF5y" is written as "quali", which may then collide with another key), and
// neither XML nor the rest of the application has a use for such bytes. Each ill-formed
// sequence reads as U+FFFD, so what is read writes out and reads back the same.

// Returns nullptr for a null value (which has no property-list form).
plist_t toPlist(const Value& v, int depth) {
    if (depth > Value::kMaxDepth) return nullptr;
    switch (v.type()) {
        case Value::Type::Null:
            return nullptr;
        case Value::Type::Bool:
            return plist_new_bool(v.asBool() ? 1 : 0);
        case Value::Type::Integer:
            return plist_new_uint(uint64_t(v.asInt()));
        case Value::Type::Real:
            return plist_new_real(v.asDouble());
        case Value::Type::String:
            return plist_new_string(validUtf8(v.asString()).c_str());
        case Value::Type::Data: {
            const Bytes& b = v.data();
            return plist_new_data(reinterpret_cast<const char*>(b.data()), b.size());
        }
        case Value::Type::Date: {
            double rel = v.date().secondsSince1970 - kPlistEpoch;
            if (std::isnan(rel)) rel = 0;
            rel = std::clamp(rel, double(std::numeric_limits<int32_t>::min()), double(std::numeric_limits<int32_t>::max()));
            double whole = std::trunc(rel);
            auto sec = int32_t(whole);
            auto usec = int32_t(std::lround((rel - whole) * 1e6));
            if (usec >= 1000000 || usec <= -1000000) {
                usec = 0;
                if (rel > 0 && sec < std::numeric_limits<int32_t>::max()) ++sec;
                if (rel < 0 && sec > std::numeric_limits<int32_t>::min()) --sec;
            }
            return plist_new_date(sec, usec);
        }
        case Value::Type::Array: {
            plist_t a = plist_new_array();
            for (const Value& e : v.array())
                if (plist_t n = toPlist(e, depth + 1)) plist_array_append_item(a, n);
            return a;
        }
        case Value::Type::Dict: {
            plist_t d = plist_new_dict();
            for (const auto& [k, e] : v.dict())
                if (plist_t n = toPlist(e, depth + 1)) plist_dict_set_item(d, validUtf8(k).c_str(), n);
            return d;
        }
        case Value::Type::Uid:
            return plist_new_uid(v.uid().value);
    }
    return nullptr;
}

bool fromNode(plist_t n, int depth, Value& out) {
    if (!n || depth > Value::kMaxDepth) return false;
    switch (plist_get_node_type(n)) {
        case PLIST_BOOLEAN: {
            uint8_t b = 0;
            plist_get_bool_val(n, &b);
            out = Value(b != 0);
            return true;
        }
        case PLIST_UINT: {
            uint64_t u = 0;
            plist_get_uint_val(n, &u);
            out = Value(int64_t(u));
            return true;
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(n, &d);
            out = Value(d);
            return true;
        }
        case PLIST_STRING: {
            char* s = nullptr;
            plist_get_string_val(n, &s);
            out = Value(validUtf8(s ? s : ""));
            std::free(s);
            return true;
        }
        case PLIST_DATA: {
            char* p = nullptr;
            uint64_t len = 0;
            plist_get_data_val(n, &p, &len);
            Bytes b;
            if (p && len) b.assign(reinterpret_cast<uint8_t*>(p), reinterpret_cast<uint8_t*>(p) + len);
            std::free(p);
            out = Value(std::move(b));
            return true;
        }
        case PLIST_DATE: {
            int32_t sec = 0, usec = 0;
            plist_get_date_val(n, &sec, &usec);
            // libplist hands out the whole seconds truncated toward zero and the
            // microseconds without their sign. A date past what its 32-bit seconds hold
            // comes back as the lowest second with any microseconds, or with both
            // overflowed: keep the whole seconds only, as the writer clamps it.
            if (sec == std::numeric_limits<int32_t>::min() || usec <= -1000000 || usec >= 1000000) usec = 0;
            double frac = std::fabs(double(usec)) / 1e6;
            out = Value(Date{(sec < 0 ? double(sec) - frac : double(sec) + frac) + kPlistEpoch});
            return true;
        }
        case PLIST_UID: {
            uint64_t u = 0;
            plist_get_uid_val(n, &u);
            out = Value(Uid{u});
            return true;
        }
        case PLIST_ARRAY: {
            // Walked with an iterator: libplist finds an item by its index by walking the
            // list from the start, which made reading an array of n items take n*n steps
            // (minutes for an imported list of 10,000 computers).
            Value::Array a;
            a.reserve(plist_array_get_size(n));
            plist_array_iter it = nullptr;
            plist_array_new_iter(n, &it);
            if (!it) return false;
            bool ok = true;
            for (;;) {
                plist_t item = nullptr;
                plist_array_next_item(n, it, &item);
                if (!item) break;
                Value e;
                if (!fromNode(item, depth + 1, e)) {
                    ok = false;
                    break;
                }
                a.push_back(std::move(e));
            }
            std::free(it);
            if (!ok) return false;
            out = Value(std::move(a));
            return true;
        }
        case PLIST_DICT: {
            // An XML keyed archive writes object references as {"CF$UID": n}.
            if (plist_dict_get_size(n) == 1) {
                plist_t ref = plist_dict_get_item(n, "CF$UID");
                if (ref && plist_get_node_type(ref) == PLIST_UINT) {
                    uint64_t u = 0;
                    plist_get_uint_val(ref, &u);
                    out = Value(Uid{u});
                    return true;
                }
            }
            Value::Dict d;
            plist_dict_iter it = nullptr;
            plist_dict_new_iter(n, &it);
            if (!it) return false;
            bool ok = true;
            for (;;) {
                char* key = nullptr;
                plist_t val = nullptr;
                plist_dict_next_item(n, it, &key, &val);
                if (!val) {
                    std::free(key);
                    break;
                }
                Value e;
                if (!key || !fromNode(val, depth + 1, e)) {
                    std::free(key);
                    ok = false;
                    break;
                }
                d[validUtf8(key)] = std::move(e);
                std::free(key);
            }
            std::free(it);
            if (!ok) return false;
            out = Value(std::move(d));
            return true;
        }
        default:
            return false;
    }
}

// libplist builds and frees trees recursively, and its binary reader recurses once per
// nesting level: a small hostile file with a long chain of nested arrays would overflow
// the stack inside the library. These checks measure the nesting before libplist sees
// the bytes.

uint64_t readBE(const uint8_t* p, unsigned n) {
    uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// Binary property list: walks the object graph from the top object without recursion.
// False for structural damage, reference cycles, nesting deeper than maxDepth, or shared
// containers that would unfold into a tree far larger than the file (the library copies
// an object at every reference: a few hundred bytes can stand for 2^60 nodes).
// Where a text object of a binary property list starts, and how many units it has.
struct BinaryText {
    uint64_t markerAt = 0, countAt = 0, pos = 0, n = 0;
    unsigned countBytes = 0;  // 0: the count is the marker's low half
    uint64_t unit = 1;        // 2 for UTF-16
};

// `nulTexts`: when given, the texts holding a NUL character are listed there instead of
// making the file damaged.
bool binaryNestingOk(const uint8_t* d, size_t size, int maxDepth, std::vector<BinaryText>* nulTexts = nullptr) {
    if (size < 8 + 32) return false;
    const uint8_t* t = d + size - 32;
    const unsigned offSize = t[6], refSize = t[7];
    const uint64_t count = readBE(t + 8, 8), top = readBE(t + 16, 8), table = readBE(t + 24, 8);
    if (offSize < 1 || offSize > 8 || refSize < 1 || refSize > 8) return false;
    const uint64_t objEnd = size - 32;
    if (count == 0 || top >= count || table < 8 || table > objEnd) return false;
    if (count > (objEnd - table) / offSize) return false;

    // Collects the children of object i; false when the object is malformed. Texts
    // (strings and dictionary keys) are checked here too: one holding a NUL character
    // makes libplist's getters assert, so such a file is refused as damaged, or, when
    // `nulAt` is given, the place of the NUL's last byte is noted there.
    auto children = [&](uint64_t i, std::vector<uint64_t>& out) -> bool {
        out.clear();
        uint64_t off = readBE(d + table + i * offSize, offSize);
        if (off < 8 || off >= table) return false;
        const uint8_t marker = d[off];
        const unsigned type = marker >> 4;
        const bool text = type == 0x5 || type == 0x6;
        if (!text && type != 0xA && type != 0xC && type != 0xD) return true;  // neither text nor container
        uint64_t n = marker & 0x0F;
        uint64_t pos = off + 1;
        if (n == 0x0F) {
            if (pos >= table) return false;
            const uint8_t im = d[pos];
            if ((im >> 4) != 0x1 || (im & 0x0F) > 3) return false;
            const unsigned bytes = 1u << (im & 0x0F);
            if (pos + 1 + bytes > table) return false;
            n = readBE(d + pos + 1, bytes);
            pos += 1 + bytes;
        }
        if (text) {
            const uint64_t unit = type == 0x6 ? 2 : 1;
            if (n > (table - pos) / unit) return false;
            for (uint64_t k = 0; k < n; ++k)
                if (d[pos + k * unit] == 0 && (unit == 1 || d[pos + k * unit + 1] == 0)) {
                    if (!nulTexts) return false;
                    const bool counted = (marker & 0x0F) == 0x0F;
                    nulTexts->push_back({off, counted ? off + 2 : 0, pos, n,
                                         counted ? 1u << (d[off + 1] & 0x0F) : 0u, unit});
                    break;
                }
            return true;
        }
        const uint64_t refs = type == 0xD ? n * 2 : n;
        if (n > table || refs > (table - pos) / refSize) return false;
        for (uint64_t k = 0; k < refs; ++k) {
            uint64_t r = readBE(d + pos + k * refSize, refSize);
            if (r >= count) return false;
            out.push_back(r);
        }
        return true;
    };

    // Iterative depth-first walk: depth[] holds the height below each finished object.
    enum : uint8_t { White, Grey, Black };
    std::vector<uint8_t> colour(count, White);
    std::vector<int> height(count, 0);
    // Nodes of each finished object's unfolded tree, saturating just above the bound.
    // Without shared containers every node costs the file a reference of its own.
    const uint64_t maxNodes = 2 * uint64_t(size) + 1024;
    std::vector<uint64_t> nodes(count, 0);
    struct Frame {
        uint64_t obj;
        std::vector<uint64_t> kids;
        size_t next;
    };
    std::vector<Frame> stack;
    std::vector<uint64_t> kids;
    if (!children(top, kids)) return false;
    colour[top] = Grey;
    stack.push_back({top, kids, 0});
    while (!stack.empty()) {
        if (int(stack.size()) > maxDepth + 1) return false;
        Frame& f = stack.back();
        if (f.next < f.kids.size()) {
            uint64_t c = f.kids[f.next++];
            if (colour[c] == Grey) return false;  // a cycle
            if (colour[c] == Black) {
                height[f.obj] = std::max(height[f.obj], height[c] + 1);
                continue;
            }
            if (!children(c, kids)) return false;
            colour[c] = Grey;
            stack.push_back({c, kids, 0});
            continue;
        }
        uint64_t done = f.obj;
        uint64_t n = 1;
        for (uint64_t c : f.kids) n = std::min(maxNodes + 1, n + nodes[c]);
        if (n > maxNodes) return false;
        nodes[done] = n;
        colour[done] = Black;
        stack.pop_back();
        if (height[done] > maxDepth) return false;
        if (!stack.empty()) height[stack.back().obj] = std::max(height[stack.back().obj], height[done] + 1);
    }
    return height[top] <= maxDepth;
}

// A character reference ("&#0;", "&#x00;") that stands for the NUL character.
bool isNulReference(std::string_view s) {
    if (!s.starts_with("&#")) return false;
    size_t i = 2;
    bool hex = i < s.size() && (s[i] == 'x' || s[i] == 'X');
    if (hex) ++i;
    size_t digits = 0;
    while (i < s.size() && s[i] == '0') ++i, ++digits;
    return digits > 0 && i < s.size() && s[i] == ';';
}

// XML property list: counts open <array>/<dict> elements, skipping comments, CDATA and
// processing instructions. A NUL character, raw or as a character reference, is refused
// as damage: libplist's getters assert on texts that hold one.
bool xmlNestingOk(const char* d, size_t size, int maxDepth) {
    std::string_view s(d, size);
    if (s.find('\0') != std::string_view::npos) return false;
    for (size_t amp = s.find("&#"); amp != std::string_view::npos; amp = s.find("&#", amp + 1))
        if (isNulReference(s.substr(amp, 16))) return false;
    int depth = 0;
    size_t i = 0;
    auto skipPast = [&](std::string_view end) {
        size_t e = s.find(end, i);
        i = e == std::string_view::npos ? s.size() : e + end.size();
    };
    while ((i = s.find('<', i)) != std::string_view::npos) {
        std::string_view rest = s.substr(i);
        if (rest.starts_with("<!--")) {
            skipPast("-->");
        } else if (rest.starts_with("<![CDATA[")) {
            skipPast("]]>");
        } else if (rest.starts_with("<?") || rest.starts_with("<!")) {
            skipPast(">");
        } else {
            bool closing = rest.size() > 1 && rest[1] == '/';
            size_t nameStart = closing ? 2 : 1;
            size_t gt = rest.find('>');
            if (gt == std::string_view::npos) break;
            std::string_view tag = rest.substr(nameStart, gt - nameStart);
            bool selfClosing = !tag.empty() && tag.back() == '/';
            std::string_view name = tag.substr(0, tag.find_first_of(" \t\r\n/"));
            if (name == "array" || name == "dict") {
                if (closing) {
                    --depth;
                } else if (!selfClosing && ++depth > maxDepth + 1) {
                    return false;
                }
            }
            i += gt + 1;
        }
    }
    return true;
}

}  // namespace

bool Value::asBool(bool def) const {
    switch (type()) {
        case Type::Bool:
            return std::get<bool>(v_);
        case Type::Integer:
            return std::get<int64_t>(v_) != 0;
        case Type::Real:
            return std::get<double>(v_) != 0;
        case Type::String: {
            // "YES", "true", "1"...: the first significant character decides.
            const std::string& s = std::get<std::string>(v_);
            size_t i = 0;
            while (i < s.size() && isSpace(s[i])) ++i;
            if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
            while (i < s.size() && s[i] == '0') ++i;
            if (i >= s.size()) return false;
            char c = s[i];
            return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
        }
        default:
            return def;
    }
}

int64_t Value::asInt(int64_t def) const {
    switch (type()) {
        case Type::Bool:
            return std::get<bool>(v_) ? 1 : 0;
        case Type::Integer:
            return std::get<int64_t>(v_);
        case Type::Real:
            return clampToInt(std::get<double>(v_));
        case Type::String: {
            int64_t v;
            return leadingInteger(std::get<std::string>(v_), v) ? v : def;
        }
        default:
            return def;
    }
}

double Value::asDouble(double def) const {
    switch (type()) {
        case Type::Bool:
            return std::get<bool>(v_) ? 1.0 : 0.0;
        case Type::Integer:
            return double(std::get<int64_t>(v_));
        case Type::Real:
            return std::get<double>(v_);
        case Type::String: {
            double d;
            return leadingDouble(std::get<std::string>(v_), d) ? d : def;
        }
        default:
            return def;
    }
}

std::string Value::asString(const std::string& def) const {
    switch (type()) {
        case Type::String:
            return std::get<std::string>(v_);
        case Type::Bool:
            return std::get<bool>(v_) ? "1" : "0";
        case Type::Integer:
            return std::to_string(std::get<int64_t>(v_));
        case Type::Real:
            return shortestDouble(std::get<double>(v_));
        default:
            return def;
    }
}

const Bytes& Value::data() const { return isData() ? std::get<Bytes>(v_) : kNoBytes; }
const Value::Array& Value::array() const { return isArray() ? std::get<Array>(v_) : kNoArray; }
const Value::Dict& Value::dict() const { return isDict() ? std::get<Dict>(v_) : kNoDict; }

Value::Array& Value::mutableArray() {
    if (!isArray()) v_ = Array{};
    return std::get<Array>(v_);
}

Value::Dict& Value::mutableDict() {
    if (!isDict()) v_ = Dict{};
    return std::get<Dict>(v_);
}

const Value& Value::operator[](const std::string& key) const {
    if (!isDict()) return kNull;
    const Dict& d = std::get<Dict>(v_);
    auto it = d.find(key);
    return it == d.end() ? kNull : it->second;
}

bool Value::has(const std::string& key) const { return isDict() && std::get<Dict>(v_).count(key) != 0; }

void Value::erase(const std::string& key) {
    if (isDict()) std::get<Dict>(v_).erase(key);
}

std::optional<Value> Value::fromPlist(const Bytes& bytes) { return fromPlist(bytes, NulInText::Refuse); }

std::optional<Value> Value::fromPlist(const Bytes& bytes, NulInText nul) {
    if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    const char* p = reinterpret_cast<const char*>(bytes.data());
    auto len = uint32_t(bytes.size());
    plist_t root = nullptr;
    Bytes changed;
    if (plist_is_binary(p, len)) {
        std::vector<BinaryText> nulTexts;
        if (!binaryNestingOk(bytes.data(), bytes.size(), kMaxDepth, nul == NulInText::Refuse ? nullptr : &nulTexts))
            return std::nullopt;
        // (An object reached under two numbers is one text.)
        std::sort(nulTexts.begin(), nulTexts.end(),
                  [](const BinaryText& a, const BinaryText& b) { return a.markerAt < b.markerAt; });
        nulTexts.erase(std::unique(nulTexts.begin(), nulTexts.end(),
                                   [](const BinaryText& a, const BinaryText& b) { return a.markerAt == b.markerAt; }),
                       nulTexts.end());
        if (!nulTexts.empty()) {
            // Each text is changed in place in a copy. As U+0001: each NUL unit's last byte
            // becomes 1. Dropped: its NUL units go, the rest move up and its count shrinks
            // (in the form it was written). Objects are reached by their offsets, so
            // nothing else moves.
            changed = bytes;
            for (const BinaryText& t : nulTexts) {
                uint64_t kept = 0;
                for (uint64_t k = 0; k < t.n; ++k) {
                    uint8_t* u = changed.data() + t.pos + k * t.unit;
                    const bool isNul = u[0] == 0 && (t.unit == 1 || u[1] == 0);
                    if (isNul && nul == NulInText::AsU0001) u[t.unit - 1] = 1;
                    if (isNul && nul == NulInText::Drop) continue;
                    std::memmove(changed.data() + t.pos + kept * t.unit, u, t.unit);
                    ++kept;
                }
                if (kept == t.n) continue;
                if (t.countBytes == 0) {
                    changed[t.markerAt] = uint8_t((changed[t.markerAt] & 0xF0) | kept);
                } else {
                    for (unsigned b = 0; b < t.countBytes; ++b)
                        changed[t.countAt + b] = uint8_t(kept >> (8 * (t.countBytes - 1 - b)));
                }
            }
            // Objects that overlap (a hostile file) may have been changed too: checked again.
            if (!binaryNestingOk(changed.data(), changed.size(), kMaxDepth)) return std::nullopt;
            p = reinterpret_cast<const char*>(changed.data());
        }
        plist_from_bin(p, len, &root);
    } else {
        if (!xmlNestingOk(p, bytes.size(), kMaxDepth)) return std::nullopt;
        plist_from_xml(p, len, &root);
    }
    PlistPtr hold(root);
    if (!root) return std::nullopt;
    Value v;
    if (!fromNode(root, 0, v)) return std::nullopt;
    return v;
}

std::optional<Value> Value::fromPlist(const std::string& text) { return fromPlist(Bytes(text.begin(), text.end())); }

std::string Value::toXmlPlist() const {
    PlistPtr root(toPlist(*this, 0));
    if (!root) return "";
    char* out = nullptr;
    uint32_t len = 0;
    plist_to_xml(root.get(), &out, &len);
    std::string s = out ? std::string(out, len) : std::string();
    if (out) plist_to_xml_free(out);
    return s;
}

Bytes Value::toBinaryPlist() const {
    PlistPtr root(toPlist(*this, 0));
    if (!root) return {};
    char* out = nullptr;
    uint32_t len = 0;
    plist_to_bin(root.get(), &out, &len);
    Bytes b;
    if (out) b.assign(reinterpret_cast<uint8_t*>(out), reinterpret_cast<uint8_t*>(out) + len);
    if (out) plist_to_bin_free(out);
    return b;
}

}  // namespace ql
