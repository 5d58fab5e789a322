// The catalogue on a new account's keyring: a private bus whose keyring daemon has no
// default keyring yet, and whose prompt to make one is never answered (run inside
// tests/support/with-new-account-keyring.sh). Nothing is read from the keychain at load;
// the password key is read when a saved password is first needed, on the keychain's own
// thread. The file keeps what the keyring cannot, the user hears so once, and what was
// typed in that run is there at the next start, which has nothing to tell.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "catalogue/AccountServices.h"
#include "catalogue/Logger.h"
#include "catalogue/QLCrypt.h"
#include "catalogue/ServerManager.h"
#include "platform/Keychain.h"
#include "platform/RunLoop.h"
#include "platform/Strings.h"
#include "platform/UserDefaults.h"
#include "support/Command.h"
#include "unit/catalogue/TestUtil.h"

using namespace ql;
using namespace ql::test;

namespace {

class FakeAccount : public JingleServerManager {
public:
    std::string username() const override { return username_; }
    void setUsername(const std::string& u) override { username_ = u; }
    std::string password() const override { return password_; }
    void setPassword(const std::string& p) override { password_ = p; }
    bool savePassword() const override { return save_; }
    void setSavePassword(bool s) override { save_ = s; }

    std::string username_, password_;
    bool save_ = false;
};

// One start of the application on the test's files.
struct AppRun {
    explicit AppRun(const TempDir& dir)
        : keychain(dir.file("keychain.plist"), KeychainStore::SecretServiceOrFile),
          defaults(dir.file("defaults.plist")),
          account(std::make_shared<FakeAccount>()) {
        QLCrypt::setKeychain(&keychain);
        manager = std::make_unique<ServerManager>(defaults, keychain, account);
        manager->setAlertPresenter([this](const CatalogueAlert& a) { alerts.push_back(a); });
    }
    ~AppRun() {
        manager->waitUntilSaved();
        manager.reset();
        QLCrypt::setKeychain(nullptr);
    }
    std::vector<std::string> titles() const {
        std::vector<std::string> out;
        for (const auto& a : alerts) out.push_back(a.title);
        return out;
    }

    Keychain keychain;
    UserDefaults defaults;
    std::shared_ptr<FakeAccount> account;
    std::unique_ptr<ServerManager> manager;
    std::vector<CatalogueAlert> alerts;
};

// The sealed password of a manual computer, as the catalogue file holds it.
Bytes storedPassword(const TempDir& dir, const std::string& name = "Office") {
    Value list = UserDefaults(dir.file("defaults.plist")).objectForKey("manualServerList");
    for (const auto& [key, record] : list.dict())
        if (record["name"].asString() == name && record["password"].isData()) return record["password"].data();
    return {};
}

ServerInfoRef computer(const std::string& name, const std::string& password) {
    auto s = ServerInfo::create();
    s->setName(name);
    s->setAddress(name + ".example");
    s->setPassword(password);
    return s;
}

// Waits until every record of the catalogue can be read.
void readable(ServerManager& m) {
    bool done = false;
    m.whenPasswordsReadable(nullptr, [&] { done = true; });
    ASSERT_TRUE(RunLoop::current().runUntil([&] { return done; }, 60));
}

class NewAccountKeyring : public ::testing::Test {
protected:
    void SetUp() override {
        const char* mode = std::getenv("QUENLO_TEST_PRIVATE_KEYRING");
        if (!mode || std::string(mode) != "new-account") GTEST_SKIP() << "runs only inside with-new-account-keyring.sh";
        Logger::sharedLogger().setConsoleEnabled(false);
    }
    TempDir dir;
};

TEST_F(NewAccountKeyring, PasswordsTypedWhenTheFileKeepsThemAreThereAtTheNextStart) {
    {
        AppRun first(dir);
        // Nothing at load asks the keychain.
        EXPECT_FALSE(std::filesystem::exists(dir.file("keychain.plist")));
        EXPECT_TRUE(first.alerts.empty());

        first.manager->saveServer(computer("Office", "vnc secret"));
        first.account->username_ = "user@example.org";
        first.account->password_ = "account secret";
        first.account->save_ = true;
        first.manager->savePrefs();
        // The key is made on the keychain's thread; the record is saved again with it.
        ASSERT_TRUE(RunLoop::current().runUntil(
            [&] {
                first.manager->waitUntilSaved();
                return !storedPassword(dir).empty();
            },
            60));
        ASSERT_EQ(first.titles(), std::vector<std::string>{L("KEYCHAIN_KEPT_IN_FILE_TITLE")});
        EXPECT_NE(first.alerts[0].message.find(dir.file("keychain.plist")), std::string::npos) << first.alerts[0].message;
        EXPECT_NE(first.alerts[0].message.find(L("KEYCHAIN_NO_DEFAULT_KEYRING")), std::string::npos)
            << first.alerts[0].message;
    }

    AppRun second(dir);
    ASSERT_EQ(second.manager->manualServerList().size(), 1u);
    ServerInfoRef office = second.manager->manualServerList()[0];
    EXPECT_TRUE(office->hasLockedPasswords());  // not read at load
    bool readable = false;
    second.manager->whenPasswordsReadable(office, [&] { readable = true; });
    ASSERT_TRUE(RunLoop::current().runUntil([&] { return readable; }, 60));
    EXPECT_EQ(office->password(), "vnc secret");
    bool accountReadable = false;
    second.manager->whenAccountPasswordReadable([&] { accountReadable = true; });
    ASSERT_TRUE(RunLoop::current().runUntil([&] { return accountReadable; }, 60));
    EXPECT_EQ(second.account->password_, "account secret");
    RunLoop::current().runFor(0.2);
    EXPECT_TRUE(second.alerts.empty()) << second.alerts[0].title << ": " << second.alerts[0].message;
}

// A keyring that is locked in one run (its unlock prompt unanswered): the saved passwords
// cannot be read then, but they are not lost, and those typed in that run are kept too,
// sealed with the stand-in key.
class LockedKeyring : public ::testing::Test {
protected:
    void SetUp() override {
        const char* mode = std::getenv("QUENLO_TEST_PRIVATE_KEYRING");
        if (!mode || std::string(mode) != "1") GTEST_SKIP() << "runs only inside with-private-keyring.sh";
        Logger::sharedLogger().setConsoleEnabled(false);
    }
    static bool lock() {
        return succeeds("dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
                   "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login "
                   ">/dev/null");
    }
    // As at the next login: the keyring unlocked with its password.
    static bool unlock() {
        return succeeds("/usr/bin/python3 " QUENLO_SOURCE_DIR "/tests/support/unlock-keyring.py quenlo-test-keyring");
    }
    TempDir dir;
};

TEST_F(LockedKeyring, SavedPasswordsOutliveALockedRunAndThoseTypedThenAreKept) {
    {
        AppRun first(dir);
        first.manager->saveServer(computer("Office", "first"));
        ASSERT_TRUE(RunLoop::current().runUntil(
            [&] {
                first.manager->waitUntilSaved();
                return !storedPassword(dir).empty();
            },
            60));
        EXPECT_TRUE(first.alerts.empty()) << first.alerts[0].title;
    }
    const Bytes sealedFirst = storedPassword(dir);
    ASSERT_TRUE(lock());
    {
        AppRun second(dir);
        readable(*second.manager);
        ServerInfoRef office = second.manager->manualServerList().at(0);
        EXPECT_EQ(office->password(), "");  // in the locked keyring's care
        ASSERT_EQ(second.titles(), std::vector<std::string>{L("KEYCHAIN_AWAY_TITLE")});
        EXPECT_NE(second.alerts[0].message.find("locked"), std::string::npos) << second.alerts[0].message;
        second.manager->saveServer(computer("Lab", "second"));
        second.manager->waitUntilSaved();
        EXPECT_FALSE(storedPassword(dir, "Lab").empty());
        EXPECT_EQ(storedPassword(dir), sealedFirst);  // written back as it was
    }
    ASSERT_TRUE(unlock());
    AppRun third(dir);
    readable(*third.manager);
    ASSERT_EQ(third.manager->manualServerList().size(), 2u);
    for (const auto& s : third.manager->manualServerList())
        EXPECT_EQ(s->password(), s->name() == "Office" ? "first" : "second") << s->name();
    EXPECT_TRUE(third.alerts.empty()) << third.alerts[0].title << ": " << third.alerts[0].message;
}

}  // namespace
