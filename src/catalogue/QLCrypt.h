// Encryption of the passwords kept in the saved server records, and the install
// identifier.
//
// Passwords are encrypted with AES-256-CBC (PKCS #7 padding) under a per-install key of
// 32 random bytes that lives in the keychain (service "QLCrypt", account "k") and in
// memory. Every encryption draws a fresh random 16-byte IV; the stored form is the IV
// followed by the ciphertext.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Value.h"

namespace ql {

class Keychain;
class UserDefaults;

class QLCrypt {
public:
    static constexpr size_t kKeyLength = 32;
    static constexpr size_t kIVLength = 16;
    static constexpr const char* kKeychainService = "QLCrypt";
    static constexpr const char* kKeychainAccount = "k";
    // Where the key cannot be read in a run (the keyring that holds it is locked, or none
    // runs), passwords typed then are sealed with a stand-in key, kept where the keychain
    // keeps items in that run (its file; moved to the keyring with the rest later). The
    // passwords sealed with it open at later starts as well.
    static constexpr const char* kStandInAccount = "k-standin";

    // The per-install key. Read from the keychain once per process and kept; made (and
    // stored) only when the keychain answers that no usable item exists. When the
    // keychain cannot be read, a key for this process alone is used and nothing is
    // written, so the stored key and the passwords saved under it stay intact. When it
    // cannot be written, the key is kept for the process and the write is retried on
    // later calls. Failures are logged. Thread-safe: concurrent first callers share one key.
    static Bytes key();
    // The key when it is known, without waiting: from memory, or read now from a keychain
    // that answers at once (its file); otherwise nullopt until whenKeyReady() had it read.
    static std::optional<Bytes> keyIfReady();
    // Main thread. Calls `fn` on the main thread once the key is known: at once when it is
    // (or its keychain answers at once), otherwise once the keychain's own thread has read
    // it, which may wait for the user at the keyring's prompt. The main thread goes on
    // drawing meanwhile; callers that come while the read is under way wait for the same
    // read (and are called on the loop of the first one).
    static void whenKeyReady(std::function<void()> fn);
    // The key, read now on the keychain's own thread if it is not known yet, waited for
    // here: for the end of the program, once nothing can wait for the user any more (the
    // keyring's prompts are given up, and its calls fail at once). nullopt when the
    // keychain takes no more work.
    static std::optional<Bytes> awaitKey();
    // True when the key in use is one the next start finds again (stored in the keychain,
    // or the stand-in kept there), not one for this run alone.
    static bool keyKept();
    // Every key a saved password may be sealed with, the key first (empty while it is not
    // known, as for keyIfReady()).
    static std::vector<Bytes> keysIfReady();
    // True when the key in use is the stand-in: passwords sealed with the key cannot be
    // read in this run, passwords typed now are kept.
    static bool usingStandIn();
    // A password could not be sealed for want of the key; takeSealsDeferred() says so once,
    // so that the record is saved again when the key is known.
    static void noteSealDeferred();
    static bool takeSealsDeferred();
    // Why the key in use will not be there at the next start (the keychain could not be
    // read, or not yet written), in words for the user; "" when it is kept.
    static std::string keyProblem();

    // IV + ciphertext of `data`; nullopt on a cipher failure or a key of the wrong size.
    static std::optional<Bytes> encryptData(const Bytes& data, const Bytes& key);
    // The same with a given IV (16 bytes).
    static std::optional<Bytes> encryptData(const Bytes& data, const Bytes& key, const Bytes& iv);
    static std::optional<Bytes> encryptUTF8String(const std::string& text, const Bytes& key);
    // Plaintext of IV + ciphertext; nullopt for a wrong key, bad padding or damaged bytes.
    static std::optional<Bytes> decryptWithKey(const Bytes& sealed, const Bytes& key);

private:
    static Bytes obtainKey(std::optional<Bytes> candidate);

public:
    // The keychain the key lives in (nullptr: Keychain::standard()). Forgets the
    // in-memory key.
    static void setKeychain(Keychain* keychain);
    // Forgets the in-memory key so the next call reads the keychain again.
    static void resetCachedKey();
};

// Random bytes from the system's cryptographic source.
Bytes secureRandomBytes(size_t n);

class UUIDMigration {
public:
    static constexpr const char* kDefaultsKey = "application_uuid";
    // The install identifier: an upper-case 8-4-4-4-12 UUID text made once and kept in
    // user defaults (written at once when made). A stored value that is not a text, or
    // is empty, counts as missing.
    static std::string getApplicationUUID();
    static std::string getApplicationUUID(UserDefaults& defaults);
};

}  // namespace ql
