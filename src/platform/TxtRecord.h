// DNS-SD TXT records (RFC 6763 section 6): a run of length-prefixed strings, each "key=value",
// "key=" (empty value) or a bare "key" (a flag without value). Keys are compared without
// regard to ASCII case and the first occurrence of a key wins; values are bytes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/Value.h"

namespace ql {

class TxtRecord {
public:
    struct Item {
        std::string key;
        bool hasValue = false;
        Bytes value;
    };

    // Reads the wire form. nullopt when an item's length runs past the end. Empty items
    // (a zero length byte, which is also the whole of an empty record) are skipped, as are
    // items without a key ("=value").
    static std::optional<TxtRecord> parse(const Bytes& wire);
    // The wire form of items such as "key=value" (each cut to 255 bytes); an empty record
    // is one zero byte.
    static Bytes build(const std::vector<std::string>& items);

    const std::vector<Item>& items() const { return items_; }
    bool has(const std::string& key) const { return find(key) != nullptr; }
    // The value of a key: its bytes up to the first zero byte, as text; "" for a key
    // without value or one that is absent.
    std::string stringValue(const std::string& key) const;
    const Item* find(const std::string& key) const;

private:
    std::vector<Item> items_;
};

}  // namespace ql
