// The signalling thread: posts run there in order, delayed posts wait, invoke waits for
// its work unless told to give up, and the thread is the default context of its tasks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "account/xmpp/SignallingThread.h"
#include "support/EndingProgram.h"
#include "unit/platform/TempDir.h"

using ql::contextPost;
using ql::SignallingThread;

TEST(SignallingThread, PostsRunInOrderOnTheThreadWithItsOwnContext) {
    SignallingThread t;
    std::mutex m;
    std::vector<int> order;
    std::atomic<bool> onThread{true}, ownContext{true};
    for (int i = 0; i < 20; ++i) {
        t.post([&, i] {
            onThread = onThread && t.isCurrent();
            ownContext = ownContext && g_main_context_get_thread_default() == t.context();
            std::lock_guard<std::mutex> lk(m);
            order.push_back(i);
        });
    }
    ASSERT_TRUE(t.invoke([] {}));  // after every earlier post
    std::lock_guard<std::mutex> lk(m);
    ASSERT_EQ(order.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(order[size_t(i)], i);
    EXPECT_TRUE(onThread);
    EXPECT_TRUE(ownContext);
    EXPECT_FALSE(t.isCurrent());
}

TEST(SignallingThread, DelayedPostsWaitAndInvokeRunsInlineOnTheThread) {
    SignallingThread t;
    auto start = std::chrono::steady_clock::now();
    std::atomic<bool> ran{false};
    std::atomic<long> elapsedMs{0};
    t.post(
        [&] {
            elapsedMs = long(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                                 .count());
            ran = true;
        },
        150);
    while (!ran) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(elapsedMs.load(), 140);

    bool inner = false;
    ASSERT_TRUE(t.invoke([&] { EXPECT_TRUE(t.invoke([&] { inner = true; })); }));  // no deadlock
    EXPECT_TRUE(inner);
}

TEST(SignallingThread, InvokeGivesUpWhenCancelled) {
    SignallingThread t;
    std::atomic<bool> release{false}, cancel{false};
    t.post([&] {
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        cancel = true;
    });
    bool ran = false;
    EXPECT_FALSE(t.invoke([&] { ran = true; }, &cancel));
    canceller.join();
    release = true;
    EXPECT_TRUE(t.invoke([] {}));
    EXPECT_TRUE(ran);  // the work itself still ran, later
    t.stop();
    EXPECT_FALSE(t.invoke([] {}));
}

TEST(SignallingThread, CanBeDestroyedFromOneOfItsOwnTasks) {
    // The owner may tear the thread down from work running on it (a sign-out handled on
    // the thread itself): the thread then winds down on its own, after the object is gone.
    auto* t = new SignallingThread;
    std::atomic<bool> deleted{false};
    std::atomic<int> laterRan{0};
    t->post([&] {
        // Work already queued behind this one must not touch the destroyed object.
        for (int i = 0; i < 5; ++i) contextPost(g_main_context_get_thread_default(), [&] { ++laterRan; });
        delete t;
        deleted = true;
    });
    for (int i = 0; i < 400 && !deleted; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(deleted);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the detached thread finishes
    EXPECT_LE(laterRan.load(), 5);
}

namespace {

const char* kEndEnv = "QUENLO_SIGNALLING_END";

// A static object made on first use, after the thread started, and used on the thread.
std::map<int, std::string>& table() {
    static std::map<int, std::string> t;
    return t;
}

// Work that keeps the thread busy until it is stopped.
void busy(SignallingThread* t, int i) {
    auto& m = table();
    m[i % 64] = std::to_string(i);
    m.erase((i + 32) % 64);
    t->post([t, i] { busy(t, i + 1); });
}

}  // namespace

// Runs only as the program of the test below: a signalling thread that is never stopped
// (the account's lives as long as the process) is busy while the program ends.
TEST(SignallingThreadProgram, BusyWhileTheProgramEnds) {
    if (!std::getenv(kEndEnv)) GTEST_SKIP() << "run by the test below";
    auto* t = new SignallingThread;
    table()[0] = "zero";
    t->post([t] { busy(t, 1); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ql::test::endProgram(kEndEnv);
}

// The thread is stopped as the process ends, before what it uses is destroyed.
TEST(SignallingThread, StopsBeforeWhatItUsesGoesAsTheProcessEnds) {
    for (const char* how : {"exit", "return"})
        for (int run = 0; run < 5; ++run) {
            SCOPED_TRACE(std::string(how) + " #" + std::to_string(run));
            ql::test::TempDir dir;
            ql::test::runEndingProgram("SignallingThreadProgram.BusyWhileTheProgramEnds", kEndEnv, how,
                                       dir / "output");
        }
}
