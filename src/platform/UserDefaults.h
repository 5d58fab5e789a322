// The user-defaults store: one property-list dictionary kept in memory and written to
// $XDG_CONFIG_HOME/quenlo/defaults.plist (or the file given to the constructor).
// Writes go to a temporary file, are flushed (fsync) and renamed over the old file, so a
// crash mid-write leaves the previous file whole; temporary files left by an interrupted
// write are removed at load. A missing or corrupt file loads as empty with one log line;
// a corrupt file (read whole, but not a property-list dictionary) is first renamed to
// "<file>.corrupt" so the next save does not destroy what could still be recovered from
// it (a file damaged again later goes to "<file>.corrupt.2", and so on: an earlier copy is
// never replaced; the same damaged bytes are kept once, however often they come back). A
// file that exists but cannot be read (permissions, too many open files, an I/O error)
// also loads as empty, but is left alone: every later write is refused (see loadError()),
// so it is never written over. Thread-safe.
//
// Several processes may keep the same file. Each write holds a lock on the store
// ("<file>.lock") and first reads the file again when another process wrote it since:
// keys this process did not change take the other's values, keys both changed are merged
// where a merge is set for them (setMerge) and otherwise keep this process's value. The
// owner of a merged key hears of what came in (setExternalChangeHandler).
//
// Large values (a catalogue of thousands of computers) are read when first asked for, not
// at load, and may be kept in memory in a form of their own (setElementForms).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "platform/Value.h"

namespace ql {

// Where the bytes of a damaged file are kept for recovery by hand, and how they got there.
struct DamagedFileCopy {
    enum class How {
        Moved,       // the file itself was moved there now
        Copied,      // a copy was written there now; the file stayed in its place
        KeptBefore,  // a copy of the same bytes was kept there before: no new one was made
    };
    std::string name;  // "" when nothing was kept
    How how = How::Moved;
};

class UserDefaults {
public:
    // Top-level values whose text is at least this long are read on first use.
    static constexpr size_t kDeferFrom = 64 * 1024;
    // How long a write waits for another process's write to end.
    static constexpr double kLockTimeout = 10;

    // The process-wide store (created on first use at the standard path).
    static UserDefaults& standard();
    // Replaces the standard store's file (tests, and the --data-dir option).
    static void setStandardPath(const std::string& path);

    explicit UserDefaults(std::string path);

    Value objectForKey(const std::string& key) const;  // null value when absent
    // The same without a copy (null when absent).
    std::shared_ptr<const Value> sharedObjectForKey(const std::string& key) const;
    std::string stringForKey(const std::string& key) const;
    int64_t integerForKey(const std::string& key) const;
    bool boolForKey(const std::string& key) const;
    double doubleForKey(const std::string& key) const;

    // Setting a null value removes the key. Setting the value a key already has changes
    // nothing (unless a merge is set for the key).
    void setObject(const std::string& key, Value v);
    // The same without a copy: the store keeps (and shares) the value given.
    void setSharedObject(const std::string& key, std::shared_ptr<const Value> v);
    void removeObjectForKey(const std::string& key);

    // Writes the whole store now (only when something changed since the last write).
    // Returns false (and logs, and tells why through `error`) on failure; the old file is
    // then left as it was and the changes stay pending for the next call.
    bool synchronize(std::string* error = nullptr);
    // Why the file could not be read when it was loaded ("" when it was read, or absent).
    // While this is set, synchronize() refuses to write.
    std::string loadError() const;
    // Where a damaged file (or the file holding a damaged value) is kept for recovery
    // ("<file>.corrupt", or a later name), and how, when this store found one since it was
    // made; an empty name when it found none.
    DamagedFileCopy damagedFileCopy() const;
    // Reads the file again, dropping unsaved changes.
    void reload();
    Value::Dict dictionaryRepresentation() const;
    const std::string& path() const { return path_; }

    // ---- several processes, large values ----
    // Merges a key that this process and another both changed: from the value both
    // started from, this process's and the other's. Runs on the writing thread, or in
    // setObject (see handedAndHeld).
    using Merge = std::function<Value(const Value& base, const Value& mine, const Value& theirs)>;
    void setMerge(const std::string& key, Merge merge);
    // A dictionary value whose elements are kept in memory in another form than on disk:
    // `toDisk` turns one element into its stored form when writing, `fromDisk` back when
    // reading.
    using ElementForm = std::function<Value(const Value&)>;
    void setElementForms(const std::string& key, ElementForm toDisk, ElementForm fromDisk);
    // Called on the writing thread with the keys that took what another process saved.
    void setExternalChangeHandler(std::function<void(const std::vector<std::string>&)> handler);
    // For a merged key: the value its owner last set (or acknowledged), and the value held
    // now. They differ while what another process saved has not been taken in by the
    // owner; meanwhile setObject merges it into each new value, so nothing is lost.
    struct HandedAndHeld {
        std::shared_ptr<const Value> handed, held;
    };
    HandedAndHeld handedAndHeld(const std::string& key) const;
    // The owner now has `held` (what handedAndHeld gave) in memory.
    void acknowledge(const std::string& key, const std::shared_ptr<const Value>& held);

    // A file's identity and state, to tell whether another process replaced it.
    struct Stamp {
        bool exists = false;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        int64_t mtimeNs = 0;
        bool operator==(const Stamp&) const = default;
    };

private:
    // An open descriptor of the file last read or written (see load()).
    struct HeldFile;
    // A value, or the text of one that was not read yet.
    struct Entry {
        std::shared_ptr<const Value> value;
        std::shared_ptr<const std::string> file;  // holds `text`
        std::string_view text;
        bool pending() const { return !value; }
    };
    using Entries = std::map<std::string, Entry>;
    struct Loaded {
        Entries entries;
        std::string readError;
        DamagedFileCopy damaged;
        Stamp stamp;
        std::shared_ptr<HeldFile> held;
    };
    static Loaded load(const std::string& path);
    static Stamp holdFile(const std::string& path, std::shared_ptr<HeldFile>& held);
    std::shared_ptr<const Value> resolve(const std::string& key) const;
    std::shared_ptr<const Value> parseEntry(const std::string& key, const Entry& e) const;
    void resolveAll() const;
    // Values read whole at load take the in-memory form set for their key.
    void applyForms(Entries& entries) const;
    bool sameEntry(const std::string& key, const Entry* a, const Entry* b) const;
    bool serialise(const Entries& snapshot, std::string& out) const;

    std::string path_;
    mutable std::mutex m_;
    mutable std::mutex parseMutex_;  // one reader of unread values at a time
    std::mutex writeMutex_;          // serialises synchronize()
    mutable Entries values_;
    mutable Entries base_;  // the file's contents at the last read or write
    std::map<std::string, uint64_t> changed_;  // keys changed here since, with the change's number
    uint64_t changeSeq_ = 0;
    std::map<std::string, std::shared_ptr<const Value>> handed_;
    std::map<std::string, Merge> merges_;
    std::map<std::string, std::pair<ElementForm, ElementForm>> forms_;
    std::function<void(const std::vector<std::string>&)> onExternal_;
    Stamp stamp_;
    // The file `stamp_` describes, kept open: while it is, no other file can be given its
    // inode number, so a file found later with the same number, size and time is this
    // very file (a file system reuses the number of a replaced file at once).
    std::shared_ptr<HeldFile> held_;
    std::string loadError_;
    mutable DamagedFileCopy damaged_;
};

// Writes `bytes` to `path` atomically: temporary file in the same folder, fsync, rename,
// fsync of the folder. The temporary file is locked from its making until it has its new
// name, so that removeStaleTemporaryFiles never takes it for abandoned. Creates missing
// parent folders (mode 0700). `mode` applies to the new file. Returns false and sets
// *error on failure, leaving any old file untouched.
bool writeFileAtomically(const std::string& path, const Bytes& bytes, unsigned mode = 0600,
                         std::string* error = nullptr);
bool writeFileAtomically(const std::string& path, std::string_view bytes, unsigned mode = 0600,
                         std::string* error = nullptr);
bool readFile(const std::string& path, Bytes& out, std::string* error = nullptr);
// Where a damaged file is kept for recovery by hand: "<path>.corrupt" for the first (n 1),
// "<path>.corrupt.<n>" for later ones.
std::string setAsideName(const std::string& path, int n);
// Moves the damaged file at `path`, read as `bytes`, to the first of those names that no
// earlier copy has (an earlier copy is never replaced): Moved. When one of them held the
// same bytes already, the moved file is removed again: KeptBefore, with that name. On
// failure the name is "" and *error says why.
DamagedFileCopy setAsideDamagedFile(const std::string& path, std::string_view bytes, std::string* error = nullptr);
// Moves what has the name `path` itself (a symbolic link, not what it points to; a folder; a
// pipe; another user's file), unread, to the first free of those names; an earlier copy is
// never replaced. The name it has now, or "" with *error saying why.
std::string setAsideEntry(const std::string& path, std::string* error = nullptr);
// Keeps a copy of a damaged file's bytes under the first free such name (Copied), unless
// one of them holds the same bytes already (KeptBefore); the file itself stays.
DamagedFileCopy keepDamagedCopy(const std::string& path, std::string_view bytes, std::string* error = nullptr);
// Removes the temporary files of writeFileAtomically(path, ...) that no writer holds any
// more (left by a process killed mid-write).
void removeStaleTemporaryFiles(const std::string& path);

// For tests: the steps of the store's work at which what another process does changes the
// outcome. A hook set here is called at each of them, on the thread at work, with the file
// concerned, so that a test can act there as another process would at that very moment.
// The program sets none.
enum class StoreStep {
    FileRead,              // load read the store's file and has not yet noted its state
    TemporaryMade,         // a temporary file was made and is not locked yet
    TemporaryWritten,      // writeFileAtomically's temporary file is written, not yet renamed
    StaleTemporaryOpened,  // removeStaleTemporaryFiles opened a temporary file, not yet locked
};
void setStoreStepHook(std::function<void(StoreStep step, const std::string& file)> hook);

}  // namespace ql
