/*
 * Ties the client's task tree to a GLib context: WakeTasks() posts a RunTasks() call, and client
 * state changes pass through record(), which notifies once per change.
 */
#include "account/xmpp/XmppPump.h"

#include "account/xmpp/SignallingThread.h"

namespace ql::buzz {

XmppPump::XmppPump(XmppPumpNotify* notify)
    : client_(new XmppClient(this)), notify_(notify), context_(g_main_context_ref_thread_default()) {}

XmppPump::~XmppPump() {
    // Drops the token first, so that a wake-up already posted finds it expired and does not touch
    // the dead pump.
    alive_.reset();
    g_main_context_unref(context_);
    // ~TaskRunner ends and destroys the client and its tasks.
}

void XmppPump::record(XmppEngine::State s) {
    if (s == state_) return;
    state_ = s;
    if (notify_) notify_->OnStateChange(s);
}

void XmppPump::DoLogin(const XmppClientSettings& settings, std::unique_ptr<AsyncSocket> socket, void* preauth) {
    record(XmppEngine::STATE_START);
    if (AllChildrenDone() || client_->GetState() != XmppEngine::STATE_NONE) return;
    client_->SignalStateChange.connect([this](int s) { OnStateChange(s); });
    client_->Connect(settings, "", std::move(socket), preauth);
    client_->Start();
}

void XmppPump::DoDisconnect() {
    if (!AllChildrenDone()) client_->Disconnect();
    record(XmppEngine::STATE_CLOSED);
}

void XmppPump::OnStateChange(int state) { record(XmppEngine::State(state)); }

void XmppPump::WakeTasks() {
    // Several wake-ups before the loop runs share one post; the flag is cleared before RunTasks(),
    // so a wake-up from inside a task posts again.
    if (wakePending_) return;
    wakePending_ = true;
    std::weak_ptr<int> alive = alive_;
    contextPost(context_, [this, alive] {
        if (alive.expired()) return;
        wakePending_ = false;
        RunTasks();
    });
}

// Back to zero after 2^32 ms, about 49.7 days.
int64_t XmppPump::CurrentTime() {
    // A 32-bit millisecond clock, widened: it wraps like the tick counters tasks expect.
    return int64_t(uint32_t(g_get_monotonic_time() / 1000));
}

}  // namespace ql::buzz
