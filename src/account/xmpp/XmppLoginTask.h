// The sign-in state machine of an XMPP stream: stream header, STARTTLS (or TLS from the
// first byte), SASL PLAIN, resource binding and session.
#pragma once

#include <memory>
#include <string>

#include "account/xmpp/XmlElement.h"
#include "account/xmpp/XmppEngine.h"

namespace ql::buzz {

class XmppClient;

class XmppLoginTask {
public:
    enum LoginTaskState {
        LOGINSTATE_INIT = 0,
        LOGINSTATE_STREAMSTART_SENT = 1,
        LOGINSTATE_STARTED_XMPP = 2,
        LOGINSTATE_TLS_INIT = 3,
        LOGINSTATE_AUTH_INIT = 4,
        LOGINSTATE_BIND_INIT = 5,
        LOGINSTATE_TLS_REQUESTED = 6,
        LOGINSTATE_SASL_RUNNING = 7,
        LOGINSTATE_BIND_REQUESTED = 8,
        LOGINSTATE_SESSION_REQUESTED = 9,
        LOGINSTATE_DONE = 10,
    };

    explicit XmppLoginTask(XmppClient* client);

    // The connection opened: the first step runs.
    void Start();
    // One element of the stream during sign-in; isStart for the stream header.
    void IncomingStanza(const XmlElement* element, bool isStart);
    bool IsDone() const { return state_ == LOGINSTATE_DONE; }
    LoginTaskState state() const { return state_; }

private:
    // Runs states until one needs the next element from the server.
    void Advance(const XmlElement* element);
    void Failure(XmppEngine::Error error, int subcode = 0, const std::string& text = "");

    XmppClient* client_;
    LoginTaskState state_ = LOGINSTATE_INIT;
    std::unique_ptr<XmlElement> features_;
    bool authenticated_ = false;
    bool sessionWanted_ = false;
    std::string iqId_;
    bool failed_ = false;
};

}  // namespace ql::buzz
