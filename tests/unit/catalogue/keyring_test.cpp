// The catalogue on a new account's keyring: a private bus whose keyring daemon has no
// default keyring yet, and whose prompt to make one is never answered (run inside
// tests/support/with-new-account-keyring.sh). Nothing is read from the keychain at load;
// the password key is read when a saved password is first needed, on the keychain's own
// thread. The file keeps what the keyring cannot, the user hears so until the alert has
// been seen, and what was typed in that run is there at the next start, which has nothing
// to tell. Also on a bus without any keyring (with-bus-without-keyring.sh), and on a
// keyring that one run finds locked (with-private-keyring.sh).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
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
#include "support/TestDeadline.h"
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
    ASSERT_TRUE(test::runUntil([&] { return done; }, RunLoop::current()));
}

// Tests that run only in the environment one launcher makes (it sets
// QUENLO_TEST_PRIVATE_KEYRING to its mode).
class KeyringEnvironment : public ::testing::Test {
protected:
    KeyringEnvironment(std::string mode, std::string launcher) : mode_(std::move(mode)), launcher_(std::move(launcher)) {}
    void SetUp() override {
        const char* mode = std::getenv("QUENLO_TEST_PRIVATE_KEYRING");
        if (!mode || mode_ != mode) GTEST_SKIP() << "runs only inside " << launcher_;
        Logger::sharedLogger().setConsoleEnabled(false);
    }
    TempDir dir;

private:
    std::string mode_, launcher_;
};

class NewAccountKeyring : public KeyringEnvironment {
protected:
    NewAccountKeyring() : KeyringEnvironment("new-account", "with-new-account-keyring.sh") {}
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
        ASSERT_TRUE(test::runUntil([&] {
                first.manager->waitUntilSaved();
                return !storedPassword(dir).empty();
            }, RunLoop::current()));
        ASSERT_EQ(first.titles(), std::vector<std::string>{L("KEYCHAIN_KEPT_IN_FILE_TITLE")});
        EXPECT_NE(first.alerts[0].message.find(dir.file("keychain.plist")), std::string::npos) << first.alerts[0].message;
        EXPECT_NE(first.alerts[0].message.find(L("KEYCHAIN_NO_DEFAULT_KEYRING")), std::string::npos)
            << first.alerts[0].message;
        first.alerts[0].seen();  // the user answers it
    }

    AppRun second(dir);
    ASSERT_EQ(second.manager->manualServerList().size(), 1u);
    ServerInfoRef office = second.manager->manualServerList()[0];
    EXPECT_TRUE(office->hasLockedPasswords());  // not read at load
    bool readable = false;
    second.manager->whenPasswordsReadable(office, [&] { readable = true; });
    ASSERT_TRUE(test::runUntil([&] { return readable; }, RunLoop::current()));
    EXPECT_EQ(office->password(), "vnc secret");
    bool accountReadable = false;
    second.manager->whenAccountPasswordReadable([&] { accountReadable = true; });
    ASSERT_TRUE(test::runUntil([&] { return accountReadable; }, RunLoop::current()));
    EXPECT_EQ(second.account->password_, "account secret");
    RunLoop::current().runFor(0.2);
    EXPECT_TRUE(second.alerts.empty()) << second.alerts[0].title << ": " << second.alerts[0].message;
}

// What the keychain's file holds.
Value keychainFile(const TempDir& dir) {
    auto v = Value::fromPlist(readBytes(dir.file("keychain.plist")));
    return v ? *v : Value();
}

// Runs `job` on the run's keychain thread and the loop until it has run, and with it
// whatever the job told the main loop.
void onKeychainThread(AppRun& run, std::function<void()> job) {
    bool done = false;
    const uint64_t loop = RunLoop::current().id();
    run.keychain.perform([&, loop, job] {
        job();
        RunLoop::performOn(loop, [&] { done = true; });
    });
    ASSERT_TRUE(test::runUntil([&] { return done; }, RunLoop::current())) << "the keychain's job";
}

// A bus without any keyring: the file keeps the passwords, and every start that finds them
// there tells the user so until the alert has been seen.
class WithoutKeyring : public KeyringEnvironment {
protected:
    WithoutKeyring() : KeyringEnvironment("none", "with-bus-without-keyring.sh") {}
};

TEST_F(WithoutKeyring, TheFileKeepingThePasswordsIsToldUntilTheUserHasSeenIt) {
    {
        // The first password the file takes comes as the window closes (a waiting link
        // kept for the next start): what the keychain tells never reaches the screen.
        AppRun first(dir);
        std::promise<void> kept;
        first.keychain.perform([&] {
            first.keychain.writeString("QuenloWaitingLink", "1", "quenlo://lab?vncPassword=s3cret");
            kept.set_value();
        });
        ASSERT_EQ(kept.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_TRUE(first.alerts.empty());
    }
    EXPECT_EQ(keychainFile(dir)["items"].array().size(), 1u);
    EXPECT_FALSE(keychainFile(dir).has("toldKeptInFile"));
    // The next start tells it when it first uses the keychain; the window closes with the
    // alert unanswered, and the one after tells it again. Once answered, no start does.
    for (const bool answered : {false, true}) {
        AppRun next(dir);
        std::string link;
        onKeychainThread(next, [&] { next.keychain.readString("QuenloWaitingLink", "1", link); });
        EXPECT_EQ(link, "quenlo://lab?vncPassword=s3cret");
        ASSERT_EQ(next.titles(), std::vector<std::string>{L("KEYCHAIN_KEPT_IN_FILE_TITLE")}) << answered;
        EXPECT_NE(next.alerts[0].message.find(L("KEYCHAIN_NO_KEYRING")), std::string::npos) << next.alerts[0].message;
        if (answered) {
            next.alerts[0].seen();
            ASSERT_TRUE(test::runUntil([&] { return keychainFile(dir)["toldKeptInFile"].asString() == "no-keyring"; }, RunLoop::current()));
        }
    }
    AppRun last(dir);
    onKeychainThread(last, [&] { last.keychain.writeString("QuenloWaitingLink", "2", "quenlo://lab"); });
    EXPECT_TRUE(last.alerts.empty()) << last.alerts[0].message;
}

// A keyring that is locked in one run (its unlock prompt unanswered): the saved passwords
// cannot be read then, but they are not lost, and those typed in that run are kept too,
// sealed with the stand-in key.
class LockedKeyring : public KeyringEnvironment {
protected:
    LockedKeyring() : KeyringEnvironment("1", "with-private-keyring.sh") {}
    static bool lock() {
        return succeeds("dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
                   "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login "
                   ">/dev/null");
    }
    // As at the next login: the keyring unlocked with its password.
    static bool unlock() {
        return succeeds("/usr/bin/python3 " QUENLO_SOURCE_DIR "/tests/support/unlock-keyring.py quenlo-test-keyring");
    }
};

TEST_F(LockedKeyring, SavedPasswordsOutliveALockedRunAndThoseTypedThenAreKept) {
    {
        AppRun first(dir);
        first.manager->saveServer(computer("Office", "first"));
        ASSERT_TRUE(test::runUntil([&] {
                first.manager->waitUntilSaved();
                return !storedPassword(dir).empty();
            }, RunLoop::current()));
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
