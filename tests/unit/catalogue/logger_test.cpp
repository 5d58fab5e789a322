/*
 * Drives the shared Logger through its line format, its size cap, writing from several threads and
 * its role as the platform's log sink, then checks the device's names and lock state. The program
 * defines getpwuid and getpwuid_r itself, so that look-ups are counted before they go on to the C
 * library. The logger is one object for the whole process, so the fixture resets its clock,
 * capacity and text around each of its tests. HOME and the device idiom are process-wide too, and
 * the tests that change them put them back.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>

#include <cstdlib>
#include <ctime>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "catalogue/Device.h"
#include "catalogue/Logger.h"
#include "catalogue/ServerInfo.h"
#include "platform/SysLog.h"
#include "platform/UserDefaults.h"

using namespace ql;

// Every look-up of an account's passwd entry in this program, counted: the lookups are not
// safe on several threads at once (getpwuid) or cost a file read each (both).
std::atomic<int> gPasswdLookups{0};

// With C linkage and the library's own name, this definition in the executable is found before the
// C library's when symbols are resolved at run time.
extern "C" struct passwd* getpwuid(uid_t uid) {
    ++gPasswdLookups;
    using Fn = struct passwd* (*)(uid_t);
    // RTLD_NEXT searches the objects after this one; a plain call by name would come back here
    // without end. The static is initialised once, even when several threads arrive together.
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "getpwuid"));
    return real(uid);
}

extern "C" int getpwuid_r(uid_t uid, struct passwd* pw, char* buf, size_t size, struct passwd** found) {
    ++gPasswdLookups;
    using Fn = int (*)(uid_t, struct passwd*, char*, size_t, struct passwd**);
    // The caller's buffer and result pointer are passed through untouched, so the error code and
    // the "not found" result stay the library's.
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "getpwuid_r"));
    return real(uid, pw, buf, size, found);
}

namespace {

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Stamps are in local time, so the zone is fixed to make the expected texts hold on any
        // machine; tzset makes the C library take up the changed variable.
        setenv("TZ", "UTC", 1);
        tzset();
        log().setConsoleEnabled(false);
        log().setCapacity(Logger::kDefaultCapacity);
        log().setNow(nullptr);
        log().clear();
    }
    void TearDown() override {
        // The sink goes first, so that no platform line can reach the log after it has been
        // cleared.
        setSysLogSink(nullptr);
        log().setNow(nullptr);
        log().setCapacity(Logger::kDefaultCapacity);
        log().clear();
    }
    static Logger& log() { return Logger::sharedLogger(); }
};

// Splits at line ends. The newline that closes the text adds no empty entry, so the size of the
// result is the number of logged lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    return out;
}

}  // namespace

TEST_F(LoggerTest, LinesCarryTheLocalTimeStamp) {
    // 14 February 2014, 20:00:00 UTC
    log().setNow([] { return std::chrono::system_clock::from_time_t(1392408000); });
    log().info("abc");
    log().infoNoConsole("def");
    log().error("ghi");
    // Debug lines are not kept: four calls, three lines in the text.
    log().debug("never");
    EXPECT_EQ(log().logText(),
              "[2014-02-14 20:00:00] abc\n[2014-02-14 20:00:00] def\n[2014-02-14 20:00:00] ghi\n");
    EXPECT_EQ(log().getFormattedDateString(), "[2014-02-14 20:00:00]");
}

TEST_F(LoggerTest, DropsTheOldestWholeLinesAtTheCap) {
    log().setNow([] { return std::chrono::system_clock::from_time_t(0); });
    log().setCapacity(200);
    for (int i = 0; i < 50; ++i) log().info("line " + std::to_string(i));
    std::string text = log().logText();
    EXPECT_LE(text.size(), 200u);
    auto ls = lines(text);
    ASSERT_FALSE(ls.empty());
    EXPECT_EQ(ls.back(), "[1970-01-01 00:00:00] line 49");
    EXPECT_EQ(ls.front().rfind("[1970-01-01 00:00:00] line ", 0), 0u);  // whole first line
    // The kept lines are the newest, in order.
    int first = std::stoi(ls.front().substr(27));
    // Offset 22 skips the stamp, 27 also "line ". If the first kept line is 44, the entries from k
    // = 0 must read 44, 45 and so on, up to the 49 checked above.
    for (size_t k = 0; k < ls.size(); ++k) EXPECT_EQ(ls[k].substr(22), "line " + std::to_string(first + int(k)));
}

TEST_F(LoggerTest, LinesFromManyThreadsStayWhole) {
    std::vector<std::thread> threads;
    // The longest line, such as "t7-199" with stamp and newline, is 29 bytes, so the default
    // capacity must hold up to 46400 bytes or the count below falls short.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) Logger::sharedLogger().infoNoConsole("t" + std::to_string(t) + "-" + std::to_string(i));
        });
    for (auto& th : threads) th.join();
    auto ls = lines(log().logText());
    ASSERT_EQ(ls.size(), 1600u);
    std::set<std::string> seen;
    for (const auto& l : ls) {
        ASSERT_EQ(l[0], '[');
        // The set drops repeats, so 1600 distinct texts out of 1600 lines mean that none was lost,
        // doubled or mixed with another.
        seen.insert(l.substr(22));
    }
    EXPECT_EQ(seen.size(), 1600u);
}

TEST_F(LoggerTest, TakesThePlatformLogLines) {
    log().installAsSysLogSink();
    sysLog(LogLevel::Info, "from the platform");
    sysLog(LogLevel::Debug, "too chatty");
    sysLog(LogLevel::Error, "broken");
    auto ls = lines(log().logText());
    ASSERT_EQ(ls.size(), 2u);
    EXPECT_NE(ls[0].find("from the platform"), std::string::npos);
    EXPECT_NE(ls[1].find("broken"), std::string::npos);
}

TEST_F(LoggerTest, LinesNameTheHomeFolderAsTilde) {
    const char* oldHome = std::getenv("HOME");
    // Copied, because a later setenv may invalidate the pointer that getenv returned.
    std::string saved = oldHome ? oldHome : "";
    setenv("HOME", "/home/ann", 1);
    // Must come before the store is built, since its constructor is what logs the path.
    log().installAsSysLogSink();
    // The defaults store of a folder that does not exist logs where it looked.
    UserDefaults defaults("/home/ann/.config/quenlo-test-none/defaults.plist");
    // "/home/anna" begins with the home folder's text but is another folder, so the replacement
    // must stop at a path boundary.
    log().infoNoConsole("mailed to /home/anna/x by ann");
    if (oldHome) setenv("HOME", saved.c_str(), 1);
    else unsetenv("HOME");
    std::string text = log().logText();
    EXPECT_EQ(text.find("/home/ann/"), std::string::npos) << text;
    EXPECT_NE(text.find("No defaults file at ~/.config/quenlo-test-none/defaults.plist"), std::string::npos) << text;
    EXPECT_NE(text.find("mailed to /home/anna/x by ann"), std::string::npos) << text;
}

// Without HOME the account's home folder is written "~" too; it is looked up once, not on
// every line of every thread.
TEST_F(LoggerTest, WithoutHomeTheAccountsFolderIsLookedUpOnce) {
    const char* oldHome = std::getenv("HOME");
    std::string saved = oldHome ? oldHome : "";
    unsetenv("HOME");
    passwd* me = ::getpwuid(::getuid());
    ASSERT_NE(me, nullptr);
    ASSERT_NE(me->pw_dir, nullptr);
    // Copied, because getpwuid may reuse its static storage on the next call.
    const std::string home = me->pw_dir;
    // Read after the test's own look-up above, which is counted as well.
    const int before = gPasswdLookups.load();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t, home] {
            for (int i = 0; i < 50; ++i) Logger::sharedLogger().infoNoConsole("t" + std::to_string(t) + " kept in " + home + "/.config");
        });
    for (auto& th : threads) th.join();
    const int lookups = gPasswdLookups.load() - before;
    if (oldHome) setenv("HOME", saved.c_str(), 1);
    std::string text = log().logText();
    // Zero is allowed too: the folder may have been looked up earlier in the same process.
    EXPECT_LE(lookups, 1);
    EXPECT_EQ(lines(text).size(), 400u);
    // A home of "/" is left out, as it is no folder name that could be shortened.
    if (home.size() > 1) {
        EXPECT_EQ(text.find(home + "/.config"), std::string::npos);
        EXPECT_NE(text.find("t7 kept in ~/.config"), std::string::npos) << text.substr(0, 400);
    }
}

TEST(DeviceName, FriendlyNameIsTheDeviceFamilyNeverTheMachine) {
    // Both -1 and 0 give the phone's word, 1 the tablet's; other values, negative ones included,
    // give "Unknown".
    struct Case {
        int idiom;
        const char* word;
    } cases[] = {{-1, "iPhone"}, {0, "iPhone"}, {1, "iPad"}, {2, "Unknown"}, {-7, "Unknown"}};
    for (const auto& c : cases) EXPECT_EQ(friendlyNameForIdiom(c.idiom), c.word) << c.idiom;
    const int before = deviceIdiom();
    setDeviceIdiom(1);
    EXPECT_EQ(friendlyName(), "iPad");
    setDeviceIdiom(before);
    // Zero-filled and passed one byte short, so the name is terminated even if gethostname cuts
    // it.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    EXPECT_NE(friendlyName(), std::string(host));
    // The learn-more address carries the family word, not the machine's name.
    EXPECT_NE(ServerInfo::getLearnMoreURL().find("&device=" + friendlyName()), std::string::npos);
}

TEST(DeviceName, UserVisibleNamePrefersThePrettyHostName) {
    // The pretty name wins, with or without quotes; a missing or empty one falls back to the host
    // name, and an empty host name to "Linux".
    struct Case {
        std::string machineInfo, host, expected;
    } cases[] = {
        {"PRETTY_HOSTNAME=\"Anna's Laptop\"\nCHASSIS=laptop\n", "anna-tp", "Anna's Laptop"},
        {"PRETTY_HOSTNAME=Workbench\n", "wb", "Workbench"},
        {"CHASSIS=desktop\n", "office-pc", "office-pc"},
        {"PRETTY_HOSTNAME=\"\"\n", "office-pc", "office-pc"},
        {"", "", "Linux"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(deviceUserVisibleNameFrom(c.machineInfo, c.host), c.expected) << c.machineInfo;
    // This one asks the real machine, so only its not being empty can be checked.
    EXPECT_FALSE(deviceUserVisibleName().empty());
}

TEST(DeviceLock, IsNeverLocked) {
    auto& m = TouchIDAuthenticationManager::sharedTouchIDAuthenticationManager();
    EXPECT_TRUE(m.userHasAccess());
    EXPECT_FALSE(m.isDeviceLocked());
    // Compares addresses: the accessor must hand out one and the same object.
    EXPECT_EQ(&m, &TouchIDAuthenticationManager::sharedTouchIDAuthenticationManager());
}
