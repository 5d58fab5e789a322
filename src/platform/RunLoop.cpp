#include "platform/RunLoop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/SysLog.h"

namespace ql {

double SystemClock::now() const {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

double ManualClock::now() const {
    std::lock_guard<std::mutex> l(m_);
    return t_;
}

void ManualClock::advance(double seconds) {
    std::lock_guard<std::mutex> l(m_);
    t_ += seconds;
}

void ManualClock::set(double t) {
    std::lock_guard<std::mutex> l(m_);
    t_ = t;
}

namespace {
std::atomic<RunLoop*> g_main{nullptr};
// The loops that exist, by id: a thread that outlives a loop (one that ends while the
// process exits) finds out that it is gone instead of posting into freed memory.
struct LiveLoops {
    std::mutex m;
    std::map<uint64_t, RunLoop*> loops;
    uint64_t next = 1;
};
LiveLoops& liveLoops() {
    static auto* live = new LiveLoops();  // never destroyed: used while the process exits
    return *live;
}
// "No deadline": later than any clock reading, however a manual clock is set.
constexpr double kNever = std::numeric_limits<double>::infinity();
// What timeUntilNextEvent() reports when nothing is pending, and the longest single wait
// handed to an outside wait (callers convert these to integers).
constexpr double kLongWait = 1e9;
constexpr double kMaxExternalWait = 3600;
constexpr double kNoWakeUpPollInterval = 0.01;
// The steady clock in seconds, the base of performAfterRealDelay.
double steadyNow() { return SystemClock().now(); }
}  // namespace

RunLoop::RunLoop() : clock_(std::make_shared<SystemClock>()), owner_(std::this_thread::get_id()) {
    {
        LiveLoops& live = liveLoops();
        std::lock_guard<std::mutex> l(live.m);
        id_ = live.next++;
        live.loops[id_] = this;
    }
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0)
        sysLog(LogLevel::Error, std::string("A run loop has no wake-up descriptor (") + std::strerror(errno) +
                                    "); it checks for work from other threads every few milliseconds");
    wakeFd_ = fd;
}

RunLoop::~RunLoop() {
    {
        LiveLoops& live = liveLoops();
        std::lock_guard<std::mutex> l(live.m);
        live.loops.erase(id_);
    }
    RunLoop* self = this;
    g_main.compare_exchange_strong(self, nullptr);
    if (wakeFd_ >= 0) close(wakeFd_);
}

RunLoop& RunLoop::current() {
    thread_local RunLoop loop;
    return loop;
}

RunLoop& RunLoop::main() {
    RunLoop* m = g_main.load();
    if (m) return *m;
    RunLoop& c = current();
    RunLoop* expected = nullptr;
    if (g_main.compare_exchange_strong(expected, &c)) return c;
    return *expected;
}

bool RunLoop::performOn(uint64_t loopId, std::function<void()> fn) {
    LiveLoops& live = liveLoops();
    std::lock_guard<std::mutex> l(live.m);  // the loop cannot go meanwhile
    auto it = live.loops.find(loopId);
    if (it == live.loops.end()) return false;
    it->second->perform(std::move(fn));
    return true;
}

void RunLoop::makeMain() { g_main = this; }
bool RunLoop::isMain() const { return g_main.load() == this; }
bool RunLoop::isCurrent() const { return std::this_thread::get_id() == owner_; }

void RunLoop::setClock(std::shared_ptr<Clock> clock) {
    std::lock_guard<std::mutex> l(m_);
    clock_ = std::move(clock);
}

TimerRef RunLoop::addTimer(double interval, bool repeats, std::function<void(Timer&)> fn) {
    auto t = std::make_shared<Timer>();
    if (!(interval >= 0)) interval = 0;  // also catches NaN
    if (repeats && interval <= 0) interval = 0.0001;
    t->interval_ = interval;
    t->repeats_ = repeats;
    t->fn_ = std::move(fn);
    {
        std::lock_guard<std::mutex> l(m_);
        t->fireDate_ = clock_->now() + t->interval_;
        t->seq_ = ++seq_;
        timers_.push_back(t);
    }
    if (!isCurrent()) wakeUp();
    return t;
}

void RunLoop::perform(std::function<void()> fn, double delay) {
    {
        std::lock_guard<std::mutex> l(m_);
        if (!(delay >= 0)) delay = 0;
        performs_.push_back({clock_->now() + delay, ++seq_, std::move(fn)});
    }
    if (!isCurrent()) wakeUp();
}

void RunLoop::performAfterRealDelay(std::function<void()> fn, double delay) {
    {
        std::lock_guard<std::mutex> l(m_);
        if (!(delay >= 0)) delay = 0;
        performs_.push_back({steadyNow() + delay, ++seq_, std::move(fn), true});
    }
    if (!isCurrent()) wakeUp();
}

RunLoop::SourceId RunLoop::addSource(int fd, unsigned events, SourceFn fn) {
    std::lock_guard<std::mutex> l(m_);
    SourceId id = nextSource_++;
    sources_[id] = Source{fd, events, std::make_shared<SourceFn>(std::move(fn))};
    return id;
}

void RunLoop::setSourceEvents(SourceId id, unsigned events) {
    std::lock_guard<std::mutex> l(m_);
    auto it = sources_.find(id);
    if (it != sources_.end()) it->second.events = events;
}

void RunLoop::removeSource(SourceId id) {
    std::lock_guard<std::mutex> l(m_);
    sources_.erase(id);
}

void RunLoop::wakeUp() {
    std::function<void()> ext;
    {
        std::lock_guard<std::mutex> l(m_);
        ext = externalWake_;
    }
    if (ext) ext();
    uint64_t one = 1;
    if (int fd = wakeFd_; fd >= 0) {
        ssize_t r = write(fd, &one, sizeof one);
        (void)r;
    }
}

void RunLoop::setExternalWait(std::function<void(double)> wait, std::function<void()> wake) {
    std::lock_guard<std::mutex> l(m_);
    externalWait_ = std::move(wait);
    externalWake_ = std::move(wake);
}

double RunLoop::nextDue() const {
    double due = kNever;
    for (auto& t : timers_)
        if (t->isValid()) due = std::min(due, t->fireDate_.load());
    for (auto& p : performs_)
        if (!p.real) due = std::min(due, p.due);
    return due;
}

double RunLoop::nextRealDue() const {
    double due = kNever;
    for (auto& p : performs_)
        if (p.real) due = std::min(due, p.due);
    return due;
}

double RunLoop::timeUntilNextEvent() const {
    std::lock_guard<std::mutex> l(m_);
    double wait = kLongWait;
    if (double due = nextDue(); due < kNever) wait = std::min(wait, std::max(0.0, due - clock_->now()));
    if (double due = nextRealDue(); due < kNever) wait = std::min(wait, std::max(0.0, due - steadyNow()));
    return wait;
}

struct RunLoop::DueItem {
    double due;  // on the loop's clock: the order of the turn
    uint64_t seq;
    std::function<void()> fn;  // a perform, or
    TimerRef timer;            // a timer
    double oldFireDate;
    bool real = false;   // a perform after a real delay, due at `realDue`
    double realDue = 0;
};

bool RunLoop::runDue() {
    // Only what is already queued and due when the turn starts runs in this turn, so a
    // perform posted from inside a perform (even with delay 0) waits for a later turn.
    std::vector<DueItem> items;
    {
        std::lock_guard<std::mutex> l(m_);
        const double now = clock_->now(), realNow = steadyNow();
        for (auto it = performs_.begin(); it != performs_.end();) {
            if (it->real ? it->due <= realNow : it->due <= now) {
                // One due on the steady clock takes its place among the others as long
                // ago on the loop's clock as it became due.
                const double due = it->real ? now - (realNow - it->due) : it->due;
                items.push_back({due, it->seq, std::move(it->fn), nullptr, 0, it->real, it->due});
                it = performs_.erase(it);
            } else {
                ++it;
            }
        }
        timers_.erase(std::remove_if(timers_.begin(), timers_.end(), [](const TimerRef& t) { return !t->isValid(); }),
                      timers_.end());
        for (auto& t : timers_) {
            double fd = t->fireDate_;
            if (fd > now) continue;
            items.push_back({fd, t->seq_, nullptr, t, fd});
            if (t->repeats_) {
                double next = fd + t->interval_;
                t->fireDate_ = next <= now ? now + t->interval_ : next;
            } else {
                t->fireDate_ = kNever;
            }
        }
    }
    if (items.empty()) return false;
    std::stable_sort(items.begin(), items.end(), [](const DueItem& a, const DueItem& b) {
        return a.due < b.due || (a.due == b.due && a.seq < b.seq);
    });
    size_t i = 0;
    try {
        for (; i < items.size(); ++i) {
            DueItem& it = items[i];
            if (it.timer) {
                Timer& t = *it.timer;
                if (!t.isValid()) continue;
                if (!t.repeats_) t.valid_ = false;
                t.fn_(t);
            } else {
                it.fn();
            }
        }
    } catch (...) {
        // The exception ends this turn; whatever had not run yet stays queued.
        std::lock_guard<std::mutex> l(m_);
        for (size_t j = items.size(); j-- > i + 1;) {
            DueItem& it = items[j];
            if (it.timer)
                it.timer->fireDate_ = it.oldFireDate;
            else
                performs_.push_front({it.real ? it.realDue : it.due, it.seq, std::move(it.fn), it.real});
        }
        throw;
    }
    return true;
}

bool RunLoop::runOnce(double maxWait) {
    std::vector<pollfd> fds;
    std::vector<std::pair<SourceId, std::shared_ptr<SourceFn>>> fns;
    double timeout;
    bool manual;
    std::function<void(double)> ext;
    if (wakeFd_ < 0) {
        // Descriptors may have been freed since: make the wake-up descriptor now.
        int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (fd >= 0) wakeFd_ = fd;
    }
    const int wakeFd = wakeFd_;
    {
        std::lock_guard<std::mutex> l(m_);
        manual = dynamic_cast<ManualClock*>(clock_.get()) != nullptr;
        double due = nextDue();
        double now = clock_->now();
        timeout = maxWait;
        if (due < kNever) timeout = std::min(timeout, manual ? (due <= now ? 0.0 : maxWait) : due - now);
        if (double real = nextRealDue(); real < kNever) timeout = std::min(timeout, real - steadyNow());
        timeout = std::max(0.0, timeout);
        // Without a wake-up descriptor nobody can interrupt the wait: keep it short.
        if (wakeFd < 0) timeout = std::min(timeout, kNoWakeUpPollInterval);
        fds.push_back({wakeFd, POLLIN, 0});
        for (auto& [id, s] : sources_) {
            short ev = 0;
            if (s.events & kSourceRead) ev |= POLLIN;
            if (s.events & kSourceWrite) ev |= POLLOUT;
            // poll(2) ignores negative descriptors: a dormant source is not polled.
            fds.push_back({s.events ? s.fd : -1, ev, 0});
            fns.emplace_back(id, s.fn);
        }
        ext = externalWait_;
    }
    auto ms = [](double s) { return (int)std::min(std::ceil(s * 1000.0), 2.0e9); };
    int n;
    if (ext) {
        // The outside source runs every turn, busy or not (it draws and reads its own
        // events there); it only waits when nothing here is ready.
        n = poll(fds.data(), fds.size(), 0);
        double wait = n == 0 ? (fns.empty() ? std::min(timeout, kMaxExternalWait) : std::min(timeout, 0.02)) : 0.0;
        ext(wait);
        if (n == 0 && wait > 0) n = poll(fds.data(), fds.size(), 0);
    } else {
        n = poll(fds.data(), fds.size(), ms(timeout));
    }
    bool ran = false;
    if (n > 0) {
        if (fds[0].revents & POLLIN) {
            uint64_t v;
            ssize_t r = read(wakeFd, &v, sizeof v);
            (void)r;
        }
        for (size_t i = 1; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            unsigned ev = 0;
            if (fds[i].revents & POLLIN) ev |= kSourceRead;
            if (fds[i].revents & POLLOUT) ev |= kSourceWrite;
            if (fds[i].revents & (POLLERR | POLLNVAL)) ev |= kSourceError;
            if (fds[i].revents & POLLHUP) ev |= kSourceHangup;
            bool live;
            {
                std::lock_guard<std::mutex> l(m_);
                live = sources_.count(fns[i - 1].first) != 0;
            }
            if (live) {
                (*fns[i - 1].second)(fds[i].fd, ev);
                ran = true;
            }
        }
    }
    if (runDue()) ran = true;
    return ran;
}

void RunLoop::runFor(double seconds) {
    bool manual;
    double end;
    {
        std::lock_guard<std::mutex> l(m_);
        manual = dynamic_cast<ManualClock*>(clock_.get()) != nullptr;
        end = clock_->now() + seconds;
    }
    if (manual) {
        for (int i = 0; i < 100000; ++i) {
            if (stopped_.exchange(false)) return;
            if (!runOnce(0)) break;
        }
        return;
    }
    for (;;) {
        if (stopped_.exchange(false)) return;
        double left = end - now();
        if (left <= 0) {
            runOnce(0);
            return;
        }
        runOnce(left);
    }
}

void RunLoop::run() {
    while (!stopped_.exchange(false)) runOnce(kNever);
}

bool RunLoop::runUntil(const std::function<bool()>& pred, double timeout) {
    SystemClock wall;
    double end = wall.now() + timeout;
    while (!pred()) {
        double left = end - wall.now();
        if (left <= 0) return pred();
        runOnce(std::min(left, 0.05));
    }
    return true;
}

void RunLoop::stop() {
    stopped_ = true;
    wakeUp();
}

namespace {

// The rendezvous between a waiting caller and the perform it posted.
struct WaitState {
    std::mutex m;
    std::condition_variable cv;
    enum { Pending, Running, Done, Abandoned } state = Pending;
};

// Lives inside the posted closure: when the closure is destroyed without having run
// (the loop went away), the waiter is released all the same.
struct WaitRelease {
    explicit WaitRelease(std::shared_ptr<WaitState> s) : st(std::move(s)) {}
    WaitRelease(const WaitRelease&) = delete;
    WaitRelease& operator=(const WaitRelease&) = delete;
    std::shared_ptr<WaitState> st;
    ~WaitRelease() {
        std::lock_guard<std::mutex> l(st->m);
        if (st->state == WaitState::Pending || st->state == WaitState::Running) st->state = WaitState::Done;
        st->cv.notify_all();
    }
};

}  // namespace

bool performAndWait(RunLoop& loop, std::function<void()> fn, const std::atomic<bool>* cancel) {
    if (loop.isCurrent()) {
        fn();
        return true;
    }
    if (cancel && cancel->load()) return false;
    auto st = std::make_shared<WaitState>();
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto release = std::make_shared<WaitRelease>(st);
    // The closure must not keep fn's captures alive past an abandoned wait: it holds fn
    // only until it runs or is dropped, and never runs it once the caller gave up.
    loop.perform([st, ran, release, fn = std::move(fn)]() mutable {
        {
            std::lock_guard<std::mutex> l(st->m);
            if (st->state != WaitState::Pending) return;
            st->state = WaitState::Running;
        }
        std::function<void()> f = std::move(fn);
        struct Finish {
            explicit Finish(std::shared_ptr<WaitState> s) : st(std::move(s)) {}
            std::shared_ptr<WaitState> st;
            ~Finish() {
                std::lock_guard<std::mutex> l(st->m);
                st->state = WaitState::Done;
                st->cv.notify_all();
            }
        } finish(st);
        f();
        ran->store(true);
    });
    release.reset();
    std::unique_lock<std::mutex> l(st->m);
    while (st->state != WaitState::Done) {
        if (st->state == WaitState::Pending && cancel && cancel->load()) {
            st->state = WaitState::Abandoned;
            return false;
        }
        st->cv.wait_for(l, std::chrono::milliseconds(10));
    }
    return ran->load();
}

bool performOnMainThread(std::function<void()> fn, bool wait, const std::atomic<bool>* cancel) {
    RunLoop& m = RunLoop::main();
    if (!wait) {
        m.perform(std::move(fn));
        return true;
    }
    return performAndWait(m, std::move(fn), cancel);
}

}  // namespace ql
