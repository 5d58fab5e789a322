// The end of the process and the threads that run until then: work set with atProcessEnd
// is done before any object of static storage duration is destroyed (also one made after
// the work was set), and a thread that logs while the process ends finds the log there.
#include "platform/ProcessEnd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "TempDir.h"
#include "platform/SysLog.h"
#include "support/EndingProgram.h"

namespace ql {
namespace {

const char* kModeEnv = "QUENLO_PROCESS_END_MODE";
const char* kEndEnv = "QUENLO_PROCESS_END_HOW";

// A static object made on first use (after the work below was set), used by a thread.
std::map<int, std::string>& table() {
    static std::map<int, std::string> t;
    return t;
}

std::atomic<bool> stop{false};
std::thread worker;

// Runs only as the program of the tests below.
TEST(ProcessEndProgram, Runs) {
    const char* mode = std::getenv(kModeEnv);
    if (!mode || !std::getenv(kEndEnv)) GTEST_SKIP() << "run by the process-end tests";
    if (std::string(mode) == "work") {
        // The thread stops (and is joined) as the process ends, before the table goes.
        atProcessEnd([] {
            stop = true;
            worker.join();
        });
        table()[0] = "zero";
        worker = std::thread([] {
            for (int i = 0; !stop; ++i) {
                auto& t = table();
                t[i % 64] = std::to_string(i);
                t.erase((i + 32) % 64);
            }
        });
    } else {
        // A thread that logs until the process is gone.
        setSysLogSink([](LogLevel, const std::string& text) { (void)text.size(); });
        std::thread([] {
            for (;;) sysLog(LogLevel::Info, "still here");
        }).detach();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    test::endProgram(kEndEnv);
}

// Runs the program `runs` times in each way of ending; each must end well.
void runProgram(const char* mode, int runs) {
    for (const char* how : {"exit", "return"}) {
        for (int run = 0; run < runs; ++run) {
            SCOPED_TRACE(std::string(mode) + ", " + how + " #" + std::to_string(run));
            test::TempDir dir;
            test::runEndingProgram("ProcessEndProgram.Runs", kEndEnv, how, dir / "output",
                                   {std::string(kModeEnv) + "=" + mode});
        }
    }
}

TEST(ProcessEnd, WorkIsDoneBeforeTheStaticObjectsItUsesGo) { runProgram("work", 5); }

TEST(ProcessEnd, AThreadLoggingWhileTheProcessEndsFindsTheLog) { runProgram("log", 5); }

}  // namespace
}  // namespace ql
