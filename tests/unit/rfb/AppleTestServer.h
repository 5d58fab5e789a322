// The server side of the Apple Diffie-Hellman login, for tests: makes a key pair for a
// prime and generator, and checks the client's answer (its public key and the encrypted
// user name and password) the way a server does, hashing the shared secret at full length.
#pragma once

#include <openssl/bn.h>
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

namespace ql::test {

// The 1024-bit MODP prime of RFC 2409 (group 2), generator 2.
inline const char* kModp1024Hex =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF";

class AppleTestServer {
public:
    explicit AppleTestServer(const char* primeHex = kModp1024Hex, unsigned generator = 2) {
        ctx_ = BN_CTX_new();
        BN_hex2bn(&p_, primeHex);
        g_ = BN_new();
        BN_set_word(g_, generator);
        n_ = size_t(BN_num_bytes(p_));
        x_ = BN_new();
        y_ = BN_new();
        BN_rand_range(x_, p_);
        BN_mod_exp(y_, g_, x_, p_, ctx_);
        generator_ = generator;
    }
    ~AppleTestServer() {
        BN_free(p_);
        BN_free(g_);
        BN_free(x_);
        BN_free(y_);
        BN_CTX_free(ctx_);
    }
    size_t keyLength() const { return n_; }
    std::vector<uint8_t> prime() const { return bin(p_); }
    std::vector<uint8_t> publicKey() const { return bin(y_); }
    // generator (16 bits), key length (16 bits), prime, public key.
    std::vector<uint8_t> message(const std::vector<uint8_t>* pubOverride = nullptr) const {
        std::vector<uint8_t> m = {uint8_t(generator_ >> 8), uint8_t(generator_), uint8_t(n_ >> 8), uint8_t(n_)};
        auto pr = prime();
        auto pk = pubOverride ? *pubOverride : publicKey();
        m.insert(m.end(), pr.begin(), pr.end());
        m.insert(m.end(), pk.begin(), pk.end());
        return m;
    }

    struct Answer {
        bool wellFormed = false;
        bool shortSecret = false;  // the secret had a leading zero byte
        std::string username, password;
        uint8_t key[16] = {};
    };
    // `reply` is the 128-byte block followed by the client's public key.
    Answer check(const std::vector<uint8_t>& reply) const {
        Answer a;
        if (reply.size() != 128 + n_) return a;
        BIGNUM* yc = BN_bin2bn(reply.data() + 128, int(n_), nullptr);
        BIGNUM* s = BN_new();
        BN_mod_exp(s, yc, x_, p_, ctx_);
        std::vector<uint8_t> secret = bin(s);
        a.shortSecret = size_t(BN_num_bytes(s)) < n_;
        BN_free(yc);
        BN_free(s);
        unsigned len = 0;
        EVP_Digest(secret.data(), secret.size(), a.key, &len, EVP_md5(), nullptr);
        std::vector<uint8_t> plain(128);
        EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
        int outl = 0;
        EVP_DecryptInit_ex(c, EVP_aes_128_ecb(), nullptr, a.key, nullptr);
        EVP_CIPHER_CTX_set_padding(c, 0);
        EVP_DecryptUpdate(c, plain.data(), &outl, reply.data(), 128);
        EVP_CIPHER_CTX_free(c);
        if (outl != 128) return a;
        a.username = std::string(reinterpret_cast<const char*>(plain.data()), strnlen((const char*)plain.data(), 64));
        a.password =
            std::string(reinterpret_cast<const char*>(plain.data() + 64), strnlen((const char*)plain.data() + 64, 64));
        a.wellFormed = plain[63] == 0 && plain[127] == 0;
        return a;
    }

private:
    std::vector<uint8_t> bin(const BIGNUM* b) const {
        std::vector<uint8_t> out(n_);
        BN_bn2binpad(b, out.data(), int(n_));
        return out;
    }
    BN_CTX* ctx_ = nullptr;
    BIGNUM *p_ = nullptr, *g_ = nullptr, *x_ = nullptr, *y_ = nullptr;
    size_t n_ = 0;
    unsigned generator_ = 2;
};

}  // namespace ql::test
