/*
 * Runs one timer whose meaning depends on pendingId_: with no id outstanding, its firing sends a
 * ping; with one outstanding, it is the time-out. ProcessStart arms the period, sendPing re-arms
 * the same timer with the time-out, and a matching answer in HandleStanza clears the id and arms
 * the period again. The callback holds a weak reference to alive_, so it does nothing once the
 * task is destroyed.
 */
#include "account/tasks/PingTask.h"

#include "account/xmpp/Constants.h"
#include "account/xmpp/SignallingThread.h"
#include "account/xmpp/XmppClient.h"

namespace ql::buzz {

PingTask::PingTask(XmppClient* client, unsigned periodMs, unsigned timeoutMs)
    : XmppTask(client, HL_SINGLE), periodMs_(periodMs), timeoutMs_(timeoutMs),
      context_(g_main_context_ref_thread_default()) {}

PingTask::~PingTask() {
    alive_.reset();
    clearTimer();
    g_main_context_unref(context_);
}

void PingTask::clearTimer() {
    if (!timer_) return;
    g_source_destroy(timer_);
    g_source_unref(timer_);
    timer_ = nullptr;
}

void PingTask::schedule(unsigned delayMs) {
    clearTimer();
    std::weak_ptr<int> alive = alive_;
    timer_ = contextPost(
        context_,
        [this, alive] {
            if (alive.expired()) return;
            // The pointer is cleared before sendPing, whose schedule would otherwise destroy the
            // source that is being dispatched.
            g_source_unref(timer_);
            timer_ = nullptr;
            if (IsDone()) return;
            if (pendingId_.empty()) {
                sendPing();
            } else if (!timedOut_) {
                timedOut_ = true;
                Abort();
                SignalTimeout();
            }
        },
        delayMs, true);
}

void PingTask::sendPing() {
    pendingId_ = GetClient()->NextId();
    auto iq = MakeIq(STR_GET, Jid("", GetClient()->jid().domain(), ""), pendingId_);
    iq->AddElement(QN_PING, true);
    if (SendStanza(iq.get()) != XmppEngine::ERROR_NONE) {
        pendingId_.clear();
        return;
    }
    schedule(timeoutMs_);
}

void PingTask::PingNow() {
    if (IsDone() || !pendingId_.empty()) return;
    sendPing();
}

bool PingTask::HandleStanza(const XmlElement* stanza) {
    if (pendingId_.empty()) return false;
    if (!MatchResponseIq(stanza, Jid("", GetClient()->jid().domain(), ""), pendingId_)) return false;
    // Any answer, an error included, shows that the server is there.
    pendingId_.clear();
    schedule(periodMs_);
    return true;
}

int PingTask::ProcessStart() {
    // PingNow may have come first; its outstanding ping and time-out timer are then left alone.
    if (!timer_ && pendingId_.empty()) schedule(periodMs_);
    return STATE_BLOCKED;
}

void PingTask::Stop() {
    clearTimer();
    XmppTask::Stop();
}

}  // namespace ql::buzz
