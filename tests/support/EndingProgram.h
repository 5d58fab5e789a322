// Runs this test binary once more as a program that sets something up and ends (by exit()
// or by returning from main), to see that it ends well: status 0, no sanitizer report,
// and within two minutes (a program whose end waits on a thread for ever is killed then).
// The program is one test of the binary, selected by `filter`, that skips itself unless
// `env` is set (which this sets to the way of ending, "exit" or "return").
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/Command.h"

namespace ql::test {

// `moreEnv` adds variables to the program's environment ("NAME=value"). `output` is the
// file that takes what the program writes.
inline void runEndingProgram(const std::string& filter, const char* env, const std::string& how,
                             const std::string& output, std::vector<std::string> moreEnv = {}) {
    moreEnv.push_back(std::string(env) + "=" + how);
    Child program = spawn({"/proc/self/exe", "--gtest_filter=" + filter}, moreEnv, output);
    ASSERT_GT(program.pid, 0);
    const int status = program.wait();
    std::ifstream in(output);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(status, -1) << "the program did not end\n" << text;
    EXPECT_EQ(status, 0) << "the program " << program.describe();
    EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << text;
}

// Ends the program the way `env` says.
inline void endProgram(const char* env) {
    const char* how = std::getenv(env);
    if (how && std::string(how) == "exit") std::exit(0);
}

}  // namespace ql::test
