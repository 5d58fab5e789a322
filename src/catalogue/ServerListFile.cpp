#include "catalogue/ServerListFile.h"

#include "catalogue/Gzip.h"
#include "platform/KeyedArchive.h"
#include "platform/Utf8.h"

namespace ql {

namespace {

bool looksCompressed(const Bytes& b) {
    if (b.size() >= 2 && b[0] == 0x1f && b[1] == 0x8b) return true;  // gzip
    // zlib: deflate method, and the header's check bits.
    return b.size() >= 2 && (b[0] & 0x0f) == 8 && (b[0] >> 4) <= 7 && ((b[0] << 8) | b[1]) % 31 == 0;
}

// Characters of a UTF-8 text (continuation bytes do not count).
size_t characters(const std::string& s) {
    size_t n = 0;
    for (char c : s) n += (uint8_t(c) & 0xC0) != 0x80;
    return n;
}

// The texts a launch link can also set, with their limits; every other text of a record
// may be longer, up to kMaxOutsideLongTextLength.
struct TextLimit {
    const char* key;
    size_t limit;
};
constexpr TextLimit kTextLimits[] = {
    {"address", kMaxOutsideHostLength},     {"name", kMaxOutsideTextLength},
    {"username", kMaxOutsideTextLength},    {"soulname", kMaxOutsideTextLength},
    {"sshUsername", kMaxOutsideTextLength}, {"sshHost", kMaxOutsideTextLength},
};
constexpr size_t kMaxDataSize = 64 * 1024;

// No text of a server record comes near these; a file whose values do is not a list of
// servers (and would only slow every screen that shows it).
bool valuesFit(const Value& v) {
    switch (v.type()) {
        case Value::Type::String: return v.asString().size() <= kMaxOutsideLongTextLength;
        case Value::Type::Data: return v.data().size() <= kMaxDataSize;
        case Value::Type::Array:
            for (const auto& e : v.array())
                if (!valuesFit(e)) return false;
            return true;
        case Value::Type::Dict:
            for (const auto& [k, e] : v.dict())
                if (k.size() > kMaxOutsideLongTextLength || !valuesFit(e)) return false;
            return true;
        default: return true;
    }
}

// Every text anywhere in the value: within `limit` characters, and no control character.
std::string textProblem(const Value& v, const std::string& where, size_t limit) {
    switch (v.type()) {
        case Value::Type::String:
            if (characters(v.asString()) > limit) return where + " is longer than " + std::to_string(limit) + " characters";
            if (hasControlCharacter(v.asString())) return where + " holds a control character";
            return "";
        case Value::Type::Data:
            return v.data().size() > kMaxDataSize ? where + " is too large" : "";
        case Value::Type::Array:
            for (const auto& e : v.array())
                if (auto p = textProblem(e, where, limit); !p.empty()) return p;
            return "";
        case Value::Type::Dict:
            for (const auto& [k, e] : v.dict()) {
                if (characters(k) > kMaxOutsideLongTextLength || hasControlCharacter(k)) return "a key of " + where + " is not valid";
                if (auto p = textProblem(e, where + "." + k, limit); !p.empty()) return p;
            }
            return "";
        default: return "";
    }
}

}  // namespace

std::string importedRecordProblem(const Value& d) {
    if (!d.isDict()) return "not a record";
    // Numbers as the record reads them; a port that is given must be one.
    auto port = [&](const char* key, int64_t low) -> std::string {
        if (!d.has(key)) return "";
        const Value& v = d[key];
        if (!v.isInteger() && !v.isReal() && !v.isBool()) return std::string(key) + " is not a number";
        int64_t p = v.asInt();
        if (p < low || p > 65535) return std::string(key) + " " + std::to_string(p) + " is not a port from " +
                                          std::to_string(low) + " to 65535";
        return "";
    };
    for (auto p : {port("port", 1), port("rdpGatewayPort", 1), port("externalPort", 0)})
        if (!p.empty()) return p;
    for (const auto& [key, limit] : kTextLimits)
        if (d.has(key))
            if (auto p = textProblem(d[key], key, limit); !p.empty()) return p;
    for (const auto& [k, v] : d.dict()) {
        bool limited = false;
        for (const auto& t : kTextLimits) limited = limited || k == t.key;
        if (limited) continue;
        if (characters(k) > kMaxOutsideLongTextLength || hasControlCharacter(k)) return "a key is not valid";
        if (auto p = textProblem(v, k, kMaxOutsideLongTextLength); !p.empty()) return p;
    }
    return "";
}


std::optional<Bytes> exportServerListFile(const Value::Array& exportDictionaries) {
    return gzipDeflate(archivedDataWithRootObject(Value(exportDictionaries)));
}

std::optional<Value::Array> readServerListFile(const Bytes& file, size_t* tooMany) {
    if (tooMany) *tooMany = 0;
    if (file.empty() || file.size() > kServerListMaxFileSize) return std::nullopt;
    Bytes archive;
    if (looksCompressed(file)) {
        // A compressed stream must inflate whole, within the cap.
        auto inflated = gzipInflate(file, kServerListMaxArchiveSize);
        if (!inflated || inflated->empty()) return std::nullopt;
        archive = std::move(*inflated);
    } else {
        archive = file;
    }
    // The root array's length is learned before its servers are unfolded, so a file with
    // too many is told as such.
    KeyedArchiveLimits limits;
    limits.maxBytes = kServerListMaxArchiveSize;
    limits.maxRootElements = kServerListMaxServers;
    limits.maxObjects = kServerListMaxServers * 60;
    limits.maxNodes = kServerListMaxServers * 120;
    size_t rootElements = 0;
    std::optional<Value> root = unarchiveObjectWithData(archive, limits, &rootElements);
    if (!root && rootElements > kServerListMaxServers) {
        if (tooMany) *tooMany = rootElements;
        return std::nullopt;
    }
    if (!root || !root->isArray() || root->array().empty()) return std::nullopt;
    // Each server is checked further as it is taken (importedRecordProblem).
    for (const auto& e : root->array())
        if (!e.isDict() || !valuesFit(e)) return std::nullopt;
    return std::move(root->mutableArray());
}

}  // namespace ql
