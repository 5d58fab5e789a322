// XMPP Ping (XEP-0199) to the server: one ping every period; an answer that does not
// come within the time-out raises SignalTimeout once, and the task ends.
#pragma once

#include <glib.h>

#include <memory>
#include <string>

#include "account/xmpp/Signal.h"
#include "account/xmpp/XmppTask.h"

namespace ql::buzz {

class PingTask : public XmppTask {
public:
    // Timers run on the calling thread's GLib main context (the signalling thread).
    PingTask(XmppClient* client, unsigned periodMs, unsigned timeoutMs);
    ~PingTask() override;

    bool HandleStanza(const XmlElement* stanza) override;
    // Sends a ping at once (when none is outstanding), for example after a network change.
    void PingNow();

    Signal<> SignalTimeout;

protected:
    int ProcessStart() override;
    void Stop() override;

private:
    void schedule(unsigned delayMs);
    void sendPing();
    void clearTimer();

    unsigned periodMs_, timeoutMs_;
    GMainContext* context_;
    GSource* timer_ = nullptr;
    std::string pendingId_;
    bool timedOut_ = false;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace ql::buzz
