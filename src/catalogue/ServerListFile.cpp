#include "catalogue/ServerListFile.h"

#include "catalogue/Gzip.h"
#include "platform/KeyedArchive.h"
#include "platform/Strings.h"
#include "platform/Utf8.h"

namespace ql {

namespace {

bool looksCompressed(const Bytes& b) {
    if (b.size() >= 2 && b[0] == 0x1f && b[1] == 0x8b) return true;  // gzip
    // zlib: deflate method, and the header's check bits.
    return b.size() >= 2 && (b[0] & 0x0f) == 8 && (b[0] >> 4) <= 7 && ((b[0] << 8) | b[1]) % 31 == 0;
}

// Every text of the value, keys included, kept as it is by the catalogue (see xmlText).
bool textsKeepable(const Value& v) {
    switch (v.type()) {
        case Value::Type::String: return isXmlText(v.asString());
        case Value::Type::Array:
            for (const auto& e : v.array())
                if (!textsKeepable(e)) return false;
            return true;
        case Value::Type::Dict:
            for (const auto& [k, e] : v.dict())
                if (!isXmlText(k) || !textsKeepable(e)) return false;
            return true;
        default: return true;
    }
}

bool isPort(int p) { return p >= 1 && p <= 65535; }

}  // namespace

ImportedRecord importedRecord(Value d) {
    ImportedRecord out;
    if (!d.isDict()) {
        out.why = L("IMPORT_SKIPPED_NOT_A_COMPUTER");
        return out;
    }
    // No password leaves a device in a list (any that a file holds is not taken), and a
    // mailed file is not a source of trust: host keys are learned again on first use.
    for (const char* k : {"password", "sshPassword", "rdpPassword", "rdpGatewayPassword", "_passwordsEncrypted",
                          "_rdpPasswordsEncrypted", "rdpPasswordDropped", "oldPublicKey", "sshOldFingerPrint"})
        d.erase(k);
    if (!textsKeepable(d)) {
        out.why = L("IMPORT_SKIPPED_CHARACTER");
        return out;
    }
    auto s = ServerInfo::create();
    s->dictionaryToServer(d);
    // Ports as the record holds them, where they are used.
    if (!isPort(s->port())) {
        out.why = formatString(L("IMPORT_SKIPPED_PORT"), {std::to_string(s->port())});
        return out;
    }
    if (s->isRdpGatewayEnabled() && !isPort(s->rdpGatewayPort())) {
        out.why = formatString(L("IMPORT_SKIPPED_GATEWAY_PORT"), {std::to_string(s->rdpGatewayPort())});
        return out;
    }
    s->setServerType(0);
    if (s->name().empty()) s->setName(s->address());
    out.server = std::move(s);
    return out;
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
    limits.nulInText = Value::NulInText::AsU0001;
    size_t rootElements = 0;
    std::optional<Value> root = unarchiveObjectWithData(archive, limits, &rootElements);
    if (!root && rootElements > kServerListMaxServers) {
        if (tooMany) *tooMany = rootElements;
        return std::nullopt;
    }
    if (!root || !root->isArray() || root->array().empty()) return std::nullopt;
    // Each server is judged by itself as it is taken (importedRecord).
    for (const auto& e : root->array())
        if (!e.isDict()) return std::nullopt;
    return std::move(root->mutableArray());
}

}  // namespace ql
