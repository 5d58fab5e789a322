#include "platform/UserDefaults.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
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
    EXPECT_TRUE(test::strayFiles(dir / "cfg/quenlo", {"defaults.plist", "defaults.plist.lock"}).empty());
}

std::string bytesOf(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s += char(c);
    return s;
}

// A binary property list {key: value} whose key or value is a text with a NUL character
// inside, in ASCII or UTF-16 form (libplist's getters assert on both).
std::string binaryPlistWithNul(bool inKey, bool utf16) {
    const std::string nul = utf16 ? bytesOf({0x64, 0, 'e', 0, 0xE9, 0, 0, 0, 'x'}) : bytesOf({0x53, 'a', 0, 'b'});
    const std::string key = inKey ? nul : bytesOf({0x51, 'k'});
    const std::string value = inKey ? bytesOf({0x51, 'v'}) : nul;
    std::string o = "bplist00";
    const size_t dictAt = o.size();
    o += bytesOf({0xD1, 1, 2});  // a dictionary of one pair: key object 1, value object 2
    const size_t keyAt = o.size();
    o += key;
    const size_t valueAt = o.size();
    o += value;
    const size_t table = o.size();
    o += bytesOf({int(dictAt), int(keyAt), int(valueAt)});
    std::string trailer(32, '\0');
    trailer[6] = 1;   // bytes per offset
    trailer[7] = 1;   // bytes per object reference
    trailer[15] = 3;  // objects
    trailer[23] = 0;  // the top object
    trailer[31] = char(table);
    return o + trailer;
}

TEST(UserDefaultsTest, MissingOrCorruptFileLoadsEmptyWithOneLogLine) {
    TempDir dir;
    const Bytes good = Value(Value::Dict{{"k", Value(1)}}).toBinaryPlist();
    struct Case {
        const char* what;
        std::string content;  // written to the file
        LogLevel level;
    };
    const Case cases[] = {
        {"missing", "<none>", LogLevel::Info},
        {"empty", "", LogLevel::Error},
        {"garbage", "this is not a property list \x01\x02", LogLevel::Error},
        {"truncated binary", std::string(good.begin(), good.begin() + long(good.size() - 5)), LogLevel::Error},
        {"truncated xml", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>k</key><integer>1", LogLevel::Error},
        {"root is not a dictionary", Value(Value::Array{Value(1)}).toXmlPlist(), LogLevel::Error},
        {"NUL outside a text",
         "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>k</key><str" + std::string(1, '\0') +
             "ing>a</string></dict></plist>",
         LogLevel::Error},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir / ("defaults" + std::to_string(n++) + ".plist");
        if (std::string(c.content) != "<none>") test::writeAll(path, c.content);
        LogCapture log;
        UserDefaults d(path);
        EXPECT_TRUE(d.dictionaryRepresentation().empty());
        EXPECT_EQ(1u, log.size());
        EXPECT_EQ(1u, log.count(c.level));
        EXPECT_EQ("", d.loadError());
        // The damaged file is kept aside, untouched, and the store says where.
        if (c.level == LogLevel::Error) {
            EXPECT_EQ(c.content, test::readAll(path + ".corrupt"));
            EXPECT_EQ(path + ".corrupt", d.damagedFileCopy().name);
            EXPECT_EQ(DamagedFileCopy::How::Moved, d.damagedFileCopy().how);
        } else {
            EXPECT_EQ("", d.damagedFileCopy().name);
        }
        // The next save replaces the broken file with a good one.
        d.setObject("k", 2);
        ASSERT_TRUE(d.synchronize());
        EXPECT_EQ(2, UserDefaults(path).integerForKey("k"));
    }
}

std::string xmlPlist(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" + body + "</dict>\n</plist>\n";
}

// A large dictionary's text (read when first asked for), its elements named e0, e1...,
// with `inside` as the text of the one named e500.
std::string largeDict(const std::string& inside) {
    std::string big = "<dict>";
    for (int i = 0; big.size() < UserDefaults::kDeferFrom * 2; ++i)
        big += "<key>e" + std::to_string(i) + "</key><string>" + (i == 500 ? inside : "Computer") + "</string>";
    return big + "</dict>";
}

// A file whose texts hold a NUL character (which no text of the store can hold, and no
// save writes), raw or as a character reference, binary or XML, in a small value or a
// large one read later, is read without those characters, everything else kept, as a save
// would write it; nothing is set aside.
TEST(UserDefaultsTest, AFileWithANulInATextIsReadWithoutIt) {
    TempDir dir;
    const std::string nul(1, '\0');
    struct Case {
        const char* what;
        std::string content;
        std::string key, value;  // the text that held the NUL: its key, or its value under `key`
    };
    const Case cases[] = {
        {"binary: in a string", binaryPlistWithNul(false, false), "k", "ab"},
        {"binary: in a UTF-16 string", binaryPlistWithNul(false, true), "k", "e\u00e9x"},
        {"binary: in a key", binaryPlistWithNul(true, false), "ab", "v"},
        {"binary: in a UTF-16 key", binaryPlistWithNul(true, true), "e\u00e9x", "v"},
        {"XML: a reference in a string", xmlPlist("<key>k</key><string>a&#0;b</string>"), "k", "ab"},
        {"XML: a hexadecimal reference in a key", xmlPlist("<key>a&#x0000;b</key><string>v</string>"), "ab", "v"},
        {"XML: raw in a string", xmlPlist("<key>k</key><string>a" + nul + "b" + nul + "</string>"), "k", "ab"},
        {"XML: in a CDATA section", xmlPlist("<key>k</key><string><![CDATA[a" + nul + "b]]></string>"), "k", "ab"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir / ("defaults" + std::to_string(n++) + ".plist");
        test::writeAll(path, c.content);
        LogCapture log;
        UserDefaults d(path);
        EXPECT_EQ(d.dictionaryRepresentation(), (Value::Dict{{c.key, Value(c.value)}}));
        EXPECT_EQ(0u, log.count(LogLevel::Error));
        EXPECT_EQ("", d.damagedFileCopy().name);
        EXPECT_FALSE(std::filesystem::exists(path + ".corrupt"));
        EXPECT_EQ(c.content, test::readAll(path));
    }
    // In a large value read later, beside an option: both kept.
    const std::string path = dir / "large.plist";
    test::writeAll(path, xmlPlist("<key>list</key>" + largeDict("Com&#0;put" + nul + "er") +
                                  "<key>option</key><integer>7</integer>"));
    LogCapture log;
    UserDefaults d(path);
    const Value list = d.objectForKey("list");
    EXPECT_EQ(list["e500"], Value("Computer"));
    EXPECT_EQ(list["e0"], Value("Computer"));
    EXPECT_EQ(d.integerForKey("option"), 7);
    EXPECT_EQ(0u, log.count(LogLevel::Error));
    EXPECT_FALSE(std::filesystem::exists(path + ".corrupt"));
}

// A UTF-8 byte-order mark before the XML declaration (some editors write one) is read
// past, in a file read whole and in one whose large value is read later.
TEST(UserDefaultsTest, AByteOrderMarkBeforeTheDeclarationIsRead) {
    TempDir dir;
    const std::string bom = "\xEF\xBB\xBF";
    const std::string small = dir / "small.plist", large = dir / "large.plist";
    test::writeAll(small, bom + xmlPlist("<key>name</key><string>B\xC3\xBCro</string>"));
    test::writeAll(large, bom + xmlPlist("<key>list</key>" + largeDict("Lab") + "<key>option</key><integer>7</integer>"));
    LogCapture log;
    EXPECT_EQ(UserDefaults(small).stringForKey("name"), "B\xC3\xBCro");
    UserDefaults d(large);
    EXPECT_EQ(d.integerForKey("option"), 7);
    EXPECT_EQ(d.objectForKey("list")["e500"], Value("Lab"));
    EXPECT_EQ(0u, log.count(LogLevel::Error));
    EXPECT_FALSE(std::filesystem::exists(small + ".corrupt"));
    EXPECT_FALSE(std::filesystem::exists(large + ".corrupt"));
}

// The names of the copies of `path` kept for recovery, sorted.
std::vector<std::string> copiesOf(const std::string& path) {
    const std::filesystem::path p(path);
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(p.parent_path()))
        if (e.path().filename().string().starts_with(p.filename().string() + ".corrupt")) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

// A damaged file is kept once however often it is found: one whose damaged value was left
// out is not written again until the next save, and one set aside may come back as it was
// (a copy put back by hand, or by a folder kept in step with another machine). Each later
// start finds the copy kept before and says so; other damaged bytes still go to a new
// name, and an earlier copy is never replaced.
TEST(UserDefaultsTest, TheSameDamagedFileIsKeptOnce) {
    using How = DamagedFileCopy::How;
    TempDir dir;
    const std::string value = dir / "value.plist";
    const std::string valueContent =
        xmlPlist("<key>list</key>" + largeDict("<oddity/>") + "<key>option</key><integer>7</integer>");
    test::writeAll(value, valueContent);
    for (int start = 1; start <= 3; ++start) {
        SCOPED_TRACE("a damaged value, start " + std::to_string(start));
        LogCapture log;
        UserDefaults d(value);
        EXPECT_EQ(d.integerForKey("option"), 7);
        EXPECT_TRUE(d.objectForKey("list").isNull());
        EXPECT_EQ(d.damagedFileCopy().name, value + ".corrupt");
        EXPECT_EQ(d.damagedFileCopy().how, start == 1 ? How::Copied : How::KeptBefore);
        EXPECT_EQ(log.count(LogLevel::Error), 1u);
        EXPECT_EQ(copiesOf(value), std::vector<std::string>{value + ".corrupt"});
        EXPECT_EQ(test::readAll(value + ".corrupt"), valueContent);
        EXPECT_EQ(test::readAll(value), valueContent);
    }

    const std::string whole = dir / "whole.plist";
    for (int start = 1; start <= 3; ++start) {
        SCOPED_TRACE("a damaged file, start " + std::to_string(start));
        test::writeAll(whole, "not a property list");
        LogCapture log;
        UserDefaults d(whole);
        EXPECT_EQ(d.damagedFileCopy().name, whole + ".corrupt");
        EXPECT_EQ(d.damagedFileCopy().how, start == 1 ? How::Moved : How::KeptBefore);
        EXPECT_FALSE(std::filesystem::exists(whole));
        EXPECT_EQ(copiesOf(whole), std::vector<std::string>{whole + ".corrupt"});
        EXPECT_EQ(test::readAll(whole + ".corrupt"), "not a property list");
    }
    for (const std::string& path : {value, whole}) {
        SCOPED_TRACE("other damaged bytes: " + path);
        test::writeAll(path, "another damaged file");
        UserDefaults d(path);
        EXPECT_EQ(d.damagedFileCopy().name, path + ".corrupt.2");
        EXPECT_EQ(d.damagedFileCopy().how, How::Moved);
        EXPECT_EQ(copiesOf(path), (std::vector<std::string>{path + ".corrupt", path + ".corrupt.2"}));
        EXPECT_EQ(test::readAll(path + ".corrupt.2"), "another damaged file");
    }
    EXPECT_EQ(test::readAll(value + ".corrupt"), valueContent);
    EXPECT_EQ(test::readAll(whole + ".corrupt"), "not a property list");
}

// A text holding what XML cannot hold is saved without it, and the file reads back at the
// next start instead of being set aside. A value that cannot be written whole is not
// saved at all: the old file stays, and the save says why.
TEST(UserDefaultsTest, EverySaveReadsBack) {
    TempDir dir;
    const std::string path = dir / "defaults.plist";
    {
        UserDefaults d(path);
        d.setObject("name", Value(std::string("a\0b\x01" "c\rd", 7)));
        d.setObject(std::string("key\0", 4), Value(1));
        d.setObject("list", Value(Value::Dict{{"x", Value(std::string("\0", 1))}}));
        ASSERT_TRUE(d.synchronize());
    }
    UserDefaults back(path);
    EXPECT_EQ("", back.damagedFileCopy().name);
    EXPECT_FALSE(std::filesystem::exists(path + ".corrupt"));
    EXPECT_EQ("abc\rd", back.stringForKey("name"));
    EXPECT_EQ(1, back.integerForKey("key"));
    EXPECT_EQ(Value(Value::Dict{{"x", Value("")}}), back.objectForKey("list"));

    Value deep(1);
    for (int i = 0; i < Value::kMaxDepth + 2; ++i) deep = Value(Value::Array{deep});
    const std::string before = test::readAll(path);
    back.setObject("deep", deep);
    std::string why;
    EXPECT_FALSE(back.synchronize(&why));
    EXPECT_NE(why.find("nested too deeply"), std::string::npos) << why;
    EXPECT_EQ(before, test::readAll(path));
    // Without it, the next save goes through.
    back.removeObjectForKey("deep");
    back.setObject("other", 2);
    EXPECT_TRUE(back.synchronize());
    EXPECT_EQ(2, UserDefaults(path).integerForKey("other"));
}

// Only a file read whole that does not parse is corrupt. One that cannot be read at all is
// left exactly as it is, and nothing is ever saved over it.
TEST(UserDefaultsTest, UnreadableFileIsLeftAloneAndNeverWrittenOver) {
    TempDir dir;
    const off_t huge = off_t(300) << 20;  // sparse: costs no disk
    struct Case {
        const char* what;
        std::function<void(const std::string& path)> make;
        std::function<void()> during;  // in force while the store loads
    };
    std::optional<rlimit> oldFiles;
    const Case cases[] = {
        {"folder in its place", [](const std::string& p) { ASSERT_EQ(0, mkdir(p.c_str(), 0700)); }, nullptr},
        {"too large to load",
         [&](const std::string& p) {
             test::writeAll(p, "");
             ASSERT_EQ(0, truncate(p.c_str(), huge));
         },
         nullptr},
        {"a pipe in its place", [](const std::string& p) { ASSERT_EQ(0, mkfifo(p.c_str(), 0600)); }, nullptr},
        {"too many open files",
         [](const std::string& p) { test::writeAll(p, Value(Value::Dict{{"k", Value(1)}}).toXmlPlist()); },
         [&] {
             // No descriptor left: the lowest free one is the limit.
             int lowest = dup(0);
             ASSERT_GE(lowest, 0);
             close(lowest);
             rlimit r{};
             getrlimit(RLIMIT_NOFILE, &r);
             oldFiles = r;
             r.rlim_cur = rlim_t(lowest);
             ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &r));
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir / ("defaults" + std::to_string(n++) + ".plist");
        c.make(path);
        struct stat before {};
        ASSERT_EQ(0, stat(path.c_str(), &before));
        const std::string content = S_ISREG(before.st_mode) && before.st_size < 1000 ? test::readAll(path) : "";
        LogCapture log;
        std::optional<UserDefaults> d;
        if (c.during) c.during();
        d.emplace(path);
        if (oldFiles) {
            setrlimit(RLIMIT_NOFILE, &*oldFiles);
            oldFiles.reset();
        }
        EXPECT_TRUE(d->dictionaryRepresentation().empty());
        EXPECT_EQ(1u, log.count(LogLevel::Error));
        EXPECT_NE("", d->loadError());
        struct stat st {};
        EXPECT_NE(0, stat((path + ".corrupt").c_str(), &st));  // not set aside
        d->setObject("k", 2);
        std::string why;
        EXPECT_FALSE(d->synchronize(&why));
        EXPECT_EQ(d->loadError(), why);
        ASSERT_EQ(0, stat(path.c_str(), &st));
        EXPECT_EQ(before.st_mode, st.st_mode);
        EXPECT_EQ(before.st_size, st.st_size);
        EXPECT_EQ(before.st_ino, st.st_ino);  // never replaced
        if (!content.empty()) {
            EXPECT_EQ(content, test::readAll(path));
        }
    }
}

// A save killed mid-write leaves its temporary file (which may hold secrets) behind; the
// next load removes it. A temporary file that a live writer holds is left alone.
TEST(UserDefaultsTest, TemporaryFilesOfAnInterruptedSaveAreRemovedAtLoad) {
    TempDir dir;
    const std::string path = dir / "defaults.plist";
    test::writeAll(dir / "defaults.plist.tmp.AbC123", "half a save");
    test::writeAll(dir / "defaults.plist.tmp.zzzzzz", "another");
    test::writeAll(dir / "other.plist.tmp.AbC123", "not ours");
    int held = ::open((dir / "defaults.plist.tmp.held00").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(0, flock(held, LOCK_EX));
    {
        UserDefaults d(path);
        d.setObject("k", 1);
        ASSERT_TRUE(d.synchronize());
    }
    auto left = test::strayFiles(dir.path(), {"defaults.plist", "defaults.plist.lock"});
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"defaults.plist.tmp.held00", "other.plist.tmp.AbC123"}));
    ::close(held);
    UserDefaults again(path);
    EXPECT_EQ(test::strayFiles(dir.path(), {"defaults.plist", "defaults.plist.lock"}), (std::vector<std::string>{"other.plist.tmp.AbC123"}));
    EXPECT_EQ(1, again.integerForKey("k"));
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
    EXPECT_TRUE(test::strayFiles(dir.path(), {"defaults.plist", "defaults.plist.lock"}).empty());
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
    EXPECT_TRUE(test::strayFiles(dir.path(), {"defaults.plist", "defaults.plist.lock"}).empty());
}

// Runs `child` in a process of its own and waits for it.
void inAnotherProcess(const std::function<void()>& child) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        child();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Two processes on one store: what the other saved meanwhile is read again before each
// write and kept; of a key both changed, this process's value stands, unless a merge is
// set for it.
TEST(UserDefaultsTest, AnotherProcessesSavesAreNeverWrittenOver) {
    TempDir dir;
    const std::string path = dir / "defaults.plist";
    auto unionOf = [](const Value& base, const Value& mine, const Value& theirs) {
        (void)base;
        Value::Dict d = theirs.dict();
        for (const auto& [k, v] : mine.dict()) d[k] = v;
        return Value(std::move(d));
    };
    {
        UserDefaults first(path);
        first.setObject("shared", "before");
        first.setObject("list", Value(Value::Dict{{"a", Value(1)}}));
        ASSERT_TRUE(first.synchronize());
    }
    UserDefaults mine(path);
    mine.setMerge("list", unionOf);
    std::vector<std::string> heard;
    mine.setExternalChangeHandler([&](const std::vector<std::string>& keys) { heard = keys; });
    inAnotherProcess([&] {
        UserDefaults theirs(path);
        theirs.setObject("theirs", 1);
        theirs.setObject("shared", "theirs");
        theirs.setObject("list", Value(Value::Dict{{"a", Value(1)}, {"b", Value(2)}}));
        if (!theirs.synchronize()) _exit(1);
    });
    // This process goes on as if alone: another key, the same key, the merged list.
    mine.setObject("mine", 2);
    mine.setObject("shared", "mine");
    mine.setObject("list", Value(Value::Dict{{"a", Value(1)}, {"c", Value(3)}}));
    ASSERT_TRUE(mine.synchronize());

    UserDefaults disk(path);
    EXPECT_EQ(disk.integerForKey("theirs"), 1);
    EXPECT_EQ(disk.integerForKey("mine"), 2);
    EXPECT_EQ(disk.stringForKey("shared"), "mine");
    EXPECT_EQ(disk.objectForKey("list"), Value(Value::Dict{{"a", Value(1)}, {"b", Value(2)}, {"c", Value(3)}}));
    // This process holds what the other saved now, and its owner heard of the list.
    EXPECT_EQ(mine.integerForKey("theirs"), 1);
    EXPECT_EQ(mine.objectForKey("list"), disk.objectForKey("list"));
    EXPECT_NE(std::find(heard.begin(), heard.end(), "list"), heard.end());
    EXPECT_NE(std::find(heard.begin(), heard.end(), "theirs"), heard.end());

    // The other process writes again while this one changes nothing: nothing here is
    // written over it, and a later change of another key keeps it.
    inAnotherProcess([&] {
        UserDefaults theirs(path);
        theirs.setObject("theirs", 3);
        if (!theirs.synchronize()) _exit(1);
    });
    mine.setObject("mine", 4);
    ASSERT_TRUE(mine.synchronize());
    UserDefaults again(path);
    EXPECT_EQ(again.integerForKey("theirs"), 3);
    EXPECT_EQ(again.integerForKey("mine"), 4);
}

// A three-way merge of dictionaries by their keys: what `mine` added or removed since
// `base` is applied to `theirs`.
Value mergeKeys(const Value& base, const Value& mine, const Value& theirs) {
    Value::Dict out = theirs.isDict() ? theirs.dict() : Value::Dict{};
    if (base.isDict())
        for (const auto& [k, v] : base.dict())
            if (!mine.has(k)) out.erase(k);
    if (mine.isDict())
        for (const auto& [k, v] : mine.dict())
            if (!base.has(k)) out[k] = v;
    return Value(std::move(out));
}

Value keys(std::initializer_list<const char*> names) {
    Value::Dict d;
    for (const char* n : names) d[n] = Value(1);
    return Value(std::move(d));
}

// How the keys of `got` (each standing for a computer) differ from `want`, for a failure's
// message: the ones lost, and the ones there that should not be (in these tests, ones
// deleted that came back); "" when they are the same.
std::string keysDiffer(const Value& got, std::initializer_list<const char*> want) {
    std::string out;
    const Value w = keys(want);
    for (const auto& [k, v] : w.dict())
        if (!got.has(k)) out += " " + k + " was lost;";
    if (got.isDict())
        for (const auto& [k, v] : got.dict())
            if (!w.has(k)) out += " " + k + " came back;";
    if (!got.isDict()) out += " not a dictionary;";
    return out;
}

// The owner of a merged value took in what another process saved, and meanwhile another
// save of that process came in (deleting what the first added): the owner's next value is
// merged from what it took in, so the deletion stands and its own addition is kept.
TEST(UserDefaultsTest, WhatTheOwnerTookInIsTheBaseOfItsNextValue) {
    TempDir dir;
    const std::string path = dir / "defaults.plist";
    UserDefaults mine(path);
    mine.setMerge("list", mergeKeys);
    mine.setObject("list", keys({"a"}));
    ASSERT_TRUE(mine.synchronize());
    {
        UserDefaults theirs(path);
        theirs.setObject("list", keys({"a", "x"}));
        ASSERT_TRUE(theirs.synchronize());
    }
    mine.setObject("other", 1);
    ASSERT_TRUE(mine.synchronize());  // takes {a, x} in
    auto held = mine.sharedObjectForKey("list");
    ASSERT_TRUE(held);
    ASSERT_EQ(keysDiffer(*held, {"a", "x"}), "");
    // Before the owner has said it holds that, the other process deletes x.
    {
        UserDefaults theirs(path);
        theirs.setObject("list", keys({"a"}));
        ASSERT_TRUE(theirs.synchronize());
    }
    mine.setObject("other", 2);
    ASSERT_TRUE(mine.synchronize());
    mine.acknowledge("list", held);
    // The owner's list is what it took in, and it adds y.
    mine.setObject("list", keys({"a", "x", "y"}));
    ASSERT_TRUE(mine.synchronize());
    EXPECT_EQ(keysDiffer(UserDefaults(path).objectForKey("list"), {"a", "y"}), "");
}

// Whether this process holds the file `f` open (found through /proc/self/fd, where a file
// that lost its name is still there).
bool heldOpen(const struct stat& f) {
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        struct stat st {};
        if (::stat(e.path().c_str(), &st) == 0 && st.st_dev == f.st_dev && st.st_ino == f.st_ino) return true;
    }
    return false;
}

// A write that fails after another process's save was read in still hands that save to
// the owners of the keys it changed: they hold it from now on.
TEST(UserDefaultsTest, AFailedWriteStillTellsWhatCameIn) {
    TempDir dir;
    const std::string path = dir / "defaults.plist";
    UserDefaults mine(path);
    mine.setObject("list", keys({"a"}));
    ASSERT_TRUE(mine.synchronize());
    std::vector<std::string> heard;
    mine.setExternalChangeHandler([&](const std::vector<std::string>& keys) { heard = keys; });
    {
        UserDefaults theirs(path);
        theirs.setObject("list", keys({"a", "x"}));
        ASSERT_TRUE(theirs.synchronize());
    }
    struct stat theirFile {};
    ASSERT_EQ(0, ::stat(path.c_str(), &theirFile));
    mine.setObject("big", std::string(200000, 'x'));
    {
        LogCapture log;
        test::FileSizeLimit limit(100000);
        EXPECT_FALSE(mine.synchronize());
    }
    // The file read in is the one this store compares with from now on: it holds it, so
    // that no other file can take its number.
    EXPECT_TRUE(heldOpen(theirFile)) << "the store let go of the other process's file after the failed write";
    EXPECT_EQ(heard, std::vector<std::string>{"list"});
    EXPECT_EQ(keysDiffer(mine.objectForKey("list"), {"a", "x"}), "");
    ASSERT_TRUE(mine.synchronize());
    UserDefaults disk(path);
    EXPECT_EQ(keysDiffer(disk.objectForKey("list"), {"a", "x"}), "");
    EXPECT_EQ(disk.stringForKey("big").size(), 200000u);
}

// Some file systems (ext4) give the inode number of a replaced file to the next new file at
// once; others (tmpfs) never do. A file another process wrote under the number (and with
// the size and time) of the one this store last read or wrote would look like that file,
// and its save would be written over. On any file system, the store holds the file it
// last read and the one it last wrote, so that no other file can have its number; where
// the number would come back, the other's save is read in.
TEST(UserDefaultsTest, AFileUnderTheNumberOfTheOneReadIsStillReadAgain) {
    TempDir dir;
    const std::string path = dir / "defaults.plist";
    {
        UserDefaults first(path);
        first.setObject("k", "aaaa");
        ASSERT_TRUE(first.synchronize());
    }
    struct stat read {};
    UserDefaults mine(path);
    ASSERT_EQ(0, ::stat(path.c_str(), &read));
    // The other process saves (a value of the same size) until its file has that number,
    // and gives it the same time.
    UserDefaults theirs(path);
    struct stat now {};
    for (int i = 0; i < 50; ++i) {
        theirs.setObject("k", i % 2 ? "bbbb" : "cccc");
        ASSERT_TRUE(theirs.synchronize());
        ASSERT_EQ(0, ::stat(path.c_str(), &now));
        const timespec times[2] = {read.st_atim, read.st_mtim};
        ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0));
        if (now.st_ino == read.st_ino) break;
    }
    EXPECT_TRUE(heldOpen(read)) << "the store let go of the file it read: its number is free for the next new file";
    EXPECT_NE(now.st_ino, read.st_ino) << "a new file was given the number of the file the store read";
    const std::string theirValue = UserDefaults(path).stringForKey("k");
    mine.setObject("mine", 1);
    ASSERT_TRUE(mine.synchronize());
    UserDefaults disk(path);
    EXPECT_EQ(disk.stringForKey("k"), theirValue) << (now.st_ino == read.st_ino ? "(the number came back)" : "");
    EXPECT_EQ(disk.integerForKey("mine"), 1);
    // The same for the file it wrote.
    struct stat written {};
    ASSERT_EQ(0, ::stat(path.c_str(), &written));
    theirs.setObject("k", "dddd");
    ASSERT_TRUE(theirs.synchronize());
    EXPECT_TRUE(heldOpen(written)) << "the store let go of the file it wrote: its number is free for the next new file";
}

// Acts once, at the next `step` met for a file whose name begins with `path`, as another
// process would at that very moment (see setStoreStepHook).
class AtStep {
public:
    AtStep(StoreStep step, const std::string& path, std::function<void(const std::string& file)> act) {
        setStoreStepHook([this, step, path, act = std::move(act)](StoreStep s, const std::string& file) {
            if (s != step || file.rfind(path, 0) != 0 || done_.exchange(true)) return;
            act(file);
        });
    }
    ~AtStep() { setStoreStepHook(nullptr); }
    bool done() const { return done_; }

private:
    std::atomic<bool> done_{false};
};

// Another process saves after this one read the file at its start but before it noted
// which file that was: the stamp it keeps is that of the file it read, so its next write
// reads the other's save in instead of writing over it.
TEST(UserDefaultsTest, ASaveMadeWhileTheFileIsReadIsReadInBeforeTheNextWrite) {
    TempDir dir;
    const std::string path = dir / "defaults.plist";
    {
        UserDefaults first(path);
        first.setObject("first", 1);
        ASSERT_TRUE(first.synchronize());
    }
    AtStep other(StoreStep::FileRead, path, [&](const std::string&) {
        UserDefaults theirs(path);
        theirs.setObject("theirs", 2);
        ASSERT_TRUE(theirs.synchronize());
    });
    UserDefaults mine(path);
    ASSERT_TRUE(other.done()) << "the store never read its file";
    EXPECT_TRUE(mine.objectForKey("theirs").isNull());  // read before it was saved
    mine.setObject("mine", 3);
    ASSERT_TRUE(mine.synchronize());
    UserDefaults disk(path);
    EXPECT_EQ(disk.integerForKey("theirs"), 2) << "the save made while the store read the file was written over";
    EXPECT_EQ(disk.integerForKey("mine"), 3);
    EXPECT_EQ(disk.integerForKey("first"), 1);
    EXPECT_EQ(mine.integerForKey("theirs"), 2);
}

// A process that starts clears away the temporary files of saves that were cut short. At
// the two moments when a save's temporary file could look abandoned (just made, and
// written but not yet renamed), a process starting takes nothing from the save: it
// succeeds and is on disk.
TEST(UserDefaultsTest, AProcessStartingDuringASaveLeavesItsTemporaryFile) {
    for (StoreStep step : {StoreStep::TemporaryMade, StoreStep::TemporaryWritten}) {
        const char* when = step == StoreStep::TemporaryMade ? "made, not yet locked" : "written, not yet renamed";
        SCOPED_TRACE(when);
        TempDir dir;
        const std::string path = dir / "defaults.plist";
        UserDefaults mine(path);
        mine.setObject("n", 1);
        ASSERT_TRUE(mine.synchronize());
        mine.setObject("n", 2);
        std::string why;
        bool saved = false;
        {
            LogCapture log;
            AtStep starting(step, path + ".tmp.", [&](const std::string&) { UserDefaults another(path); });
            saved = mine.synchronize(&why);
            ASSERT_TRUE(starting.done()) << "the save never reached that step";
        }
        EXPECT_TRUE(saved) << "the save failed: " << why;
        EXPECT_EQ(UserDefaults(path).integerForKey("n"), 2);
        EXPECT_TRUE(test::strayFiles(dir.path(), {"defaults.plist", "defaults.plist.lock"}).empty());
    }
}

// A starting process opened an abandoned temporary file; before it locked it, that file
// was removed (by another process starting) and a writer's new temporary file got its
// name. The starting process removes a file only while its name is still the file it
// locked: the writer's file stays.
TEST(UserDefaultsTest, AStartingProcessRemovesOnlyTheAbandonedFileItLocked) {
    TempDir dir;
    const std::string path = dir / "defaults.plist";
    const std::string tmp = path + ".tmp.AbC123";
    test::writeAll(tmp, "abandoned");
    int writer = -1;
    {
        LogCapture log;
        AtStep taken(StoreStep::StaleTemporaryOpened, tmp, [&](const std::string&) {
            ASSERT_EQ(0, ::unlink(tmp.c_str()));
            writer = ::open(tmp.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
            ASSERT_GE(writer, 0);
            ASSERT_EQ(0, flock(writer, LOCK_EX));
            ASSERT_EQ(4, ::write(writer, "live", 4));
        });
        UserDefaults starting(path);
        ASSERT_TRUE(taken.done()) << "the starting process never opened the abandoned file";
    }
    EXPECT_EQ(test::readAll(tmp), "live") << "the starting process removed a writer's temporary file";
    if (writer >= 0) ::close(writer);
}

// Opening the store clears away the temporary files of saves that were cut short: beside a
// process that opens it over and over, every save of another still succeeds.
TEST(UserDefaultsTest, SavesBesideAProcessOpeningTheStoreAllSucceed) {
    TempDir dir;
    const std::string path = dir / "defaults.plist";
    {
        UserDefaults d(path);
        d.setObject("n", 0);
        ASSERT_TRUE(d.synchronize());
    }
    const std::string done = dir / "done";
    const std::string opened = dir / "opened";
    pid_t opener = fork();
    ASSERT_GE(opener, 0);
    if (opener == 0) {
        setSysLogSink([](LogLevel, const std::string&) {});
        for (bool first = true; ::access(done.c_str(), F_OK) != 0; first = false) {
            UserDefaults d(path);
            if (first) test::writeAll(opened, "");
        }
        _exit(0);
    }
    while (::access(opened.c_str(), F_OK) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    constexpr int kSaves = 1500;
    int failed = 0;
    std::string why;
    {
        LogCapture log;
        UserDefaults d(path);
        for (int i = 1; i <= kSaves; ++i) {
            d.setObject("n", i);
            std::string err;
            if (!d.synchronize(&err)) {
                ++failed;
                why = err;
            }
        }
    }
    test::writeAll(done, "");
    int status = 0;
    ASSERT_EQ(opener, waitpid(opener, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(0, failed) << "last failure: " << why;
    EXPECT_EQ(kSaves, UserDefaults(path).integerForKey("n"));
}

// A large value is read when it is first asked for: the options around it are there at
// once, and one damaged inside costs only itself (the file is kept aside for recovery).
TEST(UserDefaultsTest, LargeValuesAreReadWhenFirstAskedFor) {
    TempDir dir;
    const std::string path = dir / "defaults.plist";
    std::string big = "<dict>";
    for (size_t i = 0; big.size() < UserDefaults::kDeferFrom * 2; ++i)
        big += "<key>s" + std::to_string(i) + "</key><dict><key>name</key><string>Computer</string></dict>";
    big += "<key>bad</key><dict><key>port</key><oddity/></dict></dict>";
    test::writeAll(path, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                         "<key>list</key>" + big + "<key>option</key><integer>7</integer>\n</dict>\n</plist>\n");
    LogCapture log;
    UserDefaults d(path);
    EXPECT_EQ(d.integerForKey("option"), 7);
    EXPECT_EQ(log.count(LogLevel::Error), 0u);
    EXPECT_FALSE(std::filesystem::exists(path + ".corrupt"));
    EXPECT_TRUE(d.objectForKey("list").isNull());
    EXPECT_EQ(log.count(LogLevel::Error), 1u);
    EXPECT_TRUE(std::filesystem::exists(path + ".corrupt"));
    EXPECT_EQ(d.integerForKey("option"), 7);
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
