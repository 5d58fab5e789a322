// Runs the XMPP client's task tree on the GLib main context of the thread that made it
// (the signalling thread), and starts and stops the client.
#pragma once

#include <glib.h>

#include <cstdint>
#include <memory>

#include "account/xmpp/AsyncSocket.h"
#include "account/xmpp/Task.h"
#include "account/xmpp/XmppClient.h"
#include "account/xmpp/XmppEngine.h"

namespace ql::buzz {

class XmppPumpNotify {
public:
    virtual ~XmppPumpNotify() = default;
    virtual void OnStateChange(XmppEngine::State state) = 0;
};

class XmppPump : public TaskRunner {
public:
    explicit XmppPump(XmppPumpNotify* notify = nullptr);
    ~XmppPump() override;

    XmppClient* client() const { return client_; }
    XmppEngine::State state() const { return state_; }

    // Signs in: records STATE_START, then (when the client can still run) connects it
    // with the settings and the socket, which it then owns, and starts it.
    void DoLogin(const XmppClientSettings& settings, std::unique_ptr<AsyncSocket> socket, void* preauth = nullptr);
    void DoDisconnect();

    void WakeTasks() override;
    int64_t CurrentTime() override;

private:
    void OnStateChange(int state);
    void record(XmppEngine::State s);

    XmppClient* client_;
    XmppEngine::State state_ = XmppEngine::STATE_NONE;
    XmppPumpNotify* notify_;
    GMainContext* context_;
    bool wakePending_ = false;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace ql::buzz
