#include "catalogue/QLCrypt.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "catalogue/Logger.h"
#include "platform/Keychain.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"

namespace ql {

namespace {

struct KeyState {
    std::mutex io;
    std::mutex m;
    Keychain* keychain = nullptr;
    std::optional<Bytes> key;
    bool needsWrite = false;  // made here but not yet stored
    std::string problem;      // why the key in use will not be there at the next start
    // A read on the keychain's thread, and who waits for it on the main thread.
    bool loading = false;
    uint64_t generation = 0;
    std::vector<std::function<void()>> waiters;
    bool sealsDeferred = false;
    bool retryQueued = false;
    std::vector<Bytes> olderKeys;  // the stand-in, when the key itself is in use
    bool standIn = false;          // the key in use is the stand-in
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

Bytes QLCrypt::key() { return obtainKey(std::nullopt); }

// `candidate`: the key to store when none is stored, drawn by the caller (the keychain's
// own thread draws nothing: the random source may be gone when it runs at exit).
Bytes QLCrypt::obtainKey(std::optional<Bytes> candidate) {
    KeyState& s = keyState();
    // One reader or maker at a time. The state's own lock is never held across a keychain
    // call, which may wait on the Secret Service: the main thread only ever takes that one.
    std::lock_guard<std::mutex> io(s.io);
    Keychain* kc = nullptr;
    std::optional<Bytes> known;
    bool retryWrite = false;
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(s.m);
        kc = s.keychain ? s.keychain : &Keychain::standard();
        known = s.key;
        retryWrite = s.needsWrite;
        generation = s.generation;
    }
    auto keep = [&](const Bytes& key, bool needsWrite, const std::string& problem,
                    std::vector<Bytes> older = {}, bool standIn = false) {
        std::lock_guard<std::mutex> lock(s.m);
        if (s.generation != generation) return;  // another keychain was set meanwhile
        s.key = key;
        s.needsWrite = needsWrite;
        s.problem = problem;
        s.olderKeys = std::move(older);
        s.standIn = standIn;
    };
    auto readStandIn = [&]() -> std::optional<Bytes> {
        Bytes b;
        if (kc->read(kKeychainService, kStandInAccount, b) == KeychainStatus::Ok && b.size() == kKeyLength) return b;
        return std::nullopt;
    };
    if (known) {
        if (retryWrite && kc->write(kKeychainService, kKeychainAccount, *known) == KeychainStatus::Ok) {
            keep(*known, false, "");
            Logger::sharedLogger().info("Stored the password key in the keychain");
        }
        return *known;
    }
    Bytes stored;
    KeychainStatus st = kc->read(kKeychainService, kKeychainAccount, stored);
    if (st == KeychainStatus::Ok && stored.size() == kKeyLength) {
        // Passwords typed in a run that could not read the key were sealed with the stand-in.
        std::vector<Bytes> older;
        if (auto standIn = readStandIn()) older.push_back(*standIn);
        keep(stored, false, "", std::move(older));
        return stored;
    }
    if (st == KeychainStatus::Ok || st == KeychainStatus::NotFound) {
        if (st == KeychainStatus::Ok)
            Logger::sharedLogger().error("The stored password key has a wrong length; making a new one");
        Bytes made = candidate ? *candidate : secureRandomBytes(kKeyLength);
        KeychainStatus w = kc->write(kKeychainService, kKeychainAccount, made);
        if (w != KeychainStatus::Ok) {
            keep(made, true, kc->lastProblem());
            Logger::sharedLogger().error(std::string("Could not store the password key (") + statusText(w) +
                                         "); it is kept for this session only");
        } else {
            keep(made, false, "");
        }
        return made;
    }
    // The keychain exists but cannot be read: never replace the stored key. Passwords
    // saved earlier stay encrypted as they are. New ones are sealed with the stand-in,
    // which the keychain keeps where it can in this run (the keyring that holds the key is
    // locked or away: its file); only when even that fails with a key for this run alone.
    const std::string problem = kc->lastProblem();
    Logger::sharedLogger().error(std::string("Could not read the password key (") + statusText(st) +
                                 "); saved passwords stay locked for this session");
    if (auto standIn = readStandIn()) {
        keep(*standIn, false, problem, {}, true);
        return *standIn;
    }
    Bytes runKey = candidate ? *candidate : secureRandomBytes(kKeyLength);
    if (kc->itemsAway() && kc->write(kKeychainService, kStandInAccount, runKey) == KeychainStatus::Ok) {
        keep(runKey, false, problem, {}, true);
        return runKey;
    }
    keep(runKey, false, problem);
    return runKey;
}

std::optional<Bytes> QLCrypt::keyIfReady() {
    KeyState& s = keyState();
    Keychain* kc = nullptr;
    std::optional<Bytes> known;
    {
        std::lock_guard<std::mutex> lock(s.m);
        kc = s.keychain ? s.keychain : &Keychain::standard();
        known = s.key;
        const bool atOnce = kc->answersAtOnce();
        if (!known && !atOnce) return std::nullopt;
        if (known && !s.needsWrite) return known;
        if (known && !atOnce) {
            // The key made in this run is not stored yet: tried again off this thread.
            if (s.retryQueued) return known;
            s.retryQueued = true;
        }
    }
    if (known && !kc->answersAtOnce()) {
        kc->perform([candidate = known] {
            obtainKey(candidate);
            std::lock_guard<std::mutex> lock(keyState().m);
            keyState().retryQueued = false;
        });
        return known;
    }
    return key();
}

void QLCrypt::whenKeyReady(std::function<void()> fn) {
    KeyState& s = keyState();
    Keychain* kc = nullptr;
    uint64_t generation = 0;
    bool known = false;
    {
        std::lock_guard<std::mutex> lock(s.m);
        known = s.key.has_value();
        if (!known) {
            kc = s.keychain ? s.keychain : &Keychain::standard();
            if (!kc->answersAtOnce()) {
                s.waiters.push_back(std::move(fn));
                if (s.loading) return;
                s.loading = true;
                generation = s.generation;
            } else {
                kc = nullptr;
            }
        }
    }
    if (!kc) {
        if (!known) key();  // a file, read at once
        fn();
        return;
    }
    const uint64_t caller = RunLoop::current().id();
    kc->perform([generation, caller, candidate = secureRandomBytes(kKeyLength)] {
        obtainKey(candidate);
        RunLoop::performOn(caller, [generation] {
            KeyState& st = keyState();
            std::vector<std::function<void()>> waiters;
            {
                std::lock_guard<std::mutex> lock(st.m);
                if (st.generation != generation) return;  // another keychain was set meanwhile
                st.loading = false;
                waiters.swap(st.waiters);
            }
            for (auto& w : waiters) w();
        });
    });
}

std::optional<Bytes> QLCrypt::awaitKey() {
    if (auto known = keyIfReady()) return known;
    Keychain* kc = nullptr;
    {
        std::lock_guard<std::mutex> lock(keyState().m);
        kc = keyState().keychain ? keyState().keychain : &Keychain::standard();
    }
    struct Done {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    const bool taken = kc->perform([done, candidate = secureRandomBytes(kKeyLength)] {
        obtainKey(candidate);
        std::lock_guard<std::mutex> lock(done->m);
        done->done = true;
        done->cv.notify_all();
    });
    if (!taken) return std::nullopt;
    std::unique_lock<std::mutex> lock(done->m);
    done->cv.wait(lock, [&] { return done->done; });
    std::lock_guard<std::mutex> state(keyState().m);
    return keyState().key;
}

bool QLCrypt::keyKept() {
    KeyState& s = keyState();
    std::lock_guard<std::mutex> lock(s.m);
    return s.key && !s.needsWrite && (s.problem.empty() || s.standIn);
}

std::vector<Bytes> QLCrypt::keysIfReady() {
    std::vector<Bytes> keys;
    if (auto key = keyIfReady()) {
        keys.push_back(*key);
        std::lock_guard<std::mutex> lock(keyState().m);
        keys.insert(keys.end(), keyState().olderKeys.begin(), keyState().olderKeys.end());
    }
    return keys;
}

bool QLCrypt::usingStandIn() {
    std::lock_guard<std::mutex> lock(keyState().m);
    return keyState().standIn;
}

void QLCrypt::noteSealDeferred() {
    KeyState& s = keyState();
    std::lock_guard<std::mutex> lock(s.m);
    s.sealsDeferred = true;
}

bool QLCrypt::takeSealsDeferred() {
    KeyState& s = keyState();
    std::lock_guard<std::mutex> lock(s.m);
    return std::exchange(s.sealsDeferred, false);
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
    ++s.generation;
    s.loading = false;
    s.olderKeys.clear();
    s.standIn = false;
}

void QLCrypt::resetCachedKey() {
    KeyState& s = keyState();
    std::lock_guard<std::mutex> lock(s.m);
    s.key.reset();
    s.needsWrite = false;
    s.problem.clear();
    ++s.generation;
    s.loading = false;
    s.olderKeys.clear();
    s.standIn = false;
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
