// A reader and a writer of XML property lists that work straight on Value, for the
// defaults store, whose file grows to tens of megabytes with a large catalogue: the reader
// builds no intermediate tree, can leave large top-level values unread for later, and can
// hand each element of a dictionary to a transform as soon as it is read; the writer
// streams into one buffer. Both speak the format libplist and the platform write and read
// (Value::fromPlist and toXmlPlist remain the general readers and writers); the rarely
// used reals, dates and UIDs go through libplist.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Value.h"

namespace ql::plistxml {

// Turns one element of a dictionary (its key, its value) into what is kept.
using ElementTransform = std::function<Value(const std::string& key, Value&& element)>;

// One value element (<dict>, <array>, <string>...), alone or inside <plist>. With a
// transform, each element of the value (a dictionary) goes through it as it is read.
// nullopt when the text is not a property list this reader knows. A UTF-8 byte-order mark
// at the start is passed over, and a NUL character in a text (raw, or as "&#0;") is left
// out, as the writer below leaves it out.
std::optional<Value> parse(std::string_view text, const ElementTransform& transform = nullptr);

// The top-level dictionary of a document. Values whose text is longer than `deferFrom`
// bytes are not read: their key and text (a view into `text`) go to `deferred`.
struct DeferredValue {
    std::string key;
    std::string_view text;
};
std::optional<Value::Dict> parseTopLevel(std::string_view text, size_t deferFrom, std::vector<DeferredValue>& deferred);

// Writing. A document is the XML declaration, the doctype and <plist> around one value.
void appendDocumentStart(std::string& out);
void appendDocumentEnd(std::string& out);
// One value at the given depth of indentation (tabs), ending in a newline. Nulls write
// nothing (they have no property-list form). Texts (keys too) are written as XML can hold
// them: ill-formed UTF-8 becomes U+FFFD, and the characters XML refuses (NUL, C0 controls
// but TAB, LF and CR, U+FFFE, U+FFFF) are left out. False when the value cannot be written
// whole (nested deeper than Value::kMaxDepth): `out` then holds a cut document.
[[nodiscard]] bool appendValue(std::string& out, const Value& v, int depth);
void appendKey(std::string& out, std::string_view key, int depth);
// "" when the value is null or cannot be written whole.
std::string document(const Value& v);

}  // namespace ql::plistxml
