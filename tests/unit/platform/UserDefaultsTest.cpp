#include "platform/UserDefaults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "TempDir.h"
#include "platform/Paths.h"

namespace ql {
namespace {

using test::LogCapture;
using test::TempDir;

TEST(UserDefaultsTest, ValuesSurviveAReloadWithTheirTypes) {
    TempDir dir;
    const std::string path = dir / "cfg/quenlo/defaults.plist";  // folders are created
    {
        UserDefaults d(path);
        d.setObject("doBonjourDiscovery", true);
        d.setObject("port", 5901);
        d.setObject("scale", 0.75);
        d.setObject("name", "Office");
        d.setObject("blob", Bytes{1, 2, 3});
        d.setObject("manualServerList", Value::Array{Value(Value::Dict{{"address", Value("10.0.0.2")}})});
        d.setObject("gone", 1);
        d.removeObjectForKey("gone");
        d.setObject("alsoGone", 2);
        d.setObject("alsoGone", nullptr);
        ASSERT_TRUE(d.synchronize());
    }
    UserDefaults d(path);
    EXPECT_TRUE(d.boolForKey("doBonjourDiscovery"));
    EXPECT_TRUE(d.objectForKey("doBonjourDiscovery").isBool());
    EXPECT_TRUE(d.objectForKey("port").isInteger());
    EXPECT_EQ(5901, d.integerForKey("port"));
    EXPECT_EQ("5901", d.stringForKey("port"));
    EXPECT_DOUBLE_EQ(0.75, d.doubleForKey("scale"));
    EXPECT_EQ("Office", d.stringForKey("name"));
    EXPECT_EQ((Bytes{1, 2, 3}), d.objectForKey("blob").data());
    EXPECT_EQ("10.0.0.2", d.objectForKey("manualServerList").array().at(0)["address"].asString());
    EXPECT_TRUE(d.objectForKey("gone").isNull());
    EXPECT_TRUE(d.objectForKey("alsoGone").isNull());
    EXPECT_EQ("", d.stringForKey("blob"));
    EXPECT_EQ("1", d.stringForKey("doBonjourDiscovery"));
    EXPECT_EQ(6u, d.dictionaryRepresentation().size());
    EXPECT_EQ(0600u, test::fileMode(path));
    EXPECT_EQ(0700u, test::fileMode(dir / "cfg/quenlo"));
    EXPECT_TRUE(test::strayFiles(dir / "cfg/quenlo", {"defaults.plist"}).empty());
}

TEST(UserDefaultsTest, MissingOrCorruptFileLoadsEmptyWithOneLogLine) {
    TempDir dir;
    const Bytes good = Value(Value::Dict{{"k", Value(1)}}).toBinaryPlist();
    struct Case {
        const char* what;
        std::string content;  // written to the file; "<dir>" makes a folder there
        LogLevel level;
    };
    const Case cases[] = {
        {"missing", "<none>", LogLevel::Info},
        {"empty", "", LogLevel::Error},
        {"garbage", "this is not a property list \x01\x02", LogLevel::Error},
        {"truncated binary", std::string(good.begin(), good.begin() + long(good.size() - 5)), LogLevel::Error},
        {"truncated xml", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>k</key><integer>1", LogLevel::Error},
        {"root is not a dictionary", Value(Value::Array{Value(1)}).toXmlPlist(), LogLevel::Error},
        {"folder in its place", "<dir>", LogLevel::Error},
        {"too large to load", "<huge>", LogLevel::Error},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir / ("defaults" + std::to_string(n++) + ".plist");
        const off_t huge = off_t(300) << 20;  // sparse: costs no disk
        if (std::string(c.content) == "<dir>") {
            ASSERT_EQ(0, mkdir(path.c_str(), 0700));
        } else if (std::string(c.content) == "<huge>") {
            test::writeAll(path, "");
            ASSERT_EQ(0, truncate(path.c_str(), huge));
        } else if (std::string(c.content) != "<none>") {
            test::writeAll(path, c.content);
        }
        LogCapture log;
        UserDefaults d(path);
        EXPECT_TRUE(d.dictionaryRepresentation().empty());
        EXPECT_EQ(1u, log.size());
        EXPECT_EQ(1u, log.count(c.level));
        if (std::string(c.content) == "<dir>") continue;
        if (std::string(c.content) == "<huge>") {
            struct stat st;
            ASSERT_EQ(0, stat((path + ".corrupt").c_str(), &st));  // kept aside, whole
            EXPECT_EQ(huge, st.st_size);
        } else if (c.level == LogLevel::Error) {
            // The damaged file is kept aside, untouched.
            EXPECT_EQ(c.content, test::readAll(path + ".corrupt"));
        }
        // The next save replaces the broken file with a good one.
        d.setObject("k", 2);
        ASSERT_TRUE(d.synchronize());
        EXPECT_EQ(2, UserDefaults(path).integerForKey("k"));
    }
}

TEST(UserDefaultsTest, FailedWriteLeavesTheOldFileWhole) {
    TempDir dir;
    const std::string path = dir / "defaults.plist";
    UserDefaults d(path);
    d.setObject("name", "first");
    ASSERT_TRUE(d.synchronize());
    const std::string before = test::readAll(path);

    d.setObject("name", std::string(200000, 'x'));  // far beyond the limit below
    {
        LogCapture log;
        test::FileSizeLimit limit(before.size() + 100);
        EXPECT_FALSE(d.synchronize());
        EXPECT_EQ(1u, log.count(LogLevel::Error));
    }
    EXPECT_EQ(before, test::readAll(path));
    EXPECT_TRUE(test::strayFiles(dir.path(), {"defaults.plist"}).empty());
    EXPECT_EQ("first", UserDefaults(path).stringForKey("name"));

    // The change was kept and goes out with the next successful save.
    ASSERT_TRUE(d.synchronize());
    EXPECT_EQ(200000u, UserDefaults(path).stringForKey("name").size());
}

TEST(UserDefaultsTest, FolderThatCannotBeMadeFailsTheWrite) {
    TempDir dir;
    test::writeAll(dir / "file", "a regular file");
    UserDefaults d(dir / "file/quenlo/defaults.plist");
    LogCapture log;
    d.setObject("k", 1);
    EXPECT_FALSE(d.synchronize());
    EXPECT_EQ(1u, log.count(LogLevel::Error));
    EXPECT_EQ("a regular file", test::readAll(dir / "file"));
}

TEST(UserDefaultsTest, SaveReplacesTheFileInsteadOfRewritingIt) {
    TempDir dir;
    const std::string path = dir / "defaults.plist";
    UserDefaults d(path);
    d.setObject("v", "old");
    ASSERT_TRUE(d.synchronize());
    const std::string old = test::readAll(path);
    // A reader that opened the old file keeps seeing it whole while the new one lands.
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    d.setObject("v", std::string(5000, 'n'));
    ASSERT_TRUE(d.synchronize());
    std::string seen(old.size() + 10, '\0');
    ssize_t n = ::pread(fd, seen.data(), seen.size(), 0);
    ::close(fd);
    ASSERT_GE(n, 0);
    seen.resize(size_t(n));
    EXPECT_EQ(old, seen);
    EXPECT_EQ(5000u, UserDefaults(path).stringForKey("v").size());
}

TEST(UserDefaultsTest, ConcurrentWritersLeaveAValidFile) {
    TempDir dir;
    const std::string path = dir / "defaults.plist";
    UserDefaults d(path);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                d.setObject("k" + std::to_string(t), i);
                EXPECT_TRUE(d.synchronize());
            }
        });
    for (auto& t : threads) t.join();
    UserDefaults back(path);
    for (int t = 0; t < 4; ++t) EXPECT_EQ(19, back.integerForKey("k" + std::to_string(t)));
    EXPECT_TRUE(test::strayFiles(dir.path(), {"defaults.plist"}).empty());
}

TEST(UserDefaultsTest, StandardStoreLivesUnderTheConfigFolder) {
    TempDir dir;
    setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
    UserDefaults::setStandardPath("");
    UserDefaults& d = UserDefaults::standard();
    EXPECT_EQ(dir / "quenlo/defaults.plist", d.path());
    d.setObject("x", 1);
    ASSERT_TRUE(d.synchronize());
    EXPECT_EQ(0600u, test::fileMode(dir / "quenlo/defaults.plist"));
    // Moving the standard store keeps the same object, now reading the other file.
    TempDir other;
    UserDefaults::setStandardPath(other / "d.plist");
    EXPECT_EQ(&d, &UserDefaults::standard());
    EXPECT_TRUE(d.objectForKey("x").isNull());
    unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace ql
