// Names refused as the application closed: kept in a private file for the next start, in
// the order they came, each until it is forgotten (the file goes with the last), told with
// which name, which computer and why; a damaged or overlong file costs nothing but itself.
// Of the files that keep what is still to be told (these names, the mails left untold),
// only a regular file of the user's own is read: anything else of that name is set aside.
#include "shell/RefusedNames.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/ui/UI.h"
#include "shell/MailNotices.h"
#include "unit/ui/UiTestSupport.h"

#include "catalogue/Logger.h"
#include "platform/Strings.h"
#include "platform/Utf8.h"
#include "unit/catalogue/TestUtil.h"

namespace ql {
namespace {

using test::TempDir;

class RefusedNamesTest : public ::testing::Test {
protected:
    void SetUp() override {
        Logger::sharedLogger().setConsoleEnabled(false);
        loadStringTables();
    }
    std::string path() const { return dir.file("state/refused-names.plist"); }
    TempDir dir;
};

TEST_F(RefusedNamesTest, KeptInOrderUntilEachIsForgotten) {
    RefusedNames names(path());
    EXPECT_TRUE(names.remembered().empty());
    ASSERT_TRUE(names.remember({"Garage", "Attic", "garage"}));
    ASSERT_TRUE(names.remember({"B\u00FCro \u2603", "Den", "B\u00FCRO \u2603"}));
    ASSERT_TRUE(names.remember({"Garage", "Loft", "garage"}));
    struct stat st {};
    ASSERT_EQ(::stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto kept = names.remembered();
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].typed, "Garage");
    EXPECT_EQ(kept[0].computer, "Attic");
    EXPECT_EQ(kept[0].takenBy, "garage");
    EXPECT_EQ(kept[1].typed, "B\u00FCro \u2603");
    EXPECT_EQ(kept[1].takenBy, "B\u00FCRO \u2603");
    // Read again, until forgotten.
    EXPECT_EQ(names.remembered().size(), 3u);

    // Each forgotten on its own, whichever first; the file goes with the last.
    names.forget(kept[1]);
    names.forget(kept[1]);
    kept = names.remembered();
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].computer, "Attic");
    EXPECT_EQ(kept[1].computer, "Loft");
    names.forget(kept[1]);
    EXPECT_EQ(::access(path().c_str(), F_OK), 0);
    names.forget(kept[0]);
    EXPECT_NE(::access(path().c_str(), F_OK), 0);
    EXPECT_TRUE(names.remembered().empty());

    // Which name, for which computer, and why.
    const std::string told = RefusedNames::message(kept[0]);
    for (const char* part : {"\u201CGarage\u201D", "\u201CAttic\u201D", "\u201Cgarage\u201D"})
        EXPECT_NE(told.find(part), std::string::npos) << told;
}

TEST_F(RefusedNamesTest, DamagedOrOverlongFilesCostNothingButThemselves) {
    RefusedNames names(path());
    std::filesystem::create_directories(dir.file("state"));
    for (const std::string& damaged :
         {std::string("not a list"), std::string("\0\1\2", 3),
          std::string("<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>x</string><dict><key>typed</key>"
                      "<integer>1</integer></dict></array></plist>")}) {
        std::ofstream(path(), std::ios::binary) << damaged;
        EXPECT_TRUE(names.remembered().empty());
        // Written over by the next one.
        std::ofstream(path(), std::ios::binary) << damaged;
        ASSERT_TRUE(names.remember({"A", "B", "C"}));
        auto kept = names.remembered();
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(kept[0].typed, "A");
        names.forget(kept[0]);
    }
    // The newest kMaxEntries, each text cut to kMaxTextSize characters.
    for (size_t i = 0; i < RefusedNames::kMaxEntries + 3; ++i)
        ASSERT_TRUE(names.remember({std::string(5000, 'n') + "\u00E9", "pc" + std::to_string(i), "N"}));
    auto kept = names.remembered();
    ASSERT_EQ(kept.size(), RefusedNames::kMaxEntries);
    EXPECT_EQ(kept.front().computer, "pc3");
    EXPECT_EQ(decodeUtf8(kept.front().typed).size(), RefusedNames::kMaxTextSize + 1);
    // A text that was cut is forgotten as it was read.
    names.forget(kept.front());
    EXPECT_EQ(names.remembered().size(), RefusedNames::kMaxEntries - 1);
}

// What a notice file of one kind holds, read and shown as a start does.
struct NoticeKind {
    std::string name;
    std::function<void(const std::string& path)> write;  // one entry
    std::function<size_t(const std::string& path)> remembered;
    std::function<void(const std::string& path)> show;
    friend void PrintTo(const NoticeKind& k, std::ostream* os) { *os << k.name; }
};

const NoticeKind kKinds[] = {
    {"RefusedNames", [](const std::string& p) { ASSERT_TRUE(RefusedNames(p).remember({"Garage", "Attic", "garage"})); },
     [](const std::string& p) { return RefusedNames(p).remembered().size(); },
     [](const std::string& p) { RefusedNames(p).show(); }},
    {"MailNotices",
     [](const std::string& p) { ASSERT_TRUE(MailNotices(p).remember({UntoldMail{std::nullopt, "a.qlz", {"/k/a.qlz"}}})); },
     [](const std::string& p) { return MailNotices(p).remembered().size(); },
     [](const std::string& p) { MailNotices(p).show(); }},
};

// What has the notice file's name, and what it is once set aside.
struct Entry {
    std::string name;
    bool otherUser;  // needs another user's file (the suite runs as root, which can make one)
    std::function<void(const NoticeKind&, const std::string& path, const std::string& elsewhere)> make;
    mode_t kind;  // of the entry set aside (lstat)
    friend void PrintTo(const Entry& e, std::ostream* os) { *os << e.name; }
};

uid_t nobody() {
    const passwd* pw = ::getpwnam("nobody");
    return pw ? pw->pw_uid : 65534;
}

// A notice file with one entry at `path`, given to another user.
void theirs(const NoticeKind& k, const std::string& path) {
    k.write(path);
    ASSERT_EQ(::chown(path.c_str(), nobody(), nobody()), 0) << path;
}

const Entry kEntries[] = {
    {"LinkToAnotherUsersFile", true,
     [](const NoticeKind& k, const std::string& path, const std::string& elsewhere) {
         theirs(k, elsewhere);
         ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
     },
     S_IFLNK},
    {"LinkToOwnFile", false,
     [](const NoticeKind& k, const std::string& path, const std::string& elsewhere) {
         k.write(elsewhere);
         ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
     },
     S_IFLNK},
    {"Pipe", false, [](const NoticeKind&, const std::string& path, const std::string&) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
     S_IFIFO},
    {"Folder", false,
     [](const NoticeKind& k, const std::string& path, const std::string&) {
         ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
         k.write(path + "/inside.plist");
     },
     S_IFDIR},
    {"AnotherUsersFile", true, [](const NoticeKind& k, const std::string& path, const std::string&) { theirs(k, path); },
     S_IFREG},
};

class NoticeFileOwnership : public test::UiFixture, public ::testing::WithParamInterface<std::tuple<NoticeKind, Entry>> {
protected:
    void SetUp() override {
        UiFixture::SetUp();
        Logger::sharedLogger().setConsoleEnabled(false);
        loadStringTables();
        std::filesystem::create_directories(dir.file("state"));
        std::filesystem::create_directories(dir.file("elsewhere"));
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // another user may reach its files
    }
    std::string path() const { return dir.file("state/notice.plist"); }
    TempDir dir;
};

// Nothing of it is read or told, and it is set aside under the name a damaged file takes,
// as it was (a link stays a link, what it leads to untouched); the next entry kept makes a
// regular file of the user's own there, which is read and told.
TEST_P(NoticeFileOwnership, OnlyARegularFileOfTheUsersOwnIsRead) {
    const auto& [kind, entry] = GetParam();
    if (entry.otherUser && ::geteuid() != 0) GTEST_SKIP() << "making another user's file needs root";
    const std::string elsewhere = dir.file("elsewhere/notice.plist");
    entry.make(kind, path(), elsewhere);
    ASSERT_FALSE(HasFailure());
    const Bytes before = std::filesystem::exists(elsewhere) ? test::readBytes(elsewhere) : Bytes{};

    kind.show(path());
    EXPECT_TRUE(AlertView::visibleAlerts().empty());
    EXPECT_EQ(kind.remembered(path()), 0u);
    struct stat st {};
    EXPECT_NE(::lstat(path().c_str(), &st), 0) << "not set aside";
    ASSERT_EQ(::lstat((path() + ".corrupt").c_str(), &st), 0) << "not set aside";
    EXPECT_EQ(st.st_mode & S_IFMT, entry.kind);
    if (entry.otherUser && entry.kind == S_IFREG) EXPECT_EQ(st.st_uid, nobody());

    kind.write(path());
    ASSERT_EQ(::lstat(path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(kind.remembered(path()), 1u);
    kind.show(path());
    EXPECT_EQ(AlertView::visibleAlerts().size(), 1u);
    if (!before.empty()) EXPECT_EQ(test::readBytes(elsewhere), before) << "written through the link";
}

INSTANTIATE_TEST_SUITE_P(Cases, NoticeFileOwnership, ::testing::Combine(::testing::ValuesIn(kKinds), ::testing::ValuesIn(kEntries)),
                         [](const ::testing::TestParamInfo<std::tuple<NoticeKind, Entry>>& i) {
                             return std::get<0>(i.param).name + "_" + std::get<1>(i.param).name;
                         });

}  // namespace
}  // namespace ql
