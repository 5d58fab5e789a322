/*
 * Translates between Status records and presence stanzas, in both directions. MakePresence and
 * ParseStatus are the two halves of one format, so an element added or made conditional in one
 * needs the same change in the other. On the way out, Prepare builds and keeps the stanzas and
 * ProcessStart sends them, so Prepare has to run before the task starts. On the way in,
 * HandleStanza filters and queues, and ProcessStart later takes one stanza per run, parses it and
 * signals the record.
 */
#include "account/tasks/StatusTasks.h"

#include "account/tasks/AppQNames.h"
#include "account/xmpp/Constants.h"
#include "account/xmpp/XmppClient.h"

namespace ql::buzz {

namespace {

const char* flag(bool b) { return b ? "true" : "false"; }

void addText(XmlElement& parent, const QName& name, const std::string& text) {
    // Application elements are in no namespace: declare it so that inside a
    // "jabber:client" stanza they are not read as that namespace's.
    XmlElement* e = parent.AddElement(name, name.ns.empty());
    if (!text.empty()) e->SetBodyText(text);
}

// Only the exact text "true" counts: a missing element, "TRUE" and "1" all read as false.
bool readFlag(const XmlElement& p, const QName& name) {
    const XmlElement* e = p.FirstNamed(name);
    return e && e->BodyText() == "true";
}

// A missing element and an empty one both give "", so callers cannot tell them apart.
std::string readText(const XmlElement& p, const QName& name) {
    const XmlElement* e = p.FirstNamed(name);
    return e ? e->BodyText() : "";
}

}  // namespace

StatusOutTask::StatusOutTask(XmppClient* client, std::string mailDomain)
    : XmppTask(client, HL_NONE), mailDomain_(std::move(mailDomain)) {}

std::unique_ptr<XmlElement> StatusOutTask::MakePresence(const Status& s, bool includePrivate) {
    auto p = std::make_unique<XmlElement>(QN_PRESENCE);
    if (!s.available) {
        // An unavailable presence carries its type and nothing else; ParseStatus stops at the same
        // point.
        p->SetAttr(QN_TYPE, STR_UNAVAILABLE);
        return p;
    }
    XmlElement* nick = p->AddElement(QN_NICKNAME, true);
    if (!s.nickname.empty()) nick->SetBodyText(s.nickname);
    addText(*p, QN_TYPE_ELEMENT, s.ostype);
    addText(*p, QN_ID_ELEMENT, s.serviceName);
    // A role is told by the element being there, not by its text, so a role the device lacks must
    // have no element at all, not one saying "false".
    if (s.isServer) addText(*p, QN_SERVER_ROLE, "");
    if (s.isClient) addText(*p, QN_CLIENT_ROLE, "");
    // These three values are fixed and do not come from the record. Under XMPP's rules a negative
    // priority keeps the server from delivering messages sent to the account's bare JID to this
    // resource.
    p->AddElement(QN_SHOW)->SetBodyText("offline");
    p->AddElement(QN_INVISIBLE)->SetAttr(QN_VALUE, "true");
    p->AddElement(QN_PRIORITY)->SetBodyText("-127");
    addText(*p, QN_NAME_ELEMENT, s.appName);
    addText(*p, QN_VERSION_ELEMENT, s.appVersion);
    addText(*p, QN_SSH_ENABLED, flag(s.sshEnabled));
    // The flag itself goes to everyone, but the login details only into the private form.
    if (s.sshEnabled && includePrivate) {
        addText(*p, QN_SSH_USERNAME, s.sshUsername);
        addText(*p, QN_SSH_TUNNELPORT, s.sshTunnelPort);
    }
    addText(*p, QN_SUPPORTS_DH, flag(s.supportsDHAuthentication));
    if (s.supportsDHAuthentication && includePrivate) addText(*p, QN_MAC_USERNAME, s.macUsername);
    // A case-sensitive substring test on the service name decides this; ParseStatus repeats it, so
    // both sides must agree on what counts.
    if (s.serviceName.find("rdp") != std::string::npos && includePrivate) addText(*p, QN_RDP_USERNAME, s.rdpUsername);
    addText(*p, QN_VNC_VERSION, s.vncVersion);
    addText(*p, QN_OS_VERSION, s.osVersion);
    addText(*p, QN_AUTOMANAGE_VNC, flag(s.autoManageVNCPwd));
    addText(*p, QN_ENCRYPTION_ENABLED, flag(s.encryptionEnabled));
    if (!s.colorSettings.empty()) addText(*p, QN_COLOR_SETTINGS, s.colorSettings);
    if (includePrivate) {
        addText(*p, QN_HOST_MAC_ADDRESS, s.hostMacAddress);
        addText(*p, QN_ROUTER_MAC_ADDRESS, s.routerMacAddress);
        if (!s.hostId.empty()) addText(*p, QN_HOST_ID, s.hostId);
        addText(*p, QN_HOST_IPS, s.hostIPs.Join());
    }
    return p;
}

// Reads the client's JID at the time of the call, so the account's address must be known by then.
// Without a valid one there is no directed copy, but the other three stanzas are still built.
int StatusOutTask::Prepare(const Status& status) {
    const Jid own = GetClient()->jid().BareJid();
    disco_ = MakeIq(STR_GET, Jid(mailDomain_), task_id());
    disco_->AddElement(QN_DISCO_INFO_QUERY, true);
    // This id is fixed while the disco query uses the task's id, which keeps the answers to the
    // two queries apart.
    sharedStatus_ = MakeIq(STR_GET, own, "ss-1");
    sharedStatus_->AddElement(QN_GOOGLE_SHARED_STATUS_QUERY, true)->SetAttr(QN_VERSION, "2");
    presence_ = MakePresence(status, false);
    // Drops the directed copy of an earlier call, which would otherwise be sent along with an
    // unavailable presence.
    private_.reset();
    if (status.available && own.IsValid()) {
        private_ = MakePresence(status, true);
        // `to` first: the directed copy differs from the broadcast only there.
        auto directed = std::make_unique<XmlElement>(QN_PRESENCE);
        directed->SetAttr(QN_TO, own.Str());
        // Only the children are copied, not the attributes. Nothing is lost, because MakePresence
        // puts no attribute on the root of an available presence. The children are cloned since
        // private_ still owns the originals until it is replaced below.
        for (const XmlElement* child : private_->Elements())
            directed->AddElement(std::make_unique<XmlElement>(*child));
        private_ = std::move(directed);
    }
    return 0;
}

int StatusOutTask::ProcessStart() {
    for (const XmlElement* stanza : {disco_.get(), sharedStatus_.get(), presence_.get(), private_.get()}) {
        // The directed copy is null for an unavailable status or an invalid own JID.
        if (!stanza) continue;
        // The first failed send ends the run: if the broadcast presence fails, the directed copy
        // is not tried.
        if (SendStanza(stanza) != XmppEngine::ERROR_NONE) return STATE_ERROR;
    }
    return STATE_DONE;
}

StatusInTask::StatusInTask(XmppClient* client) : XmppTask(client, HL_TYPE) {}

bool StatusInTask::HandleStanza(const XmlElement* stanza) {
    if (stanza->Name() != QN_PRESENCE) return false;
    const std::string& type = stanza->Attr(QN_TYPE);
    // No type attribute means available. Other types, such as "subscribe", are not consumed here.
    if (stanza->HasAttr(QN_TYPE) && type != STR_UNAVAILABLE) return false;
    // Only the account's own resources announce companion servers; anyone else's
    // presence (a contact, a stranger) is taken and dropped here.
    Jid from(stanza->Attr(QN_FROM));
    // A sender without a resource is dropped even if it is the own account, since it names no
    // single program. Only the bare parts are compared, so a presence from this client's own
    // resource passes as well.
    if (!from.IsFull() || !from.BareEquals(GetClient()->jid())) return true;
    QueueStanza(stanza);
    return true;
}

Status StatusInTask::ParseStatus(const XmlElement& p) {
    Status s;
    s.jid = Jid(p.Attr(QN_FROM));
    // For a resource that has gone, the record holds just the JID, which is what a listener needs
    // to find the entry.
    if (p.Attr(QN_TYPE) == STR_UNAVAILABLE) return s;
    s.available = true;
    s.nickname = readText(p, QN_NICKNAME);
    s.ostype = readText(p, QN_TYPE_ELEMENT);
    s.serviceName = readText(p, QN_ID_ELEMENT);
    s.sshEnabled = readFlag(p, QN_SSH_ENABLED);
    // A user name or port sent without the enabling flag is ignored.
    if (s.sshEnabled) {
        s.sshUsername = readText(p, QN_SSH_USERNAME);
        s.sshTunnelPort = readText(p, QN_SSH_TUNNELPORT);
    }
    s.supportsDHAuthentication = readFlag(p, QN_SUPPORTS_DH);
    if (s.supportsDHAuthentication) s.macUsername = readText(p, QN_MAC_USERNAME);
    // Depends on serviceName having been read above.
    if (s.serviceName.find("rdp") != std::string::npos) s.rdpUsername = readText(p, QN_RDP_USERNAME);
    s.osVersion = readText(p, QN_OS_VERSION);
    s.vncVersion = readText(p, QN_VNC_VERSION);
    s.autoManageVNCPwd = readFlag(p, QN_AUTOMANAGE_VNC);
    s.encryptionEnabled = readFlag(p, QN_ENCRYPTION_ENABLED);
    s.colorSettings = readText(p, QN_COLOR_SETTINGS);
    s.hostMacAddress = readText(p, QN_HOST_MAC_ADDRESS);
    s.routerMacAddress = readText(p, QN_ROUTER_MAC_ADDRESS);
    s.hostIPs.Split(readText(p, QN_HOST_IPS));
    s.isServer = p.FirstNamed(QN_SERVER_ROLE) != nullptr;
    s.isClient = p.FirstNamed(QN_CLIENT_ROLE) != nullptr;
    s.appName = readText(p, QN_NAME_ELEMENT);
    s.appVersion = readText(p, QN_VERSION_ELEMENT);
    s.hostId = readText(p, QN_HOST_ID);
    // Companion servers are known by their resource; the user name or domain of an
    // address says nothing about the program behind it.
    const std::string& resource = s.jid.resource();
    // Adds to the role element and never clears it. A resource containing "prc" makes isServer
    // true even without that element; one such as "srv_vnc1" sets both isServer and oldServer.
    if (resource.find("prc") != std::string::npos || resource.find("srv_vnc") != std::string::npos) s.isServer = true;
    s.oldServer = resource.find("srv_vnc") != std::string::npos;
    return s;
}

int StatusInTask::ProcessStart() {
    const XmlElement* stanza = NextStanza();
    if (!stanza) return STATE_BLOCKED;
    Status s = ParseStatus(*stanza);
    SignalStatus(s);
    // Going back to the start state handles the next queued stanza in a new run, until the queue
    // is empty and the task blocks.
    return STATE_START;
}

}  // namespace ql::buzz
