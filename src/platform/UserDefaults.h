// The user-defaults store: one property-list dictionary kept in memory and written to
// $XDG_CONFIG_HOME/quenlo/defaults.plist (or the file given to the constructor).
// Writes go to a temporary file, are flushed (fsync) and renamed over the old file, so a
// crash mid-write leaves the previous file whole; temporary files left by an interrupted
// write are removed at load. A missing or corrupt file loads as empty with one log line;
// a corrupt file (read whole, but not a property-list dictionary) is first renamed to
// "<file>.corrupt" so the next save does not destroy what could still be recovered from
// it. A file that exists but cannot be read (permissions, too many open files, an I/O
// error) also loads as empty, but is left alone: every later write is refused (see
// loadError()), so it is never written over. Thread-safe.
#pragma once

#include <mutex>
#include <string>

#include "platform/Value.h"

namespace ql {

class UserDefaults {
public:
    // The process-wide store (created on first use at the standard path).
    static UserDefaults& standard();
    // Replaces the standard store's file (tests, and the --data-dir option).
    static void setStandardPath(const std::string& path);

    explicit UserDefaults(std::string path);

    Value objectForKey(const std::string& key) const;  // null value when absent
    std::string stringForKey(const std::string& key) const;
    int64_t integerForKey(const std::string& key) const;
    bool boolForKey(const std::string& key) const;
    double doubleForKey(const std::string& key) const;

    // Setting a null value removes the key.
    void setObject(const std::string& key, Value v);
    void removeObjectForKey(const std::string& key);

    // Writes the whole store now (only when something changed since the last write).
    // Returns false (and logs, and tells why through `error`) on failure; the old file is
    // then left as it was and the changes stay pending for the next call.
    bool synchronize(std::string* error = nullptr);
    // Why the file could not be read when it was loaded ("" when it was read, or absent).
    // While this is set, synchronize() refuses to write.
    std::string loadError() const;
    // Reads the file again, dropping unsaved changes.
    void reload();
    Value::Dict dictionaryRepresentation() const;
    const std::string& path() const { return path_; }

private:
    std::string path_;
    mutable std::mutex m_;
    std::mutex writeMutex_;  // serialises synchronize()
    Value::Dict values_;
    std::string loadError_;
    bool dirty_ = false;
};

// Writes `bytes` to `path` atomically: temporary file in the same folder, fsync, rename,
// fsync of the folder. Creates missing parent folders (mode 0700). `mode` applies to the
// new file. Returns false and sets *error on failure, leaving any old file untouched.
bool writeFileAtomically(const std::string& path, const Bytes& bytes, unsigned mode = 0600,
                         std::string* error = nullptr);
bool readFile(const std::string& path, Bytes& out, std::string* error = nullptr);
// Removes the temporary files of writeFileAtomically(path, ...) that no writer holds any
// more (left by a process killed mid-write).
void removeStaleTemporaryFiles(const std::string& path);

}  // namespace ql
