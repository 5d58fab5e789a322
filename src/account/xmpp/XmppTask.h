// A task that lives under the XMPP client: it may send stanzas and, at its handler
// level, is offered incoming stanzas, which it takes by queueing them.
#pragma once

#include <deque>
#include <memory>
#include <string>

#include "account/xmpp/Jid.h"
#include "account/xmpp/Task.h"
#include "account/xmpp/XmlElement.h"
#include "account/xmpp/XmppEngine.h"

namespace ql::buzz {

class XmppClient;

enum XmppStanzaError {
    XSE_BAD_REQUEST,
    XSE_FEATURE_NOT_IMPLEMENTED,
    XSE_ITEM_NOT_FOUND,
    XSE_NOT_ALLOWED,
    XSE_SERVICE_UNAVAILABLE,
};

class XmppTask : public Task {
public:
    XmppTask(XmppClient* client, XmppHandlerLevel level = HL_NONE);
    ~XmppTask() override;

    const std::string& task_id() const { return id_; }
    XmppClient* GetClient() const { return client_; }
    // Offered each incoming stanza at the task's level; returns true to take it.
    virtual bool HandleStanza(const XmlElement* stanza) { (void)stanza; return false; }

protected:
    XmppEngine::Error SendStanza(const XmlElement* stanza);
    XmppEngine::Error SendStanzaError(const XmlElement* original, XmppStanzaError code, const std::string& text);
    void QueueStanza(const XmlElement* stanza);
    // The next queued stanza, valid until the next call; null when none is queued.
    const XmlElement* NextStanza();
    // True when `stanza` is the result or error answer to our iq `id` sent to `to`.
    bool MatchResponseIq(const XmlElement* stanza, const Jid& to, const std::string& id) const;
    static std::unique_ptr<XmlElement> MakeIq(const std::string& type, const Jid& to, const std::string& id);
    void Stop() override;

private:
    friend class XmppClient;
    XmppClient* client_;
    std::string id_;
    bool registered_ = false;
    std::deque<std::unique_ptr<XmlElement>> queue_;
    std::unique_ptr<XmlElement> current_;
};

}  // namespace ql::buzz
