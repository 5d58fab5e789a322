// The tests' own time (support/TestDeadline.h): each test of a program has a budget of its
// own, so that a test that waits for what never comes fails on its own, early enough that
// the tests after it still run and say what they find.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <string>

#include "support/Command.h"
#include "support/TestDeadline.h"

namespace ql::test {
namespace {

// Run only in the program the test below starts.
TEST(DISABLED_TwoTests, TheFirstWaitsForWhatNeverComes) {
    EXPECT_TRUE(runUntil([] { return false; })) << "what it waited for never came";
}

TEST(DISABLED_TwoTests, TheNextHasTimeOfItsOwn) {
    const double left = testSecondsLeft();
    std::printf("seconds left: %.2f\n", left);
    EXPECT_GT(left, 0);
}

TEST(TestDeadline, ATestThatHangsLeavesTheNextTimeOfItsOwn) {
    char self[PATH_MAX] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    // A program limit of 20 s: 15 s for waits, of which the first test may take all but
    // the second's reserve.
    const CommandResult r = runCommand(std::string("QUENLO_TEST_TIMEOUT=20 '") + self +
                                       "' --gtest_also_run_disabled_tests --gtest_filter='DISABLED_TwoTests.*' 2>&1");
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("[  FAILED  ] DISABLED_TwoTests.TheFirstWaitsForWhatNeverComes ("), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("[       OK ] DISABLED_TwoTests.TheNextHasTimeOfItsOwn ("), std::string::npos) << r.output;
}

}  // namespace
}  // namespace ql::test
