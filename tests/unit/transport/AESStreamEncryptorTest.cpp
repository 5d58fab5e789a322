// The counter-mode stream against OpenSSL's command-line tool, its continuity across
// messages, the independence of the two directions, and the key setting.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "platform/UserDefaults.h"
#include "session/transport/AESStreamEncryptor.h"
#include "support/Command.h"

namespace ql {
namespace {

std::string hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}

// The independent reference: `openssl enc -aes-128-ctr` with a zero counter block.
Bytes opensslCtr(const std::string& key, const Bytes& plain) {
    char dir[] = "/tmp/ql-aes-XXXXXX";
    EXPECT_NE(mkdtemp(dir), nullptr);
    std::string in = std::string(dir) + "/in", out = std::string(dir) + "/out";
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(plain.data()), std::streamsize(plain.size()));
    std::string cmd = "openssl enc -aes-128-ctr -nosalt -K " + hex(key) + " -iv 00000000000000000000000000000000 -in " +
                      in + " -out " + out;
    EXPECT_TRUE(test::succeeds(cmd)) << cmd;
    std::ifstream f(out, std::ios::binary);
    Bytes r((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::filesystem::remove_all(dir);
    return r;
}

Bytes randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = uint8_t(rng());
    return b;
}

TEST(AESStreamEncryptor, MatchesReferenceAcrossAnySplit) {
    const std::string key = AESStreamEncryptor::kDefaultKey;
    Bytes plain = randomBytes(70000, 1);
    Bytes expected = opensslCtr(key, plain);
    ASSERT_EQ(expected.size(), plain.size());

    // Splits that start and stop in the middle of 16-byte blocks, and one that carries
    // the counter across many blocks.
    for (std::vector<size_t> split : {std::vector<size_t>{70000}, {5, 20, 69975}, {1, 1, 1, 13, 16, 17, 69951},
                                      {4095, 4097, 61808}}) {
        AESStreamEncryptor e(key);
        Bytes got;
        size_t pos = 0;
        for (size_t n : split) {
            Bytes part = e.encryptData(plain.data() + pos, n);
            EXPECT_EQ(part.size(), n);
            got.insert(got.end(), part.begin(), part.end());
            pos += n;
        }
        EXPECT_EQ(got, expected);

        // Decrypting (in place, in other pieces) gives the plain text back.
        AESStreamEncryptor d(key);
        Bytes back = expected;
        for (size_t off = 0; off < back.size();) {
            size_t n = std::min<size_t>(back.size() - off, 333);
            d.decryptBytes(back.data() + off, n, back.data() + off);
            off += n;
        }
        EXPECT_EQ(back, plain);
    }
}

TEST(AESStreamEncryptor, DirectionsKeepTheirOwnCounters) {
    AESStreamEncryptor e(AESStreamEncryptor::kDefaultKey);
    Bytes first = e.encryptData(Bytes(25, 0));
    // Decrypting does not move the encrypt counter, and vice versa.
    Bytes scratch(40);
    e.decryptBytes(scratch.data(), scratch.size(), scratch.data());
    Bytes second = e.encryptData(Bytes(25, 0));
    AESStreamEncryptor ref(AESStreamEncryptor::kDefaultKey);
    Bytes fifty = ref.encryptData(Bytes(50, 0));
    EXPECT_EQ(Bytes(fifty.begin(), fifty.begin() + 25), first);
    EXPECT_EQ(Bytes(fifty.begin() + 25, fifty.end()), second);
    Bytes dec(50, 0);
    ref.decryptBytes(dec.data(), 50, dec.data());
    EXPECT_EQ(dec, fifty);  // the decrypt stream starts at zero too: same key stream

    // Restarting a direction starts its key stream again.
    e.initStreamEncrypt();
    EXPECT_EQ(e.encryptData(Bytes(25, 0)), first);
    EXPECT_TRUE(e.encryptData(Bytes()).empty());
}

TEST(AESStreamEncryptor, KeyComesFromTheSettingWithTheSharedDefault) {
    char dir[] = "/tmp/ql-aeskey-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    UserDefaults::setStandardPath(std::string(dir) + "/defaults.plist");
    auto& d = UserDefaults::standard();
    Bytes zeros(32, 0);

    struct Case {
        const char* name;
        Value setting;
        std::string expectedKey;
    };
    std::vector<Case> cases = {
        {"absent", Value(), AESStreamEncryptor::kDefaultKey},
        {"set", Value("0123456789abcdef"), "0123456789abcdef"},
        {"too short", Value("short"), AESStreamEncryptor::kDefaultKey},
        {"too long", Value("0123456789abcdef0"), AESStreamEncryptor::kDefaultKey},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.setting.isNull())
            d.removeObjectForKey(AESStreamEncryptor::kKeyDefaultsKey);
        else
            d.setObject(AESStreamEncryptor::kKeyDefaultsKey, c.setting);
        EXPECT_EQ(AESStreamEncryptor::configuredKey(), c.expectedKey);
        AESStreamEncryptor configured;
        EXPECT_EQ(configured.encryptData(zeros), opensslCtr(c.expectedKey, zeros));
    }
    d.removeObjectForKey(AESStreamEncryptor::kKeyDefaultsKey);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ql
