// The iq requests between this device and the account's companion servers: wake
// requests (WolOutTask, WolInTask), execute requests (ExecuteRequestOutTask,
// ExecuteRequestInTask), current-application reports (CurrentAppInTask) and application
// lists (AppListInTask).
//
// A received request is taken only from another resource of the account itself: an iq
// "set" (or without a type) from anyone else is refused with "forbidden"; one from the
// account is answered with an empty result once it has been taken. An iq "get" carrying
// the same element is not taken, and the client answers it "service-unavailable".
#pragma once

#include <memory>

#include "account/xmpp/PeerRecords.h"
#include "account/xmpp/Signal.h"
#include "account/xmpp/XmppTask.h"

namespace ql::buzz {

// Sends one prepared iq and ends; no answer is awaited.
class PeerRequestOutTask : public XmppTask {
public:
    explicit PeerRequestOutTask(XmppClient* client) : XmppTask(client, HL_NONE) {}
    const XmlElement* stanza() const { return stanza_.get(); }

protected:
    int ProcessStart() override;
    std::unique_ptr<XmlElement> stanza_;
};

class WolOutTask : public PeerRequestOutTask {
public:
    using PeerRequestOutTask::PeerRequestOutTask;
    int Prepare(const Wol& wol);
};

class ExecuteRequestOutTask : public PeerRequestOutTask {
public:
    using PeerRequestOutTask::PeerRequestOutTask;
    int Prepare(const ExecuteRequest& request);
};

// Takes iq requests that carry `key` as a direct child, from the account's own resources.
class PeerRequestInTask : public XmppTask {
public:
    PeerRequestInTask(XmppClient* client, QName key) : XmppTask(client, HL_TYPE), key_(std::move(key)) {}
    bool HandleStanza(const XmlElement* stanza) override;

protected:
    int ProcessStart() override;
    virtual void Emit(const XmlElement& stanza) = 0;

private:
    QName key_;
};

class WolInTask : public PeerRequestInTask {
public:
    explicit WolInTask(XmppClient* client);
    static Wol Parse(const XmlElement& iq);
    Signal<const Wol&> SignalWolRequest;

protected:
    void Emit(const XmlElement& stanza) override { SignalWolRequest(Parse(stanza)); }
};

class ExecuteRequestInTask : public PeerRequestInTask {
public:
    explicit ExecuteRequestInTask(XmppClient* client);
    static ExecuteRequest Parse(const XmlElement& iq);
    Signal<const ExecuteRequest&> SignalExecuteRequest;

protected:
    void Emit(const XmlElement& stanza) override { SignalExecuteRequest(Parse(stanza)); }
};

class CurrentAppInTask : public PeerRequestInTask {
public:
    explicit CurrentAppInTask(XmppClient* client);
    static CurrentApplication Parse(const XmlElement& iq);
    Signal<const CurrentApplication&> SignalCurrentApp;

protected:
    void Emit(const XmlElement& stanza) override { SignalCurrentApp(Parse(stanza)); }
};

class AppListInTask : public PeerRequestInTask {
public:
    // A list longer than this is cut: a peer cannot make the client hold without bound.
    static constexpr size_t kMaxApps = 1000;

    explicit AppListInTask(XmppClient* client);
    static AvailableList Parse(const XmlElement& iq);
    Signal<const AvailableList&> SignalAppList;

protected:
    void Emit(const XmlElement& stanza) override { SignalAppList(Parse(stanza)); }
};

}  // namespace ql::buzz
