// The small property-list files in which the application keeps, from one run to the next,
// what it has still to tell the user (MailNotices, RefusedNames): an array of entries,
// written whole with mode 0600.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "platform/Value.h"

namespace ql {

// The entries of the file at `path` that `wellFormed` accepts, the last `maxEntries` of
// them; none when the file is missing, larger than `maxFileSize` or no such array. A file
// that cannot be read is logged ("Could not read " + `what`). Only a regular file of the
// user's own is read: anything else of that name (a symbolic link, wherever it leads; a
// folder, a pipe; another user's file) is set aside unread, as a damaged file is
// ("<path>.corrupt", setAsideEntry), and none are read.
Value::Array readNoticeEntries(const std::string& path, size_t maxFileSize, size_t maxEntries,
                               const std::function<bool(const Value&)>& wellFormed, const std::string& what);

// Writes the file whole, or removes it when nothing is left to tell; false, and logged
// ("Could not keep " + `what`), when that fails.
bool writeNoticeEntries(const std::string& path, const Value::Array& entries, const std::string& what);

}  // namespace ql
