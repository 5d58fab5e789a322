// Per-thread event loop: timers, performs, file-descriptor sources and cross-thread
// wake-ups. Every thread that needs one gets its own through RunLoop::current().
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace ql {

// Monotonic time in seconds. A loop owns one; tests swap in a ManualClock.
class Clock {
public:
    virtual ~Clock() = default;
    virtual double now() const = 0;
};

class SystemClock : public Clock {
public:
    double now() const override;
};

// A clock that only moves when told to. Thread-safe.
class ManualClock : public Clock {
public:
    explicit ManualClock(double start = 1000.0) : t_(start) {}
    double now() const override;
    void advance(double seconds);
    void set(double t);

private:
    mutable std::mutex m_;
    double t_;
};

class RunLoop;

// A one-shot or repeating timer. Compare timers by pointer identity. A repeating timer
// whose interval is not positive repeats every 0.1 ms. A repeating timer that falls
// behind fires once and is rescheduled from the current time (missed fires are dropped).
class Timer {
public:
    double interval() const { return interval_; }
    bool repeats() const { return repeats_; }
    bool isValid() const { return valid_.load(); }
    double fireDate() const { return fireDate_.load(); }
    // Stops the timer; safe from any thread and from inside its own callback.
    void invalidate() { valid_ = false; }

private:
    friend class RunLoop;
    double interval_ = 0;
    bool repeats_ = false;
    std::atomic<double> fireDate_{0};
    uint64_t seq_ = 0;
    std::atomic<bool> valid_{true};
    std::function<void(Timer&)> fn_;
};
using TimerRef = std::shared_ptr<Timer>;

enum : unsigned { kSourceRead = 1, kSourceWrite = 2, kSourceError = 4, kSourceHangup = 8 };

class RunLoop {
public:
    using SourceId = uint64_t;
    using SourceFn = std::function<void(int fd, unsigned events)>;

    RunLoop();
    ~RunLoop();
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    // The calling thread's loop, made on first use.
    static RunLoop& current();
    // The main thread's loop: the loop of the first thread that asked for it, or the one
    // set with makeMain().
    static RunLoop& main();
    void makeMain();
    bool isMain() const;
    // A number that names this loop and no other, ever.
    uint64_t id() const { return id_; }
    // Runs fn on the loop named `loopId` as perform() does, unless that loop is gone
    // (its thread ended): then fn is dropped and the result is false. Thread-safe.
    static bool performOn(uint64_t loopId, std::function<void()> fn);
    // True when called on the thread that owns this loop.
    bool isCurrent() const;

    Clock& clock() const { return *clock_; }
    void setClock(std::shared_ptr<Clock> clock);
    double now() const { return clock_->now(); }

    // Timers fire on this loop's thread. Thread-safe to add.
    TimerRef addTimer(double interval, bool repeats, std::function<void(Timer&)> fn);
    // Runs fn on this loop's thread, in FIFO order among performs with the same due time.
    // A delay of 0 runs on a later turn, never inside the call. Thread-safe.
    void perform(std::function<void()> fn, double delay = 0);
    // As perform, but the delay passes on the steady clock whatever clock the loop keeps:
    // for pacing and retries, which must go on while a test holds the loop's clock still
    // (time-outs use perform and timers, on the loop's clock). Thread-safe.
    void performAfterRealDelay(std::function<void()> fn, double delay);

    // File-descriptor sources (poll(2) events kSourceRead / kSourceWrite). Only from the
    // loop's own thread. The callback may remove its own or any other source. A source
    // whose events are 0 is dormant: it is not polled at all, so even an error or hang-up
    // on its descriptor is reported only once some interest is set again.
    SourceId addSource(int fd, unsigned events, SourceFn fn);
    void setSourceEvents(SourceId id, unsigned events);
    void removeSource(SourceId id);

    // Runs one turn: waits at most maxWait seconds (wall time) for a source, a post or the
    // next timer, then runs what is due. Returns true if anything ran.
    bool runOnce(double maxWait);
    // Runs turns until `seconds` of the loop's clock have passed or stop() is called.
    // With a manual clock this runs what is due and returns without sleeping.
    void runFor(double seconds);
    // Runs until stop().
    void run();
    // Due performs and timers run in order of due time, posting order among equals.
    // stop() ends the current run()/runFor(); called while the loop is not running it
    // makes the next one return at once (the request is consumed either way).
    // Runs turns until pred() holds or `timeout` seconds of wall time pass. For tests.
    bool runUntil(const std::function<bool()>& pred, double timeout);
    void stop();
    bool isStopped() const { return stopped_.load(); }

    // Wakes the loop from any thread.
    void wakeUp();

    // An outside event source (the SDL window system) may take over the waiting: it is
    // called once every turn with the longest time to wait (0 when something is already
    // ready, so that a busy loop still lets it draw and read its events) and must return
    // early when wakeUp() calls `wake`. The wake must be remembered (a queued event): a
    // wake that comes just before the wait starts makes that wait return at once. Only for
    // the main loop; while sources exist the wait is cut into slices of at most 20 ms to
    // poll them.
    void setExternalWait(std::function<void(double)> wait, std::function<void()> wake);

    // Seconds until the next timer or delayed perform is due (a large number if none).
    double timeUntilNextEvent() const;

private:
    struct Perform {
        double due;  // on the loop's clock, or on the steady clock when `real`
        uint64_t seq;
        std::function<void()> fn;
        bool real = false;
    };
    struct DueItem;
    struct Source {
        int fd;
        unsigned events;
        std::shared_ptr<SourceFn> fn;
    };

    bool runDue();
    // The earliest due time on the loop's clock, and on the steady clock.
    double nextDue() const;
    double nextRealDue() const;

    std::shared_ptr<Clock> clock_;
    std::thread::id owner_;
    uint64_t id_ = 0;
    mutable std::mutex m_;
    std::vector<TimerRef> timers_;
    std::deque<Perform> performs_;
    uint64_t seq_ = 0;
    std::map<SourceId, Source> sources_;
    SourceId nextSource_ = 1;
    // The eventfd other threads write to wake the loop. When none could be made (no
    // descriptor left), the loop looks for cross-thread work at short intervals instead
    // and tries again to make one on every turn.
    std::atomic<int> wakeFd_{-1};
    std::atomic<bool> stopped_{false};
    std::function<void(double)> externalWait_;
    std::function<void()> externalWake_;
};

// Runs fn on the main thread. With wait, blocks until it has run, but gives up (and
// returns false) once *cancel becomes true, so a session that is being stopped never
// deadlocks against the main thread; fn is then dropped unrun (if it had already started
// the call waits for it to finish, so fn may safely use the caller's stack). Called on the
// main thread it runs fn at once.
bool performOnMainThread(std::function<void()> fn, bool wait, const std::atomic<bool>* cancel = nullptr);

// Runs fn on `loop` and waits for it, giving up as performOnMainThread does.
bool performAndWait(RunLoop& loop, std::function<void()> fn, const std::atomic<bool>* cancel = nullptr);

}  // namespace ql
