/*
 * Converts between the wire bytes of a TXT record and its items, and looks values up by key.
 * Parsing keeps items in wire order, and the lookups rely on that.
 */
#include "platform/TxtRecord.h"

#include <algorithm>
#include <cstring>

#include "platform/TextScan.h"

namespace ql {

std::optional<TxtRecord> TxtRecord::parse(const Bytes& wire) {
    TxtRecord r;
    size_t i = 0;
    while (i < wire.size()) {
        size_t len = wire[i++];
        // Compares with the bytes left, which cannot wrap since i never exceeds the size: 05 61
        // claims 5 bytes with 1 left and fails the whole record.
        if (len > wire.size() - i) return std::nullopt;
        const uint8_t* item = wire.data() + i;
        i += len;
        if (len == 0) continue;
        const uint8_t* eq = static_cast<const uint8_t*>(std::memchr(item, '=', len));
        // The first '=' ends the key, so "a=b=c" gives key "a" and value "b=c".
        size_t keyLen = eq ? size_t(eq - item) : len;
        if (keyLen == 0) continue;
        Item it;
        it.key.assign(reinterpret_cast<const char*>(item), keyLen);
        if (eq) {
            it.hasValue = true;
            it.value.assign(eq + 1, item + len);
        }
        r.items_.push_back(std::move(it));
    }
    return r;
}

Bytes TxtRecord::build(const std::vector<std::string>& items) {
    Bytes out;
    for (std::string s : items) {
        // The length prefix is a single byte, so a longer item could not be described.
        if (s.size() > 255) s.resize(255);
        out.push_back(uint8_t(s.size()));
        out.insert(out.end(), s.begin(), s.end());
    }
    if (out.empty()) out.push_back(0);
    return out;
}

const TxtRecord::Item* TxtRecord::find(const std::string& key) const {
    std::string k = asciiLowercase(key);
    for (const auto& it : items_)
        if (asciiLowercase(it.key) == k) return &it;
    return nullptr;
}

std::string TxtRecord::stringValue(const std::string& key) const {
    const Item* it = find(key);
    if (!it) return "";
    auto end = std::find(it->value.begin(), it->value.end(), uint8_t(0));
    return std::string(it->value.begin(), end);
}

}  // namespace ql
