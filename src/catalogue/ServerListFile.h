// The exported server list file ("QuenloServers.qlz"): a gzip stream of a keyed archive
// whose root is an array of the export dictionaries of the manual servers. Reading takes
// outside files: it also accepts the archive without gzip, and refuses anything else.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "catalogue/ServerInfo.h"
#include "platform/Value.h"

namespace ql {

inline constexpr const char* kServerListFileName = "QuenloServers.qlz";
inline constexpr const char* kServerListMimeType = "application/x-gzip";
// Most servers one file may carry: far more than anyone keeps, well within memory.
inline constexpr size_t kServerListMaxServers = 100000;
// Largest file read, and largest archive inflated from it: room for the most servers.
inline constexpr size_t kServerListMaxFileSize = 64u * 1024 * 1024;
inline constexpr size_t kServerListMaxArchiveSize = 128u * 1024 * 1024;

// The file for a list of export dictionaries (getManualServerListForExport).
std::optional<Bytes> exportServerListFile(const Value::Array& exportDictionaries);

// The export dictionaries of a file: nullopt unless it is a gzip (or zlib) stream of, or
// plainly, a keyed archive whose root is a non-empty array of dictionaries. A file that is
// one but holds more than kServerListMaxServers is refused too; *tooMany then says how
// many it holds (else it is set to 0). What each dictionary holds is judged record by
// record (importedRecord): a text holding a NUL reads with U+0001 in its place.
std::optional<Value::Array> readServerListFile(const Bytes& file, size_t* tooMany = nullptr);

// One computer of a file as it is imported: the record the application holds for it (a
// manual record without passwords or remembered host keys, named by its address when it
// has no name), or, when it could not be held or used, no record and why.
struct ImportedRecord {
    std::shared_ptr<ServerInfo> server;
    std::string why;  // for the user, when there is no record
};
// Whatever the application can hold and export is taken whole. Skipped: a text (key or
// value) that the catalogue cannot keep as it is (a NUL or another character XML cannot
// hold), a port outside 1 to 65535, and a gateway port outside that while the gateway
// is on.
ImportedRecord importedRecord(Value exportDictionary);

}  // namespace ql
