// The end of the process and the threads that run until then: work set with atProcessEnd
// is done before any object of static storage duration is destroyed (also one made after
// the work was set), and a thread that logs while the process ends finds the log there.
#include "platform/ProcessEnd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>

#include "TempDir.h"
#include "platform/SysLog.h"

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

void end() {
    if (std::string(std::getenv(kEndEnv)) == "exit") std::exit(0);
}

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
    end();
}

// Runs the program `runs` times in each way of ending; each must end well and report
// nothing.
void runProgram(const char* mode, int runs) {
    for (const char* how : {"exit", "return"}) {
        for (int run = 0; run < runs; ++run) {
            SCOPED_TRACE(std::string(mode) + ", " + how + " #" + std::to_string(run));
            test::TempDir dir;
            const std::string output = dir / "output";
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                setenv(kModeEnv, mode, 1);
                setenv(kEndEnv, how, 1);
                int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                if (out >= 0) {
                    dup2(out, 1);
                    dup2(out, 2);
                }
                execl("/proc/self/exe", "platform_process_end_test", "--gtest_filter=ProcessEndProgram.Runs", nullptr);
                _exit(127);
            }
            // A program that does not end is ended after a while, and the run fails.
            int status = 0;
            bool ended = false;
            for (int waited = 0; !ended && waited < 120000; waited += 20) {
                ended = waitpid(pid, &status, WNOHANG) == pid;
                if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (!ended) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
            }
            EXPECT_TRUE(ended) << "the program did not end";
            const std::string text = test::readAll(output);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << text;
            EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << text;
        }
    }
}

TEST(ProcessEnd, WorkIsDoneBeforeTheStaticObjectsItUsesGo) { runProgram("work", 5); }

TEST(ProcessEnd, AThreadLoggingWhileTheProcessEndsFindsTheLog) { runProgram("log", 5); }

}  // namespace
}  // namespace ql
