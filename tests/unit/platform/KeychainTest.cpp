#include "platform/Keychain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "TempDir.h"
#include "platform/UserDefaults.h"

namespace ql {
namespace {

using test::TempDir;

TEST(KeychainTest, StoresItemsByServiceAndAccountInAPrivateFile) {
    TempDir dir;
    const std::string path = dir / "data/quenlo/keychain.plist";
    Keychain k(path);
    Bytes out;
    EXPECT_EQ(KeychainStatus::NotFound, k.read("svc", "acct", out));  // no file yet
    EXPECT_EQ(KeychainStatus::NotFound, k.remove("svc", "acct"));

    ASSERT_EQ(KeychainStatus::Ok, k.write("svc", "acct", Bytes{0, 1, 2, 255}));
    ASSERT_EQ(KeychainStatus::Ok, k.writeString("svc", "other", "pässword"));
    ASSERT_EQ(KeychainStatus::Ok, k.writeString("svc2", "acct", "second"));
    EXPECT_EQ(0600u, test::fileMode(path));
    EXPECT_EQ(0700u, test::fileMode(dir / "data/quenlo"));

    Keychain again(path);
    ASSERT_EQ(KeychainStatus::Ok, again.read("svc", "acct", out));
    EXPECT_EQ((Bytes{0, 1, 2, 255}), out);
    std::string s;
    ASSERT_EQ(KeychainStatus::Ok, again.readString("svc", "other", s));
    EXPECT_EQ("pässword", s);
    EXPECT_EQ(KeychainStatus::NotFound, again.read("svc", "nobody", out));

    ASSERT_EQ(KeychainStatus::Ok, again.writeString("svc", "other", "changed"));
    ASSERT_EQ(KeychainStatus::Ok, k.readString("svc", "other", s));
    EXPECT_EQ("changed", s);
    ASSERT_EQ(KeychainStatus::Ok, k.remove("svc", "other"));
    EXPECT_EQ(KeychainStatus::NotFound, k.readString("svc", "other", s));
    ASSERT_EQ(KeychainStatus::Ok, k.readString("svc2", "acct", s));
    EXPECT_EQ("second", s);
    EXPECT_TRUE(test::strayFiles(dir / "data/quenlo", {"keychain.plist"}).empty());
}

// Every byte value of a secret is kept; a name the file could not read back is refused
// with a reason, and the file stays readable with what it held.
TEST(KeychainTest, EverySecretReadsBackAndNoNameDamagesTheFile) {
    TempDir dir;
    const std::string path = dir / "keychain.plist";
    Bytes every;
    for (int b = 0; b < 256; ++b) every.push_back(uint8_t(b));
    std::string everyText(every.begin(), every.end());
    {
        Keychain k(path);
        ASSERT_EQ(KeychainStatus::Ok, k.write("svc", "bytes", every));
        ASSERT_EQ(KeychainStatus::Ok, k.writeString("svc", "text", everyText));
        ASSERT_EQ(KeychainStatus::Ok, k.writeString("svc", "caf\u00e9 \x01\x7f", "x"));
        for (const std::string& bad : {std::string("a\0b", 3), std::string("\0", 1)}) {
            EXPECT_EQ(KeychainStatus::WriteFailed, k.writeString("svc", bad, "x"));
            EXPECT_NE(k.lastProblem().find("NUL"), std::string::npos) << k.lastProblem();
            EXPECT_EQ(KeychainStatus::WriteFailed, k.writeString(bad, "acct", "x"));
        }
    }
    Keychain again(path);
    std::vector<KeychainNotice> told;
    again.setNoticeHandler([&](const KeychainNotice& n) { told.push_back(n); });
    Bytes out;
    ASSERT_EQ(KeychainStatus::Ok, again.read("svc", "bytes", out));
    EXPECT_EQ(every, out);
    std::string s;
    ASSERT_EQ(KeychainStatus::Ok, again.readString("svc", "text", s));
    EXPECT_EQ(everyText, s);
    ASSERT_EQ(KeychainStatus::Ok, again.readString("svc", "caf\u00e9 \x01\x7f", s));
    EXPECT_EQ("x", s);
    EXPECT_FALSE(std::filesystem::exists(path + ".corrupt"));
    EXPECT_TRUE(told.empty());
}

TEST(KeychainTest, FailuresAreReportedNeverTakenForAbsence) {
    TempDir dir;
    test::writeAll(dir / "plainfile", "x");
    ASSERT_EQ(0, mkdir((dir / "folder").c_str(), 0700));
    struct Case {
        const char* what;
        std::string path;
        KeychainStatus read, write, remove;
    };
    const Case cases[] = {
        {"folder cannot be made", dir / "plainfile/quenlo/keychain.plist", KeychainStatus::ReadFailed,
         KeychainStatus::WriteFailed, KeychainStatus::ReadFailed},
        {"a folder in its place", dir / "folder", KeychainStatus::ReadFailed, KeychainStatus::ReadFailed,
         KeychainStatus::ReadFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string before = test::readAll(c.path);
        test::LogCapture log;
        Keychain k(c.path);
        Bytes out;
        EXPECT_EQ(c.read, k.read("s", "a", out));
        EXPECT_EQ(c.write, k.write("s", "a", Bytes{1}));
        EXPECT_EQ(c.remove, k.remove("s", "a"));
        EXPECT_GE(log.count(LogLevel::Error), 1u);
        EXPECT_EQ(before, test::readAll(c.path));  // never replaced
    }
}

// A damaged file would refuse every password for as long as it stays: it is set aside for
// recovery by hand, the user is told once, and a new file takes the items from then on.
TEST(KeychainTest, ADamagedFileIsSetAsideToldAndANewOneStarted) {
    TempDir dir;
    Value wrongShape;
    wrongShape.set("items", Value::Array{Value(Value::Dict{{"service", Value("s")}, {"account", Value("a")},
                                                           {"secret", Value("text, not data")}})});
    struct Case {
        const char* what;
        std::string content;
        std::function<KeychainStatus(Keychain&)> firstUse;
    };
    const Case cases[] = {
        {"garbage read", "garbage\x01", [](Keychain& k) { Bytes b; return k.read("s", "a", b); }},
        {"empty file written", "", [](Keychain& k) { return k.write("s", "a", Bytes{1}); }},
        {"not our layout removed from", Value(Value::Array{}).toXmlPlist(),
         [](Keychain& k) { return k.remove("s", "a"); }},
        {"malformed item read", wrongShape.toXmlPlist(), [](Keychain& k) { Bytes b; return k.read("s", "a", b); }},
    };
    // Each damaged file is kept under a name of its own: a later one never replaces an
    // earlier copy, which may not have been looked at yet.
    const std::string path = dir / "keychain.plist";
    const std::vector<std::string> asides = {path + ".corrupt", path + ".corrupt.2", path + ".corrupt.3",
                                             path + ".corrupt.4"};
    size_t n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::writeAll(path, c.content);
        test::LogCapture log;
        Keychain k(path);
        std::vector<KeychainNotice> told;
        k.setNoticeHandler([&](const KeychainNotice& n) { told.push_back(n); });
        KeychainStatus first = c.firstUse(k);
        EXPECT_TRUE(first == KeychainStatus::NotFound || first == KeychainStatus::Ok) << int(first);
        ASSERT_EQ(1u, told.size());
        EXPECT_EQ(KeychainNotice::Kind::DamagedFileSetAside, told[0].kind);
        EXPECT_EQ(asides[n], told[0].aside);
        EXPECT_FALSE(told[0].keptBefore);
        for (size_t i = 0; i <= n; ++i) EXPECT_EQ(cases[i].content, test::readAll(asides[i])) << asides[i];
        ++n;
        EXPECT_GE(log.count(LogLevel::Error), 1u);

        ASSERT_EQ(KeychainStatus::Ok, k.writeString("s", "a", "saved again"));
        std::string out;
        ASSERT_EQ(KeychainStatus::Ok, Keychain(path).readString("s", "a", out));
        EXPECT_EQ("saved again", out);
        EXPECT_EQ(0600u, test::fileMode(path));
        EXPECT_EQ(1u, told.size());  // told once
    }
    // A damaged file that comes back as it was (a copy put back by hand) is moved out of the
    // way again but not kept twice: the notice names the copy kept before.
    test::writeAll(path, cases[0].content);
    test::LogCapture log;
    Keychain k(path);
    std::vector<KeychainNotice> told;
    k.setNoticeHandler([&](const KeychainNotice& n) { told.push_back(n); });
    Bytes b;
    EXPECT_EQ(KeychainStatus::NotFound, k.read("s", "a", b));
    ASSERT_EQ(1u, told.size());
    EXPECT_EQ(asides[0], told[0].aside);
    EXPECT_TRUE(told[0].keptBefore);
    EXPECT_EQ(cases[0].content, test::readAll(asides[0]));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(path + ".corrupt.5"));
}

TEST(KeychainTest, JobsRunInTurnOnTheKeychainsOwnThreadAndAllRunBeforeItGoes) {
    TempDir dir;
    std::vector<int> order;
    std::thread::id caller = std::this_thread::get_id(), worker;
    {
        Keychain k(dir / "keychain.plist");
        EXPECT_TRUE(k.answersAtOnce());
        for (int i = 0; i < 20; ++i)
            k.perform([&, i] {
                if (i == 0) worker = std::this_thread::get_id();
                std::this_thread::sleep_for(std::chrono::milliseconds(i % 3));
                order.push_back(i);
            });
    }
    ASSERT_EQ(20u, order.size());
    for (int i = 0; i < 20; ++i) EXPECT_EQ(i, order[i]);
    EXPECT_NE(caller, worker);
}

TEST(KeychainTest, KeychainThatCannotBeWrittenReturnsWriteFailed) {
    TempDir dir;
    test::writeAll(dir / "plainfile", "x");
    {
        // The folder cannot be created (its parent is a regular file) and there is no
        // file to read: the write itself fails.
        Keychain k(dir / "plainfile/keychain.plist");
        test::LogCapture log;
        EXPECT_EQ(KeychainStatus::WriteFailed, k.writeString("s", "a", "secret"));
        EXPECT_EQ(1u, log.count(LogLevel::Error));
        EXPECT_EQ(std::string::npos, log.lines.at(0).text.find("secret\n"));
    }
    {
        // The disk is full: the old file and its items stay as they were.
        const std::string path = dir / "keychain.plist";
        Keychain k(path);
        ASSERT_EQ(KeychainStatus::Ok, k.writeString("s", "a", "old"));
        const std::string before = test::readAll(path);
        {
            test::FileSizeLimit limit(before.size() + 64);
            EXPECT_EQ(KeychainStatus::WriteFailed, k.writeString("s", "b", std::string(100000, 'z')));
        }
        EXPECT_EQ(before, test::readAll(path));
        std::string s;
        EXPECT_EQ(KeychainStatus::Ok, k.readString("s", "a", s));
        EXPECT_EQ("old", s);
        EXPECT_EQ(KeychainStatus::NotFound, k.readString("s", "b", s));
        EXPECT_TRUE(test::strayFiles(dir.path(), {"keychain.plist", "plainfile"}).empty());
    }
}

// What the file holds, read as the keychain writes it.
Value fileContent(const std::string& path) {
    auto v = Value::fromPlist(test::readAll(path));
    return v ? *v : Value();
}

TEST(KeychainTest, WithoutASecretServiceTheFileKeepsTheItems) {
    TempDir dir;
    // No session bus at all, whatever the environment this runs in.
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus")).c_str(), 1);
    const std::string path = dir / "keychain.plist";
    std::vector<KeychainNotice> told;
    {
        Keychain k(path, KeychainStore::SecretServiceOrFile);
        k.setNoticeHandler([&](const KeychainNotice& n) {
            told.push_back(n);
            k.noticeSeen(n);
        });
        EXPECT_FALSE(k.answersAtOnce());  // not known before the first call
        test::LogCapture log;
        ASSERT_EQ(KeychainStatus::Ok, k.writeString("s", "a", "secret"));
        EXPECT_FALSE(k.usesSecretService());
        EXPECT_TRUE(k.answersAtOnce());
        std::string out;
        EXPECT_EQ(KeychainStatus::NotFound, k.readString("s", "missing", out));  // no mark: truly absent
        EXPECT_EQ(KeychainStatus::Ok, k.readString("s", "a", out));
        EXPECT_EQ("secret", out);
        EXPECT_EQ(1u, fileContent(path)["items"].array().size());
        EXPECT_FALSE(fileContent(path).has("movedToSecretService"));
        EXPECT_EQ(0600u, test::fileMode(path));
        EXPECT_EQ(0u, log.count(LogLevel::Error));
    }
    // The user hears once where the passwords are and why; once seen, not again at the next
    // start.
    ASSERT_EQ(1u, told.size());
    EXPECT_EQ(KeychainNotice::Kind::KeptInFile, told[0].kind);
    EXPECT_EQ(path, told[0].path);
    EXPECT_EQ(KeychainNotice::Reason::NoBus, told[0].reason);
    Keychain next(path, KeychainStore::SecretServiceOrFile);
    next.setNoticeHandler([&](const KeychainNotice& n) { told.push_back(n); });
    std::string out;
    EXPECT_EQ(KeychainStatus::Ok, next.readString("s", "a", out));
    EXPECT_EQ("secret", out);
    EXPECT_EQ(1u, told.size());
}

TEST(KeychainTest, AfterItsItemsMovedToTheKeyringTheFileNeverSaysOneIsMissing) {
    // A run without the Secret Service, after an earlier one moved the items there: an
    // item the file lacks may be in the keyring, so it is unreadable, never absent (an
    // absent password key would be replaced by a new one).
    TempDir dir;
    const std::string path = dir / "keychain.plist";
    Value root;
    root.set("version", 1);
    root.set("movedToSecretService", true);
    root.set("items", Value::Array{Value(Value::Dict{{"service", Value("s")}, {"account", Value("here")},
                                                     {"secret", Value(Bytes{'x'})}})});
    test::writeAll(path, root.toXmlPlist());
    Keychain k(path);
    std::string out;
    EXPECT_EQ(KeychainStatus::Ok, k.readString("s", "here", out));
    EXPECT_EQ("x", out);
    EXPECT_EQ(KeychainStatus::ReadFailed, k.readString("s", "elsewhere", out));
    EXPECT_NE(std::string::npos, k.lastProblem().find("keyring"));
    EXPECT_EQ(KeychainStatus::ReadFailed, k.remove("s", "elsewhere"));
    // New items still go to the file, which keeps its mark, until the keyring is back.
    ASSERT_EQ(KeychainStatus::Ok, k.writeString("s", "new", "n"));
    EXPECT_EQ(KeychainStatus::Ok, k.readString("s", "new", out));
    EXPECT_EQ(KeychainStatus::Ok, k.remove("s", "here"));
    EXPECT_TRUE(fileContent(path)["movedToSecretService"].asBool());
    EXPECT_EQ(1u, fileContent(path)["items"].array().size());
}

TEST(KeychainTest, StandardKeychainLivesUnderTheDataFolder) {
    TempDir dir;
    setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus")).c_str(), 1);
    setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    Keychain::setStandardPath("");
    Keychain& k = Keychain::standard();
    EXPECT_EQ(dir / "quenlo/keychain.plist", k.path());
    ASSERT_EQ(KeychainStatus::Ok, k.writeString("s", "a", "v"));
    EXPECT_EQ(0600u, test::fileMode(dir / "quenlo/keychain.plist"));
    unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace ql
