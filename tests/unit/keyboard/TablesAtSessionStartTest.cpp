// The keyboard-layout tables are made when a session starts, off the main thread, so that
// the session's first key does not wait for them; and a program that ends while they are
// being made ends cleanly. (A program of its own: the application's tables are made once per
// process, and no test before may have made them.)
#include <gtest/gtest.h>

#include <cstdlib>

#include "screen/LanguageManager.h"
#include "support/Command.h"
#include "unit/screen/ScreenTestSupport.h"

namespace ql {
namespace {

class TablesAtSessionStart : public test::ScreenFixture {};

TEST_F(TablesAtSessionStart, ASessionThatStartsHasTheTablesMadeBeforeAnyKey) {
    ASSERT_FALSE(LanguageManager::sharedLanguageManagerIsReady()) << "something made the tables before the test";
    make(1024, 768, 800, 600);
    // No key at all: the session's start alone makes them.
    EXPECT_TRUE(test::waitFor([] { return LanguageManager::sharedLanguageManagerIsReady(); }));
    EXPECT_EQ(cc->takeKeys(), "");
    const LanguageManager& tables = LanguageManager::sharedLanguageManager();
    EXPECT_GT(tables.languageNames().size(), 30u);
    EXPECT_TRUE(tables.getMacScancodeMappedKeyTypePairArrayForUnmappedKey("a", "", true).has_value());
    EXPECT_NE(tables.mapping("FR_FR"), nullptr);
    // The first key is typed with them.
    view->keyboardHandler()->sendKey("a", kKeyPressTap);
    advance(0.02);
    EXPECT_EQ(cc->takeKeys(), "+61 -61");
}

// The program ends (returns from main) while the tables are being made: the thread that makes
// them is joined before they go, and the program exits as it meant to.
TEST(TablesAtTheEnd, AProgramThatEndsWhileTheyAreMadeEndsCleanly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            LanguageManager::prepareSharedLanguageManager();
            std::exit(3);
        },
        ::testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace ql
