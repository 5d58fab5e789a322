// The exported server list file ("QuenloServers.qlz"): a gzip stream of a keyed archive
// whose root is an array of the export dictionaries of the manual servers. Reading takes
// outside files: it also accepts the archive without gzip, and refuses anything else.
#pragma once

#include <optional>

#include "platform/Value.h"

namespace ql {

inline constexpr const char* kServerListFileName = "QuenloServers.qlz";
inline constexpr const char* kServerListMimeType = "application/x-gzip";
// Most servers one file may carry: far more than anyone keeps, well within memory.
inline constexpr size_t kServerListMaxServers = 100000;
// Largest file read, and largest archive inflated from it: room for the most servers.
inline constexpr size_t kServerListMaxFileSize = 64u * 1024 * 1024;
inline constexpr size_t kServerListMaxArchiveSize = 128u * 1024 * 1024;

// What a record taken from outside (a launch link, an imported list) may carry at most.
inline constexpr size_t kMaxOutsideHostLength = 253;  // the longest DNS name
inline constexpr size_t kMaxOutsideTextLength = 256;  // characters of a name, user, SSH host...
inline constexpr size_t kMaxOutsideLongTextLength = 4096;  // characters of any other text

// The file for a list of export dictionaries (getManualServerListForExport).
std::optional<Bytes> exportServerListFile(const Value::Array& exportDictionaries);

// The export dictionaries of a file: nullopt unless it is a gzip (or zlib) stream of, or
// plainly, a keyed archive whose root is a non-empty array of dictionaries. A file that is
// one but holds more than kServerListMaxServers is refused too; *tooMany then says how
// many it holds (else it is set to 0).
std::optional<Value::Array> readServerListFile(const Bytes& file, size_t* tooMany = nullptr);

// Why an export dictionary from a file is not taken ("" when it is): it holds the same
// checks as a launch link's record: port 1 to 65535, texts within the lengths above and
// without control characters.
std::string importedRecordProblem(const Value& exportDictionary);

}  // namespace ql
