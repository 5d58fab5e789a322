// How the tests run other programs (tests/support/Command.h): a command past its time limit
// is ended with everything it started, and the test fails naming it; a command that leaves
// a program running in the background is done when it ends itself; a program the test
// watches that ends makes the next wait fail at once, saying how it ended and what it wrote
// last, unless the test waits for that end on purpose.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <string>

#include "TempDir.h"
#include "support/AppProcess.h"
#include "support/Command.h"

namespace ql::test {
namespace {

// The process is gone (or a zombie, its end not yet collected by whoever adopted it).
// (slurp gives nothing, never an exception, when the process is reaped between the open and
// the read, which then fails with ESRCH.)
bool over(pid_t pid) {
    const std::string text = slurp("/proc/" + std::to_string(pid) + "/stat");
    const size_t name = text.rfind(')');
    return text.empty() || (name != std::string::npos && name + 2 < text.size() && text[name + 2] == 'Z');
}

TEST(Commands, OnePastItsTimeLimitEndsWithWhatItStartedAndFailsTheTest) {
    CommandResult r;
    EXPECT_NONFATAL_FAILURE(r = runCommand("sleep 600 & echo $!; wait", 1), "did not end within 1 s");
    EXPECT_EQ(r.status, -1);
    const pid_t background = pid_t(std::atoi(r.output.c_str()));
    ASSERT_GT(background, 0) << r.output;
    EXPECT_TRUE(waitFor([&] { return over(background); })) << "the command's own program is left running";
}

TEST(Commands, OneThatLeavesAProgramRunningIsDoneWhenItEnds) {
    // The program holds the command's output open; it is not waited for, and goes on.
    const CommandResult r = runCommand("sleep 600 & echo $!", 300);
    EXPECT_EQ(r.status, 0);
    const pid_t background = pid_t(std::atoi(r.output.c_str()));
    ASSERT_GT(background, 0) << r.output;
    EXPECT_FALSE(over(background));
    ::kill(background, SIGKILL);
    EXPECT_EQ(runCommand("echo one; echo two >&2; exit 4").output, "one\n");
    EXPECT_EQ(runCommand("exit 4").status, 4);
}

TEST(Commands, AWatchedProgramThatEndsFailsTheNextWaitAtOnce) {
    TempDir dir;
    const struct {
        const char* script;
        const char* how;
    } cases[] = {{"echo last words; exit 3", "exited with status 3"},
                 {"echo last words; kill -KILL $$", "killed by signal 9"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        Child helper = spawn({"/bin/sh", "-c", c.script}, {}, dir / "helper.log");
        helper.watch("the helper");
        EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(waitFor([] { return false; })),
                                std::string("the helper has ended: ") + c.how);
        EXPECT_NE(helper.describe().find("last words"), std::string::npos) << helper.describe();
        EXPECT_FALSE(waitFor([] { return true; })) << "a wait after the end fails too";
    }
    // Waited for on purpose: no failure.
    Child helper = spawn({"/bin/sh", "-c", "exit 3"}, {}, dir / "helper.log");
    helper.watch("the helper");
    EXPECT_EQ(helper.wait(), 3);
    EXPECT_TRUE(waitFor([] { return true; }));
}

}  // namespace
}  // namespace ql::test
