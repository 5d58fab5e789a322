// The saved passwords of every computer when the application ends with a computer's page up,
// in a home without a keyring whose user has not heard yet that the passwords are kept in a
// file: ended by SIGTERM, as a logout ends it, and by the window manager's close. The
// catalogue holds the passwords as versions of the program have stored them: sealed with
// the key that the keychain's file keeps, all four in the clear (a version before the
// sealing), or all but the RDP one sealed. Nothing reads the key on the way to the page of
// a computer whose passwords are in the clear, so the end comes before the key is known;
// every password must still be there at the next start, a password typed on the page too.
// Screenshots go to <build>/test-artefacts/passwords-at-ending-<case>.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>

#include "catalogue/QLCrypt.h"
#include "catalogue/ServerInfo.h"
#include "platform/Keychain.h"
#include "platform/UserDefaults.h"
#include "support/AppUnderX.h"

using namespace ql;
using namespace ql::test;

namespace {

constexpr int kW = 360, kH = 720;

const char* const kPasswordKeys[] = {"password", "sshPassword", "rdpPassword", "rdpGatewayPassword"};

// How the catalogue's computers keep their passwords, in the list's order. Den has none,
// saved as the program saves a computer without passwords.
enum class Kept { Clear, Sealed, None, RdpClear };
struct Computer {
    const char* name;
    Kept kept;
};
const Computer kComputers[] = {
    {"Attic", Kept::Clear}, {"Bench", Kept::Sealed}, {"Den", Kept::None}, {"Garage", Kept::RdpClear}};

// Each computer's four passwords, told apart.
std::string passwordOf(const std::string& computer, const std::string& key) { return key + " of " + computer; }

// How the application is ended, with the page of which computer up (its row), and what is
// typed as its VNC password on its Security page before, if anything. With `olderForms`
// the catalogue holds Attic and Garage, whose passwords older versions stored.
struct Ending {
    std::string name;
    bool signalled;
    bool olderForms;
    int row;
    std::string typed;
    friend void PrintTo(const Ending& e, std::ostream* os) { *os << e.name; }
};

std::string artefactsName() {
    std::string n = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    if (auto slash = n.rfind('/'); slash != std::string::npos) n = n.substr(slash + 1);
    return "passwords-at-ending-" + n;
}

class PasswordsAtEnding : public AppUnderX, public ::testing::WithParamInterface<Ending> {
protected:
    PasswordsAtEnding() : AppUnderX(artefactsName(), kW, kH) {}

    void SetUp() override {
        AppUnderX::SetUp();
        // The keychain's file as an earlier run left it: the password key in it, and the user
        // not told yet why the passwords are kept there.
        std::filesystem::remove(keychainPath());
        {
            Keychain file(keychainPath());
            QLCrypt::setKeychain(&file);
            Value::Dict list;
            for (const Computer& c : computers()) {
                auto s = ServerInfo::create();
                s->setName(c.name);
                s->setAddress("10.1.0." + std::to_string(list.size() + 1));
                s->setHasSeenPasswordPage(true);
                if (c.kept != Kept::None) {
                    s->setPassword(passwordOf(c.name, "password"));
                    s->setSshPassword(passwordOf(c.name, "sshPassword"));
                    s->setRdpPassword(passwordOf(c.name, "rdpPassword"));
                    s->setRdpGatewayPassword(passwordOf(c.name, "rdpGatewayPassword"));
                }
                Value d = s->serverToDictionary();
                if (c.kept == Kept::None) {
                    // Read again as it was saved: nothing sealed, and the current format.
                    for (const char* key : kPasswordKeys) d.set(key, Value(Bytes{}));
                    d.set("version", Value(ServerInfo::kCurrentVersion));
                }
                if (c.kept == Kept::Clear) {
                    d.erase("_passwordsEncrypted");
                    for (const char* key : kPasswordKeys) d.set(key, Value(passwordOf(c.name, key)));
                }
                if (c.kept == Kept::Clear || c.kept == Kept::RdpClear) {
                    d.erase("_rdpPasswordsEncrypted");
                    d.set("rdpPassword", Value(passwordOf(c.name, "rdpPassword")));
                }
                list["manualServer" + std::to_string(list.size())] = d;
            }
            QLCrypt::setKeychain(nullptr);
            UserDefaults d(defaultsPath());
            d.setObject("manualServerList", Value(std::move(list)));
            d.setObject("selectedServerTab", Value(2));
            ASSERT_TRUE(d.synchronize());
        }
        ASSERT_FALSE(keychainFile().has("toldKeptInFile"));
        ASSERT_EQ(savedPasswords(), expected(""));
        ASSERT_TRUE(startX(100)) << slurp(work + "/xvfb.log");
        ASSERT_TRUE(startWindowManager()) << slurp(work + "/openbox.log");
    }

    std::string keychainPath() const { return work + "/home/data/quenlo/keychain.plist"; }
    Value keychainFile() const {
        auto v = Value::fromPlist(slurp(keychainPath()));
        return v ? *v : Value();
    }
    std::vector<Computer> computers() const {
        std::vector<Computer> out;
        for (const Computer& c : kComputers)
            if (GetParam().olderForms || c.kept == Kept::Sealed || c.kept == Kept::None) out.push_back(c);
        return out;
    }
    // What the catalogue holds when every password is kept, with `typed` as Den's password.
    std::map<std::string, std::string> expected(const std::string& typed) const {
        std::map<std::string, std::string> out;
        for (const Computer& c : computers())
            for (const char* key : kPasswordKeys)
                out[std::string(c.name) + " " + key] = c.kept == Kept::None ? "" : passwordOf(c.name, key);
        out["Den password"] = typed;
        return out;
    }
    // Every password of the catalogue on disk, by computer and key, as the next start reads
    // it (with the key of the keychain's file).
    std::map<std::string, std::string> savedPasswords() const {
        std::map<std::string, std::string> out;
        Keychain file(keychainPath());
        QLCrypt::setKeychain(&file);
        Value list = UserDefaults(defaultsPath()).objectForKey("manualServerList");
        for (const auto& [k, record] : list.dict()) {
            auto s = ServerInfo::create();
            s->dictionaryToServer(ServerInfo::fullDictionary(record));
            const std::string name = s->name();
            out[name + " password"] = s->password();
            out[name + " sshPassword"] = s->sshPassword();
            out[name + " rdpPassword"] = s->rdpPassword();
            out[name + " rdpGatewayPassword"] = s->rdpGatewayPassword();
        }
        QLCrypt::setKeychain(nullptr);
        return out;
    }
};

// A computer's page (Down to its row, then Right), a new VNC password typed on its Security
// page where the case says so, then the end: every password is kept.
TEST_P(PasswordsAtEnding, EveryPasswordOfEveryComputerIsKept) {
    const Ending& e = GetParam();
    ASSERT_TRUE(launch()) << appLog();
    ASSERT_TRUE(waitFor([&] {
        Shot list = settle();
        long ink = 0;
        for (int y = 50; y < 86 && y < list.h; ++y)
            for (int x = 0; x < kW / 2 && x < list.w; ++x) ink += list.at(x, y) != 0xffffff;
        return ink > 300;
    })) << appLog();
    save("01-list");
    press("Down", e.row + 1);
    press("Right");
    save("02-page");
    if (!e.typed.empty()) {
        // Down from the name to Security; its page opens in the VNC password.
        press("Down", 3);
        press("Return");
        save("03-security-page");
        typeIn(e.typed);
        save("04-typed");
    }

    if (e.signalled) {
        ASSERT_EQ(::kill(app.pid, SIGTERM), 0);
    } else {
        run("DISPLAY=" + x.display + " wmctrl -i -c " + window);
    }
    EXPECT_EQ(app.wait(testSecondsLeft()), 0) << appLog();

    EXPECT_EQ(savedPasswords(), expected(e.typed)) << appLog();
}

// Attic's passwords are in the clear: its page opens without the key. Den has none: its
// pages open without the key; the password typed there is the first to be sealed (in a
// catalogue whose other passwords are sealed, so that no save before the end asks for it).
const Ending kEndings[] = {
    {"SIGTERM", true, true, 0, ""},
    {"WindowClosed", false, true, 0, ""},
    {"TypedThenSIGTERM", true, false, 1, "typed at the end"},
    {"TypedThenWindowClosed", false, false, 1, "typed at the end"},
};

INSTANTIATE_TEST_SUITE_P(Endings, PasswordsAtEnding, ::testing::ValuesIn(kEndings),
                         [](const ::testing::TestParamInfo<Ending>& i) { return i.param.name; });

}  // namespace
