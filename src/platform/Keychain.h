// Stand-in for the platform keychain: generic-password items keyed by (service,
// account), kept in one file of mode 0600 under dataDir() ("keychain.plist"), written
// atomically. Every failure is returned to the caller.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "platform/Value.h"

namespace ql {

enum class KeychainStatus { Ok, NotFound, ReadFailed, WriteFailed, Corrupt };

class Keychain {
public:
    static Keychain& standard();
    static void setStandardPath(const std::string& path);
    explicit Keychain(std::string path);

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
    // What went wrong in the last failed operation, in words for the user ("" after a
    // success).
    std::string lastProblem() const;

private:
    std::string path_;
    mutable std::mutex m_;
    mutable std::string problem_;
    mutable bool cleaned_ = false;
};

}  // namespace ql
