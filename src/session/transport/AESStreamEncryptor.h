// AES-128 in counter mode over a byte stream, one independent counter per direction,
// both starting from an all-zero counter block. Messages need not be block-sized: each
// direction is one continuous key stream across calls.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/Value.h"
#include "session/rfb/DataConsumer.h"

namespace ql {

class AESStreamEncryptor : public StreamDecryptor {
public:
    // The user default that holds the 16-character key shared with the companion server.
    static constexpr const char* kKeyDefaultsKey = "streamEncryptionKey";
    // What the companion server uses unless both sides are configured otherwise.
    static constexpr const char* kDefaultKey = "rvkm3@&tpw46!?%^";

    // Key from the user default (its 16 characters are the 16 key bytes); the built-in
    // default when the setting is absent or not 16 bytes long.
    AESStreamEncryptor();
    // A given 16-byte key (anything else falls back to the default key).
    explicit AESStreamEncryptor(const std::string& key);
    ~AESStreamEncryptor() override;
    AESStreamEncryptor(const AESStreamEncryptor&) = delete;
    AESStreamEncryptor& operator=(const AESStreamEncryptor&) = delete;

    // The key the default constructor uses now.
    static std::string configuredKey();

    // Restart one direction's counter at zero.
    void initStreamEncrypt();
    void initStreamDecrypt();

    // Encrypts with the outgoing state; the result has the input's length.
    Bytes encryptData(const uint8_t* bytes, size_t len);
    Bytes encryptData(const Bytes& bytes) { return encryptData(bytes.data(), bytes.size()); }
    // Decrypts with the incoming state into dst (at least len bytes; may equal src).
    void decryptBytes(const uint8_t* src, size_t len, uint8_t* dst) override;

private:
    void run(EVP_CIPHER_CTX* ctx, const uint8_t* src, size_t len, uint8_t* dst);
    void reset(EVP_CIPHER_CTX* ctx);

    uint8_t key_[16];
    EVP_CIPHER_CTX* encrypt_ = nullptr;
    EVP_CIPHER_CTX* decrypt_ = nullptr;
};

}  // namespace ql
