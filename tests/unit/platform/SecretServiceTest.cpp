// The keychain on a real Secret Service: gnome-keyring-daemon on a private D-Bus session,
// started by tests/support/with-private-keyring.sh (never the user's own keyring).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "TempDir.h"
#include "support/AppProcess.h"
#include "platform/Keychain.h"
#include "platform/SecretService.h"

namespace ql {
namespace {

using test::TempDir;

class SecretServiceKeychainTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* privateKeyring = std::getenv("QUENLO_TEST_PRIVATE_KEYRING");
        if (!privateKeyring || std::string(privateKeyring) != "1")
            GTEST_SKIP() << "runs only inside with-private-keyring.sh";
    }

    static Value fileContent(const std::string& path) {
        auto v = Value::fromPlist(test::readAll(path));
        return v ? *v : Value();
    }

    static Bytes inKeyring(const std::string& service, const std::string& account) {
        Bytes out;
        std::string error;
        EXPECT_EQ(secretservice::Result::Ok, secretservice::lookup(service, account, out, error)) << error;
        return out;
    }

    TempDir dir;
    const std::string path = dir / "quenlo/keychain.plist";
};

TEST_F(SecretServiceKeychainTest, ItemsLiveInTheKeyringAndTheFileOnlyKeepsTheMark) {
    const Bytes secret{0, 1, 2, 255, 0, 'p'};
    {
        Keychain k(path, KeychainStore::SecretServiceOrFile);
        ASSERT_EQ(KeychainStatus::Ok, k.write("kept", "acct", secret));
        EXPECT_TRUE(k.usesSecretService());
    }
    EXPECT_EQ(secret, inKeyring("kept", "acct"));
    // The file says where the items are and holds none of them.
    EXPECT_TRUE(fileContent(path)["movedToSecretService"].asBool());
    EXPECT_TRUE(fileContent(path)["items"].array().empty());
    EXPECT_EQ(0600u, test::fileMode(path));

    Keychain again(path, KeychainStore::SecretServiceOrFile);
    Bytes out;
    ASSERT_EQ(KeychainStatus::Ok, again.read("kept", "acct", out));
    EXPECT_EQ(secret, out);
    EXPECT_EQ(KeychainStatus::NotFound, again.read("kept", "nobody", out));
    ASSERT_EQ(KeychainStatus::Ok, again.writeString("kept", "acct", "changed"));
    std::string s;
    ASSERT_EQ(KeychainStatus::Ok, again.readString("kept", "acct", s));
    EXPECT_EQ("changed", s);
    EXPECT_EQ(KeychainStatus::Ok, again.remove("kept", "acct"));
    EXPECT_EQ(KeychainStatus::NotFound, again.remove("kept", "acct"));
    EXPECT_EQ(KeychainStatus::NotFound, again.read("kept", "acct", out));
}

TEST_F(SecretServiceKeychainTest, FileItemsMoveToTheKeyringOnceAndThenStayAwayFromTheFile) {
    {
        Keychain file(path);  // as an earlier version, or a run without the Secret Service, left it
        ASSERT_EQ(KeychainStatus::Ok, file.write("moved", "key", Bytes{9, 8, 7}));
        ASSERT_EQ(KeychainStatus::Ok, file.writeString("moved", "user@example.org", "pässword"));
    }
    const std::string before = test::readAll(path);
    ASSERT_NE(std::string::npos, before.find("user@example.org"));
    {
        Keychain k(path, KeychainStore::SecretServiceOrFile);
        std::string s;
        ASSERT_EQ(KeychainStatus::Ok, k.readString("moved", "user@example.org", s));
        EXPECT_EQ("pässword", s);
        EXPECT_TRUE(k.usesSecretService());
    }
    EXPECT_EQ((Bytes{9, 8, 7}), inKeyring("moved", "key"));
    EXPECT_TRUE(fileContent(path)["items"].array().empty());
    EXPECT_TRUE(fileContent(path)["movedToSecretService"].asBool());
    EXPECT_EQ(std::string::npos, test::readAll(path).find("user@example.org"));

    // A later change in the keyring is never undone by a second move.
    std::string error;
    ASSERT_EQ(secretservice::Result::Ok, secretservice::store("moved", "key", Bytes{1}, error)) << error;
    Keychain later(path, KeychainStore::SecretServiceOrFile);
    Bytes out;
    ASSERT_EQ(KeychainStatus::Ok, later.read("moved", "key", out));
    EXPECT_EQ(Bytes{1}, out);

    // A run without the Secret Service cannot see the moved items and says so; what it
    // writes meanwhile moves over at the next run that has the keyring.
    {
        Keychain away(path);
        EXPECT_EQ(KeychainStatus::ReadFailed, away.read("moved", "key", out));
        ASSERT_EQ(KeychainStatus::Ok, away.writeString("moved", "user@example.org", "typed while away"));
    }
    Keychain back(path, KeychainStore::SecretServiceOrFile);
    std::string s;
    ASSERT_EQ(KeychainStatus::Ok, back.readString("moved", "user@example.org", s));
    EXPECT_EQ("typed while away", s);
    EXPECT_TRUE(fileContent(path)["items"].array().empty());
    EXPECT_EQ(Bytes{1}, inKeyring("moved", "key"));
}

TEST_F(SecretServiceKeychainTest, AFileThatCannotBeReadKeepsTheKeychainOnTheFile) {
    // Its items cannot be moved, so the keyring is not used in this run: the file's
    // problem is what every call reports, and the file is never written over.
    std::filesystem::create_directories(path);  // a folder in its place
    Keychain k(path, KeychainStore::SecretServiceOrFile);
    Bytes out;
    EXPECT_EQ(KeychainStatus::ReadFailed, k.read("broken", "key", out));
    EXPECT_EQ(KeychainStatus::ReadFailed, k.write("broken", "key", Bytes{1}));
    EXPECT_FALSE(k.usesSecretService());
    EXPECT_TRUE(std::filesystem::is_directory(path));
    std::string error;
    EXPECT_EQ(secretservice::Result::NotFound, secretservice::lookup("broken", "key", out, error)) << error;
}

TEST_F(SecretServiceKeychainTest, ADamagedFileIsSetAsideAndTheKeyringTakesTheItems) {
    std::filesystem::create_directories(dir / "quenlo");
    test::writeAll(path, "garbage\x01");
    Keychain k(path, KeychainStore::SecretServiceOrFile);
    std::vector<KeychainNotice> told;
    k.setNoticeHandler([&](const KeychainNotice& n) { told.push_back(n); });
    Bytes out;
    EXPECT_EQ(KeychainStatus::NotFound, k.read("damaged", "key", out));
    ASSERT_EQ(KeychainStatus::Ok, k.write("damaged", "key", Bytes{1}));
    EXPECT_TRUE(k.usesSecretService());
    EXPECT_EQ(Bytes{1}, inKeyring("damaged", "key"));
    EXPECT_EQ("garbage\x01", test::readAll(path + ".corrupt"));
    ASSERT_EQ(1u, told.size());
    EXPECT_EQ(KeychainNotice::Kind::DamagedFileSetAside, told[0].kind);
}

// A locked keyring whose unlock prompt goes unanswered finds nothing: that is not an
// absent item (a new password key would be made, stored in the file, and moved over the
// real one once the keyring is unlocked). What is written meanwhile goes to the file.
TEST_F(SecretServiceKeychainTest, ALockedKeyringIsNeverTakenForAnEmptyOne) {
    {
        Keychain k(path, KeychainStore::SecretServiceOrFile);
        ASSERT_EQ(KeychainStatus::Ok, k.write("QLCrypt", "k", Bytes{1, 2, 3}));
    }
    std::string locked = test::run(
        "dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
        "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login 2>&1");
    ASSERT_NE(std::string::npos, locked.find("collection/login")) << locked;

    Keychain next(path, KeychainStore::SecretServiceOrFile);
    Bytes out;
    EXPECT_EQ(KeychainStatus::ReadFailed, next.read("QLCrypt", "k", out));
    EXPECT_NE(std::string::npos, next.lastProblem().find("locked")) << next.lastProblem();
    EXPECT_TRUE(next.itemsAway());
    ASSERT_EQ(KeychainStatus::Ok, next.write("QLCrypt", "k-standin", Bytes{9}));
    Value items = fileContent(path)["items"];
    ASSERT_EQ(1u, items.array().size());
    EXPECT_EQ("k-standin", items.array()[0]["account"].asString());

    // The next login unlocks it: the key is the one stored first, and the stand-in joins it.
    ASSERT_EQ("unlocked\n", test::run("/usr/bin/python3 " QUENLO_SOURCE_DIR
                                      "/tests/support/unlock-keyring.py quenlo-test-keyring && echo unlocked"));
    Keychain unlocked(path, KeychainStore::SecretServiceOrFile);
    ASSERT_EQ(KeychainStatus::Ok, unlocked.read("QLCrypt", "k", out));
    EXPECT_EQ((Bytes{1, 2, 3}), out);
    ASSERT_EQ(KeychainStatus::Ok, unlocked.read("QLCrypt", "k-standin", out));
    EXPECT_EQ(Bytes{9}, out);
    EXPECT_TRUE(fileContent(path)["items"].array().empty());
}



}  // namespace
}  // namespace ql
