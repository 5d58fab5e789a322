#include "platform/ProcessEnd.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace ql {

namespace {

struct Registry {
    std::mutex m;
    // With the process that asked: a child made by fork() has none of its threads.
    std::vector<std::pair<pid_t, std::function<void()>>> work;
    bool exitHandlerSet = false;
};

Registry& registry() {
    static auto* r = new Registry;  // never destroyed: used while the process ends
    return *r;
}

void runAll() {
    Registry& r = registry();
    for (;;) {
        std::pair<pid_t, std::function<void()>> w;
        {
            std::lock_guard<std::mutex> l(r.m);
            if (r.work.empty()) return;
            w = std::move(r.work.back());
            r.work.pop_back();
        }
        if (w.first == ::getpid()) w.second();
    }
}

// A thread-local object of the main thread: the C++ runtime destroys those of the thread
// that ends the process before any object of static storage duration.
struct MainThreadEnd {
    ~MainThreadEnd() { runAll(); }
};
thread_local MainThreadEnd tEnd;

bool makeMainThreadEnd() {
    MainThreadEnd* volatile made = &tEnd;
    return made != nullptr;
}

// Made on the main thread before main() runs (the only thread then).
[[maybe_unused]] const bool kMainThreadEndMade = makeMainThreadEnd();

}  // namespace

void atProcessEnd(std::function<void()> fn) {
    Registry& r = registry();
    std::lock_guard<std::mutex> l(r.m);
    r.work.emplace_back(::getpid(), std::move(fn));
    if (!r.exitHandlerSet) {
        r.exitHandlerSet = true;
        std::atexit(runAll);
    }
}

}  // namespace ql
