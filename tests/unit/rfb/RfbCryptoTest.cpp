// VNC password DES, the Apple Diffie-Hellman exchange and the credentials block.
#include <gtest/gtest.h>

#include <openssl/bn.h>

#include "session/rfb/AppleAuth.h"
#include "session/rfb/VncDes.h"
#include "unit/rfb/AppleTestServer.h"

using namespace ql;
using ql::test::AppleTestServer;

namespace {

std::vector<uint8_t> fromHex(const std::string& h) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(uint8_t(std::stoi(h.substr(i, 2), nullptr, 16)));
    return out;
}
std::string toHex(const uint8_t* b, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s.push_back(d[b[i] >> 4]);
        s.push_back(d[b[i] & 15]);
    }
    return s;
}

}  // namespace

// Responses computed independently (single DES with bit-reversed key bytes).
TEST(VncDes, ResponsesMatchReferenceVectors) {
    struct Case {
        const char* password;
        const char* response;
    } cases[] = {
        {"secret", "db3e9dbab9f7c30f4834146aebd884ec"},
        {"", "8166116d4ad8023ca340880b1d663e06"},  // all-zero key
        {"password", "af527deae780e7d466e1167ebd058c34"},
        {"password-and-more", "af527deae780e7d466e1167ebd058c34"},  // only 8 characters count
        {"\xC3\xA9t\xC3\xA9", "4b2f68bde29b7b6f76f2d9679e6a6409"},  // "été": U+00E9 -> 0xE9
        {"\xE2\x82\xAC", "4e51e46173c6d1f99a766d90758b9038"},        // U+20AC -> low byte 0xAC
    };
    for (const auto& c : cases) {
        auto ch = fromHex("8e3a5b1f00ff7c21d4409ab3e6125f70");
        vncAuthEncrypt(ch.data(), c.password);
        EXPECT_EQ(toHex(ch.data(), 16), c.response) << "password " << c.password;
    }
}

TEST(VncDes, Utf16ConversionHandlesSurrogatesAndMalformedInput) {
    EXPECT_EQ(rfbUtf8ToUtf16("a\xF0\x9F\x98\x80"), (std::u16string{u'a', 0xD83D, 0xDE00}));
    EXPECT_EQ(rfbUtf8ToUtf16("\xFF\xC3"), (std::u16string{0xFFFD, 0xFFFD}));
    EXPECT_EQ(rfbUtf8ToUtf16("\xE0\x80\x80"), (std::u16string{0xFFFD}));  // overlong
}

TEST(MacAesKey, EncryptsOneBlockWithAes128) {
    MacAesKey k;
    uint8_t block[16];
    EXPECT_FALSE(k.encryptBlock(block));  // no key yet
    auto key = fromHex("000102030405060708090a0b0c0d0e0f");
    auto pt = fromHex("00112233445566778899aabbccddeeff");
    k.setKey(key.data());
    std::memcpy(block, pt.data(), 16);
    ASSERT_TRUE(k.encryptBlock(block));
    EXPECT_EQ(toHex(block, 16), "69c4e0d86a7b0430d8cdb78070b4c55a");
    // Each block on its own: the same input gives the same output again.
    std::memcpy(block, pt.data(), 16);
    ASSERT_TRUE(k.encryptBlock(block));
    EXPECT_EQ(toHex(block, 16), "69c4e0d86a7b0430d8cdb78070b4c55a");
}

// About one exchange in 256 has a shared secret with a leading zero byte; the secret must be
// hashed at full length or the server cannot read the credentials. Run until that case has
// come up, checking every exchange.
TEST(AppleDH, EveryExchangeAgreesIncludingShortSecrets) {
    AppleTestServer server;
    int shortSecrets = 0, runs = 0;
    while (shortSecrets < 2 && runs < 6000) {
        ++runs;
        auto prime = server.prime();
        auto pub = server.publicKey();
        AppleDHResult r = appleDHExchange(2, prime.data(), pub.data(), server.keyLength());
        ASSERT_EQ(r.error, AppleDHResult::Ok);
        ASSERT_EQ(r.clientPublicKey.size(), server.keyLength());
        MacAesKey key;
        key.setKey(r.sessionKey.data());
        auto reply = appleCredentials("alice", "s3cret", key);
        ASSERT_EQ(reply.size(), 128u);
        reply.insert(reply.end(), r.clientPublicKey.begin(), r.clientPublicKey.end());
        auto a = server.check(reply);
        ASSERT_EQ(std::memcmp(a.key, r.sessionKey.data(), 16), 0) << "run " << runs << " short " << a.shortSecret;
        ASSERT_EQ(a.username, "alice");
        ASSERT_EQ(a.password, "s3cret");
        ASSERT_TRUE(a.wellFormed);
        if (a.shortSecret) ++shortSecrets;
    }
    EXPECT_GE(shortSecrets, 1) << "no short secret in " << runs << " runs";
}

TEST(AppleDH, RefusesBadServerKeysAndParameters) {
    AppleTestServer server;
    const size_t n = server.keyLength();
    auto prime = server.prime();
    auto pMinus1 = prime;
    pMinus1.back() -= 1;  // the prime is odd
    struct Case {
        const char* name;
        std::vector<uint8_t> pub;
    } keys[] = {
        {"zero", std::vector<uint8_t>(n, 0)},
        {"one", [&] { std::vector<uint8_t> v(n, 0); v.back() = 1; return v; }()},
        {"p-1", pMinus1},
        {"p", prime},
        {"all ones", std::vector<uint8_t>(n, 0xFF)},
    };
    for (const auto& c : keys) {
        AppleDHResult r = appleDHExchange(2, prime.data(), c.pub.data(), n);
        EXPECT_EQ(r.error, AppleDHResult::PubKeyCheck) << c.name;
    }
    // A modulus too small to be safe, or generator 0, never produces a key.
    std::vector<uint8_t> tiny(16, 0);
    tiny.back() = 23;
    std::vector<uint8_t> tinyPub(16, 0);
    tinyPub.back() = 5;
    EXPECT_NE(appleDHExchange(2, tiny.data(), tinyPub.data(), 16).error, AppleDHResult::Ok);
    auto pub = server.publicKey();
    EXPECT_NE(appleDHExchange(0, prime.data(), pub.data(), n).error, AppleDHResult::Ok);
}

TEST(AppleDH, CredentialsAreCutToSixtyThreeBytesOnCharacterBoundaries) {
    EXPECT_EQ(utf8PrefixBytes(std::string(70, 'a'), 63), std::string(63, 'a'));
    std::string s = std::string(62, 'a') + "\xC3\xA9";  // 64 bytes, the last character split at 63
    EXPECT_EQ(utf8PrefixBytes(s, 63), std::string(62, 'a'));
    EXPECT_EQ(utf8PrefixBytes("short", 63), "short");

    // Decrypted, a long name and password come back cut and zero-terminated.
    AppleTestServer server;
    auto prime = server.prime();
    auto pub = server.publicKey();
    AppleDHResult r = appleDHExchange(2, prime.data(), pub.data(), server.keyLength());
    ASSERT_EQ(r.error, AppleDHResult::Ok);
    MacAesKey key;
    key.setKey(r.sessionKey.data());
    auto reply = appleCredentials(std::string(80, 'u'), s, key);
    reply.insert(reply.end(), r.clientPublicKey.begin(), r.clientPublicKey.end());
    auto a = server.check(reply);
    EXPECT_TRUE(a.wellFormed);
    EXPECT_EQ(a.username, std::string(63, 'u'));
    EXPECT_EQ(a.password, std::string(62, 'a'));
}
