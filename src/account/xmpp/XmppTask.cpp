/*
 * Ties a task to the XMPP client: it takes a stanza id, sends through the client and buffers
 * incoming stanzas until the task's own processing reads them. A handler copies a stanza in with
 * QueueStanza, which wakes the task, and NextStanza then hands the copies out in arrival order.
 * MakeIq and MatchResponseIq are the two ends of a request, joined by its id and addressee. The
 * client pointer is used unchecked, so it must be valid from construction on.
 */
#include "account/xmpp/XmppTask.h"

#include "account/xmpp/Constants.h"
#include "account/xmpp/XmppClient.h"

namespace ql::buzz {

XmppTask::XmppTask(XmppClient* client, XmppHandlerLevel level) : Task(client), client_(client) {
    id_ = client_->NextId();
    if (level > HL_NONE) {
        client_->AddXmppTask(this, level);
        registered_ = true;
    }
}

// Stop clears registered_, so a task already stopped is not removed from the client a second time.
XmppTask::~XmppTask() {
    if (registered_) client_->RemoveXmppTask(this);
}

void XmppTask::Stop() {
    if (registered_) {
        client_->RemoveXmppTask(this);
        registered_ = false;
    }
}

XmppEngine::Error XmppTask::SendStanza(const XmlElement* stanza) {
    if (IsDone() || !stanza) return XmppEngine::ERROR_CONNECTION_CLOSED;
    return client_->SendStanza(*stanza);
}

XmppEngine::Error XmppTask::SendStanzaError(const XmlElement* original, XmppStanzaError code,
                                            const std::string& text) {
    if (IsDone() || !original) return XmppEngine::ERROR_CONNECTION_CLOSED;
    // These defaults serve service-unavailable; the other cases replace the condition, and
    // bad-request also the type, as the sender can correct and retry it.
    const char* type = "cancel";
    const char* cond = "service-unavailable";
    switch (code) {
        case XSE_BAD_REQUEST: type = "modify"; cond = "bad-request"; break;
        case XSE_FEATURE_NOT_IMPLEMENTED: cond = "feature-not-implemented"; break;
        case XSE_ITEM_NOT_FOUND: cond = "item-not-found"; break;
        case XSE_NOT_ALLOWED: cond = "not-allowed"; break;
        case XSE_SERVICE_UNAVAILABLE: break;
    }
    return client_->SendStanzaError(*original, type, cond, text);
}

void XmppTask::QueueStanza(const XmlElement* stanza) {
    if (!stanza || IsDone()) return;
    // Copied, so the queued stanza does not depend on the caller's lifetime.
    queue_.push_back(std::make_unique<XmlElement>(*stanza));
    Wake();
}

const XmlElement* XmppTask::NextStanza() {
    if (queue_.empty()) {
        current_.reset();
        return nullptr;
    }
    // Replacing current_ frees the stanza returned before.
    current_ = std::move(queue_.front());
    queue_.pop_front();
    return current_.get();
}

bool XmppTask::MatchResponseIq(const XmlElement* stanza, const Jid& to, const std::string& id) const {
    if (!stanza || stanza->Name() != QN_IQ || stanza->Attr(QN_ID) != id) return false;
    const std::string& type = stanza->Attr(QN_TYPE);
    if (type != STR_RESULT && type != STR_ERROR) return false;
    // The answer must come from whom we asked; an iq to our own account or the server
    // may be answered without a from, or from our bare JID or domain.
    Jid from(stanza->Attr(QN_FROM));
    if (from == to) return true;
    const Jid& me = client_->jid();
    bool toSelf = !to.IsValid() || to == me.BareJid() || to == Jid("", me.domain(), "");
    if (!toSelf) return false;
    return stanza->Attr(QN_FROM).empty() || from == me.BareJid() || from == me || from == Jid("", me.domain(), "");
}

std::unique_ptr<XmlElement> XmppTask::MakeIq(const std::string& type, const Jid& to, const std::string& id) {
    auto iq = std::make_unique<XmlElement>(QN_IQ);
    iq->SetAttr(QN_TYPE, type);
    if (to.IsValid()) iq->SetAttr(QN_TO, to.Str());
    iq->SetAttr(QN_ID, id);
    return iq;
}

}  // namespace ql::buzz
