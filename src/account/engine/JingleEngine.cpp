/*
 * Keeps one XMPP account connection signed in and runs loopback tunnels beside it, on a signalling
 * thread made at first use. Public calls change settings under m_ or post work to that thread,
 * where the connection, connectors and tunnel client are handled. A sign-in goes from
 * setLoginTarget through ApplyTarget and Login to OnXmppOpen; when the connection ends, OnClosed
 * chooses between a delayed retry and signing out. A generation number marks each connection, so
 * late callbacks of an old one are ignored. Tunnels survive a reconnect and end with a sign-out.
 */
#include "account/engine/JingleEngine.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>

#include "account/tasks/PeerRequestTasks.h"
#include "account/tasks/PingTask.h"
#include "account/tasks/StatusTasks.h"
#include "account/xmpp/XmppLog.h"
#include "account/xmpp/XmppPump.h"
#include "account/xmpp/XmppSocket.h"
#include "platform/GioApi.h"

namespace ql {

using namespace buzz;

namespace {

// Exactly "true" switches a setting on; "TRUE", "1" and an empty text count as off.
bool flag(const std::string& v) { return v == "true"; }

// The host's own addresses, without loopback and link-local ones.
std::vector<IPAddress> localAddresses() {
    std::vector<IPAddress> out;
    ifaddrs* list = nullptr;
    // On failure the list is simply empty, and the presence then carries no addresses.
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        // An interface without an address has a null pointer here.
        if (!i->ifa_addr) continue;
        if (i->ifa_addr->sa_family == AF_INET) {
            auto a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr;
            if ((ntohl(a.s_addr) >> 24) == 127) continue;
            out.emplace_back(a);
        } else if (i->ifa_addr->sa_family == AF_INET6) {
            auto a = reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr;
            // A link-local address means something on its own link alone, so it is of no use to a
            // peer elsewhere.
            if (IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_LINKLOCAL(&a)) continue;
            out.emplace_back(a);
        }
    }
    freeifaddrs(list);
    return out;
}

}  // namespace

JingleEngine::JingleEngine(JingleEngineDelegate* delegate) : delegate_(delegate) {
    stanzaLog_.setSink([this](const std::string& line) { Log(line); });
    // The core's diagnostics (never below info, never a secret) reach the delegate.
    std::weak_ptr<int> alive = alive_;
    SetXmppLogSink([this, alive](LoggingSeverity severity, const std::string& text) {
        if (severity < LS_INFO || alive.expired()) return;
        if (delegate_) delegate_->OnLog(text);
    });
}

JingleEngine::~JingleEngine() {
    // Comes first, so that the core's log lines stop reaching the delegate before the teardown
    // starts.
    SetXmppLogSink(nullptr);
    // Without a thread nothing was ever posted or signed in, so there is nothing to release.
    if (thread_) {
        // invoke waits for the work to finish. The release runs on the signalling thread because
        // the connection, connectors and monitor are used there.
        thread_->invoke([this] {
            // Cleared before Logout, so that nothing on the way down starts another sign-in.
            loginTarget_ = LOGIN_TARGET_NONE;
            Logout();
            // The loop walks a copy, because a connector that reports its end through
            // OnConnectorDisposed erases itself from the map.
            auto connectors = connectors_;
            for (auto& [id, c] : connectors) delete c;
            connectors_.clear();
            if (monitor_) {
                const GioApi* gio = gioApi();
                gio->signal_handler_disconnect(monitor_, monitorHandler_);
                gio->object_unref(monitor_);
                monitor_ = nullptr;
            }
            // Dropped on the signalling thread itself, so a posted task either ran before this or
            // finds the token expired; none can be halfway through.
            alive_.reset();
        });
        thread_->stop();
    }
}

// Makes the thread at first use, under m_. std::mutex is not recursive, so a caller that already
// holds m_ would deadlock here, as it would in post(), which calls this.
SignallingThread& JingleEngine::thread() {
    std::lock_guard<std::mutex> lk(m_);
    if (!thread_) {
        thread_ = std::make_unique<SignallingThread>();
        std::weak_ptr<int> alive = alive_;
        thread_->post([this, alive] {
            if (alive.expired()) return;
            // Network changes arrive on the thread-default context of whoever asks first.
            // Without GIO there are none to hear (and the connection fails with its own
            // message).
            const GioApi* gio = gioApi();
            if (!gio) return;
            // Takes a reference of its own, which the destructor gives back after it has
            // disconnected the handler.
            monitor_ = static_cast<GNetworkMonitor*>(gio->object_ref(gio->network_monitor_get_default()));
            monitorHandler_ = gio->signal_connect(monitor_, "network-changed",
                                               G_CALLBACK(+[](GNetworkMonitor*, gboolean, gpointer self) {
                                                   // The handler gets a bare pointer to the engine.
                                                   // That holds because the destructor disconnects it
                                                   // on this same thread before the engine goes.
                                                   static_cast<JingleEngine*>(self)->OnNetworkChanged();
                                               }),
                                               this);
        });
    }
    return *thread_;
}

// Queues fn for the signalling thread and drops it if the engine is gone by its turn, which is why
// the functions passed in may capture a plain `this`.
void JingleEngine::post(std::function<void()> fn) {
    std::weak_ptr<int> alive = alive_;
    thread().post([fn = std::move(fn), alive] {
        if (!alive.expired()) fn();
    });
}

bool JingleEngine::runOnSignallingThread(const std::function<void()>& fn) { return thread().invoke(fn); }

size_t JingleEngine::connectorCount() {
    size_t n = 0;
    // The call waits until the function has run, so writing to the local n through a reference
    // works.
    runOnSignallingThread([&] { n = connectors_.size(); });
    return n;
}

// Login works on a copy, so it doesn't hold m_ while it calls the delegate or anything else that
// takes the lock.
JingleEngine::Settings JingleEngine::settingsCopy() const {
    std::lock_guard<std::mutex> lk(m_);
    return settings_;
}

std::string JingleEngine::getJid() const {
    std::lock_guard<std::mutex> lk(m_);
    return jid_;
}

void JingleEngine::setServerSettings(const XmppServerSettings& settings) {
    std::lock_guard<std::mutex> lk(m_);
    settings_.server = settings;
}

void JingleEngine::setLoginTimeoutMs(unsigned ms) {
    std::lock_guard<std::mutex> lk(m_);
    settings_.loginTimeoutMs = ms;
}

// Stores one setting and ignores an unknown key. Connection and tunnel settings take effect at the
// next Login, those in settings_.own also at the next Announce; a changed service name triggers
// one at once while signed in.
void JingleEngine::setValueForKey(const char* value, const char* key) {
    if (!value || !key) return;
    const std::string k = key;
    const std::string v = value;
    bool announce = false;
    {
        std::lock_guard<std::mutex> lk(m_);
        Status& s = settings_.own;
        if (k == "JingleKVHostname") s.nickname = v;
        else if (k == "JingleKVResourceID") s.resourceId = v;
        else if (k == "JingleKVUsername") settings_.username = v;
        else if (k == "JingleKVPassword") settings_.password = v;
        else if (k == "JingleKVServiceName") {
            s.serviceName = v;
            announce = true;
        } else if (k == "JingleKVIsServer") s.isServer = flag(v);
        else if (k == "JingleKVIsClient") s.isClient = flag(v);
        else if (k == "JingleKVOSTyype") s.ostype = v;
        else if (k == "JingleKVAppName") s.appName = v;
        else if (k == "JingleKVVersion") s.appVersion = v;
        else if (k == "JingleKVSSHEnabled") s.sshEnabled = flag(v);
        else if (k == "JingleKVSSHUsername") s.sshUsername = v;
        else if (k == "JingleKVSSHTunnelPort") s.sshTunnelPort = v;
        else if (k == "JingleKVConnectionType") settings_.connectionType = v;
        else if (k == "JingleKVAutoManageVNCPwd") s.autoManageVNCPwd = flag(v);
        else if (k == "JingleKVEncryptionEnabled") s.encryptionEnabled = flag(v);
        else if (k == "JingleKVColorSettings") s.colorSettings = v;
        else if (k == "JingleKVVNCVersion") s.vncVersion = v;
        else if (k == "JingleKVSupportsDHAuth") s.supportsDHAuthentication = flag(v);
        else if (k == "JingleKVMacUsername") s.macUsername = v;
        else if (k == "JingleKVOSVersion") s.osVersion = v;
        else if (k == "JingleKVHostID") s.hostId = v;
        else if (k == "JingleKVRDPUsername") s.rdpUsername = v;
        else if (k == "JingleKVIceDialect") settings_.dialect = v == "RFC5245" ? tunnel::IceDialect::Rfc5245 : tunnel::IceDialect::Google;
        else if (k == "JingleKVIceRelayOnly") settings_.relayOnly = flag(v);
        else if (k == "JingleKVStanzaLog") settings_.stanzaLog = flag(v);
        else if (k == "JingleKVIceLocalAddresses") {
            IPList list;
            list.Split(v);
            // Replaces the whole list, so addresses from an earlier call don't linger.
            settings_.localAddresses.assign(list.items.begin(), list.items.end());
        }
    }
    // Must stay outside the locked block above, since post() reaches thread(), which takes m_
    // again.
    if (announce && loginState_ == LOGIN_STATE_SIGNED_IN) post([this] { Announce(); });
}

void JingleEngine::setLoginTarget(int target) {
    // The target is stored at once and applied later on the signalling thread. If 1 and then 0 are
    // set before that thread gets its turn, both runs of ApplyTarget see 0 and no sign-in starts.
    loginTarget_ = target;
    post([this] { ApplyTarget(); });
}

void JingleEngine::Log(const std::string& text) {
    if (delegate_) delegate_->OnLog(text);
}

void JingleEngine::SetState(int state) {
    // Stored before the callback, so a delegate that asks for the state gets the new one.
    loginState_ = state;
    if (delegate_) delegate_->OnLoginStateChange();
}

// Acts when the target and the state disagree. With a sign-in under way, open or waiting to retry,
// another non-zero target changes nothing now; OnClosed reads it when the connection ends.
void JingleEngine::ApplyTarget() {
    int target = loginTarget_;
    int state = loginState_;
    if (state == LOGIN_STATE_SIGNED_OUT && target != LOGIN_TARGET_NONE) {
        error_ = 0;
        reconnecting_ = false;
        // A sign-in asked for by the user starts with the shortest delay, whatever earlier
        // failures had built up.
        retryMs_ = kFirstRetryMs;
        Login();
    } else if (state != LOGIN_STATE_SIGNED_OUT && target == LOGIN_TARGET_NONE) {
        Logout();
    }
}

void JingleEngine::Login() {
    // Login may be called by a network change while the retry timer is still pending; without this
    // the timer would stay armed beside the new attempt.
    CancelRetry();
    if (loginTarget_ == LOGIN_TARGET_NONE) return;
    // Not TearDown: tunnels from the earlier connection have to live through a reconnect.
    CloseConnection();
    Settings s = settingsCopy();
    Jid own(s.username);
    own_ = s.own;
    // The first configured mail domain wins; without one, the domain of the account's own JID is
    // used.
    mailDomain_ = s.server.mailDomains.empty() ? own.domain() : s.server.mailDomains.front();
    ice_.dialect = s.dialect;
    ice_.forceRelay = s.relayOnly;
    ice_.localAddresses = s.localAddresses;
    stanzaLog_.setOwnJid(own.BareJid().Str());
    stanzaLog_.Reset();
    SetState(LOGIN_STATE_SIGNING_IN);

    XmppClientSettings cs;
    cs.set_user(own.node());
    cs.set_host(own.domain());
    // Application name, system type and resource ID make up the resource: "Quenlo", "linux" and
    // "bench42" give "Quenlo.linux.bench42". Two devices with the same three parts would ask for
    // the same resource.
    std::string resource = own_.appName + "." + own_.ostype + "." + own_.resourceId;
    cs.set_resource(resource);
    cs.set_pass(s.password);
    cs.set_login_timeout_ms(s.loginTimeoutMs);
    Log("Logging in using " + s.connectionType);
    s.server.apply(cs, s.connectionType);

    // The callbacks connected below keep this number by value. Once a later connection raises the
    // counter, what they still report no longer matches and is ignored.
    ++generation_;
    const uint64_t gen = generation_;
    closeHandled_ = false;
    wasOpen_ = false;
    pump_ = std::make_unique<XmppPump>();
    client_ = pump_->client();
    // Connected before DoLogin, so the log has the exchange from its first bytes. Switching the
    // setting later takes effect at the next sign-in.
    if (s.stanzaLog) {
        client_->SignalLogInput.connect([this](const char* d, int n) { stanzaLog_.FeedIn(d, size_t(n)); });
        client_->SignalLogOutput.connect([this](const char* d, int n) { stanzaLog_.FeedOut(d, size_t(n)); });
    }
    client_->SignalStateChange.connect([this, gen](int st) { OnXmppStateChange(st, gen); });
    auto socket = std::make_unique<XmppSocket>(TLS_ENABLED);
    // A lost connection may show up here or as the client's closed state. Both lead to OnClosed,
    // which acts on the first one.
    socket->SignalCloseEvent.connect([this, gen](int) { OnClosed(gen); });
    // Comes last: the signals are connected by now, so no early state change is missed.
    pump_->DoLogin(cs, std::move(socket));
}

void JingleEngine::OnXmppStateChange(int state, uint64_t gen) {
    // A report from a connection that has since been replaced must not touch the current one.
    if (gen != generation_) return;
    if (state == XmppEngine::STATE_OPEN) OnXmppOpen();
    else if (state == XmppEngine::STATE_CLOSED) OnClosed(gen);
}

// Sets up a freshly opened connection. The receiving tasks start before Announce, because a server
// answers the first presence with those of the account's other resources, which would otherwise
// find no receiver. The tasks go away with the client.
void JingleEngine::OnXmppOpen() {
    XmppClient* c = client_;
    auto* statusIn = new StatusInTask(c);
    statusIn->SignalStatus.connect([this](const Status& s) {
        if (delegate_) delegate_->OnRemoteStatusChange(s);
    });
    statusIn->Start();
    auto* wolIn = new WolInTask(c);
    wolIn->SignalWolRequest.connect([this](const Wol& w) {
        XmppLog(LS_INFO, "Received WOL request for device: " + w.macAddress);
        if (delegate_) delegate_->OnWolRequest(w);
    });
    wolIn->Start();
    auto* appList = new AppListInTask(c);
    appList->SignalAppList.connect([this](const AvailableList& l) {
        if (delegate_) delegate_->OnAppListUpdate(l);
    });
    appList->Start();
    auto* currentApp = new CurrentAppInTask(c);
    currentApp->SignalCurrentApp.connect([this](const CurrentApplication& a) {
        if (delegate_) delegate_->OnCurrentAppUpdate(a);
    });
    currentApp->Start();
    auto* exec = new ExecuteRequestInTask(c);
    exec->SignalExecuteRequest.connect([this](const ExecuteRequest& r) {
        if (delegate_) delegate_->OnExecuteRequest(r);
    });
    exec->Start();

    // The JID as the client has it after sign-in, since a server may assign another resource than
    // the one asked for.
    own_.jid = c->jid();
    own_.available = true;
    own_.hostMacAddress.clear();
    own_.routerMacAddress.clear();
    own_.hostIPs.SetFromAddresses(localAddresses());
    {
        std::lock_guard<std::mutex> lk(m_);
        // Written under the lock because getJid() may be called from other threads.
        jid_ = c->jid().Str();
    }
    Announce();

    // The tunnel client outlives the connections: tunnels opened over an earlier one go on
    // over their own paths, and take this connection for what they say to their peers.
    if (tunnelClient_) {
        tunnelClient_->awaitServers();
        tunnelClient_->Attach(c);
    } else {
        tunnelClient_ = std::make_unique<tunnel::TunnelSessionClient>(c, ice_);
        // Tunnels asked for before the server names its STUN and relay servers wait for them.
        tunnelClient_->awaitServers();
    }
    auto* info = new JingleInfoTask(c);
    info->RefreshJingleInfoNow();
    info->SignalJingleInfo.connect([this](const JingleInfo& i) { OnJingleInfo(i); });
    info->Start();

    wasOpen_ = true;
    reconnecting_ = false;
    // An open connection ends the run of failures, so the next drop is retried after the shortest
    // delay again.
    retryMs_ = kFirstRetryMs;
    error_ = 0;
    // Reported after jid_ and the tunnel client are in place, so a delegate that asks for a tunnel
    // right away finds both.
    SetState(LOGIN_STATE_SIGNED_IN);

    const uint64_t gen = generation_;
    ping_ = new PingTask(c, kPingPeriodMs, kPingTimeoutMs);
    ping_->SignalTimeout.connect([this, gen] {
        if (gen != generation_ || !client_) return;  // a ping of an older connection
        // Set before Disconnect, because OnClosed keeps this code instead of asking the client,
        // which would know nothing of the unanswered ping.
        error_ = ENGINE_ERROR_PING_TIMEOUT;
        ping_ = nullptr;
        client_->Disconnect();
    });
    ping_->Start();
}

void JingleEngine::Announce() {
    // Safe to call in other states: without an open connection it does nothing, and the next
    // OnXmppOpen announces the current settings.
    if (!client_ || client_->GetState() != XmppEngine::STATE_OPEN) return;
    {
        std::lock_guard<std::mutex> lk(m_);
        // Settings may have changed since the sign-in; the JID and addresses stay.
        Status fresh = settings_.own;
        fresh.jid = own_.jid;
        fresh.available = own_.available;
        fresh.hostIPs = own_.hostIPs;
        fresh.hostMacAddress = own_.hostMacAddress;
        fresh.routerMacAddress = own_.routerMacAddress;
        own_ = fresh;
    }
    // The previous presence task is removed first, so that two tasks don't announce different
    // versions of the status.
    if (statusOut_) client_->RemoveXmppTask(statusOut_);
    statusOut_ = new StatusOutTask(client_, mailDomain_);
    statusOut_->Prepare(own_);
    statusOut_->Start();
}

void JingleEngine::OnJingleInfo(const JingleInfo& info) {
    // An empty list keeps the servers known so far. ice_ is kept between sign-ins, so they also
    // serve a later connection until it names its own.
    if (!info.stunHosts.empty()) ice_.stunHosts = info.stunHosts;
    if (!info.relayHosts.empty()) ice_.relayHosts = info.relayHosts;
    if (tunnelClient_) tunnelClient_->setIceConfig(ice_);
}

// The connection closed (the client's state change or the socket's close, whichever
// comes first); once per connection.
void JingleEngine::OnClosed(uint64_t gen) {
    if (gen != generation_ || closeHandled_) return;
    closeHandled_ = true;
    // A ping time-out was noted before the engine itself closed the connection, and must not be
    // replaced by the client's own error.
    if (error_ != ENGINE_ERROR_PING_TIMEOUT && client_) {
        int sub = 0;
        error_ = MapXmppError(client_->GetError(&sub));
    }
    // Tunnels lose their way of signalling through this client, but stay alive until it is decided
    // below whether they end.
    if (tunnelClient_) tunnelClient_->Detach();
    // With LOGIN_TARGET_ONCE, a first attempt that fails has both flags false and is not repeated.
    // A drop after opening has wasOpen_ set and is retried. If that retry fails too, wasOpen_ is
    // false again, but reconnecting_ keeps the retries going.
    const int target = loginTarget_;
    // The same password would be refused again, so this ends the retries even with
    // LOGIN_TARGET_KEEP.
    const bool refused = error_ == ENGINE_ERROR_UNAUTHORIZED;
    // A sign-in that never opened is not tried again (with LOGIN_TARGET_ONCE); a connection
    // that dropped is, until an attempt opens again (the server may take a while to come
    // back) or the user signs out.
    const bool again =
        !refused && (target == LOGIN_TARGET_KEEP || (target == LOGIN_TARGET_ONCE && (wasOpen_ || reconnecting_)));
    // The objects of the closed connection go on the next turn (we are inside them now).
    // While the engine signs in again the tunnels stay; signed out, they end too.
    std::weak_ptr<int> alive = alive_;
    thread().post([this, alive, gen, again] {
        // If another Login or Logout has run by then, the generation has moved on and the old
        // connection is already released. Without the check this would close the new one.
        if (alive.expired() || gen != generation_) return;
        if (again) CloseConnection();
        else TearDown();
    });
    if (again) {
        reconnecting_ = true;
        SetState(LOGIN_STATE_RETRY_WAIT);
        ScheduleRetry();
    } else {
        reconnecting_ = false;
        SetState(LOGIN_STATE_SIGNED_OUT);
    }
}

void JingleEngine::ScheduleRetry() {
    CancelRetry();
    std::weak_ptr<int> alive = alive_;
    // The current delay is used first and doubled for the next time: with kFirstRetryMs the waits
    // are 1, 2, 4 times that value, up to kMaxRetryMs.
    const unsigned delay = retryMs_;
    retryMs_ = std::min(kMaxRetryMs, retryMs_ * 2);
    retryTimer_ = contextPost(
        thread().context(),
        [this, alive] {
            if (alive.expired()) return;
            // The timer has fired, so its reference is given back and the pointer cleared.
            // Otherwise the CancelRetry in Login would release it a second time.
            g_source_unref(retryTimer_);
            retryTimer_ = nullptr;
            // A retry is due only while the engine still waits for one; in another state it has
            // signed out or is already signing in.
            if (loginState_ == LOGIN_STATE_RETRY_WAIT) Login();
        },
        delay, true);
}

void JingleEngine::CancelRetry() {
    if (!retryTimer_) return;
    // Destroying the source takes it off its context, so the callback can't run any more; the
    // unref then gives back the engine's own reference.
    g_source_destroy(retryTimer_);
    g_source_unref(retryTimer_);
    retryTimer_ = nullptr;
}

// A new network is a good reason to skip the rest of a retry delay. While signed in, an immediate
// ping finds out early whether the connection survived the change. In other states there is
// nothing to do.
void JingleEngine::OnNetworkChanged() {
    if (loginState_ == LOGIN_STATE_RETRY_WAIT) {
        retryMs_ = kFirstRetryMs;
        Login();
    } else if (loginState_ == LOGIN_STATE_SIGNED_IN && ping_) {
        ping_->PingNow();
    }
}

void JingleEngine::networkChanged() {
    // Goes through post() so that it may be called from other threads; the monitor's handler calls
    // OnNetworkChanged directly.
    post([this] { OnNetworkChanged(); });
}

// Releases everything of the current connection: tunnels first, then the client with its
// tasks and socket.
void JingleEngine::TearDown() {
    if (tunnelClient_) {
        // Connectors were given a plain pointer to the tunnel client when they were made, so they
        // must drop it before the object goes.
        for (auto& [id, c] : connectors_) c->ForgetTunnelClient();
        tunnelClient_.reset();
    }
    CloseConnection();
}

// Releases the client of the current connection with its tasks and socket. The tunnel
// client stays (detached until the next connection opens), and with it every tunnel.
void JingleEngine::CloseConnection() {
    // Detached before the pump goes, so the tunnel client is not left with a pointer to a deleted
    // client.
    if (tunnelClient_) tunnelClient_->Detach();
    if (pump_) {
        ++generation_;  // what the closing client still reports is old news
        // A second barrier besides the generation: a close reported from within DoDisconnect must
        // not start a retry.
        closeHandled_ = true;
        pump_->DoDisconnect();
        pump_.reset();
    }
    // These three point into objects that went with the pump. Announce, the send methods and
    // OnNetworkChanged test them for null before use.
    client_ = nullptr;
    statusOut_ = nullptr;
    ping_ = nullptr;
}

// Ends everything and reports the signed-out state. The retry timer goes first, and connectors are
// shut down while the tunnel client they use still exists.
void JingleEngine::Logout() {
    CancelRetry();
    reconnecting_ = false;
    // A copy again, because a connector that is disposed of during Shutdown removes itself from
    // the map.
    auto connectors = connectors_;
    for (auto& [id, c] : connectors) c->Shutdown();
    TearDown();
    stanzaLog_.Free();
    // No event when the engine was signed out already, as when an idle one is destroyed.
    if (loginState_ != LOGIN_STATE_SIGNED_OUT) {
        // Signing out is not an error, so an old code is cleared, except for a ping time-out,
        // which stays readable.
        if (error_ != ENGINE_ERROR_PING_TIMEOUT) error_ = 0;
        SetState(LOGIN_STATE_SIGNED_OUT);
    }
}

// --- Tunnels ----------------------------------------------------------------------------

void JingleEngine::listenOnLocalLoopbackAndConnectToRemoteJID(const std::string& jid, int serviceType,
                                                              int delegateId) {
    post([this, jid, serviceType, delegateId] { Listen(jid, serviceType, delegateId); });
}

void JingleEngine::Listen(const std::string& jid, int serviceType, int delegateId) {
    auto it = connectors_.find(delegateId);
    if (it != connectors_.end()) {
        // A new request under the same ID replaces the old one, which ends unheard.
        tunnel::JingleSocketConnector* old = it->second;
        // Taken out of the map before Shutdown, so idOf no longer finds it and its closing is not
        // reported under the ID the new request is about to use.
        connectors_.erase(it);
        old->Shutdown();
    }
    // The pointer is null when no connection has opened since the start or the last sign-out.
    auto* c = new tunnel::JingleSocketConnector(this, tunnelClient_.get(), jid, serviceType);
    // Entered before Listen, because the connector may report its port from within that call;
    // without an entry idOf gives -1 and the report would be lost.
    connectors_[delegateId] = c;
    c->Listen();
}

void JingleEngine::closeTunnel(int delegateId) {
    post([this, delegateId] {
        auto it = connectors_.find(delegateId);
        if (it == connectors_.end()) return;
        tunnel::JingleSocketConnector* c = it->second;
        // Erased first here too, so a close that the caller asked for brings no OnTunnelClosed
        // event.
        connectors_.erase(it);
        c->Shutdown();
    });
}

// Finds the request ID by a walk through the map. -1 stands for a connector no longer listed, and
// the callbacks below take a negative ID to mean that, so request IDs must be zero or more.
int JingleEngine::idOf(tunnel::JingleSocketConnector* c) const {
    for (auto& [id, conn] : connectors_)
        if (conn == c) return id;
    return -1;
}

void JingleEngine::OnConnectorDisposed(tunnel::JingleSocketConnector* c) {
    for (auto it = connectors_.begin(); it != connectors_.end(); ++it) {
        // Matched by pointer, not by ID: when a replaced connector is disposed of late, the new
        // one under the same ID stays in the map.
        if (it->second == c) {
            connectors_.erase(it);
            return;
        }
    }
}

void JingleEngine::OnLocalListening(int port, tunnel::JingleSocketConnector* c) {
    int id = idOf(c);
    if (id >= 0 && delegate_) delegate_->OnLocalListening(port, id);
}

void JingleEngine::OnTunnelAccepted(tunnel::JingleSocketConnector* c) {
    int id = idOf(c);
    if (id >= 0 && delegate_) delegate_->OnTunnelAccepted(c->remote_jid(), id);
}

void JingleEngine::OnIncomingTunnel(tunnel::JingleSocketConnector* c) {
    int id = idOf(c);
    if (id >= 0 && delegate_) delegate_->OnIncomingTunnel(c->remote_jid(), id);
}

void JingleEngine::OnTunnelClosed(tunnel::JingleSocketConnector* c) {
    int id = idOf(c);
    if (id >= 0 && delegate_) delegate_->OnTunnelClosed(id);
}

// --- Requests to a peer ---------------------------------------------------------------

void JingleEngine::sendWolRequest(const Wol& wol) {
    post([this, wol] { SendWol(wol); });
}

void JingleEngine::sendExecuteRequest(const ExecuteRequest& request) {
    post([this, request] { SendExecute(request); });
}

void JingleEngine::SendWol(const Wol& wol) {
    // Checked when the posted work runs, not when the request was made. A request outside a
    // signed-in connection is dropped without a report to the caller.
    if (loginState_ != LOGIN_STATE_SIGNED_IN || !client_) return;
    XmppLog(LS_INFO, "Sending WOL request to: " + wol.jid.Str() + " for device: " + wol.macAddress);
    auto* t = new WolOutTask(client_);
    t->Prepare(wol);
    t->Start();
}

void JingleEngine::SendExecute(const ExecuteRequest& request) {
    // The same rule as for wake requests: nothing is kept for a later sign-in.
    if (loginState_ != LOGIN_STATE_SIGNED_IN || !client_) return;
    auto* t = new ExecuteRequestOutTask(client_);
    t->Prepare(request);
    t->Start();
}

}  // namespace ql
