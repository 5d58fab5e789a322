// The account's signalling thread: a thread that runs a GLib main context, on which the
// XMPP connection, its tasks and (later) the peer-to-peer tunnels live. Also the small
// helpers that post work to a GLib main context.
#pragma once

#include <glib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace ql {

// Runs fn on `context` after `delayMs` (0: on the next iteration). Thread-safe.
// Returns the source, with a reference owned by the caller only when `keep` is true
// (then call g_source_destroy + g_source_unref to cancel and release).
GSource* contextPost(GMainContext* context, std::function<void()> fn, unsigned delayMs = 0, bool keep = false);

class SignallingThread {
public:
    SignallingThread();
    ~SignallingThread();  // stops the loop and joins the thread
    SignallingThread(const SignallingThread&) = delete;
    SignallingThread& operator=(const SignallingThread&) = delete;

    GMainContext* context() const { return context_; }
    bool isCurrent() const { return std::this_thread::get_id() == core_->threadId; }

    void post(std::function<void()> fn, unsigned delayMs = 0);
    // Runs fn on the thread and waits for it (runs it at once when already there).
    // Gives up, returning false, when *cancel becomes true or the thread is stopping;
    // fn may then still run later, so it must not hold on to the caller's locals.
    bool invoke(const std::function<void()>& fn, const std::atomic<bool>* cancel = nullptr);

    void stop();

    // Stops every signalling thread that still runs; done as the process ends (set up by
    // the first one made), before what they use (the libraries' state, the log) is torn
    // down.
    static void stopAll();

private:
    // What stopping needs, shared with the list of running threads.
    struct Core {
        GMainLoop* loop = nullptr;
        std::thread thread;
        std::thread::id threadId;
        std::atomic<bool> stopping{false};
        void stop();
    };
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::shared_ptr<Core> core_ = std::make_shared<Core>();
};

}  // namespace ql
