#include "catalogue/QLCrypt.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "catalogue/Logger.h"
#include "platform/Keychain.h"
#include "platform/UserDefaults.h"

namespace ql {

namespace {

struct KeyState {
    std::mutex m;
    Keychain* keychain = nullptr;
    std::optional<Bytes> key;
    bool needsWrite = false;  // made here but not yet stored
    std::string problem;      // why the key in use will not be there at the next start
};

KeyState& keyState() {
    static KeyState* s = new KeyState();
    return *s;
}

const char* statusText(KeychainStatus s) {
    switch (s) {
        case KeychainStatus::Ok: return "ok";
        case KeychainStatus::NotFound: return "not found";
        case KeychainStatus::ReadFailed: return "read failed";
        case KeychainStatus::WriteFailed: return "write failed";
        case KeychainStatus::Corrupt: return "corrupt";
    }
    return "unknown";
}

struct CipherCtx {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

std::optional<Bytes> runCipher(bool encrypt, const uint8_t* in, size_t inLen, const Bytes& key,
                               const uint8_t* iv) {
    if (key.size() != QLCrypt::kKeyLength) return std::nullopt;
    if (inLen > size_t(INT32_MAX) - 32) return std::nullopt;
    CipherCtx c;
    if (!c.ctx) return std::nullopt;
    if (EVP_CipherInit_ex(c.ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv, encrypt ? 1 : 0) != 1)
        return std::nullopt;
    Bytes out(inLen + 16);
    int n1 = 0, n2 = 0;
    if (EVP_CipherUpdate(c.ctx, out.data(), &n1, in, int(inLen)) != 1) return std::nullopt;
    if (EVP_CipherFinal_ex(c.ctx, out.data() + n1, &n2) != 1) return std::nullopt;
    out.resize(size_t(n1) + size_t(n2));
    return out;
}

}  // namespace

Bytes secureRandomBytes(size_t n) {
    Bytes out(n);
    if (n == 0) return out;
    if (RAND_bytes(out.data(), int(n)) == 1) return out;
    size_t got = 0;
    while (got < n) {
        ssize_t r = getrandom(out.data() + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("no source of random bytes");
        }
        got += size_t(r);
    }
    return out;
}

Bytes QLCrypt::key() {
    KeyState& s = keyState();
    std::lock_guard<std::mutex> lock(s.m);
    Keychain& kc = s.keychain ? *s.keychain : Keychain::standard();
    if (s.key) {
        if (s.needsWrite) {
            if (kc.write(kKeychainService, kKeychainAccount, *s.key) == KeychainStatus::Ok) {
                s.needsWrite = false;
                s.problem.clear();
                Logger::sharedLogger().info("Stored the password key in the keychain");
            }
        }
        return *s.key;
    }
    Bytes stored;
    KeychainStatus st = kc.read(kKeychainService, kKeychainAccount, stored);
    if (st == KeychainStatus::Ok && stored.size() == kKeyLength) {
        s.key = stored;
        return *s.key;
    }
    if (st == KeychainStatus::Ok || st == KeychainStatus::NotFound) {
        if (st == KeychainStatus::Ok)
            Logger::sharedLogger().error("The stored password key has a wrong length; making a new one");
        s.key = secureRandomBytes(kKeyLength);
        KeychainStatus w = kc.write(kKeychainService, kKeychainAccount, *s.key);
        if (w != KeychainStatus::Ok) {
            s.needsWrite = true;
            s.problem = kc.lastProblem();
            Logger::sharedLogger().error(std::string("Could not store the password key (") + statusText(w) +
                                         "); it is kept for this session only");
        }
        return *s.key;
    }
    // The keychain exists but cannot be read: never replace the stored key. Passwords
    // saved earlier stay encrypted as they are; new ones use a key for this run only.
    Logger::sharedLogger().error(std::string("Could not read the password key (") + statusText(st) +
                                 "); saved passwords stay locked for this session");
    s.key = secureRandomBytes(kKeyLength);
    s.needsWrite = false;
    s.problem = kc.lastProblem();
    return *s.key;
}

std::string QLCrypt::keyProblem() {
    KeyState& s = keyState();
    std::lock_guard<std::mutex> lock(s.m);
    return s.problem;
}

void QLCrypt::setKeychain(Keychain* keychain) {
    KeyState& s = keyState();
    std::lock_guard<std::mutex> lock(s.m);
    s.keychain = keychain;
    s.key.reset();
    s.needsWrite = false;
    s.problem.clear();
}

void QLCrypt::resetCachedKey() {
    KeyState& s = keyState();
    std::lock_guard<std::mutex> lock(s.m);
    s.key.reset();
    s.needsWrite = false;
    s.problem.clear();
}

std::optional<Bytes> QLCrypt::encryptData(const Bytes& data, const Bytes& key, const Bytes& iv) {
    if (iv.size() != kIVLength) return std::nullopt;
    auto ct = runCipher(true, data.data(), data.size(), key, iv.data());
    if (!ct) return std::nullopt;
    Bytes out;
    out.reserve(iv.size() + ct->size());
    out.insert(out.end(), iv.begin(), iv.end());
    out.insert(out.end(), ct->begin(), ct->end());
    return out;
}

std::optional<Bytes> QLCrypt::encryptData(const Bytes& data, const Bytes& key) {
    return encryptData(data, key, secureRandomBytes(kIVLength));
}

std::optional<Bytes> QLCrypt::encryptUTF8String(const std::string& text, const Bytes& key) {
    return encryptData(Bytes(text.begin(), text.end()), key);
}

std::optional<Bytes> QLCrypt::decryptWithKey(const Bytes& sealed, const Bytes& key) {
    if (sealed.size() < kIVLength + 16 || (sealed.size() - kIVLength) % 16 != 0) return std::nullopt;
    return runCipher(false, sealed.data() + kIVLength, sealed.size() - kIVLength, key, sealed.data());
}

std::string UUIDMigration::getApplicationUUID() { return getApplicationUUID(UserDefaults::standard()); }

std::string UUIDMigration::getApplicationUUID(UserDefaults& defaults) {
    static std::mutex m;
    std::lock_guard<std::mutex> lock(m);
    Value v = defaults.objectForKey(kDefaultsKey);
    // Only a text counts; an empty or damaged value is replaced like a missing one.
    if (v.isString() && !v.asString().empty()) return v.asString();
    Bytes b = secureRandomBytes(16);
    b[6] = uint8_t((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = uint8_t((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    defaults.setObject(kDefaultsKey, std::string(text));
    defaults.synchronize();
    return text;
}

}  // namespace ql
