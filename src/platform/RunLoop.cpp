#include "platform/RunLoop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>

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
constexpr double kNever = 1e9;
}  // namespace

RunLoop::RunLoop() : clock_(std::make_shared<SystemClock>()), owner_(std::this_thread::get_id()) {
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

RunLoop::~RunLoop() {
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

void RunLoop::makeMain() { g_main = this; }
bool RunLoop::isMain() const { return g_main.load() == this; }
bool RunLoop::isCurrent() const { return std::this_thread::get_id() == owner_; }

void RunLoop::setClock(std::shared_ptr<Clock> clock) {
    std::lock_guard<std::mutex> l(m_);
    clock_ = std::move(clock);
}

TimerRef RunLoop::addTimer(double interval, bool repeats, std::function<void(Timer&)> fn) {
    auto t = std::make_shared<Timer>();
    t->interval_ = std::max(0.0, interval);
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
        performs_.push_back({clock_->now() + std::max(0.0, delay), ++seq_, std::move(fn)});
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
    if (wakeFd_ >= 0) {
        ssize_t r = write(wakeFd_, &one, sizeof one);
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
        if (t->isValid()) due = std::min(due, t->fireDate_);
    for (auto& p : performs_) due = std::min(due, p.due);
    return due;
}

double RunLoop::timeUntilNextEvent() const {
    std::lock_guard<std::mutex> l(m_);
    double due = nextDue();
    if (due >= kNever) return kNever;
    return std::max(0.0, due - clock_->now());
}

bool RunLoop::runDue() {
    bool ran = false;
    // Performs: only those already queued and due when the turn starts, in FIFO order
    // of their due time (posting order among equals).
    std::vector<std::function<void()>> due;
    std::vector<TimerRef> fire;
    {
        std::lock_guard<std::mutex> l(m_);
        double now = clock_->now();
        std::stable_sort(performs_.begin(), performs_.end(), [](const Perform& a, const Perform& b) {
            return a.due < b.due || (a.due == b.due && a.seq < b.seq);
        });
        while (!performs_.empty() && performs_.front().due <= now) {
            due.push_back(std::move(performs_.front().fn));
            performs_.pop_front();
        }
        timers_.erase(std::remove_if(timers_.begin(), timers_.end(), [](const TimerRef& t) { return !t->isValid(); }),
                      timers_.end());
        for (auto& t : timers_)
            if (t->fireDate_ <= now) fire.push_back(t);
        std::sort(fire.begin(), fire.end(), [](const TimerRef& a, const TimerRef& b) {
            return a->fireDate_ < b->fireDate_ || (a->fireDate_ == b->fireDate_ && a->seq_ < b->seq_);
        });
        for (auto& t : fire) {
            if (t->repeats_ && t->interval_ > 0) {
                t->fireDate_ += t->interval_;
                if (t->fireDate_ <= now) t->fireDate_ = now + t->interval_;
            } else {
                t->fireDate_ = kNever;
            }
        }
    }
    for (auto& fn : due) {
        fn();
        ran = true;
    }
    for (auto& t : fire) {
        if (!t->isValid()) continue;
        if (!t->repeats_ || t->interval_ <= 0) t->valid_ = false;
        t->fn_(*t);
        ran = true;
    }
    return ran;
}

bool RunLoop::runOnce(double maxWait) {
    std::vector<pollfd> fds;
    std::vector<std::pair<SourceId, std::shared_ptr<SourceFn>>> fns;
    double timeout;
    bool manual;
    std::function<void(double)> ext;
    {
        std::lock_guard<std::mutex> l(m_);
        manual = dynamic_cast<ManualClock*>(clock_.get()) != nullptr;
        double due = nextDue();
        double now = clock_->now();
        timeout = maxWait;
        if (due < kNever) timeout = std::min(timeout, manual ? (due <= now ? 0.0 : maxWait) : due - now);
        timeout = std::max(0.0, timeout);
        fds.push_back({wakeFd_, POLLIN, 0});
        for (auto& [id, s] : sources_) {
            short ev = 0;
            if (s.events & kSourceRead) ev |= POLLIN;
            if (s.events & kSourceWrite) ev |= POLLOUT;
            fds.push_back({s.fd, ev, 0});
            fns.emplace_back(id, s.fn);
        }
        ext = externalWait_;
    }
    auto ms = [](double s) { return (int)std::min(std::ceil(s * 1000.0), 2.0e9); };
    int n;
    if (ext) {
        n = poll(fds.data(), fds.size(), 0);
        if (n == 0 && timeout > 0) {
            ext(fns.empty() ? timeout : std::min(timeout, 0.02));
            n = poll(fds.data(), fds.size(), 0);
        }
    } else {
        n = poll(fds.data(), fds.size(), ms(timeout));
    }
    bool ran = false;
    if (n > 0) {
        if (fds[0].revents & POLLIN) {
            uint64_t v;
            ssize_t r = read(wakeFd_, &v, sizeof v);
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
    bool manual = dynamic_cast<ManualClock*>(clock_.get()) != nullptr;
    if (manual) {
        for (int i = 0; i < 100000 && !stopped_; ++i)
            if (!runOnce(0)) break;
        return;
    }
    double end = clock_->now() + seconds;
    while (!stopped_) {
        double left = end - clock_->now();
        if (left <= 0) {
            runOnce(0);
            break;
        }
        runOnce(left);
    }
}

void RunLoop::run() {
    stopped_ = false;
    while (!stopped_) runOnce(kNever);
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

bool performAndWait(RunLoop& loop, std::function<void()> fn, const std::atomic<bool>* cancel) {
    if (loop.isCurrent()) {
        fn();
        return true;
    }
    struct State {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    auto st = std::make_shared<State>();
    loop.perform([st, fn = std::move(fn)] {
        fn();
        std::lock_guard<std::mutex> l(st->m);
        st->done = true;
        st->cv.notify_all();
    });
    std::unique_lock<std::mutex> l(st->m);
    while (!st->done) {
        if (cancel && cancel->load()) return false;
        st->cv.wait_for(l, std::chrono::milliseconds(20));
    }
    return true;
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
