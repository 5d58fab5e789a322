// How long a test may wait for a state. A wait for a state (a window, an alert, a file, a
// server's answer) ends when the state comes, when a program the test relies on ends
// (support/Command.h), or a little before CTest's own limit for the test ends the test:
// never after a fixed number of seconds that a busy machine can exceed. CTest gives a test
// its limit in QUENLO_TEST_TIMEOUT (cmake/Quenlo.cmake); the margin leaves the test time to
// say what it waited for and to tidy up.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>

#include "platform/RunLoop.h"

namespace ql::test {

namespace detail {
inline std::chrono::steady_clock::time_point processStart() {
    static const auto start = std::chrono::steady_clock::now();
    return start;
}
// Taken when the test program starts, before any test runs.
inline const auto kProcessStartTaken = processStart();
}  // namespace detail

// CTest's limit for this test, in seconds (600 when the test runs by hand).
inline double testTimeLimit() {
    static const double limit = [] {
        const char* v = std::getenv("QUENLO_TEST_TIMEOUT");
        const double t = v ? std::atof(v) : 0;
        return t > 0 ? t : 600.0;
    }();
    return limit;
}

// The seconds a wait for a state may still take.
inline double testSecondsLeft() {
    const double limit = testTimeLimit();
    const double margin = std::clamp(limit * 0.05, 5.0, 30.0);
    const double used = std::chrono::duration<double>(std::chrono::steady_clock::now() - detail::processStart()).count();
    return std::max(0.0, limit - margin - used);
}

// Runs `loop` (the main loop unless told otherwise) until `pred` holds; false when the
// test's time is up first.
inline bool runUntil(const std::function<bool()>& pred, RunLoop& loop = RunLoop::main()) {
    return loop.runUntil(pred, testSecondsLeft());
}

}  // namespace ql::test
