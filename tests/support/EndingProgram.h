// Runs this test binary once more as a program that sets something up and ends (by exit()
// or by returning from main), to see that it ends well: status 0, no sanitizer report,
// and within two minutes (a program whose end waits on a thread for ever is killed then).
// The program is one test of the binary, selected by `filter`, that skips itself unless
// `env` is set (which this sets to the way of ending, "exit" or "return").
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

namespace ql::test {

// `prepare` runs in the child before the program starts (to set more of its environment).
// `output` is the file that takes what the program writes.
inline void runEndingProgram(const std::string& filter, const char* env, const std::string& how,
                             const std::string& output, const std::function<void()>& prepare = {}) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv(env, how.c_str(), 1);
        if (prepare) prepare();
        int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        execl("/proc/self/exe", "program", ("--gtest_filter=" + filter).c_str(), nullptr);
        _exit(127);
    }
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
    std::ifstream in(output);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(ended) << "the program did not end\n" << text;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << text;
    EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << text;
}

// Ends the program the way `env` says.
inline void endProgram(const char* env) {
    const char* how = std::getenv(env);
    if (how && std::string(how) == "exit") std::exit(0);
}

}  // namespace ql::test
