/*
 * Checks QLCrypt's encryption against the openssl command line tool, then the life of the password
 * key in the keychain, and last the install identifier kept in the user defaults. The key tests
 * hand QLCrypt a keychain on a path of their own through setKeychain before they ask for key(),
 * and call resetCachedKey() to stand for a new process. The keychain pointer, the cached key and
 * the log are shared by the whole process, so the fixture clears the log before a test and
 * detaches the keychain after it.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "catalogue/Logger.h"
#include "catalogue/QLCrypt.h"
#include "platform/Keychain.h"
#include "platform/UserDefaults.h"
#include "support/Command.h"
#include "unit/catalogue/TestUtil.h"

using namespace ql;
using namespace ql::test;

namespace {

class CryptTest : public ::testing::Test {
protected:
    void SetUp() override {
        Logger::sharedLogger().setConsoleEnabled(false);
        // Some tests search the log for a message, which must not be one left by an earlier test.
        Logger::sharedLogger().clear();
    }
    // The keychains are locals of the test bodies and are already destroyed here, so the shared
    // pointer must not outlive them into the next test.
    void TearDown() override { QLCrypt::setKeychain(nullptr); }
    TempDir dir;
};

// Reads the stored item directly, past QLCrypt's cached key, so a test can compare what was saved
// with what key() returned.
Bytes keychainKey(Keychain& kc) {
    Bytes b;
    kc.read(QLCrypt::kKeychainService, QLCrypt::kKeychainAccount, b);
    return b;
}

}  // namespace

TEST_F(CryptTest, DecryptsWhatTheOpensslToolMadeAndTheReverse) {
    Bytes key = secureRandomBytes(32), iv = secureRandomBytes(16);
    const std::string k = hex(key), v = hex(iv);
    // The lengths cover the padding cases: nothing, part of a block, exactly one 16-byte block,
    // and several blocks with multi-byte characters.
    for (std::string plain : {std::string(""), std::string("p"), std::string(16, 'x'), std::string("pässwörd with ünïcode and more than a block")}) {
        SCOPED_TRACE(plain);
        writeBytes(dir.file("plain"), bytesOf(plain));
        ASSERT_TRUE(succeeds("openssl enc -aes-256-cbc -K " + k + " -iv " + v + " -in '" + dir.file("plain") + "' -out '" +
                        dir.file("tool.ct") + "'"));
        Bytes toolCt = readBytes(dir.file("tool.ct"));
        // With -K and -iv the tool writes bare ciphertext, while QLCrypt expects the 16-byte IV in
        // front of it, so the IV is put there by hand.
        Bytes sealed = iv;
        sealed.insert(sealed.end(), toolCt.begin(), toolCt.end());
        EXPECT_EQ(QLCrypt::decryptWithKey(sealed, key), bytesOf(plain));

        auto ours = QLCrypt::encryptData(bytesOf(plain), key, iv);
        ASSERT_TRUE(ours);
        EXPECT_EQ(Bytes(ours->begin(), ours->begin() + 16), iv);
        // The reverse step: the tool gets the IV as an argument, so only the bytes after the first
        // 16 go into its input file.
        writeBytes(dir.file("ours.ct"), Bytes(ours->begin() + 16, ours->end()));
        ASSERT_TRUE(succeeds("openssl enc -d -aes-256-cbc -K " + k + " -iv " + v + " -in '" + dir.file("ours.ct") +
                        "' -out '" + dir.file("back") + "'"));
        EXPECT_EQ(readBytes(dir.file("back")), bytesOf(plain));
    }
}

TEST_F(CryptTest, CiphertextLengthsAndFreshIVs) {
    Bytes key = secureRandomBytes(32);
    struct Case {
        size_t plain, sealed;
    } cases[] = {{0, 32}, {15, 32}, {16, 48}, {17, 48}};
    for (auto c : cases) {
        auto s = QLCrypt::encryptUTF8String(std::string(c.plain, 'a'), key);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->size(), c.sealed) << c.plain;
    }
    // No IV is passed, so each call has to pick its own; equal results for equal text would mean
    // the IV was reused.
    auto a = QLCrypt::encryptUTF8String("same", key), b = QLCrypt::encryptUTF8String("same", key);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(QLCrypt::decryptWithKey(*a, key), bytesOf("same"));
    EXPECT_EQ(QLCrypt::decryptWithKey(*b, key), bytesOf("same"));
}

TEST_F(CryptTest, WrongKeyOrDamagedBytesFailCleanly) {
    Bytes key = secureRandomBytes(32);
    Bytes sealed = *QLCrypt::encryptUTF8String("secret", key);
    for (int i = 0; i < 20; ++i) {
        auto other = QLCrypt::decryptWithKey(sealed, secureRandomBytes(32));
        // CBC has no integrity check: a wrong key now and then yields valid padding by chance, so
        // a result is allowed as long as it is not the original text.
        EXPECT_TRUE(!other || *other != bytesOf("secret"));
    }
    Bytes flipped = sealed;
    flipped.back() ^= 1;
    auto f = QLCrypt::decryptWithKey(flipped, key);
    EXPECT_TRUE(!f || *f != bytesOf("secret"));
    // 0 and 15 are too short for the IV, 16 leaves no ciphertext block, and 31 and 33 do not leave
    // a whole number of blocks.
    for (size_t n : {0, 15, 16, 31, 33}) EXPECT_FALSE(QLCrypt::decryptWithKey(Bytes(n, 1), key)) << n;
    EXPECT_FALSE(QLCrypt::decryptWithKey(sealed, Bytes(31, 1)));  // key of the wrong size
    // 16 bytes would be a valid AES-128 key, but only the 32 bytes of AES-256 are accepted.
    EXPECT_FALSE(QLCrypt::encryptData(bytesOf("x"), Bytes(16, 1)));
}

TEST_F(CryptTest, KeyIsMadeOnceStoredAndReadBack) {
    Keychain kc(dir.file("keychain.plist"));
    QLCrypt::setKeychain(&kc);
    Bytes k1 = QLCrypt::key();
    EXPECT_EQ(k1.size(), 32u);
    EXPECT_EQ(keychainKey(kc), k1);
    EXPECT_EQ(QLCrypt::key(), k1);
    QLCrypt::resetCachedKey();  // as in a new process
    // A second Keychain object on the same file proves that the key comes from disk and not from
    // the first object's memory.
    Keychain again(dir.file("keychain.plist"));
    QLCrypt::setKeychain(&again);
    EXPECT_EQ(QLCrypt::key(), k1);

    // With the item gone a new key is made (old passwords then read as empty).
    again.remove(QLCrypt::kKeychainService, QLCrypt::kKeychainAccount);
    // Without this the cached key would be returned and the removal would go unnoticed.
    QLCrypt::resetCachedKey();
    Bytes k2 = QLCrypt::key();
    EXPECT_NE(k2, k1);
    EXPECT_EQ(keychainKey(again), k2);
}

TEST_F(CryptTest, UnreadableKeychainIsNeverOverwritten) {
    // A path that cannot be opened.
    writeBytes(dir.file("blocked"), bytesOf("x"));
    // The parent "folder" is a regular file, so opening the path fails with an error other than a
    // missing file.
    Keychain kc(dir.file("blocked") + "/keychain.plist");
    QLCrypt::setKeychain(&kc);
    Bytes k = QLCrypt::key();
    EXPECT_EQ(k.size(), 32u);
    EXPECT_EQ(QLCrypt::key(), k);  // kept for the process
    EXPECT_NE(Logger::sharedLogger().logText().find("Could not read the password key"), std::string::npos);
    EXPECT_EQ(readBytes(dir.file("blocked")), bytesOf("x"));
}

TEST_F(CryptTest, ADamagedKeychainIsSetAsideAndTheNewKeyKept) {
    Bytes garbage = bytesOf("this is not a property list");
    writeBytes(dir.file("keychain.plist"), garbage);
    Keychain kc(dir.file("keychain.plist"));
    QLCrypt::setKeychain(&kc);
    Bytes k = QLCrypt::key();
    // The unreadable bytes are kept under a second name, so making a new key destroys nothing.
    EXPECT_EQ(readBytes(dir.file("keychain.plist.corrupt")), garbage);
    // Stored this time: the next start finds it.
    QLCrypt::resetCachedKey();
    Keychain again(dir.file("keychain.plist"));
    QLCrypt::setKeychain(&again);
    EXPECT_EQ(QLCrypt::key(), k);
}

TEST_F(CryptTest, FailedKeyWriteKeepsTheKeyForTheProcess) {
    // Nothing can be created in /proc, not even by root: reads find no item, writes fail.
    Keychain kc("/proc/self/quenlo-keychain.plist");
    QLCrypt::setKeychain(&kc);
    Bytes k = QLCrypt::key();
    EXPECT_EQ(k.size(), 32u);
    EXPECT_NE(Logger::sharedLogger().logText().find("Could not store the password key"), std::string::npos);
    EXPECT_EQ(QLCrypt::key(), k);  // retried, still failing, same key
    // Passwords can still be sealed and opened within this process although the key was never
    // stored.
    auto sealed = QLCrypt::encryptUTF8String("pw", QLCrypt::key());
    EXPECT_EQ(QLCrypt::decryptWithKey(*sealed, QLCrypt::key()), bytesOf("pw"));
}

TEST_F(CryptTest, ConcurrentFirstCallersShareOneKey) {
    Keychain kc(dir.file("keychain.plist"));
    QLCrypt::setKeychain(&kc);
    // Sized before the threads start, so each one writes its own element and the vector needs no
    // lock.
    std::vector<Bytes> keys(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < keys.size(); ++i) threads.emplace_back([&keys, i] { keys[i] = QLCrypt::key(); });
    for (auto& t : threads) t.join();
    for (const auto& k : keys) EXPECT_EQ(k, keys[0]);
    // The stored key must also be the one handed out; otherwise passwords sealed now could not be
    // read after a restart.
    EXPECT_EQ(keychainKey(kc), keys[0]);
}

TEST_F(CryptTest, InstallIdentifierIsMadeOnceAndKept) {
    std::string path = dir.file("defaults.plist");
    std::string id;
    {
        UserDefaults d(path);
        id = UUIDMigration::getApplicationUUID(d);
        ASSERT_EQ(id.size(), 36u) << id;
        // The text form has groups of 8, 4, 4, 4 and 12 uppercase hex digits, which puts the
        // dashes at 8, 13, 18 and 23 and the version digit at 14.
        for (size_t i = 0; i < id.size(); ++i) {
            if (i == 8 || i == 13 || i == 18 || i == 23) EXPECT_EQ(id[i], '-') << id;
            else EXPECT_TRUE(std::isdigit(uint8_t(id[i])) || (id[i] >= 'A' && id[i] <= 'F')) << id;
        }
        EXPECT_EQ(id[14], '4') << id;  // a random (version 4) UUID
        EXPECT_EQ(UUIDMigration::getApplicationUUID(d), id);
    }
    UserDefaults reopened(path);  // written at once, so it survives a restart
    EXPECT_EQ(UUIDMigration::getApplicationUUID(reopened), id);
    reopened.removeObjectForKey(UUIDMigration::kDefaultsKey);
    std::string fresh = UUIDMigration::getApplicationUUID(reopened);
    EXPECT_NE(fresh, id);

    // A damaged value (empty, or not a text) is replaced like a missing one.
    for (const Value& damaged : {Value(std::string()), Value(int64_t(7)), Value(Bytes{1, 2})}) {
        reopened.setObject(UUIDMigration::kDefaultsKey, damaged);
        std::string made = UUIDMigration::getApplicationUUID(reopened);
        EXPECT_EQ(made.size(), 36u) << made;
        // The replacement must be saved as well as returned, or the next call would make yet
        // another identifier.
        EXPECT_EQ(reopened.stringForKey(UUIDMigration::kDefaultsKey), made);
    }
}
