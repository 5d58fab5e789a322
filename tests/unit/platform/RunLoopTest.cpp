#include "platform/RunLoop.h"
#include "support/TestDeadline.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>
#include <stdexcept>
#include <string>
#include <thread>

// Stands in for the C library's eventfd() in this test program, so that a test can make
// it fail.
std::atomic<bool> g_failEventfd{false};
extern "C" int eventfd(unsigned int initval, int flags) {
    if (g_failEventfd) {
        errno = EMFILE;
        return -1;
    }
    using Fn = int (*)(unsigned int, int);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "eventfd"));
    return real(initval, flags);
}

namespace ql {
namespace {

double wallNow() { return SystemClock().now(); }

// Guards a wait that only a wake-up can end (the waits below would otherwise sleep for a
// day): when the wait has lasted a minute the test program ends, saying which wake-up was
// lost, instead of leaving it to the test's time-out to report a hang and nothing more.
class HangGuard {
public:
    explicit HangGuard(const char* lost) : lost_(lost), watcher_([this] { watch(); }) {}
    ~HangGuard() {
        {
            std::lock_guard<std::mutex> l(m_);
            done_ = true;
        }
        cv_.notify_all();
        watcher_.join();
    }
    HangGuard(const HangGuard&) = delete;
    HangGuard& operator=(const HangGuard&) = delete;

private:
    void watch() {
        std::unique_lock<std::mutex> l(m_);
        if (cv_.wait_for(l, std::chrono::seconds(60), [this] { return done_; })) return;
        // The waiting thread cannot be freed from here: report and end the program.
        ADD_FAILURE() << "lost wake-up: " << lost_ << " (still waiting after 60 s)";
        std::fflush(stdout);
        std::_Exit(1);
    }

    const char* lost_;
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread watcher_;  // last: it starts once the rest is made
};

// A loop on the test's thread driven by a manual clock.
struct ManualLoop {
    RunLoop loop;
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1000.0);
    ManualLoop() { loop.setClock(clock); }
};

TEST(RunLoopTest, PerformsRunInPostingOrderAndZeroDelayWaitsForALaterTurn) {
    ManualLoop m;
    std::string order;
    bool insideCall = true;
    m.loop.perform([&] {
        order += 'A';
        m.loop.perform([&] { order += 'D'; });  // posted during the turn: next turn
    });
    m.loop.perform([&] { order += 'B'; });
    m.loop.perform([&] { order += 'C'; }, 0);
    insideCall = false;
    EXPECT_EQ("", order);  // nothing runs inside perform()
    EXPECT_TRUE(m.loop.runOnce(0));
    EXPECT_FALSE(insideCall);
    EXPECT_EQ("ABC", order);
    EXPECT_TRUE(m.loop.runOnce(0));
    EXPECT_EQ("ABCD", order);
    EXPECT_FALSE(m.loop.runOnce(0));
}

TEST(RunLoopTest, TimersAndDelayedPerformsRunInDueOrder) {
    ManualLoop m;
    std::string order;
    m.loop.perform([&] { order += "p3,"; }, 3);
    auto t1 = m.loop.addTimer(1, false, [&](Timer&) { order += "t1,"; });
    m.loop.perform([&] { order += "p1,"; }, 1);  // same due time as t1, posted later
    auto t2 = m.loop.addTimer(2, false, [&](Timer&) { order += "t2,"; });
    m.loop.perform([&] { order += "p0,"; });
    EXPECT_NE(t1, t2);  // each timer has its own identity

    m.loop.runFor(0);
    EXPECT_EQ("p0,", order);
    EXPECT_NEAR(1.0, m.loop.timeUntilNextEvent(), 1e-9);
    m.clock->advance(0.999);
    m.loop.runFor(0);
    EXPECT_EQ("p0,", order);
    m.clock->advance(10);  // everything is due at once: still in due order
    m.loop.runFor(0);
    EXPECT_EQ("p0,t1,p1,t2,p3,", order);
    EXPECT_FALSE(t1->isValid());
    EXPECT_GE(m.loop.timeUntilNextEvent(), 1e8);  // nothing left
}

TEST(RunLoopTest, OneShotAndRepeatingTimers) {
    ManualLoop m;
    int once = 0, repeat = 0;
    auto oneShot = m.loop.addTimer(0.5, false, [&](Timer&) { ++once; });
    auto rep = m.loop.addTimer(1, true, [&](Timer&) { ++repeat; });
    EXPECT_TRUE(rep->repeats());
    EXPECT_DOUBLE_EQ(1.0, rep->interval());
    EXPECT_DOUBLE_EQ(1001.0, rep->fireDate());

    struct Step {
        double advance;
        int once, repeat;
        double nextFire;
    };
    const Step steps[] = {
        {0.5, 1, 0, 1001.0},  // one-shot fires
        {0.5, 1, 1, 1002.0},  // repeating fires, rescheduled one interval on
        {1.0, 1, 2, 1003.0},
        {10.0, 1, 3, 1013.0},  // fell behind: fires once, next from now
        {0.5, 1, 3, 1013.0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.advance);
        m.clock->advance(s.advance);
        m.loop.runFor(0);
        EXPECT_EQ(s.once, once);
        EXPECT_EQ(s.repeat, repeat);
        EXPECT_DOUBLE_EQ(s.nextFire, rep->fireDate());
    }
    EXPECT_FALSE(oneShot->isValid());
    EXPECT_TRUE(rep->isValid());
    rep->invalidate();
    m.clock->advance(5);
    m.loop.runFor(0);
    EXPECT_EQ(3, repeat);
}

TEST(RunLoopTest, InvalidatingInsideACallback) {
    ManualLoop m;
    int selfCount = 0, victimCount = 0;
    auto self = m.loop.addTimer(1, true, [&](Timer& t) {
        if (++selfCount == 2) t.invalidate();
    });
    TimerRef victim;
    auto killer = m.loop.addTimer(3, false, [&](Timer&) { victim->invalidate(); });
    victim = m.loop.addTimer(3, false, [&](Timer&) { ++victimCount; });  // same due time, after killer
    for (int i = 0; i < 5; ++i) {
        m.clock->advance(1);
        m.loop.runFor(0);
    }
    EXPECT_EQ(2, selfCount);
    EXPECT_FALSE(self->isValid());
    EXPECT_EQ(0, victimCount);
    EXPECT_FALSE(killer->isValid());
}

TEST(RunLoopTest, ClocksFarFromZeroKeepTheirDeadlines) {
    // A manual clock set to wall-clock-like readings (seconds since 1970).
    ManualLoop m;
    m.clock->set(1.8e9);
    int fired = 0;
    auto t = m.loop.addTimer(2, false, [&](Timer&) { ++fired; });
    EXPECT_NEAR(2.0, m.loop.timeUntilNextEvent(), 1e-6);
    m.clock->advance(2);
    m.loop.runFor(0);
    EXPECT_EQ(1, fired);
    EXPECT_GE(m.loop.timeUntilNextEvent(), 1e8);  // nothing pending: a large, finite wait
    EXPECT_LE(m.loop.timeUntilNextEvent(), 1e9);
}

TEST(RunLoopTest, RepeatingTimerWithoutIntervalDoesNotSpin) {
    ManualLoop m;
    int n = 0;
    auto t = m.loop.addTimer(0, true, [&](Timer&) { ++n; });
    EXPECT_GT(t->interval(), 0.0);
    m.clock->advance(0.001);
    m.loop.runFor(0.1);  // a manual clock: runs what is due and returns
    EXPECT_EQ(1, n);
    m.clock->advance(1);
    m.loop.runFor(0);
    EXPECT_EQ(2, n);
    t->invalidate();
}

TEST(RunLoopTest, AThrowingPerformLeavesTheRestQueued) {
    ManualLoop m;
    std::string order;
    m.loop.perform([&] { order += 'A'; });
    m.loop.perform([] { throw std::runtime_error("boom"); });
    m.loop.perform([&] { order += 'C'; });
    auto t = m.loop.addTimer(0, false, [&](Timer&) { order += 'T'; });
    EXPECT_THROW(m.loop.runOnce(0), std::runtime_error);
    EXPECT_EQ("A", order);
    m.loop.runOnce(0);
    EXPECT_EQ("ACT", order);
}

TEST(RunLoopTest, RunForOnTheSystemClockWaitsItsTime) {
    RunLoop loop;
    int fired = 0;
    auto t = loop.addTimer(0.05, true, [&](Timer&) { ++fired; });
    double start = wallNow();
    loop.runFor(0.22);
    double took = wallNow() - start;
    EXPECT_GE(took, 0.2);
    EXPECT_GE(fired, 1);
    EXPECT_LE(fired, 5);  // a repeating timer never fires ahead of its interval
    t->invalidate();

    // With a manual clock the same call does not sleep: a day on that clock would outlast
    // the test's time-out.
    loop.setClock(std::make_shared<ManualClock>());
    HangGuard guard("runFor on a manual clock slept instead of returning");
    loop.runFor(24 * 3600.0);
}

// Pacing goes on while the loop's clock stands still: a perform after a real delay runs once
// that much steady time has passed, never before, and bounds the loop's wait; a perform
// with the same delay on the loop's clock waits for that clock.
TEST(RunLoopTest, APerformAfterARealDelayRunsOnTheSteadyClockWhateverTheLoopsClock) {
    ManualLoop m;
    bool real = false, onLoopClock = false, far = false;
    double ranAfter = -1;
    const double start = wallNow();
    m.loop.perform([&] { onLoopClock = true; }, 0.05);
    m.loop.performAfterRealDelay(
        [&] {
            real = true;
            ranAfter = wallNow() - start;
        },
        0.05);
    m.loop.performAfterRealDelay([&] { far = true; }, 3600);
    EXPECT_LE(m.loop.timeUntilNextEvent(), 0.05);
    m.loop.runFor(0);  // (on a manual clock: what is due now, without sleeping)
    EXPECT_FALSE(real);
    {
        HangGuard guard("a perform after a real delay did not bound the loop's wait");
        while (!real) m.loop.runOnce(3000);
    }
    EXPECT_GE(ranAfter, 0.05);
    EXPECT_FALSE(onLoopClock) << "the loop's clock has not moved";
    EXPECT_FALSE(far);
    m.clock->advance(1);
    m.loop.runFor(0);
    EXPECT_TRUE(onLoopClock);
    EXPECT_FALSE(far) << "moving the loop's clock moves no real delay";
    EXPECT_GT(m.loop.timeUntilNextEvent(), 3000);
}

TEST(RunLoopTest, StopEndsRunAndIsConsumed) {
    RunLoop* loop = nullptr;
    std::atomic<bool> ready{false}, returned{false};
    std::thread t([&] {
        RunLoop& l = RunLoop::current();
        loop = &l;
        ready = true;
        l.run();
        returned = true;
        // A stop request made while not running makes the next run return at once.
        l.stop();
        l.run();
        // Consumed: a later runFor runs its full time.
        double start = wallNow();
        l.runFor(0.1);
        EXPECT_GE(wallNow() - start, 0.09);
    });
    while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(returned);
    HangGuard guard("stop() from another thread did not end run()");
    loop->stop();
    t.join();
    EXPECT_TRUE(returned);
}

TEST(RunLoopTest, OtherThreadsWakeASleepingLoop) {
    RunLoop loop;
    std::atomic<int> performed{0};
    std::atomic<int> timerFired{0};
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        loop.perform([&] { ++performed; });
        // A timer added from elsewhere shortens the loop's current wait.
        loop.addTimer(0.05, false, [&](Timer&) { ++timerFired; });
    });
    // Waits of a day: only the perform, and then the timer added from the other thread, can
    // end them, so a lost wake-up fails the test (by its guard) whatever the machine's speed.
    {
        HangGuard guard("a perform from another thread did not wake the sleeping loop");
        while (performed == 0) loop.runOnce(24 * 3600.0);
    }
    {
        HangGuard guard("a timer added from another thread did not shorten the loop's wait");
        while (timerFired == 0) loop.runOnce(24 * 3600.0);
    }
    EXPECT_EQ(performed, 1);
    EXPECT_EQ(timerFired, 1);
    other.join();
}

// A loop made when no descriptor is left (its wake-up descriptor could not be made)
// still notices work posted from other threads, instead of sleeping through it.
TEST(RunLoopTest, ALoopWithoutAWakeUpDescriptorStillNoticesOtherThreads) {
    // eventfd() fails for this loop, now and later (as when no descriptor is left).
    g_failEventfd = true;
    std::optional<RunLoop> loop;
    loop.emplace();
    std::atomic<bool> performed{false};
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        loop->perform([&] { performed = true; });
    });
    // One long wait (nothing else is due for a day): the perform must end it.
    loop->addTimer(24 * 3600.0, false, [](Timer&) {});
    {
        HangGuard guard("a perform from another thread did not wake a loop without a wake-up descriptor");
        while (!performed) loop->runOnce(24 * 3600.0);
    }
    other.join();
    g_failEventfd = false;
    EXPECT_TRUE(performed);
}

TEST(RunLoopTest, AnExternalWaitIsWokenAndBoundedByTimers) {
    RunLoop loop;
    std::mutex m;
    std::condition_variable cv;
    bool pending = false;
    std::vector<double> waits;
    loop.setExternalWait(
        [&](double seconds) {
            std::unique_lock<std::mutex> l(m);
            waits.push_back(seconds);
            cv.wait_for(l, std::chrono::duration<double>(seconds), [&] { return pending; });
            pending = false;
        },
        [&] {
            std::lock_guard<std::mutex> l(m);
            pending = true;
            cv.notify_all();
        });
    std::atomic<int> performed{0};
    std::thread other([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        loop.perform([&] { ++performed; });
    });
    // A wait far beyond the guard's minute (and within the longest the loop hands to an
    // external wait): only the wake-up can end it.
    const double longWait = 3000;
    {
        HangGuard guard("a perform from another thread did not wake the external wait");
        while (performed == 0) loop.runOnce(longWait);
    }
    other.join();
    EXPECT_EQ(1, performed);
    {
        std::lock_guard<std::mutex> l(m);
        ASSERT_FALSE(waits.empty());
        EXPECT_DOUBLE_EQ(longWait, waits.front());
        waits.clear();
    }
    // The next timer bounds the external wait.
    int fired = 0;
    auto t = loop.addTimer(0.05, false, [&](Timer&) { ++fired; });
    {
        HangGuard guard("the next timer did not bound the external wait");
        while (fired == 0) loop.runOnce(longWait);
    }
    EXPECT_EQ(1, fired);
    std::lock_guard<std::mutex> l(m);
    ASSERT_FALSE(waits.empty());
    EXPECT_LE(waits.front(), 0.051);
}

TEST(RunLoopTest, FileDescriptorSources) {
    RunLoop loop;
    int p[2];
    ASSERT_EQ(0, pipe2(p, O_NONBLOCK | O_CLOEXEC));
    std::string got;
    RunLoop::SourceId other = 0;
    int otherCalls = 0;
    RunLoop::SourceId reader = loop.addSource(p[0], kSourceRead, [&](int fd, unsigned ev) {
        EXPECT_TRUE(ev & kSourceRead);
        char buf[16];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) got.append(buf, size_t(n));
        loop.removeSource(other);  // removing another ready source in the same turn
    });
    other = loop.addSource(p[0], kSourceRead, [&](int, unsigned) { ++otherCalls; });
    EXPECT_FALSE(loop.runOnce(0));
    ASSERT_EQ(2, ::write(p[1], "hi", 2));
    EXPECT_TRUE(loop.runOnce(1));
    EXPECT_EQ("hi", got);
    EXPECT_EQ(0, otherCalls);

    // A dormant source is not polled, not even for a hang-up.
    loop.setSourceEvents(reader, 0);
    ::close(p[1]);
    EXPECT_FALSE(loop.runOnce(0.05));
    int hangups = 0;
    loop.setSourceEvents(reader, kSourceRead);
    loop.removeSource(reader);
    reader = loop.addSource(p[0], kSourceRead, [&](int, unsigned ev) {
        if (ev & kSourceHangup) ++hangups;
        loop.removeSource(reader);  // a source may remove itself
    });
    EXPECT_TRUE(loop.runOnce(1));
    EXPECT_EQ(1, hangups);
    EXPECT_FALSE(loop.runOnce(0));
    ::close(p[0]);
}

class MainThreadTest : public ::testing::Test {
protected:
    RunLoop mainLoop;
    void SetUp() override { mainLoop.makeMain(); }
};

TEST_F(MainThreadTest, WaitingPerformRunsOnTheMainThread) {
    EXPECT_TRUE(mainLoop.isMain());
    std::thread::id ranOn;
    std::atomic<bool> result{false}, done{false};
    std::thread worker([&] {
        result = performOnMainThread([&] { ranOn = std::this_thread::get_id(); }, true);
        done = true;
    });
    ASSERT_TRUE(test::runUntil([&] { return done.load(); }, mainLoop));
    worker.join();
    EXPECT_TRUE(result);
    EXPECT_EQ(std::this_thread::get_id(), ranOn);

    // On the main thread a waiting call runs at once; a non-waiting one on a later turn.
    int n = 0;
    EXPECT_TRUE(performOnMainThread([&] { ++n; }, true));
    EXPECT_EQ(1, n);
    EXPECT_TRUE(performOnMainThread([&] { ++n; }, false));
    EXPECT_EQ(1, n);
    mainLoop.runOnce(0);
    EXPECT_EQ(2, n);
}

TEST_F(MainThreadTest, WaitGivesUpWhenTheSessionStopsAndDropsTheCall) {
    std::atomic<bool> cancel{false};
    std::atomic<bool> done{false};
    bool result = true;
    std::atomic<int> ran{0};
    std::thread worker([&] {
        int onWorkerStack = 0;
        // The main loop is not turning (it could be waiting for this very thread).
        result = performOnMainThread([&] { ++onWorkerStack; ++ran; }, true, &cancel);
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done);
    HangGuard guard("a waiting call did not notice the session's stop");
    cancel = true;
    worker.join();
    EXPECT_FALSE(result);
    // The abandoned call never runs later: it would touch the worker's dead stack.
    mainLoop.runFor(0.05);
    EXPECT_EQ(0, ran);

    // A flag that is already set gives up without posting anything.
    std::thread again([&] { result = performOnMainThread([&] { ++ran; }, true, &cancel); });
    again.join();
    EXPECT_FALSE(result);
    mainLoop.runFor(0.05);
    EXPECT_EQ(0, ran);
}

TEST_F(MainThreadTest, WaitOutlastsACallThatHasAlreadyStarted) {
    std::atomic<bool> cancel{false};
    std::atomic<bool> started{false}, done{false};
    bool result = false;
    bool finished = false;
    std::thread worker([&] {
        result = performOnMainThread(
            [&] {
                started = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                finished = true;
            },
            true, &cancel);
        done = true;
    });
    std::thread canceller([&] {
        while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        cancel = true;
    });
    ASSERT_TRUE(test::runUntil([&] { return done.load(); }, mainLoop));
    worker.join();
    canceller.join();
    EXPECT_TRUE(result);
    EXPECT_TRUE(finished);
}

TEST_F(MainThreadTest, WaitEndsWhenTheLoopGoesAway) {
    auto doomed = std::make_unique<RunLoop>();
    std::atomic<bool> done{false};
    bool result = true;
    std::thread worker([&] {
        result = performAndWait(*doomed, [] {});
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done);
    HangGuard guard("a waiting call did not notice its loop going away");
    doomed.reset();  // its queued call is dropped unrun
    worker.join();
    EXPECT_FALSE(result);
}

}  // namespace
}  // namespace ql
