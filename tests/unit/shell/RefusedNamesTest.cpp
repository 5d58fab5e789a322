// Names refused as the application closed: kept in a private file for the next start, in
// the order they came, each until it is forgotten (the file goes with the last), told with
// which name, which computer and why; a damaged or overlong file costs nothing but itself.
#include "shell/RefusedNames.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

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

}  // namespace
}  // namespace ql
