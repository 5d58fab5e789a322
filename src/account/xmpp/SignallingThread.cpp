#include "account/xmpp/SignallingThread.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/ProcessEnd.h"

namespace ql {

namespace {

// The signalling threads that run (never destroyed: used as the process ends).
struct Running {
    std::mutex m;
    std::vector<std::weak_ptr<void>> cores;
    bool stopAtProcessEnd = false;
};
Running& running() {
    static auto* r = new Running;
    return *r;
}

struct PostData {
    std::function<void()> fn;
};

gboolean runOnce(gpointer p) {
    auto* d = static_cast<PostData*>(p);
    if (d->fn) d->fn();
    return G_SOURCE_REMOVE;
}

void freeData(gpointer p) { delete static_cast<PostData*>(p); }
}  // namespace

GSource* contextPost(GMainContext* context, std::function<void()> fn, unsigned delayMs, bool keep) {
    GSource* src = delayMs ? g_timeout_source_new(delayMs) : g_idle_source_new();
    g_source_set_priority(src, G_PRIORITY_DEFAULT);
    g_source_set_callback(src, &runOnce, new PostData{std::move(fn)}, &freeData);
    g_source_attach(src, context);
    if (!keep) {
        g_source_unref(src);
        return nullptr;
    }
    return src;
}

SignallingThread::SignallingThread() {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    // The thread holds its own references: when the object is destroyed from one of its
    // own tasks, the thread is detached and winds down after the object is gone.
    core_->loop = loop_;
    core_->thread = std::thread([core = core_.get(), &m, &cv, &ready, ctx = g_main_context_ref(context_),
                                 loop = g_main_loop_ref(loop_)] {
        g_main_context_push_thread_default(ctx);
        {
            std::lock_guard<std::mutex> lk(m);
            core->threadId = std::this_thread::get_id();
            ready = true;
        }
        cv.notify_all();
        g_main_loop_run(loop);
        // Let sources that were already due finish their clean-up (a bounded number of
        // turns: work that keeps posting itself must not keep the thread, and the end of
        // the process that waits for it, for ever).
        for (int turn = 0; turn < 1000 && g_main_context_pending(ctx); ++turn) g_main_context_iteration(ctx, FALSE);
        g_main_context_pop_thread_default(ctx);
        g_main_loop_unref(loop);
        g_main_context_unref(ctx);
    });
    {
        std::unique_lock<std::mutex> lk(m);
        cv.wait(lk, [&] { return ready; });
    }
    Running& r = running();
    std::lock_guard<std::mutex> lk(r.m);
    std::erase_if(r.cores, [](const std::weak_ptr<void>& c) { return c.expired(); });
    r.cores.push_back(core_);
    if (!r.stopAtProcessEnd) {
        r.stopAtProcessEnd = true;
        atProcessEnd(&SignallingThread::stopAll);
    }
}

SignallingThread::~SignallingThread() {
    stop();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

void SignallingThread::stop() { core_->stop(); }

void SignallingThread::Core::stop() {
    if (stopping.exchange(true)) return;
    // The thread holds its own references to the loop and its context.
    g_main_loop_ref(loop);
    contextPost(g_main_loop_get_context(loop), [loop = loop] {
        g_main_loop_quit(loop);
        g_main_loop_unref(loop);
    });
    if (thread.joinable()) {
        if (std::this_thread::get_id() == threadId)
            thread.detach();
        else
            thread.join();
    }
}

void SignallingThread::stopAll() {
    std::vector<std::shared_ptr<Core>> cores;
    {
        Running& r = running();
        std::lock_guard<std::mutex> lk(r.m);
        for (const auto& c : r.cores)
            if (auto core = c.lock()) cores.push_back(std::static_pointer_cast<Core>(core));
        r.cores.clear();
    }
    for (const auto& c : cores) c->stop();
}

void SignallingThread::post(std::function<void()> fn, unsigned delayMs) {
    contextPost(context_, std::move(fn), delayMs);
}

bool SignallingThread::invoke(const std::function<void()>& fn, const std::atomic<bool>* cancel) {
    if (isCurrent()) {
        fn();
        return true;
    }
    if (core_->stopping) return false;
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    auto shared = std::make_shared<Shared>();
    contextPost(context_, [fn, shared] {
        fn();
        std::lock_guard<std::mutex> lk(shared->m);
        shared->done = true;
        shared->cv.notify_all();
    });
    std::unique_lock<std::mutex> lk(shared->m);
    while (!shared->done) {
        if ((cancel && cancel->load()) || core_->stopping) return false;
        shared->cv.wait_for(lk, std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace ql
