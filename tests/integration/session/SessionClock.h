// The session's threads (the connection thread, the SSH thread) on a clock of the test's:
// their time-outs run out only when the test makes the time pass, never because the
// machine was slow. A test waits for the state it needs (a question shown, a stage
// reached), makes the time pass, and checks the outcome.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

#include "platform/RunLoop.h"
#include "session/ConnectionController.h"
#include "support/TestDeadline.h"

namespace ql::test {

class SessionClock {
public:
    SessionClock() { ConnectionController::setConnectionClockForTesting(clock); }
    ~SessionClock() { ConnectionController::setConnectionClockForTesting(nullptr); }
    SessionClock(const SessionClock&) = delete;
    SessionClock& operator=(const SessionClock&) = delete;

    // What fn gives on cc's connection thread; none when that thread does not run it (it
    // is gone, or not there yet) or `ended` (an alert, say) comes first.
    template <class T>
    static std::optional<T> lookOnConnectionThread(ConnectionController& cc, std::function<T()> fn,
                                                   const std::function<bool()>& ended = [] { return false; }) {
        struct Look {
            std::atomic<bool> done{false};
            T value{};
        };
        auto look = std::make_shared<Look>();
        if (!cc.performOnConnectionThreadForTesting([fn = std::move(fn), look] {
                look->value = fn();
                look->done.store(true);
            }))
            return std::nullopt;
        test::runUntil([&] { return look->done.load() || !cc.isConnectionThreadRunning() || ended(); });
        if (!look->done.load()) return std::nullopt;
        return look->value;
    }

    // Moves the clock on, then lets the SSH thread (through a tunnel), the connection thread
    // and after them the main thread do what is due by then. (Those threads sleep until
    // something wakes them: a clock of the test's moving is no such thing.)
    void advance(ConnectionController& cc, double seconds) {
        clock->advance(seconds);
        {
            // Done once the post has run, or was dropped (no SSH thread, or one that ended).
            struct Done {
                std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
                ~Done() { flag->store(true); }
            };
            auto done = std::make_shared<Done>();
            std::shared_ptr<std::atomic<bool>> flag = done->flag;
            cc.performOnSSHThreadForTesting([done] {});
            done.reset();
            EXPECT_TRUE(test::runUntil([&] { return flag->load(); }));
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        if (cc.performOnConnectionThreadForTesting(
                [done] { performOnMainThread([done] { done->store(true); }, false); })) {
            EXPECT_TRUE(test::runUntil([&] { return done->load() || !cc.isConnectionThreadRunning(); }));
        }
        // (What the main thread was handed meanwhile may hand itself on once more.)
        RunLoop::main().runFor(0.1);
    }

    // The server has sent `bytesSent` bytes and stopped: true once the connection thread
    // (which through an SSH tunnel starts once the tunnel is up) has taken every one of
    // them in and watches for the next, false when `ended` (an alert, say) comes first.
    static bool tookAllIn(ConnectionController& cc, size_t bytesSent, const std::function<bool()>& ended) {
        ConnectionController* c = &cc;
        for (;;) {
            auto taken = lookOnConnectionThread<bool>(
                cc,
                [c, bytesSent] {
                    return c->consumer() && c->consumer()->bytesReceived() == bytesSent && c->isWatchingForAnswer();
                },
                ended);
            if (taken.value_or(false)) return true;
            if (ended() || test::testSecondsLeft() <= 0) return false;
            RunLoop::main().runFor(0.02);
        }
    }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1000.0);
};

}  // namespace ql::test
