// The keychain: generic-password items keyed by (service, account). The standard one
// keeps them in the desktop's Secret Service (libsecret) when one answers, and otherwise
// in one file of mode 0600 under dataDir() ("keychain.plist"), written atomically. Items
// found in the file when the Secret Service first answers are moved there once; the file
// then keeps a mark saying so, and while the Secret Service is away an item missing from
// the file reads as ReadFailed, never NotFound (it may be in the keyring). Every failure
// is returned to the caller.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "platform/Value.h"

namespace ql {

enum class KeychainStatus { Ok, NotFound, ReadFailed, WriteFailed, Corrupt };

// Where a keychain may keep its items: only in its file, or in the Secret Service with
// the file as the fallback.
enum class KeychainStore { File, SecretServiceOrFile };

class Keychain {
public:
    static Keychain& standard();
    static void setStandardPath(const std::string& path);
    // Only the standard keychain uses the Secret Service unless told otherwise, so that
    // a keychain made for a given file never touches the user's keyring.
    explicit Keychain(std::string path, KeychainStore store = KeychainStore::File);

    // Reads an item's secret. NotFound when absent; ReadFailed / Corrupt when the file
    // exists but cannot be read or parsed (the caller must not treat that as absent).
    KeychainStatus read(const std::string& service, const std::string& account, Bytes& secret) const;
    // Adds or replaces an item. WriteFailed when the file cannot be written (the old file
    // then stays whole); ReadFailed / Corrupt when an existing file cannot be read or
    // parsed, which is never overwritten, as that would lose its other items.
    KeychainStatus write(const std::string& service, const std::string& account, const Bytes& secret);
    KeychainStatus remove(const std::string& service, const std::string& account);

    // Text conveniences (UTF-8).
    KeychainStatus readString(const std::string& service, const std::string& account, std::string& out) const;
    KeychainStatus writeString(const std::string& service, const std::string& account, const std::string& s);

    const std::string& path() const { return path_; }
    // True once the items are known to live in the Secret Service; false while that is not
    // tried yet and after it failed (then the file holds them for the rest of the run).
    bool usesSecretService() const;
    // What went wrong in the last failed operation, in words for the user ("" after a
    // success).
    std::string lastProblem() const;

private:
    enum class Backend { Unknown, SecretService, File };
    bool secretServiceUsable() const;
    void fallBackToFile(const std::string& why) const;
    KeychainStatus movedAway(bool moved) const;

    std::string path_;
    KeychainStore store_;
    mutable std::mutex m_;
    mutable std::string problem_;
    mutable bool cleaned_ = false;
    mutable Backend backend_ = Backend::Unknown;
    mutable std::string secretServiceProblem_;
};

}  // namespace ql
