// What was handed over and not yet opened when the application closed: kept in a private
// file for the next start, in the order it came, the links that carry a password in the
// keychain rather than in that file; taken once by the next start; a link whose password
// could not be kept is named instead, and a damaged file costs nothing but itself.
#include "shell/KeptURLs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "catalogue/Logger.h"
#include "platform/Keychain.h"
#include "platform/RunLoop.h"
#include "platform/Value.h"
#include "shell/PalmdeckAppDelegate.h"
#include "unit/catalogue/TestUtil.h"

namespace ql {
namespace {

using test::TempDir;

class KeptURLsTest : public ::testing::Test {
protected:
    void SetUp() override {
        RunLoop::current().makeMain();
        Logger::sharedLogger().setConsoleEnabled(false);
    }
    std::string path() const { return dir.file("state/waiting.plist"); }
    KeptURLs kept(Keychain& k) { return KeptURLs(path(), k, passwordLinkName); }
    // What a start takes from `k` (whose keychain is `kc`); nullopt when nothing comes.
    std::optional<KeptURLs::Taken> restore(KeptURLs& k, Keychain& kc, bool take = true) {
        std::optional<KeptURLs::Taken> got;
        k.restore([&](const KeptURLs::Taken& t) {
            got = t;
            return take;
        });
        settle(kc);  // read, and what it found handed to this loop
        return got;
    }
    // Every job handed to the keychain's thread so far has run.
    static void settle(Keychain& k) {
        std::promise<void> done;
        k.perform([&] { done.set_value(); });
        done.get_future().wait();
        RunLoop::main().runFor(0.05);
    }
    std::string fileText() {
        std::ifstream in(path(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Every text in the file, the links' bytes decoded.
    std::string fileContents() {
        auto v = Value::fromPlist(fileText());
        std::string all;
        if (!v || !v->isArray()) return all;
        for (const auto& e : v->array())
            for (const auto& [key, value] : e.dict())
                all += key + "=" + (value.isData() ? std::string(value.data().begin(), value.data().end()) : value.asString()) + "\n";
        return all;
    }

    TempDir dir;
};

TEST_F(KeptURLsTest, KeptInOrderThePasswordsInTheKeychainAndTakenOnce) {
    Keychain keychain(dir.file("keychain.plist"));
    const std::vector<std::string> urls = {
        "quenlo://10.0.0.1:5901?name=Office",
        "/home/ann/QuenloServers.qlz",
        "quenlo://10.0.0.2?name=Lab&vncPassword=vnc-s3cret",
        "quenlo://ann:user-s3cret@10.0.0.3?name=Den",
        "quenlo://10.0.0.4?sshEnabled=1&sshHost=gw&sshUsername=ann&sshPassword=ssh-s3cret&name=Far",
    };
    {
        KeptURLs k = kept(keychain);
        auto written = k.keep({urls[0], urls[1], urls[2]});
        ASSERT_EQ(written.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_TRUE(written.get());
        // A later close adds to what is there.
        EXPECT_TRUE(k.keep({urls[3], urls[4]}).get());
    }
    struct stat st;
    ASSERT_EQ(::stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string contents = fileContents();
    EXPECT_NE(contents.find("name=Office"), std::string::npos) << contents;
    EXPECT_NE(contents.find("QuenloServers.qlz"), std::string::npos) << contents;
    for (const char* secret : {"s3cret", "vncPassword", "sshPassword"}) {
        EXPECT_EQ(contents.find(secret), std::string::npos) << secret << "\n" << contents;
        EXPECT_EQ(fileText().find(secret), std::string::npos) << secret;
    }
    EXPECT_NE(contents.find("name=Lab"), std::string::npos) << "the computer's name stays with its item";

    // The next start takes them, in order; then they are gone from the file and the keychain.
    KeptURLs next = kept(keychain);
    auto taken = restore(next, keychain);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->urls, urls);
    EXPECT_TRUE(taken->notKept.empty());
    settle(keychain);
    EXPECT_FALSE(std::filesystem::exists(path()));
    KeptURLs again = kept(keychain);
    EXPECT_FALSE(restore(again, keychain).has_value());
    const Bytes kc = test::readBytes(dir.file("keychain.plist"));
    const std::string keychainFile(kc.begin(), kc.end());
    EXPECT_EQ(keychainFile.find(KeptURLs::kKeychainService), std::string::npos) << keychainFile;
}

// A start that does not take them (its window went meanwhile) leaves them for the next.
TEST_F(KeptURLsTest, WhatAStartDidNotTakeStays) {
    Keychain keychain(dir.file("keychain.plist"));
    KeptURLs k = kept(keychain);
    ASSERT_TRUE(k.keep({"quenlo://10.0.0.2?name=Lab&vncPassword=pw", "quenlo://10.0.0.5"}).get());
    auto first = restore(k, keychain, false);
    ASSERT_TRUE(first);
    settle(keychain);
    // Closed again with one more: after the two that were there.
    ASSERT_TRUE(k.keep({"quenlo://10.0.0.6"}).get());
    auto second = restore(k, keychain);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->urls, (std::vector<std::string>{"quenlo://10.0.0.2?name=Lab&vncPassword=pw", "quenlo://10.0.0.5",
                                                       "quenlo://10.0.0.6"}));
}

// Where the keychain cannot take a link's password, the link is not written anywhere: the
// next start names its computer instead; the others come as usual.
TEST_F(KeptURLsTest, ALinkWhosePasswordCannotBeKeptIsNamedInstead) {
    std::filesystem::create_directories(dir.file("keychain.plist"));  // a keychain that cannot be written
    Keychain broken(dir.file("keychain.plist"));
    KeptURLs k = kept(broken);
    EXPECT_FALSE(k.keep({"quenlo://10.0.0.2?name=Lab&vncPassword=pw-l0st", "quenlo://10.0.0.7?name=Plain"}).get());
    EXPECT_EQ(fileContents().find("pw-l0st"), std::string::npos) << fileContents();
    auto taken = restore(k, broken);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->urls, std::vector<std::string>{"quenlo://10.0.0.7?name=Plain"});
    EXPECT_EQ(taken->notKept, std::vector<std::string>{"Lab"});
    settle(broken);
    EXPECT_FALSE(std::filesystem::exists(path()));
}

// The file is outside input: a damaged one, one too large, or something else in its place
// gives nothing and goes (a link is never half read).
TEST_F(KeptURLsTest, ADamagedFileGivesNothing) {
    Keychain keychain(dir.file("keychain.plist"));
    std::filesystem::create_directories(dir.file("state"));
    const std::string tooLarge = "<plist><array>" + std::string(KeptURLs::kMaxFileSize, ' ') + "</array></plist>";
    for (const std::string& text : {std::string("<plist><array><dict><key>url</key>"), std::string("not a plist"),
                                    std::string("<plist><dict/></plist>"), tooLarge}) {
        std::ofstream(path(), std::ios::binary) << text;
        KeptURLs k = kept(keychain);
        EXPECT_FALSE(restore(k, keychain).has_value()) << text.substr(0, 40);
        settle(keychain);
        EXPECT_FALSE(std::filesystem::exists(path())) << text.substr(0, 40);
    }
    // Entries that are not whole are skipped; the whole ones come.
    std::ofstream(path(), std::ios::binary)
        << "<plist><array><dict><key>url</key><string>not data</string></dict><string>x</string>"
           "<dict><key>url</key><data>cXVlbmxvOi8vaG9zdA==</data></dict></array></plist>";
    KeptURLs k = kept(keychain);
    auto taken = restore(k, keychain);
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->urls, std::vector<std::string>{"quenlo://host"});
}

TEST(PasswordLinks, OnlyLinksWithoutAPasswordMayBeWrittenDown) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"quenlo://10.0.0.1:5901?name=Office", std::nullopt},
        {"/home/ann/QuenloServers.qlz", std::nullopt},
        {"file:///home/ann/pass/QuenloServers.qlz", std::nullopt},
        {"quenlo://10.0.0.2?name=Lab&vncPassword=x", "Lab"},
        {"quenlo://ann:x@10.0.0.3", "10.0.0.3"},
        {"quenlo://10.0.0.4?sshPassword=x&sshEnabled=1&sshHost=gw", "10.0.0.4"},
        // A key the reader does not know, but that names a password, is treated as one.
        {"quenlo://10.0.0.5?name=Odd&rdpPassword=x", "Odd"},
        {"quenlo://10.0.0.5?name=Odd&VNCPASSWORD=", "Odd"},
    };
    for (const auto& [url, name] : cases) EXPECT_EQ(passwordLinkName(url), name) << url;
}

}  // namespace
}  // namespace ql
