#include "account/tunnel/TunnelSessionClient.h"

#include <agent.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <random>
#include <set>

#include "account/xmpp/Constants.h"
#include "account/xmpp/SignallingThread.h"
#include "account/xmpp/XmppClient.h"
#include "account/xmpp/XmppLog.h"
#include "account/xmpp/XmppTask.h"
#include "platform/GioApi.h"
#include "platform/SharedLibrary.h"
#include "platform/TextScan.h"

namespace ql::tunnel {

using buzz::Jid;
using buzz::QName;
using buzz::XmlElement;

namespace {

const QName QN_JINGLE{NS_JINGLE, "jingle"};
const QName QN_JINGLE_CONTENT{NS_JINGLE, "content"};
const QName QN_JINGLE_REASON{NS_JINGLE, "reason"};
const QName QN_TUNNEL_DESCRIPTION{NS_TUNNEL, "description"};
const QName QN_TUNNEL_TYPE{NS_TUNNEL, "type"};
const QName QN_P2P_TRANSPORT{NS_GOOGLE_P2P, "transport"};
const QName QN_P2P_CANDIDATE{NS_GOOGLE_P2P, "candidate"};
const QName QN_ICE_TRANSPORT{NS_ICE_UDP, "transport"};
const QName QN_ICE_CANDIDATE{NS_ICE_UDP, "candidate"};
const QName QN_A(const char* n) { return QName("", n); }

// libnice (with the UPnP, SOAP, SQLite and XML libraries it brings) is opened with the
// first tunnel; an agent exists only once it is, and every call below has one.
#define QL_NICE_FUNCTIONS(F) \
    F(address_get_port, nice_address_get_port) \
    F(address_set_from_string, nice_address_set_from_string) \
    F(address_set_port, nice_address_set_port) \
    F(address_to_string, nice_address_to_string) \
    F(agent_add_local_address, nice_agent_add_local_address) \
    F(agent_add_stream, nice_agent_add_stream) \
    F(agent_attach_recv, nice_agent_attach_recv) \
    F(agent_close_async, nice_agent_close_async) \
    F(agent_gather_candidates, nice_agent_gather_candidates) \
    F(agent_get_local_candidates, nice_agent_get_local_candidates) \
    F(agent_get_local_credentials, nice_agent_get_local_credentials) \
    F(agent_get_remote_candidates, nice_agent_get_remote_candidates) \
    F(agent_new_reliable, nice_agent_new_reliable) \
    F(agent_send, nice_agent_send) \
    F(agent_set_relay_info, nice_agent_set_relay_info) \
    F(agent_set_remote_candidates, nice_agent_set_remote_candidates) \
    F(agent_set_remote_credentials, nice_agent_set_remote_credentials) \
    F(candidate_free, nice_candidate_free) \
    F(candidate_new, nice_candidate_new)

struct NiceApi {
    QL_NICE_FUNCTIONS(QL_LIBRARY_FUNCTION)
};

constexpr const char* kNiceSoname = "libnice.so.10";

const GioLibraryApi<NiceApi>& libraries() {
    static const auto l = loadGioLibraryApi<NiceApi>(
        kNiceSoname, "peer-to-peer library", [](SharedLibrary& library, NiceApi& api) { QL_NICE_FUNCTIONS(QL_LIBRARY_RESOLVE) });
    return l;
}

const NiceApi& nice() { return *libraries().api; }
const GioApi& gobject() { return *libraries().gio; }

// Texts from the peer are bounded before use.
constexpr size_t kMaxAttr = 256;

std::string randomToken(size_t n) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += alphabet[rng() % (sizeof alphabet - 1)];
    return s;
}

// A numeric address for libnice (which takes no host names); "" when it cannot be found.
std::string numericHost(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return "";
    char buf[NI_MAXHOST] = {0};
    std::string out;
    if (getnameinfo(res->ai_addr, res->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) == 0) out = buf;
    freeaddrinfo(res);
    return out;
}

std::string addressText(const NiceAddress& a) {
    char buf[NICE_ADDRESS_STRING_LEN] = {0};
    nice().address_to_string(&a, buf);
    return buf;
}

const char* iceTypeName(NiceCandidateType t) {
    switch (t) {
        case NICE_CANDIDATE_TYPE_HOST: return "host";
        case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE: return "srflx";
        case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE: return "prflx";
        case NICE_CANDIDATE_TYPE_RELAYED: return "relay";
    }
    return "host";
}

const char* googleTypeName(NiceCandidateType t) {
    switch (t) {
        case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE:
        case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE: return "stun";
        case NICE_CANDIDATE_TYPE_RELAYED: return "relay";
        default: return "local";
    }
}

std::unique_ptr<XmlElement> makeIq(const std::string& type, const Jid& to, const std::string& id) {
    auto iq = std::make_unique<XmlElement>(buzz::QN_IQ);
    iq->SetAttr(buzz::QN_TYPE, type);
    if (to.IsValid()) iq->SetAttr(buzz::QN_TO, to.Str());
    iq->SetAttr(buzz::QN_ID, id);
    return iq;
}

bool parseType(const std::string& s, NiceCandidateType& t) {
    if (s == "host" || s == "local") t = NICE_CANDIDATE_TYPE_HOST;
    else if (s == "srflx" || s == "stun") t = NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE;
    else if (s == "prflx") t = NICE_CANDIDATE_TYPE_PEER_REFLEXIVE;
    else if (s == "relay") t = NICE_CANDIDATE_TYPE_RELAYED;
    else return false;
    return true;
}

}  // namespace

// Offered every iq; takes the Jingle requests and the answers to our own.
class JingleTask : public buzz::XmppTask {
public:
    JingleTask(buzz::XmppClient* c, TunnelSessionClient* owner, std::weak_ptr<int> alive)
        : XmppTask(c, buzz::HL_TYPE), owner_(owner), alive_(std::move(alive)) {}
    // The client's task tree ends the task with the connection; the owner may live on.
    ~JingleTask() override {
        if (!alive_.expired()) owner_->task_ = nullptr;
    }
    bool HandleStanza(const XmlElement* stanza) override {
        if (alive_.expired() || stanza->Name() != buzz::QN_IQ) return false;
        return owner_->HandleStanza(*stanza);
    }
    void Detach() { alive_.reset(); }

protected:
    int ProcessStart() override { return STATE_BLOCKED; }

private:
    TunnelSessionClient* owner_;
    std::weak_ptr<int> alive_;
};

class TunnelSession : public StreamInterface {
public:
    TunnelSession(TunnelSessionClient* client, Jid peer, std::string description, std::string sid);
    ~TunnelSession() override;

    StreamState GetState() const override { return state_; }
    StreamResult Read(void* buffer, size_t len, size_t* read, int* error) override;
    StreamResult Write(const void* data, size_t len, size_t* written, int* error) override;
    void Close() override;
    void ShutdownWrite() override;

    // Starts the open time-out, and gathering unless the client still waits for its
    // servers (then Gather follows when they are known).
    void Begin(bool gatherNow);
    void Gather();
    // A Jingle request from the peer (already checked to come from it).
    void OnJingle(const XmlElement& jingle);
    // The peer refused one of our requests.
    void OnRequestError(int error);
    bool ownsRequest(const std::string& id) const { return requests_.count(id) != 0; }
    void forgetRequest(const std::string& id) { requests_.erase(id); }
    // The XMPP connection went away.
    void Detach();

    const Jid& peer() const { return peer_; }
    const std::string& sid() const { return sid_; }

private:
    static void onGatheringDone(NiceAgent*, guint, gpointer self);
    static void onStateChanged(NiceAgent*, guint, guint, guint state, gpointer self);
    static void onWritable(NiceAgent*, guint, guint, gpointer self);
    static void onReceive(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer self);

    void SendInitiate();
    void SendJingle(const std::string& action, std::unique_ptr<XmlElement> content, const char* reason = nullptr);
    std::unique_ptr<XmlElement> Content(bool withCandidates);
    void AddRemoteCandidates(const XmlElement& content);
    void Fail(int error);
    void Terminate(const char* reason);
    void Raise(int events, int error);
    void ReleaseAgent();
    void Pause(bool pause);

    TunnelSessionClient* client_;
    IceConfig config_;
    Jid peer_;
    Jid self_;  // our own full JID, as the session first spoke to the peer
    std::string description_;
    std::string sid_;
    StreamState state_ = SS_OPENING;
    NiceAgent* agent_ = nullptr;
    guint streamId_ = 0;
    bool gathering_ = false;
    bool gathered_ = false;
    bool initiateSent_ = false;
    bool accepted_ = false;
    bool terminated_ = false;
    bool paused_ = false;
    bool remoteEnded_ = false;
    bool wantShutdown_ = false;
    size_t remoteCandidates_ = 0;
    bool remoteCredentials_ = false;
    std::set<std::string> sentCandidates_;
    std::deque<char> inbox_;
    std::map<std::string, bool> requests_;
    GSource* openTimer_ = nullptr;
    GMainContext* context_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// --- TunnelSession ---------------------------------------------------------------------

TunnelSession::TunnelSession(TunnelSessionClient* client, Jid peer, std::string description, std::string sid)
    : client_(client), peer_(std::move(peer)), description_(std::move(description)),
      sid_(std::move(sid)), context_(g_main_context_ref_thread_default()) {}

TunnelSession::~TunnelSession() {
    alive_.reset();
    if (client_) {
        if (state_ != SS_CLOSED) Terminate("success");
        client_->Forget(this);
    }
    ReleaseAgent();
    g_main_context_unref(context_);
}

void TunnelSession::ReleaseAgent() {
    if (openTimer_) {
        g_source_destroy(openTimer_);
        g_source_unref(openTimer_);
        openTimer_ = nullptr;
    }
    if (!agent_) return;
    gobject().signal_handlers_disconnect_matched(agent_, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    if (streamId_) nice().agent_attach_recv(agent_, streamId_, 1, context_, nullptr, nullptr);
    // Closing first releases TURN allocations; the agent goes when that finishes.
    NiceAgent* agent = agent_;
    agent_ = nullptr;
    nice().agent_close_async(
        agent, [](GObject* a, GAsyncResult*, gpointer) { gobject().object_unref(a); }, nullptr);
}

void TunnelSession::Begin(bool gatherNow) {
    std::weak_ptr<int> alive = alive_;
    openTimer_ = contextPost(
        context_,
        [this, alive] {
            if (alive.expired()) return;
            g_source_unref(openTimer_);
            openTimer_ = nullptr;
            if (state_ == SS_OPENING) {
                buzz::XmppLog(buzz::LS_INFO, "Tunnel to " + peer_.Str() + " did not open in time");
                Terminate("timeout");
                Fail(ETIMEDOUT);
            }
        },
        TunnelSessionClient::kOpenTimeoutMs, true);
    if (gatherNow) Gather();
}

void TunnelSession::Gather() {
    if (gathering_ || state_ != SS_OPENING || !client_ || !client_->attached()) return;
    gathering_ = true;
    config_ = client_->iceConfig();
    if (!libraries().api) {
        buzz::XmppLog(buzz::LS_ERROR, "Cannot open a tunnel to " + peer_.Str() + ": " + libraries().error);
        Terminate("failed-transport");
        Fail(ENETUNREACH);
        return;
    }
    NiceCompatibility compat =
        config_.dialect == IceDialect::Rfc5245 ? NICE_COMPATIBILITY_RFC5245 : NICE_COMPATIBILITY_GOOGLE;
    agent_ = nice().agent_new_reliable(context_, compat);
    gobject().object_set(agent_, "controlling-mode", TRUE, "upnp", FALSE, "ice-tcp", FALSE, "force-relay",
                 config_.forceRelay ? TRUE : FALSE, nullptr);
    for (const auto& stun : config_.stunHosts) {
        std::string ip = numericHost(stun.host);
        if (ip.empty()) continue;
        gobject().object_set(agent_, "stun-server", ip.c_str(), "stun-server-port", guint(stun.port), nullptr);
        break;
    }
    for (const auto& local : config_.localAddresses) {
        NiceAddress a;
        if (nice().address_set_from_string(&a, local.c_str())) nice().agent_add_local_address(agent_, &a);
    }
    streamId_ = nice().agent_add_stream(agent_, 1);
    if (!streamId_) {
        Fail(ENOMEM);
        return;
    }
    // Standard TURN servers relay only in the RFC 5245 dialect; libnice's Google mode
    // speaks Google's old relay protocol, which they ignore (and gathering would wait for
    // their answer in vain).
    for (const auto& relay : config_.relayHosts) {
        if (relay.transport != "udp" || config_.dialect != IceDialect::Rfc5245) continue;
        std::string ip = numericHost(relay.host);
        if (ip.empty()) continue;
        nice().agent_set_relay_info(agent_, streamId_, 1, ip.c_str(), guint(relay.port), relay.username.c_str(),
                                  relay.password.c_str(), NICE_RELAY_TYPE_TURN_UDP);
    }
    gobject().signal_connect(agent_, "candidate-gathering-done", G_CALLBACK(onGatheringDone), this);
    gobject().signal_connect(agent_, "component-state-changed", G_CALLBACK(onStateChanged), this);
    gobject().signal_connect(agent_, "reliable-transport-writable", G_CALLBACK(onWritable), this);
    nice().agent_attach_recv(agent_, streamId_, 1, context_, onReceive, this);
    if (!nice().agent_gather_candidates(agent_, streamId_)) {
        Terminate("failed-transport");
        Fail(ENETUNREACH);
        return;
    }
    // The host's own candidates are known at once: the session starts with them, and
    // the server-reflexive and relayed ones follow as they are found.
    if (state_ == SS_OPENING) SendInitiate();
}

void TunnelSession::onGatheringDone(NiceAgent*, guint, gpointer p) {
    auto* s = static_cast<TunnelSession*>(p);
    if (s->gathered_ || s->state_ == SS_CLOSED) return;
    s->gathered_ = true;
    if (!s->initiateSent_) {
        s->SendInitiate();
    } else {
        auto content = s->Content(true);
        if (content->FirstElement() && content->FirstElement()->FirstElement())
            s->SendJingle("transport-info", std::move(content));
    }
}

void TunnelSession::onStateChanged(NiceAgent*, guint, guint, guint state, gpointer p) {
    auto* s = static_cast<TunnelSession*>(p);
    if (state == NICE_COMPONENT_STATE_FAILED && s->state_ != SS_CLOSED) {
        // Before the tunnel opened: ICE found no path. After: the pseudo-TCP connection
        // ended (the peer closed it, or it broke).
        if (s->state_ == SS_OPENING) {
            s->Terminate("connectivity-error");
            s->Fail(ECONNREFUSED);
        } else {
            s->remoteEnded_ = true;
            s->Terminate("success");
            s->state_ = SS_CLOSED;
            s->Raise(SE_CLOSE, 0);
        }
    }
}

void TunnelSession::onWritable(NiceAgent*, guint, guint, gpointer p) {
    auto* s = static_cast<TunnelSession*>(p);
    if (s->state_ == SS_OPENING) {
        s->state_ = SS_OPEN;
        if (s->openTimer_) {
            g_source_destroy(s->openTimer_);
            g_source_unref(s->openTimer_);
            s->openTimer_ = nullptr;
        }
        s->Raise(SE_OPEN | SE_READ | SE_WRITE, 0);
    } else if (s->state_ == SS_OPEN) {
        s->Raise(SE_WRITE, 0);
    }
}

void TunnelSession::onReceive(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer p) {
    auto* s = static_cast<TunnelSession*>(p);
    if (len == 0 || s->state_ == SS_CLOSED) return;
    s->inbox_.insert(s->inbox_.end(), buf, buf + len);
    // Flow control: while the reader has not taken what arrived, leave the rest in the
    // pseudo-TCP window, which then stops the peer.
    if (s->inbox_.size() >= 65536) s->Pause(true);
    s->Raise(SE_READ, 0);
}

void TunnelSession::Pause(bool pause) {
    if (!agent_ || !streamId_ || paused_ == pause) return;
    paused_ = pause;
    nice().agent_attach_recv(agent_, streamId_, 1, context_, pause ? nullptr : onReceive, pause ? nullptr : this);
}

void TunnelSession::Raise(int events, int error) {
    std::weak_ptr<int> alive = alive_;
    SignalEvent(this, events, error);
    (void)alive;
}

StreamResult TunnelSession::Read(void* buffer, size_t len, size_t* read, int*) {
    if (inbox_.empty()) {
        if (state_ == SS_CLOSED || remoteEnded_) return SR_EOS;
        return SR_BLOCK;
    }
    size_t n = std::min(len, inbox_.size());
    std::copy(inbox_.begin(), inbox_.begin() + long(n), static_cast<char*>(buffer));
    inbox_.erase(inbox_.begin(), inbox_.begin() + long(n));
    *read = n;
    if (paused_ && inbox_.size() < 16384) {
        std::weak_ptr<int> alive = alive_;
        // Resuming may deliver at once; let the reader finish this call first.
        contextPost(context_, [this, alive] {
            if (!alive.expired()) Pause(false);
        });
    }
    return SR_SUCCESS;
}

StreamResult TunnelSession::Write(const void* data, size_t len, size_t* written, int* error) {
    if (state_ == SS_CLOSED || wantShutdown_) return SR_EOS;
    if (state_ != SS_OPEN || !agent_) return SR_BLOCK;
    gint n = nice().agent_send(agent_, streamId_, 1, guint(std::min<size_t>(len, 1 << 20)),
                             static_cast<const gchar*>(data));
    if (n > 0) {
        *written = size_t(n);
        return SR_SUCCESS;
    }
    // libnice reports a full window as -1 too; a broken connection comes as a failed
    // component, which closes the stream.
    (void)error;
    return SR_BLOCK;
}

// libnice's pseudo-TCP stops taking in bytes once its own sending side is shut, so a half
// close is not passed on: nothing more is written, and the peer's answer keeps flowing
// until it ends the stream or the relay's drain ends the tunnel.
void TunnelSession::ShutdownWrite() { wantShutdown_ = true; }

void TunnelSession::Close() {
    if (state_ == SS_CLOSED) return;
    Terminate("success");
    state_ = SS_CLOSED;
    inbox_.clear();
    ReleaseAgent();
}

void TunnelSession::Fail(int error) {
    if (state_ == SS_CLOSED) return;
    state_ = SS_CLOSED;
    inbox_.clear();
    Raise(SE_CLOSE, error);
}

void TunnelSession::Detach() {
    // The connection is gone: nothing can be sent any more.
    client_ = nullptr;
    terminated_ = true;
    if (state_ != SS_CLOSED) {
        state_ = SS_CLOSED;
        Raise(SE_CLOSE, ECONNABORTED);
    }
}

std::unique_ptr<XmlElement> TunnelSession::Content(bool withCandidates) {
    auto content = std::make_unique<XmlElement>(QN_JINGLE_CONTENT);
    content->SetAttr(QN_A("creator"), "initiator");
    content->SetAttr(QN_A("name"), "tunnel");
    if (!accepted_ && !initiateSent_) {
        XmlElement* d = content->AddElement(QN_TUNNEL_DESCRIPTION, true);
        d->AddElement(QN_TUNNEL_TYPE)->SetBodyText(description_);
    }
    bool rfc = config_.dialect == IceDialect::Rfc5245;
    XmlElement* t = content->AddElement(rfc ? QN_ICE_TRANSPORT : QN_P2P_TRANSPORT, true);
    if (rfc) {
        gchar* ufrag = nullptr;
        gchar* pwd = nullptr;
        if (nice().agent_get_local_credentials(agent_, streamId_, &ufrag, &pwd)) {
            t->SetAttr(QN_A("ufrag"), ufrag);
            t->SetAttr(QN_A("pwd"), pwd);
        }
        g_free(ufrag);
        g_free(pwd);
    }
    if (!withCandidates) return content;
    GSList* cands = nice().agent_get_local_candidates(agent_, streamId_, 1);
    int n = 0;
    for (GSList* i = cands; i; i = i->next) {
        auto* c = static_cast<NiceCandidate*>(i->data);
        if (c->transport != NICE_CANDIDATE_TRANSPORT_UDP) continue;
        // Each candidate goes to the peer once.
        const std::string key = addressText(c->addr) + "/" + std::to_string(nice().address_get_port(&c->addr)) + "/" +
                                iceTypeName(c->type);
        if (!sentCandidates_.insert(key).second) continue;
        XmlElement* e = t->AddElement(rfc ? QN_ICE_CANDIDATE : QN_P2P_CANDIDATE);
        const std::string ip = addressText(c->addr);
        const std::string port = std::to_string(nice().address_get_port(&c->addr));
        if (rfc) {
            e->SetAttr(QN_A("component"), "1");
            e->SetAttr(QN_A("foundation"), c->foundation);
            e->SetAttr(QN_A("generation"), "0");
            e->SetAttr(QN_A("id"), "c" + std::to_string(++n));
            e->SetAttr(QN_A("ip"), ip);
            e->SetAttr(QN_A("network"), "0");
            e->SetAttr(QN_A("port"), port);
            e->SetAttr(QN_A("priority"), std::to_string(c->priority));
            e->SetAttr(QN_A("protocol"), "udp");
            e->SetAttr(QN_A("type"), iceTypeName(c->type));
            if (c->type != NICE_CANDIDATE_TYPE_HOST) {
                e->SetAttr(QN_A("rel-addr"), addressText(c->base_addr));
                e->SetAttr(QN_A("rel-port"), std::to_string(nice().address_get_port(&c->base_addr)));
            }
        } else {
            e->SetAttr(QN_A("name"), "tcp");
            e->SetAttr(QN_A("address"), ip);
            e->SetAttr(QN_A("port"), port);
            e->SetAttr(QN_A("preference"), std::to_string(c->priority));
            e->SetAttr(QN_A("username"), c->username ? c->username : "");
            e->SetAttr(QN_A("password"), c->password ? c->password : "");
            e->SetAttr(QN_A("protocol"), "udp");
            e->SetAttr(QN_A("generation"), "0");
            e->SetAttr(QN_A("network"), "0");
            e->SetAttr(QN_A("type"), googleTypeName(c->type));
        }
    }
    g_slist_free_full(cands, reinterpret_cast<GDestroyNotify>(nice().candidate_free));
    return content;
}

void TunnelSession::SendJingle(const std::string& action, std::unique_ptr<XmlElement> content, const char* reason) {
    if (!client_ || !client_->attached() || terminated_) return;
    if (!self_.IsValid()) self_ = client_->ownJid();
    std::string id = client_->NextId();
    auto iq = std::make_unique<XmlElement>(buzz::QN_IQ);
    iq->SetAttr(buzz::QN_TYPE, buzz::STR_SET);
    iq->SetAttr(buzz::QN_TO, peer_.Str());
    iq->SetAttr(buzz::QN_ID, id);
    XmlElement* j = iq->AddElement(QN_JINGLE, true);
    j->SetAttr(QN_A("action"), action);
    j->SetAttr(QN_A("initiator"), self_.Str());
    j->SetAttr(QN_A("sid"), sid_);
    if (content) j->AddElement(std::move(content));
    if (reason) j->AddElement(QN_JINGLE_REASON)->AddElement(QName(NS_JINGLE, reason));
    requests_[id] = true;
    client_->Send(*iq);
}

void TunnelSession::SendInitiate() {
    if (initiateSent_) return;
    SendJingle("session-initiate", Content(true));
    initiateSent_ = true;
}

void TunnelSession::Terminate(const char* reason) {
    // Without the connection the peer learns of the end from the peer-to-peer path.
    if (terminated_ || !initiateSent_ || !client_ || !client_->attached()) {
        terminated_ = true;
        return;
    }
    SendJingle("session-terminate", nullptr, reason);
    terminated_ = true;
}

void TunnelSession::OnRequestError(int error) {
    if (state_ == SS_CLOSED) return;
    terminated_ = true;  // the peer knows nothing of the session
    Fail(error);
}

void TunnelSession::AddRemoteCandidates(const XmlElement& content) {
    if (!agent_) return;
    bool rfc = config_.dialect == IceDialect::Rfc5245;
    const XmlElement* t = content.FirstNamed(rfc ? QN_ICE_TRANSPORT : QN_P2P_TRANSPORT);
    if (!t) return;
    if (rfc) {
        const std::string& ufrag = t->Attr(QN_A("ufrag"));
        const std::string& pwd = t->Attr(QN_A("pwd"));
        if (!ufrag.empty() && ufrag.size() <= kMaxAttr && pwd.size() <= kMaxAttr)
            nice().agent_set_remote_credentials(agent_, streamId_, ufrag.c_str(), pwd.c_str());
    }
    // Checks from the peer can arrive before its candidates do, and libnice then learns
    // the addresses as peer-reflexive candidates. Giving it the same address again makes
    // it update that candidate, which in the Google dialect can end in an assertion inside
    // libnice (a nominated pair without a selected one): known addresses are left out.
    std::set<std::string> known;
    GSList* existing = nice().agent_get_remote_candidates(agent_, streamId_, 1);
    for (GSList* i = existing; i; i = i->next) {
        auto* c = static_cast<NiceCandidate*>(i->data);
        known.insert(addressText(c->addr) + "/" + std::to_string(nice().address_get_port(&c->addr)));
    }
    g_slist_free_full(existing, reinterpret_cast<GDestroyNotify>(nice().candidate_free));
    GSList* list = nullptr;
    std::string googleUser, googlePass;
    for (const XmlElement* e : t->ElementsNamed(rfc ? QN_ICE_CANDIDATE : QN_P2P_CANDIDATE)) {
        if (remoteCandidates_ >= TunnelSessionClient::kMaxRemoteCandidates) break;
        NiceCandidateType type;
        int64_t port = 0, priority = 0;
        const std::string& ip = e->Attr(QN_A(rfc ? "ip" : "address"));
        if (!parseType(e->Attr(QN_A("type")), type) || ip.empty() || ip.size() > kMaxAttr) continue;
        if (!leadingInteger(e->Attr(QN_A("port")), port) || port <= 0 || port > 65535) continue;
        if (e->Attr(QN_A("protocol")) != "udp") continue;
        if (rfc && e->Attr(QN_A("component")) != "1") continue;
        leadingInteger(e->Attr(QN_A(rfc ? "priority" : "preference")), priority);
        NiceCandidate* c = nice().candidate_new(type);
        c->stream_id = streamId_;
        c->component_id = 1;
        c->transport = NICE_CANDIDATE_TRANSPORT_UDP;
        c->priority = guint32(std::clamp<int64_t>(priority, 0, UINT32_MAX));
        if (!nice().address_set_from_string(&c->addr, ip.c_str())) {
            nice().candidate_free(c);
            continue;
        }
        nice().address_set_port(&c->addr, guint(port));
        if (!known.insert(addressText(c->addr) + "/" + std::to_string(port)).second) {
            const std::string& user = e->Attr(QN_A("username"));
            if (!rfc && googleUser.empty() && !user.empty() && user.size() <= kMaxAttr) {
                googleUser = user;
                googlePass = e->Attr(QN_A("password")).substr(0, kMaxAttr);
            }
            nice().candidate_free(c);
            continue;
        }
        std::string foundation = rfc ? e->Attr(QN_A("foundation")) : std::to_string(remoteCandidates_ + 1);
        g_strlcpy(c->foundation, foundation.substr(0, NICE_CANDIDATE_MAX_FOUNDATION - 1).c_str(),
                  NICE_CANDIDATE_MAX_FOUNDATION);
        if (!rfc) {
            const std::string& user = e->Attr(QN_A("username"));
            const std::string& pass = e->Attr(QN_A("password"));
            if (user.empty() || user.size() > kMaxAttr || pass.size() > kMaxAttr) {
                nice().candidate_free(c);
                continue;
            }
            c->username = g_strdup(user.c_str());
            c->password = g_strdup(pass.c_str());
            if (googleUser.empty()) {
                googleUser = user;
                googlePass = pass;
            }
        }
        list = g_slist_append(list, c);
        ++remoteCandidates_;
    }
    if (list) nice().agent_set_remote_candidates(agent_, streamId_, 1, list);
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice().candidate_free));
    // Candidates of this dialect carry their own credentials, but libnice answers checks
    // only once the stream has remote credentials of some kind. They are set after the
    // candidates: checks that arrived early are then matched to them rather than learnt
    // as peer-reflexive candidates (which libnice cannot later turn into these).
    if (!rfc && !remoteCredentials_ && !googleUser.empty()) {
        nice().agent_set_remote_credentials(agent_, streamId_, googleUser.c_str(), googlePass.c_str());
        remoteCredentials_ = true;
    }
}

void TunnelSession::OnJingle(const XmlElement& jingle) {
    const std::string& action = jingle.Attr(QN_A("action"));
    if (action == "session-terminate") {
        terminated_ = true;
        if (state_ == SS_OPENING) {
            Fail(ECONNREFUSED);
        } else if (state_ == SS_OPEN) {
            // The peer ended the session: what already arrived is still read.
            remoteEnded_ = true;
            state_ = SS_CLOSED;
            Raise(SE_CLOSE, 0);
        }
        return;
    }
    if (action == "session-accept" || action == "transport-info") {
        if (action == "session-accept") accepted_ = true;
        for (const XmlElement* content : jingle.ElementsNamed(QN_JINGLE_CONTENT)) AddRemoteCandidates(*content);
    }
}

// --- TunnelSessionClient ---------------------------------------------------------------

TunnelSessionClient::TunnelSessionClient(buzz::XmppClient* client, IceConfig config)
    : client_(client), config_(std::move(config)) {
    task_ = new JingleTask(client_, this, alive_);
    task_->Start();
}

TunnelSessionClient::~TunnelSessionClient() {
    alive_.reset();
    // The task belongs to the client's task tree; it only forgets us.
    if (task_) task_->Detach();
    auto sessions = sessions_;
    sessions_.clear();
    for (auto& [sid, s] : sessions) s->Detach();
}

void TunnelSessionClient::Detach() {
    if (task_) task_->Detach();
    task_ = nullptr;
    client_ = nullptr;
}

void TunnelSessionClient::Attach(buzz::XmppClient* client) {
    Detach();
    client_ = client;
    if (!client_) return;
    task_ = new JingleTask(client_, this, alive_);
    task_->Start();
    if (!serversPending_) GatherWaiting();
}

StreamInterface* TunnelSessionClient::CreateTunnel(const Jid& to, const std::string& description) {
    std::string sid;
    do sid = randomToken(16);
    while (sessions_.count(sid));
    auto* s = new TunnelSession(this, to, description, sid);
    sessions_[sid] = s;
    s->Begin(!serversPending_ && client_);
    return s;
}

void TunnelSessionClient::setIceConfig(const IceConfig& config) {
    config_ = config;
    if (!serversPending_) return;
    serversPending_ = false;
    GatherWaiting();
}

void TunnelSessionClient::GatherWaiting() {
    // A session that fails at once may be destroyed by its owner: each is looked up again.
    std::vector<std::string> waiting;
    for (auto& [sid, s] : sessions_) waiting.push_back(sid);
    for (const auto& sid : waiting) {
        auto it = sessions_.find(sid);
        if (it != sessions_.end()) it->second->Gather();
    }
}

void TunnelSessionClient::Forget(TunnelSession* session) {
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        if (it->second == session) {
            sessions_.erase(it);
            return;
        }
    }
}

void TunnelSessionClient::Send(const XmlElement& stanza) {
    if (client_) client_->SendStanza(stanza);
}

std::string TunnelSessionClient::NextId() { return client_ ? client_->NextId() : std::string(); }

Jid TunnelSessionClient::ownJid() const { return client_ ? client_->jid() : Jid(); }

void TunnelSessionClient::Decline(const XmlElement& iq, const XmlElement& jingle) {
    auto ack = makeIq(buzz::STR_RESULT, Jid(iq.Attr(buzz::QN_FROM)), iq.Attr(buzz::QN_ID));
    Send(*ack);
    const std::string& sid = jingle.Attr(QN_A("sid"));
    if (sid.empty() || sid.size() > kMaxAttr) return;
    XmlElement term(buzz::QN_IQ);
    term.SetAttr(buzz::QN_TYPE, buzz::STR_SET);
    term.SetAttr(buzz::QN_TO, iq.Attr(buzz::QN_FROM));
    term.SetAttr(buzz::QN_ID, client_->NextId());
    XmlElement* j = term.AddElement(QN_JINGLE, true);
    j->SetAttr(QN_A("action"), "session-terminate");
    j->SetAttr(QN_A("sid"), sid);
    j->AddElement(QN_JINGLE_REASON)->AddElement(QName(NS_JINGLE, "decline"));
    Send(term);
}

bool TunnelSessionClient::HandleStanza(const XmlElement& iq) {
    const std::string& type = iq.Attr(buzz::QN_TYPE);
    const std::string& id = iq.Attr(buzz::QN_ID);
    Jid from(iq.Attr(buzz::QN_FROM));
    if (type == buzz::STR_RESULT || type == buzz::STR_ERROR) {
        for (auto& [sid, s] : sessions_) {
            if (!s->ownsRequest(id)) continue;
            if (from != s->peer()) return false;  // not the answer we wait for
            s->forgetRequest(id);
            if (type == buzz::STR_ERROR) s->OnRequestError(ECONNREFUSED);
            return true;
        }
        return false;
    }
    const XmlElement* jingle = iq.FirstNamed(QName(NS_JINGLE, "jingle"));
    if (type != buzz::STR_SET || !jingle) return false;
    const std::string& action = jingle->Attr(QN_A("action"));
    if (action == "session-initiate") {
        // This device serves no tunnels.
        Decline(iq, *jingle);
        return true;
    }
    auto it = sessions_.find(jingle->Attr(QN_A("sid")));
    if (it == sessions_.end() || from != it->second->peer()) {
        // An unknown session, or someone else speaking for the peer: refused, and the
        // session (if any) is left as it was.
        client_->SendStanzaError(iq, "cancel", "item-not-found", "");
        return true;
    }
    auto ack = makeIq(buzz::STR_RESULT, from, id);
    Send(*ack);
    it->second->OnJingle(*jingle);
    return true;
}

}  // namespace ql::tunnel
