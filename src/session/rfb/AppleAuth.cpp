/*
 * Runs the client side of a Diffie-Hellman login and encrypts the credentials with its result.
 * appleDHExchange makes a key pair, checks both public keys and hashes the shared secret into a
 * 16-byte session key. The caller sets that key on a MacAesKey, which appleCredentials then uses
 * block by block. Failures come back as an error code, false or an empty vector.
 */
#include "session/rfb/AppleAuth.h"

#include <cstring>

// The DH_* interface is deprecated in OpenSSL 3 but is the direct form of the exchange
// (explicit prime, generator and public-key check); it still works in every 3.x.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/dh.h>
#include <openssl/evp.h>

namespace ql {

struct MacAesKey::Impl {
    EVP_CIPHER_CTX* ctx = nullptr;
};

MacAesKey::MacAesKey() : impl_(std::make_unique<Impl>()) {}

MacAesKey::~MacAesKey() {
    if (impl_->ctx) EVP_CIPHER_CTX_free(impl_->ctx);  // clears the key schedule
}

// The old key is dropped first and hasKey_ turns true only once the cipher is fully set up, so a
// failed call leaves no key at all, not the previous one.
void MacAesKey::setKey(const uint8_t key[16]) {
    if (impl_->ctx) EVP_CIPHER_CTX_free(impl_->ctx);
    impl_->ctx = EVP_CIPHER_CTX_new();
    hasKey_ = false;
    if (!impl_->ctx) return;
    if (EVP_EncryptInit_ex(impl_->ctx, EVP_aes_128_ecb(), nullptr, key, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(impl_->ctx, 0) != 1) {
        EVP_CIPHER_CTX_free(impl_->ctx);
        impl_->ctx = nullptr;
        return;
    }
    hasKey_ = true;
}

bool MacAesKey::encryptBlock(uint8_t block[16]) const {
    if (!hasKey_ || !impl_->ctx) return false;
    // EVP_EncryptUpdate may in general write more than its input, hence room for two blocks. Going
    // through out also leaves the caller's block unchanged when the cipher fails.
    uint8_t out[32];
    int n = 0;
    if (EVP_EncryptUpdate(impl_->ctx, out, &n, block, 16) != 1 || n != 16) return false;
    std::memcpy(block, out, 16);
    OPENSSL_cleanse(out, sizeof out);
    return true;
}

AppleDHResult::~AppleDHResult() { OPENSSL_cleanse(sessionKey.data(), sessionKey.size()); }

namespace {
struct DHFree {
    void operator()(DH* d) const { DH_free(d); }
};
struct BNFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};
}  // namespace

// On failure only `error` counts: the last check comes after the session key has been filled in.
AppleDHResult appleDHExchange(uint16_t generator, const uint8_t* prime, const uint8_t* serverPublicKey,
                              size_t keyLength) {
    AppleDHResult r;
    if (generator < 2) {  // 0 and 1 generate nothing
        r.error = AppleDHResult::KeyGen;
        return r;
    }
    std::unique_ptr<DH, DHFree> dh(DH_new());
    BIGNUM* p = BN_bin2bn(prime, int(keyLength), nullptr);
    BIGNUM* g = BN_new();
    // DH_set0_pqg takes over p and g only when it succeeds, so on this path they are still ours to
    // free. BN_free accepts null, which covers a failed allocation.
    if (!dh || !p || !g || BN_set_word(g, generator) != 1 || DH_set0_pqg(dh.get(), p, nullptr, g) != 1) {
        BN_free(p);
        BN_free(g);
        r.error = AppleDHResult::KeyGen;
        return r;
    }
    // p and g now belong to dh.
    const BIGNUM* pub = nullptr;
    int ownCodes = 0;
    // DH_check_pub_key returns 1 when the check could run and puts its verdict in the codes, so
    // both are tested. pub points into dh and stays valid only as long as dh does.
    if (DH_generate_key(dh.get()) != 1 || (DH_get0_key(dh.get(), &pub, nullptr), !pub) ||
        DH_check_pub_key(dh.get(), pub, &ownCodes) != 1 || ownCodes != 0) {
        r.error = AppleDHResult::KeyGen;
        return r;
    }
    std::unique_ptr<BIGNUM, BNFree> serverKey(BN_bin2bn(serverPublicKey, int(keyLength), nullptr));
    int codes = 0;
    // Refuses a server key of 0, 1, or the prime less one and above; such values would confine the
    // secret to a few predictable numbers.
    if (!serverKey || DH_check_pub_key(dh.get(), serverKey.get(), &codes) != 1 || codes != 0) {
        r.error = AppleDHResult::PubKeyCheck;
        return r;
    }
    int size = DH_size(dh.get());
    if (size <= 0 || size_t(size) > keyLength) {
        r.error = AppleDHResult::ComputeKey;
        return r;
    }
    std::vector<uint8_t> secret(static_cast<size_t>(size));
    int n = DH_compute_key(secret.data(), serverKey.get(), dh.get());
    if (n < 1 || n > size) {
        OPENSSL_cleanse(secret.data(), secret.size());
        r.error = AppleDHResult::ComputeKey;
        return r;
    }
    // The secret is a number below the prime: both sides hash it as keyLength bytes, so a
    // secret with leading zero bytes is padded back to full length.
    std::vector<uint8_t> padded(keyLength, 0);
    // DH_compute_key drops leading zero bytes. With keyLength 128 and n 127, the secret is copied
    // to offset 1 and byte 0 stays zero.
    std::memcpy(padded.data() + (keyLength - size_t(n)), secret.data(), size_t(n));
    OPENSSL_cleanse(secret.data(), secret.size());
    unsigned int mdLen = 0;
    bool ok = EVP_Digest(padded.data(), padded.size(), r.sessionKey.data(), &mdLen, EVP_md5(), nullptr) == 1 &&
              mdLen == 16;
    OPENSSL_cleanse(padded.data(), padded.size());
    if (!ok) {
        r.error = AppleDHResult::ComputeKey;
        return r;
    }
    r.clientPublicKey.assign(keyLength, 0);
    if (BN_bn2binpad(pub, r.clientPublicKey.data(), int(keyLength)) != int(keyLength)) {
        r.error = AppleDHResult::KeyGen;
        return r;
    }
    return r;
}

std::string utf8PrefixBytes(const std::string& s, size_t maxBytes) {
    if (s.size() <= maxBytes) return s;
    // s[end] is the first byte left out. With a limit of 63 and a two-byte character at 62 and 63,
    // s[63] is a continuation byte, so end moves to 62 and the whole character goes.
    size_t end = maxBytes;
    // Step back over continuation bytes to the start of the sequence that would be cut.
    while (end > 0 && (uint8_t(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end);
}

std::vector<uint8_t> appleCredentials(const std::string& username, const std::string& password,
                                      const MacAesKey& key) {
    std::vector<uint8_t> block(128, 0);
    std::string u = utf8PrefixBytes(username, 63), pw = utf8PrefixBytes(password, 63);
    std::memcpy(block.data(), u.data(), u.size());
    std::memcpy(block.data() + 64, pw.data(), pw.size());
    OPENSSL_cleanse(pw.data(), pw.size());
    // A failure part way leaves later blocks in plain text, so the whole block is wiped and
    // nothing is returned.
    for (size_t off = 0; off < block.size(); off += 16) {
        if (!key.encryptBlock(block.data() + off)) {
            OPENSSL_cleanse(block.data(), block.size());
            return {};
        }
    }
    return block;
}

}  // namespace ql
