/*
 * Encrypts outgoing bytes and decrypts incoming ones with AES-128 in counter mode, through two
 * OpenSSL contexts that share one key but advance separately. The constructor settles the key and
 * starts both contexts; encryptData and decryptBytes then go through run, which moves its context
 * on by the bytes it handles. Bytes must be passed in stream order with none skipped, or what
 * follows decrypts to garbage.
 */
#include "session/transport/AESStreamEncryptor.h"

#include <openssl/crypto.h>

#include <climits>
#include <cstring>
#include <stdexcept>

#include "platform/SysLog.h"
#include "platform/UserDefaults.h"

namespace ql {

std::string AESStreamEncryptor::configuredKey() {
    Value v = UserDefaults::standard().objectForKey(kKeyDefaultsKey);
    if (v.isNull()) return kDefaultKey;
    std::string key = v.isData() ? std::string(v.data().begin(), v.data().end()) : v.asString();
    if (key.size() != 16) {
        sysLog(LogLevel::Error, std::string("The setting ") + kKeyDefaultsKey +
                                    " is not 16 characters long; using the built-in stream key");
        return kDefaultKey;
    }
    return key;
}

AESStreamEncryptor::AESStreamEncryptor() : AESStreamEncryptor(configuredKey()) {}

AESStreamEncryptor::AESStreamEncryptor(const std::string& key) {
    const std::string& k = key.size() == 16 ? key : std::string(kDefaultKey);
    std::memcpy(key_, k.data(), 16);
    encrypt_ = EVP_CIPHER_CTX_new();
    decrypt_ = EVP_CIPHER_CTX_new();
    if (!encrypt_ || !decrypt_) {
        // The destructor does not run when this constructor throws, so whichever context was made
        // is freed here; freeing null does nothing.
        EVP_CIPHER_CTX_free(encrypt_);
        EVP_CIPHER_CTX_free(decrypt_);
        throw std::runtime_error("Unable to create the stream cipher");
    }
    initStreamEncrypt();
    initStreamDecrypt();
}

AESStreamEncryptor::~AESStreamEncryptor() {
    EVP_CIPHER_CTX_free(encrypt_);
    EVP_CIPHER_CTX_free(decrypt_);
    OPENSSL_cleanse(key_, sizeof key_);
}

void AESStreamEncryptor::reset(EVP_CIPHER_CTX* ctx) {
    static const uint8_t zero[16] = {0};
    // Counter mode uses the forward cipher in both directions.
    if (EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key_, zero) != 1)
        throw std::runtime_error("Unable to initialise the stream cipher");
}

void AESStreamEncryptor::initStreamEncrypt() { reset(encrypt_); }
void AESStreamEncryptor::initStreamDecrypt() { reset(decrypt_); }

void AESStreamEncryptor::run(EVP_CIPHER_CTX* ctx, const uint8_t* src, size_t len, uint8_t* dst) {
    while (len > 0) {
        // The cipher call takes an int length, so longer input goes in pieces: 3 GiB becomes three
        // of 1073741823 bytes and one of 3, with the context carrying the counter position between
        // them.
        int chunk = len > size_t(INT_MAX / 2) ? INT_MAX / 2 : int(len);
        int out = 0;
        // Counter mode has no padding, so each call must yield exactly as many bytes as it took.
        if (EVP_EncryptUpdate(ctx, dst, &out, src, chunk) != 1 || out != chunk)
            throw std::runtime_error("Stream cipher failure");
        src += chunk;
        dst += chunk;
        len -= size_t(chunk);
    }
}

Bytes AESStreamEncryptor::encryptData(const uint8_t* bytes, size_t len) {
    Bytes out(len);
    if (len) run(encrypt_, bytes, len, out.data());
    return out;
}

void AESStreamEncryptor::decryptBytes(const uint8_t* src, size_t len, uint8_t* dst) {
    if (len) run(decrypt_, src, len, dst);
}

}  // namespace ql
