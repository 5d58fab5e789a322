/*
 * Runs one query and one reply through the XMPP task states. ProcessStart sends an iq "get" to the
 * domain of the account's own address, HandleStanza queues the matching answer, and
 * ProcessResponse parses it and signals the result before the task ends. An error reply still
 * signals, with both lists empty.
 */
#include "account/tasks/JingleInfoTask.h"

#include "account/tasks/AppQNames.h"
#include "account/xmpp/Constants.h"
#include "account/xmpp/XmppClient.h"
#include "platform/TextScan.h"

namespace ql::buzz {

JingleInfoTask::JingleInfoTask(XmppClient* client) : XmppTask(client, HL_SINGLE) {}

// RefreshJingleInfoNow has to be called before the task starts; otherwise it ends here with no
// query and no signal.
int JingleInfoTask::ProcessStart() {
    if (!wanted_) return STATE_DONE;
    server_ = Jid("", GetClient()->jid().domain(), "");
    queryId_ = task_id();
    auto iq = MakeIq(STR_GET, server_, queryId_);
    iq->AddElement(QN_EXTDISCO_SERVICES, true);
    if (SendStanza(iq.get()) != XmppEngine::ERROR_NONE) return STATE_ERROR;
    return STATE_RESPONSE;
}

bool JingleInfoTask::HandleStanza(const XmlElement* stanza) {
    // The id is empty until the query starts and again after the first match, so a repeated reply
    // is not taken.
    if (queryId_.empty() || !MatchResponseIq(stanza, server_, queryId_)) return false;
    queryId_.clear();
    QueueStanza(stanza);
    return true;
}

int JingleInfoTask::ProcessResponse() {
    const XmlElement* stanza = NextStanza();
    if (!stanza) return STATE_BLOCKED;
    JingleInfo info;
    if (stanza->Attr(QN_TYPE) == STR_RESULT)
        if (const XmlElement* services = stanza->FirstNamed(QN_EXTDISCO_SERVICES)) info = Parse(*services);
    // A server without the service still answers (with an error): the tunnels then use
    // the configured servers and the host's own addresses.
    SignalJingleInfo(info);
    return STATE_DONE;
}

JingleInfo JingleInfoTask::Parse(const XmlElement& services) {
    JingleInfo info;
    size_t n = 0;
    for (const XmlElement* s : services.ElementsNamed(QN_EXTDISCO_SERVICE)) {
        // Skipped entries count as well: the 17th service element ends the loop even if earlier
        // ones were unusable.
        if (++n > kMaxServices) break;
        const std::string& type = s->Attr(QName("", "type"));
        const std::string& host = s->Attr(QName("", "host"));
        int64_t port = 0;
        if (!leadingInteger(s->Attr(QName("", "port")), port) || port <= 0 || port > 65535 || host.empty() ||
            host.size() > 255)
            continue;
        std::string transport = s->Attr(QName("", "transport"));
        if (transport.empty()) transport = "udp";
        // A "stun" entry with port "3478" and no transport counts as udp and is kept; with "tcp"
        // it is dropped, while a "turn" entry keeps its transport.
        if (type == "stun" && transport == "udp") {
            info.stunHosts.push_back({host, int(port)});
        } else if (type == "turn") {
            info.relayHosts.push_back(
                {host, int(port), s->Attr(QName("", "username")), s->Attr(QName("", "password")), transport});
        }
    }
    return info;
}

}  // namespace ql::buzz
