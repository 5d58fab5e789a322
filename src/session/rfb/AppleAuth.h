// The Apple Diffie-Hellman login (RFB security type 30): the client's key pair for the
// server's prime and generator, the shared secret, the AES-128 session key derived from it
// (MD5 of the secret), and the encrypted user name and password block.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ql {

// An AES-128 encryption key for single 16-byte blocks (ECB, no padding). The Apple login
// leaves one with the session controller; the encrypted input events use it.
class MacAesKey {
public:
    MacAesKey();
    ~MacAesKey();
    MacAesKey(const MacAesKey&) = delete;
    MacAesKey& operator=(const MacAesKey&) = delete;

    void setKey(const uint8_t key[16]);
    bool hasKey() const { return hasKey_; }
    // Encrypts one block in place; false when no key is set or the cipher failed.
    bool encryptBlock(uint8_t block[16]) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    bool hasKey_ = false;
};

struct AppleDHResult {
    enum Error { Ok, KeyGen, PubKeyCheck, ComputeKey };
    Error error = Ok;
    std::vector<uint8_t> clientPublicKey;  // exactly keyLength bytes, left-padded with zeros
    std::array<uint8_t, 16> sessionKey{};  // MD5 of the shared secret (keyLength bytes)
    ~AppleDHResult();
};

// Runs the client side of the exchange. `prime` and `serverPublicKey` are big-endian
// numbers of `keyLength` bytes each. The server's key must pass the public-key check;
// the shared secret is left-padded to keyLength bytes before it is hashed.
AppleDHResult appleDHExchange(uint16_t generator, const uint8_t* prime, const uint8_t* serverPublicKey,
                              size_t keyLength);

// The 128-byte credentials block: bytes 0..63 the user name, 64..127 the password, each as
// UTF-8 cut to at most 63 bytes on a character boundary and followed by zeros; then
// encrypted in place as eight independent AES blocks under `key`. Empty on failure.
std::vector<uint8_t> appleCredentials(const std::string& username, const std::string& password,
                                      const MacAesKey& key);

// `s` cut to at most `maxBytes` bytes without splitting a UTF-8 sequence.
std::string utf8PrefixBytes(const std::string& s, size_t maxBytes);

}  // namespace ql
