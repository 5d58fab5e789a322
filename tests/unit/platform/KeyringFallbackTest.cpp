// The keychain where the desktop's keyring cannot keep the items: a new account's keyring
// that has no default keyring (and whose prompt to make one goes unanswered), a session bus
// without any keyring daemon, and no session bus at all. The file keeps the items, the
// user hears why until seeing it once, and nothing is started: no bus, no daemon. Each case runs in the
// environment its launcher makes (tests/support/with-*-keyring.sh), never on the user's
// own bus.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "TempDir.h"
#include "platform/Keychain.h"
#include "platform/SecretService.h"
#include "support/AppProcess.h"

namespace ql {
namespace {

using test::TempDir;

std::string keyringMode() {
    const char* m = std::getenv("QUENLO_TEST_PRIVATE_KEYRING");
    return m ? m : "";
}

Value fileContent(const std::string& path) {
    auto v = Value::fromPlist(test::readAll(path));
    return v ? *v : Value();
}

// Runs of the application on the same file: the first keeps the item in the file and tells
// why, once, but the user never sees it (the window closes first); the next tells it again
// and the user sees it; the one after finds the item there and tells nothing.
void keptInTheFileAcrossRuns(const std::string& path, KeychainNotice::Reason reason) {
    std::vector<KeychainNotice> told;
    {
        Keychain k(path, KeychainStore::SecretServiceOrFile);
        k.setNoticeHandler([&](const KeychainNotice& n) { told.push_back(n); });
        Bytes out;
        EXPECT_EQ(KeychainStatus::NotFound, k.read("QLCrypt", "k", out));
        ASSERT_EQ(KeychainStatus::Ok, k.writeString("QLCrypt", "k", "typed in a run without the keyring"));
        EXPECT_FALSE(k.usesSecretService());
        EXPECT_TRUE(k.answersAtOnce());
    }
    ASSERT_EQ(1u, told.size());
    EXPECT_EQ(KeychainNotice::Kind::KeptInFile, told[0].kind);
    EXPECT_EQ(reason, told[0].reason);
    EXPECT_EQ(path, told[0].path);
    EXPECT_EQ(0600u, test::fileMode(path));
    EXPECT_FALSE(fileContent(path)["movedToSecretService"].asBool());
    EXPECT_FALSE(fileContent(path).has("toldKeptInFile"));

    {
        Keychain seen(path, KeychainStore::SecretServiceOrFile);
        seen.setNoticeHandler([&](const KeychainNotice& n) {
            told.push_back(n);
            seen.noticeSeen(n);
        });
        std::string s;
        ASSERT_EQ(KeychainStatus::Ok, seen.readString("QLCrypt", "k", s));
        EXPECT_EQ("typed in a run without the keyring", s);
        ASSERT_EQ(2u, told.size());
        EXPECT_EQ(reason, told[1].reason);
    }

    Keychain next(path, KeychainStore::SecretServiceOrFile);
    next.setNoticeHandler([&](const KeychainNotice& n) { told.push_back(n); });
    std::string s;
    ASSERT_EQ(KeychainStatus::Ok, next.readString("QLCrypt", "k", s));
    EXPECT_EQ("typed in a run without the keyring", s);
    ASSERT_EQ(KeychainStatus::Ok, next.writeString("JingleServiceNameVNC", "user@example.org", "second run"));
    ASSERT_EQ(KeychainStatus::Ok, Keychain(path).readString("JingleServiceNameVNC", "user@example.org", s));
    EXPECT_EQ("second run", s);
    EXPECT_EQ(2u, told.size());
}

// A new account: the keyring asks for a password for a new default keyring, which nobody
// gives. The file keeps the items; later runs do not ask again while there is no default
// keyring.
TEST(KeyringFallback, ANewAccountsKeyringThatMakesNoDefaultKeyringLeavesTheItemsInTheFile) {
    if (keyringMode() != "new-account") GTEST_SKIP() << "runs only inside with-new-account-keyring.sh";
    TempDir dir;
    const std::string path = dir / "quenlo/keychain.plist";
    keptInTheFileAcrossRuns(path, KeychainNotice::Reason::NoDefaultKeyring);
    EXPECT_TRUE(fileContent(path)["keyringDeclined"].asBool());
    const auto p = secretservice::probe();
    EXPECT_EQ(secretservice::Probe::State::Ready, p.state) << p.error;
    EXPECT_FALSE(p.hasDefaultCollection);
}

// A bus without any keyring daemon: the daemon that D-Bus could start for the asking is
// never asked for (its launcher fails the run when one was started).
TEST(KeyringFallback, ABusWithoutAKeyringStartsNone) {
    if (keyringMode() != "none") GTEST_SKIP() << "runs only inside with-bus-without-keyring.sh";
    TempDir dir;
    keptInTheFileAcrossRuns(dir / "keychain.plist", KeychainNotice::Reason::NoKeyring);
    std::string owned = test::run(
        "dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
        "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets");
    EXPECT_NE(std::string::npos, owned.find("boolean false")) << owned;
}

// No session bus: GIO would launch one (dbus-launch, when there is a display), with a
// keyring daemon that outlives the application. Nothing here talks to D-Bus at all.
TEST(KeyringFallback, WithoutASessionBusNoneIsLaunched) {
    if (!keyringMode().empty()) GTEST_SKIP() << "runs without a bus";
    TempDir dir;
    const std::string bin = dir / "bin";
    std::filesystem::create_directories(bin);
    test::writeAll(bin + "/dbus-launch", "#!/bin/sh\necho \"$@\" >> '" + (dir / "launched") + "'\nexit 1\n");
    ::chmod((bin + "/dbus-launch").c_str(), 0755);
    const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    ::setenv("PATH", (bin + ":" + path).c_str(), 1);
    ::setenv("DISPLAY", ":0", 1);  // what lets GIO launch a bus
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    std::filesystem::create_directories(dir / "runtime");
    ::setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
    EXPECT_FALSE(secretservice::sessionBusExists());

    keptInTheFileAcrossRuns(dir / "keychain.plist", KeychainNotice::Reason::NoBus);
    EXPECT_FALSE(std::filesystem::exists(dir / "launched")) << test::readAll(dir / "launched");

    // The application makes sure no other library in it launches one either.
    secretservice::preventBusAutolaunch();
    EXPECT_STREQ("disabled:", std::getenv("DBUS_SESSION_BUS_ADDRESS"));
    EXPECT_FALSE(secretservice::sessionBusExists());
    ::setenv("PATH", path.c_str(), 1);
}

}  // namespace
}  // namespace ql
