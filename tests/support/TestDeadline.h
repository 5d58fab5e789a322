// How long a test may wait for a state. A wait for a state (a window, an alert, a file, a
// server's answer) ends when the state comes, when a program the test relies on ends
// (support/Command.h), or when the test's budget is spent: never after a fixed number of
// seconds that a busy machine can exceed.
//
// CTest gives the test program its limit in QUENLO_TEST_TIMEOUT (cmake/Quenlo.cmake); a
// margin before it leaves the program time to say what it waited for and to tidy up. Each
// test of the program (each TEST) has a budget of its own, counted from its start: what the
// program has left, less a reserve for the tests still to come (an even share each of a
// quarter of the limit, their usual time on a quiet machine, and at most half of what is
// left). A test that hangs thus fails on its own, and those after it still have the time to
// run and to say what they find. Outside a test (a suite's set-up, say) a wait may take
// what the program has left.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>

#include "platform/RunLoop.h"

namespace ql::test {

// CTest's limit for this test program, in seconds (600 when it runs by hand).
inline double testTimeLimit() {
    static const double limit = [] {
        const char* v = std::getenv("QUENLO_TEST_TIMEOUT");
        const double t = v ? std::atof(v) : 0;
        return t > 0 ? t : 600.0;
    }();
    return limit;
}

namespace detail {
using SteadyClock = std::chrono::steady_clock;

inline SteadyClock::time_point processStart() {
    static const auto start = SteadyClock::now();
    return start;
}
// Taken when the test program starts, before any test runs.
inline const auto kProcessStartTaken = processStart();

// The program's seconds for waits: its limit less the margin.
inline double usableTime() {
    const double limit = testTimeLimit();
    return limit - std::clamp(limit * 0.05, 5.0, 30.0);
}

inline double programSecondsLeft(SteadyClock::time_point at) {
    return usableTime() - std::chrono::duration<double>(at - processStart()).count();
}

// The end of the running test's budget (steady-clock ticks), 0 outside a test.
inline std::atomic<SteadyClock::rep> testEnd{0};

class TestBudget : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo&) override {
        const auto now = SteadyClock::now();
        const int total = std::max(1, ::testing::UnitTest::GetInstance()->test_to_run_count());
        const int after = std::max(0, total - ++started_);
        const double left = std::max(0.0, programSecondsLeft(now));
        const double reserve = std::min(left / 2, after * usableTime() / 4 / total);
        const auto budget = std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(left - reserve));
        testEnd = (now + budget).time_since_epoch().count();
    }
    void OnTestEnd(const ::testing::TestInfo&) override { testEnd = 0; }

private:
    int started_ = 0;
};

// Installed as the program starts, before main runs the tests (gtest owns it from then on).
inline const bool kTestBudgetInstalled = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new TestBudget);
    return true;
}();
}  // namespace detail

// The seconds a wait for a state may still take.
inline double testSecondsLeft() {
    const auto now = detail::SteadyClock::now();
    double left = detail::programSecondsLeft(now);
    if (const auto end = detail::testEnd.load())
        left = std::min(left, std::chrono::duration<double>(detail::SteadyClock::duration(end) -
                                                            now.time_since_epoch())
                                  .count());
    return std::max(0.0, left);
}

// Runs `loop` (the main loop unless told otherwise) until `pred` holds; false when the
// test's time is up first.
inline bool runUntil(const std::function<bool()>& pred, RunLoop& loop = RunLoop::main()) {
    return loop.runUntil(pred, testSecondsLeft());
}

}  // namespace ql::test
