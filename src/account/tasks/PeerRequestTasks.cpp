/*
 * Builds and sends the outgoing peer requests, and receives the incoming ones. An outgoing task
 * needs Prepare before it starts, since that builds the iq ProcessStart sends. An incoming task
 * filters stanzas in HandleStanza, queues and acknowledges those it accepts, and later hands each
 * to its subclass's Emit, which parses and signals it.
 */
#include "account/tasks/PeerRequestTasks.h"

#include "account/tasks/AppQNames.h"
#include "account/xmpp/Constants.h"
#include "account/xmpp/XmppClient.h"

namespace ql::buzz {

namespace {

// Adds the element even for empty text, so a receiver that recognises a request by this child
// still finds it.
void addText(XmlElement& parent, const QName& name, const std::string& text) {
    XmlElement* e = parent.AddElement(name, true);
    if (!text.empty()) e->SetBodyText(text);
}

// A missing child and an empty one both read as "".
std::string childText(const XmlElement& e, const QName& name) {
    const XmlElement* c = e.FirstNamed(name);
    return c ? c->BodyText() : "";
}

}  // namespace

int PeerRequestOutTask::ProcessStart() {
    if (!stanza_ || SendStanza(stanza_.get()) != XmppEngine::ERROR_NONE) return STATE_ERROR;
    return STATE_DONE;
}

int WolOutTask::Prepare(const Wol& wol) {
    stanza_ = MakeIq(STR_SET, wol.jid, task_id());
    addText(*stanza_, QN_HOST_MAC_ADDRESS, wol.macAddress);
    addText(*stanza_, QN_HOST_IPS, wol.ips);
    return 0;
}

int ExecuteRequestOutTask::Prepare(const ExecuteRequest& request) {
    stanza_ = MakeIq(STR_SET, request.jid, task_id());
    addText(*stanza_, QN_EXECUTE_REQUEST, request.request);
    return 0;
}

bool PeerRequestInTask::HandleStanza(const XmlElement* stanza) {
    if (stanza->Name() != QN_IQ) return false;
    if (stanza->HasAttr(QN_TYPE) && stanza->Attr(QN_TYPE) != STR_SET) return false;
    if (!stanza->FirstNamed(key_)) return false;
    Jid from(stanza->Attr(QN_FROM));
    XmppClient* client = GetClient();
    // The sender must be a full address of this same account but a different resource, so the
    // client's own address is refused too. Returning true after the error marks the stanza as
    // handled.
    if (!from.IsFull() || !from.BareEquals(client->jid()) || from == client->jid()) {
        client->SendStanzaError(*stanza, "auth", "forbidden", "");
        return true;
    }
    QueueStanza(stanza);
    auto result = MakeIq(STR_RESULT, from, stanza->Attr(QN_ID));
    SendStanza(result.get());
    return true;
}

int PeerRequestInTask::ProcessStart() {
    const XmlElement* stanza = NextStanza();
    if (!stanza) return STATE_BLOCKED;
    Emit(*stanza);
    // Going back to the start state runs this again for the next queued stanza, until the queue is
    // empty and the task blocks; it never finishes by itself.
    return STATE_START;
}

WolInTask::WolInTask(XmppClient* client) : PeerRequestInTask(client, QN_HOST_MAC_ADDRESS) {}

Wol WolInTask::Parse(const XmlElement& iq) {
    Wol w;
    w.jid = Jid(iq.Attr(QN_FROM));
    w.macAddress = childText(iq, QN_HOST_MAC_ADDRESS);
    w.ips = childText(iq, QN_HOST_IPS);
    return w;
}

ExecuteRequestInTask::ExecuteRequestInTask(XmppClient* client) : PeerRequestInTask(client, QN_EXECUTE_REQUEST) {}

ExecuteRequest ExecuteRequestInTask::Parse(const XmlElement& iq) {
    ExecuteRequest r;
    r.jid = Jid(iq.Attr(QN_FROM));
    r.request = childText(iq, QN_EXECUTE_REQUEST);
    return r;
}

CurrentAppInTask::CurrentAppInTask(XmppClient* client) : PeerRequestInTask(client, QN_CURRENT_APP_NAME) {}

CurrentApplication CurrentAppInTask::Parse(const XmlElement& iq) {
    CurrentApplication c;
    c.jid = Jid(iq.Attr(QN_FROM));
    c.name = childText(iq, QN_CURRENT_APP_NAME);
    c.title = childText(iq, QN_CURRENT_APP_TITLE);
    return c;
}

// The key is the repeated element itself, so an iq without a single available-app child is not
// taken and signals no list.
AppListInTask::AppListInTask(XmppClient* client) : PeerRequestInTask(client, QN_AVAILABLE_APP) {}

AvailableList AppListInTask::Parse(const XmlElement& iq) {
    AvailableList l;
    l.jid = Jid(iq.Attr(QN_FROM));
    for (const XmlElement* app : iq.ElementsNamed(QN_AVAILABLE_APP)) {
        // Checked before adding, so exactly kMaxApps entries are kept and the 1001st ends the
        // loop.
        if (l.apps.size() == kMaxApps) break;
        l.apps.push_back({childText(*app, QN_APP_DISPLAY_NAME), childText(*app, QN_APP_NAME)});
    }
    return l;
}

}  // namespace ql::buzz
