// The exported server list file ("QuenloServers.qlz"): a gzip stream of a keyed archive
// whose root is an array of the export dictionaries of the manual servers. Reading takes
// outside files: it also accepts the archive without gzip, and refuses anything else.
#pragma once

#include <optional>

#include "platform/Value.h"

namespace ql {

inline constexpr const char* kServerListFileName = "QuenloServers.qlz";
inline constexpr const char* kServerListMimeType = "application/x-gzip";
// Largest file read, and largest archive inflated from it.
inline constexpr size_t kServerListMaxFileSize = 8u * 1024 * 1024;
inline constexpr size_t kServerListMaxArchiveSize = 8u * 1024 * 1024;
// Most servers one file may carry.
inline constexpr size_t kServerListMaxServers = 10000;

// The file for a list of export dictionaries (getManualServerListForExport).
std::optional<Bytes> exportServerListFile(const Value::Array& exportDictionaries);

// The export dictionaries of a file: nullopt unless it is a gzip (or zlib) stream of, or
// plainly, a keyed archive whose root is a non-empty array of dictionaries.
std::optional<Value::Array> readServerListFile(const Bytes& file);

}  // namespace ql
