// Keyed archives: the object-graph property lists ("$archiver" NSKeyedArchiver, "$top",
// "$objects" with references by UID) in which the mailed server list is stored.
//
// The reader takes outside files: it accepts only arrays, dictionaries (with text keys),
// texts, numbers, booleans and data, under bounded nesting, counts and size, and refuses
// reference cycles and anything of another class.
#pragma once

#include <cstddef>
#include <optional>

#include "platform/Value.h"

namespace ql {

struct KeyedArchiveLimits {
    size_t maxBytes = 8u * 1024 * 1024;  // the archive file
    size_t maxObjects = 500000;          // entries of "$objects"
    int maxDepth = 32;                   // nesting of containers below the root
    size_t maxNodes = 1000000;           // values of the unfolded result (shared references count each time)
    size_t maxRootElements = 0;          // elements of a root array or dictionary (0: no limit but the above)
    // A text with a NUL character refuses the archive, or reads with U+0001 in its place.
    Value::NulInText nulInText = Value::NulInText::Refuse;
};

// The archive of a value tree (binary property list). Arrays and dictionaries become the
// mutable array and dictionary classes; texts are shared; a null value is "$null".
Bytes archivedDataWithRootObject(const Value& root);

// The root object of an archive; nullopt for anything that is not a well-formed archive
// within the limits. *rootElements (when given) is set to the length of a root array or
// dictionary, also when it is refused for it.
std::optional<Value> unarchiveObjectWithData(const Bytes& data, const KeyedArchiveLimits& limits = {},
                                            size_t* rootElements = nullptr);

}  // namespace ql
