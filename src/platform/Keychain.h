// The keychain: generic-password items keyed by (service, account). The standard one
// keeps them in the desktop's Secret Service (libsecret) when one answers, and otherwise
// in one file of mode 0600 under dataDir() ("keychain.plist"), written atomically. Items
// found in the file when the Secret Service first answers are moved there once; the file
// then keeps a mark saying so, and while the Secret Service is away an item missing from
// the file reads as ReadFailed, never NotFound (it may be in the keyring). Every failure
// is returned to the caller.
//
// A keyring without a default collection (a new account's) asks the user to make one the
// first time an item is stored. When that fails (the prompt was dismissed, or could not be
// shown), the file keeps the items and remembers it: later runs do not ask again until
// the desktop has a default keyring, and then move the items there.
//
// A file that is there but damaged (it does not parse) is set aside as "<file>.corrupt"
// (or "<file>.corrupt.2" and so on, never replacing an earlier copy; the same damaged bytes
// are kept once) and a new one is started; a file that cannot be read at all is left as it
// is, and is never written over.
//
// Calls that may go to the Secret Service can wait for its answer, and for the user at
// one of its prompts: they belong on the keychain's own thread (perform), never on the
// main thread. answersAtOnce() tells when a keychain only reads and writes its file.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Value.h"

namespace ql {

enum class KeychainStatus { Ok, NotFound, ReadFailed, WriteFailed, Corrupt };

// Where a keychain may keep its items: only in its file, or in the Secret Service with
// the file as the fallback.
enum class KeychainStore { File, SecretServiceOrFile };

// What a keychain has to tell the user.
struct KeychainNotice {
    enum class Kind {
        // The items are kept in the file in this run instead of the Secret Service, for
        // `reason`. Told in each run until the user has seen it (noticeSeen), then no more
        // for that reason, also across runs; not told when items the keyring holds cannot
        // be reached (reading them fails, and the reader tells).
        KeptInFile,
        // The file was damaged: it is now `aside` (or was kept there before, with the same
        // bytes: `keptBefore`), and a new one was started.
        DamagedFileSetAside,
    };
    enum class Reason {
        NoBus,             // no session bus
        NoKeyring,         // a bus, but no keyring daemon on it
        NoDefaultKeyring,  // the keyring has no default keyring and made none when asked
        Failed,            // the keyring failed otherwise (`detail` says how)
    };
    Kind kind = Kind::KeptInFile;
    Reason reason = Reason::Failed;
    std::string detail;
    std::string path;   // the keychain's file
    std::string aside;  // DamagedFileSetAside: where the damaged file is kept
    bool keptBefore = false;
};

class Keychain {
public:
    static Keychain& standard();
    static void setStandardPath(const std::string& path);
    // Only the standard keychain uses the Secret Service unless told otherwise, so that
    // a keychain made for a given file never touches the user's keyring.
    explicit Keychain(std::string path, KeychainStore store = KeychainStore::File);
    // Runs the jobs handed to perform() first.
    ~Keychain();
    Keychain(const Keychain&) = delete;
    Keychain& operator=(const Keychain&) = delete;

    // Reads an item's secret. NotFound when absent; ReadFailed when the file exists but
    // cannot be read, or the item may be in a keyring that cannot be reached (the caller
    // must not treat that as absent).
    KeychainStatus read(const std::string& service, const std::string& account, Bytes& secret) const;
    // Adds or replaces an item. WriteFailed when the file cannot be written (the old file
    // then stays whole); ReadFailed when an existing file cannot be read, which is never
    // overwritten, as that would lose its other items.
    KeychainStatus write(const std::string& service, const std::string& account, const Bytes& secret);
    KeychainStatus remove(const std::string& service, const std::string& account);

    // Text conveniences (UTF-8).
    KeychainStatus readString(const std::string& service, const std::string& account, std::string& out) const;
    KeychainStatus writeString(const std::string& service, const std::string& account, const std::string& s);

    const std::string& path() const { return path_; }
    // True once the items are known to live in the Secret Service; false while that is not
    // tried yet and after it failed (then the file holds them for the rest of the run).
    bool usesSecretService() const;
    // True when no call can wait on the Secret Service: the keychain keeps its items in its
    // file only (by its kind, or for the rest of this run). Such a keychain may be used on
    // any thread.
    bool answersAtOnce() const { return atOnce_.load(); }
    // What went wrong in the last failed operation, in words for the user ("" after a
    // success).
    std::string lastProblem() const;
    // True once an item was found to be in a keyring that cannot be reached in this run
    // (none running, or locked): the file takes what is written meanwhile.
    bool itemsAway() const;

    // Runs `job` on the keychain's own thread, after the jobs handed in before it. False
    // (and `job` dropped) once the keychain takes no more (it is going, or the process
    // ends).
    bool perform(std::function<void()> job);
    // Called with what the user is to be told, on the thread of the call that found it
    // out, outside the keychain's lock.
    void setNoticeHandler(std::function<void(const KeychainNotice&)> handler);
    // The user has seen `notice`: a KeptInFile one is remembered in the file, so that no
    // later run tells it again for the same reason. Until then each run that finds the file
    // keeping the items tells it (one that could not be shown, as when the first item came
    // while the window closed, comes at the next start). Writes the file: on the keychain's
    // own thread (perform) where calls may wait.
    void noticeSeen(const KeychainNotice& notice);

    // Makes the process's own keychain (standard() holds it): the Secret Service or the
    // file, and jobs that end before the process does.
    static std::unique_ptr<Keychain> makeStandard(const std::string& path);

private:
    enum class Backend { Unknown, SecretService, File };
    struct FileState;
    KeychainStatus loadState(FileState& state, bool forWrite) const;
    KeychainStatus saveState(const FileState& state) const;
    bool secretServiceUsable() const;
    bool mayStoreInKeyring() const;
    void keyringStored() const;
    void keyringRefused(const std::string& why) const;
    // `tell`: whether the user is to hear of it (when not told of the same reason before).
    void fallBackToFile(KeychainNotice::Reason reason, const std::string& detail, bool tell) const;
    KeychainStatus movedAway(bool moved) const;
    void tell() const;

    std::string path_;
    KeychainStore store_;
    mutable std::mutex m_;
    mutable std::string problem_;
    mutable bool cleaned_ = false;
    mutable Backend backend_ = Backend::Unknown;
    mutable std::atomic<bool> atOnce_{false};
    mutable std::string secretServiceProblem_;
    // Known once the Secret Service answered in this run.
    mutable bool hasDefaultCollection_ = false;
    mutable bool declined_ = false;
    mutable bool marked_ = false;
    mutable bool away_ = false;

    mutable std::mutex noticeMutex_;
    std::function<void(const KeychainNotice&)> noticeHandler_;
    mutable std::vector<KeychainNotice> notices_;

    bool standard_ = false;  // the process's own: its jobs end before the process does
    std::mutex jobsMutex_;
    std::condition_variable jobsCv_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread worker_;
};

}  // namespace ql
