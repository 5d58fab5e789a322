// Names refused as the application closed: kept in a private file for the next start, in
// the order they came, taken once (the file goes), told with which name, which computer
// and why; a damaged or overlong file costs nothing but itself.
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

TEST_F(RefusedNamesTest, KeptInOrderAndTakenOnce) {
    RefusedNames names(path());
    EXPECT_TRUE(names.take().empty());
    ASSERT_TRUE(names.remember({"Garage", "Attic", "garage"}));
    ASSERT_TRUE(names.remember({"B\u00FCro \u2603", "Den", "B\u00FCRO \u2603"}));
    struct stat st {};
    ASSERT_EQ(::stat(path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto taken = names.take();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].typed, "Garage");
    EXPECT_EQ(taken[0].computer, "Attic");
    EXPECT_EQ(taken[0].takenBy, "garage");
    EXPECT_EQ(taken[1].typed, "B\u00FCro \u2603");
    EXPECT_EQ(taken[1].takenBy, "B\u00FCRO \u2603");
    EXPECT_NE(::access(path().c_str(), F_OK), 0);
    EXPECT_TRUE(names.take().empty());

    // Which name, for which computer, and why.
    const std::string told = RefusedNames::message(taken[0]);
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
        EXPECT_TRUE(names.take().empty());
        // Written over by the next one.
        std::ofstream(path(), std::ios::binary) << damaged;
        ASSERT_TRUE(names.remember({"A", "B", "C"}));
        auto taken = names.take();
        ASSERT_EQ(taken.size(), 1u);
        EXPECT_EQ(taken[0].typed, "A");
    }
    // The newest kMaxEntries, each text cut to kMaxTextSize characters.
    for (size_t i = 0; i < RefusedNames::kMaxEntries + 3; ++i)
        ASSERT_TRUE(names.remember({std::string(5000, 'n') + "\u00E9", "pc" + std::to_string(i), "N"}));
    auto taken = names.take();
    ASSERT_EQ(taken.size(), RefusedNames::kMaxEntries);
    EXPECT_EQ(taken.front().computer, "pc3");
    EXPECT_EQ(decodeUtf8(taken.front().typed).size(), RefusedNames::kMaxTextSize + 1);
}

}  // namespace
}  // namespace ql
