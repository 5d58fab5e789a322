#include "catalogue/ServerListFile.h"

#include "catalogue/Gzip.h"
#include "platform/KeyedArchive.h"

namespace ql {

namespace {

bool looksCompressed(const Bytes& b) {
    if (b.size() >= 2 && b[0] == 0x1f && b[1] == 0x8b) return true;  // gzip
    // zlib: deflate method, and the header's check bits.
    return b.size() >= 2 && (b[0] & 0x0f) == 8 && (b[0] >> 4) <= 7 && ((b[0] << 8) | b[1]) % 31 == 0;
}

// No text of a server record comes near these; a file whose values do is not a list of
// servers (and would only slow every screen that shows it).
constexpr size_t kMaxTextSize = 4096;
constexpr size_t kMaxDataSize = 64 * 1024;

bool valuesFit(const Value& v) {
    switch (v.type()) {
        case Value::Type::String: return v.asString().size() <= kMaxTextSize;
        case Value::Type::Data: return v.data().size() <= kMaxDataSize;
        case Value::Type::Array:
            for (const auto& e : v.array())
                if (!valuesFit(e)) return false;
            return true;
        case Value::Type::Dict:
            for (const auto& [k, e] : v.dict())
                if (k.size() > kMaxTextSize || !valuesFit(e)) return false;
            return true;
        default: return true;
    }
}

}  // namespace

std::optional<Bytes> exportServerListFile(const Value::Array& exportDictionaries) {
    return gzipDeflate(archivedDataWithRootObject(Value(exportDictionaries)));
}

std::optional<Value::Array> readServerListFile(const Bytes& file) {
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
    KeyedArchiveLimits limits;
    limits.maxBytes = kServerListMaxArchiveSize;
    std::optional<Value> root = unarchiveObjectWithData(archive, limits);
    if (!root || !root->isArray() || root->array().empty() || root->array().size() > kServerListMaxServers)
        return std::nullopt;
    for (const auto& e : root->array())
        if (!e.isDict() || !valuesFit(e)) return std::nullopt;
    return root->array();
}

}  // namespace ql
