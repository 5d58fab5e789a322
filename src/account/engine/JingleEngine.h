// The account link: signs the device in to the user's XMPP account, keeps the connection
// alive with pings and signs in again when it drops, runs the application's presence,
// wake and execute tasks, and opens peer-to-peer tunnels to the account's companion
// servers from loopback ports under the delegate IDs its caller chooses. Every event
// reaches one JingleEngineDelegate.
//
// A tunnel needs the XMPP connection only to be set up: once open it runs over its own
// peer-to-peer path, so it outlives a drop of the connection and the sign-in after it.
// Only signing out (or ending signed out, its credentials refused) closes the tunnels.
//
// Threads: the engine's state lives on its signalling thread (a GLib main context), made
// at the first sign-in or tunnel request and stopped when the engine is destroyed. The
// public operations may be called from any one other thread (the bridge's): they store
// settings or post a command with copies of their arguments, and the getters read a
// snapshot. Delegate callbacks run on the signalling thread.
#pragma once

#include <gio/gio.h>
#include <glib.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "account/tasks/JingleInfoTask.h"
#include "account/tunnel/JingleSocketConnector.h"
#include "account/tunnel/TunnelSessionClient.h"
#include "account/xmpp/PeerRecords.h"
#include "account/xmpp/SignallingThread.h"
#include "account/xmpp/StanzaLog.h"
#include "account/xmpp/XmppServerSettings.h"

namespace ql::buzz {
class XmppPump;
class XmppClient;
class StatusOutTask;
class PingTask;
}  // namespace ql::buzz

namespace ql {

class JingleEngineDelegate {
public:
    virtual ~JingleEngineDelegate() = default;
    virtual void OnLoginStateChange() = 0;
    virtual void OnRemoteStatusChange(const buzz::Status& status) = 0;
    virtual void OnWolRequest(const buzz::Wol& wol) = 0;
    virtual void OnAppListUpdate(const buzz::AvailableList& list) = 0;
    virtual void OnExecuteRequest(const buzz::ExecuteRequest& request) = 0;
    virtual void OnCurrentAppUpdate(const buzz::CurrentApplication& app) = 0;
    virtual void OnIncomingTunnel(const std::string& jid, int delegateId) = 0;
    virtual void OnTunnelAccepted(const std::string& jid, int delegateId) = 0;
    virtual void OnTunnelClosed(int delegateId) = 0;
    virtual void OnJingleListenerStopped() = 0;
    virtual void OnLocalListening(int port, int delegateId) = 0;
    virtual void OnLog(const std::string& text) = 0;
};

class JingleEngine : private tunnel::JingleSocketConnectorDelegate {
public:
    enum LoginState {
        LOGIN_STATE_SIGNED_OUT = 0,
        LOGIN_STATE_SIGNED_IN = 1,
        LOGIN_STATE_SIGNING_IN = 2,
        LOGIN_STATE_RETRY_WAIT = 4,
    };
    enum LoginTarget { LOGIN_TARGET_NONE = 0, LOGIN_TARGET_ONCE = 1, LOGIN_TARGET_KEEP = 2 };

    static constexpr unsigned kPingPeriodMs = 20000;
    static constexpr unsigned kPingTimeoutMs = 10000;
    // Sign-in attempts after a drop: 1 s, then doubling up to a minute, until one opens or
    // the target becomes LOGIN_TARGET_NONE (also with LOGIN_TARGET_ONCE, whose first sign-in
    // is not tried again when it fails).
    static constexpr unsigned kFirstRetryMs = 1000;
    static constexpr unsigned kMaxRetryMs = 60000;

    explicit JingleEngine(JingleEngineDelegate* delegate);
    // Signs out, closes every tunnel and stops the signalling thread.
    ~JingleEngine();
    JingleEngine(const JingleEngine&) = delete;
    JingleEngine& operator=(const JingleEngine&) = delete;

    // One setting. The keys of the account manager ("JingleKVUsername", ...,
    // "JingleKVConnectionType") and two of the tunnels: "JingleKVIceDialect" ("RFC5245"
    // for standard STUN/TURN servers; anything else is the Google-compatible dialect that
    // companion servers speak), "JingleKVIceRelayOnly" ("true": relayed paths only) and
    // "JingleKVIceLocalAddresses" (the host addresses ICE may use, joined with ";"; empty
    // for every interface but loopback). "JingleKVStanzaLog" ("true": the XMPP traffic,
    // with its secrets left out, goes to the log from the next sign-in; off by default).
    // A flag is true for the value "true" only. Unknown keys and null texts are ignored.
    void setValueForKey(const char* value, const char* key);
    // Where the account's server is; read at each sign-in.
    void setServerSettings(const buzz::XmppServerSettings& settings);
    void setLoginTimeoutMs(unsigned ms);

    void setLoginTarget(int target);
    int getLoginState() const { return loginState_.load(); }
    int getError() const { return error_.load(); }
    // The full JID the server bound at the latest sign-in ("" before the first).
    std::string getJid() const;

    // Opens a loopback listener for a tunnel to `jid` (0 VNC, 1 RDP) and reports its port
    // under `delegateId` (0 when no tunnel can be made: never signed in or signed out, no
    // port). A tunnel asked for while the connection is down waits for it to open again.
    void listenOnLocalLoopbackAndConnectToRemoteJID(const std::string& jid, int serviceType, int delegateId);
    // Closes the listener or tunnel made under `delegateId`, if there is one; nothing is
    // reported for it afterwards.
    void closeTunnel(int delegateId);
    // Requests to a peer; dropped unless signed in.
    void sendWolRequest(const buzz::Wol& wol);
    void sendExecuteRequest(const buzz::ExecuteRequest& request);
    // The host's network changed: a pending retry runs now, an open connection is pinged.
    void networkChanged();

    // Runs fn on the signalling thread and waits (tests and diagnostics).
    bool runOnSignallingThread(const std::function<void()>& fn);
    size_t connectorCount();

private:
    struct Settings {
        buzz::Status own;
        std::string username, password;
        std::string connectionType = buzz::kConnectionHTTP;
        tunnel::IceDialect dialect = tunnel::IceDialect::Google;
        bool relayOnly = false;
        bool stanzaLog = false;
        std::vector<std::string> localAddresses;
        buzz::XmppServerSettings server;
        unsigned loginTimeoutMs = 60000;
    };

    SignallingThread& thread();
    void post(std::function<void()> fn);
    Settings settingsCopy() const;

    // On the signalling thread.
    void ApplyTarget();
    void Login();
    void Logout();
    void OnXmppStateChange(int state, uint64_t generation);
    void OnXmppOpen();
    void OnClosed(uint64_t generation);
    void TearDown();
    void CloseConnection();
    void ScheduleRetry();
    void CancelRetry();
    void Announce();
    void OnJingleInfo(const buzz::JingleInfo& info);
    void SetState(int state);
    void Log(const std::string& text);
    void Listen(const std::string& jid, int serviceType, int delegateId);
    void SendWol(const buzz::Wol& wol);
    void SendExecute(const buzz::ExecuteRequest& request);
    void OnNetworkChanged();
    int idOf(tunnel::JingleSocketConnector* c) const;

    // JingleSocketConnectorDelegate
    void OnConnectorDisposed(tunnel::JingleSocketConnector* c) override;
    void OnLocalListening(int port, tunnel::JingleSocketConnector* c) override;
    void OnTunnelAccepted(tunnel::JingleSocketConnector* c) override;
    void OnTunnelClosed(tunnel::JingleSocketConnector* c) override;
    void OnIncomingTunnel(tunnel::JingleSocketConnector* c) override;

    JingleEngineDelegate* delegate_;
    mutable std::mutex m_;  // settings_, jid_, thread_ creation
    Settings settings_;
    std::string jid_;
    std::unique_ptr<SignallingThread> thread_;
    std::atomic<int> loginState_{LOGIN_STATE_SIGNED_OUT};
    std::atomic<int> loginTarget_{LOGIN_TARGET_NONE};
    std::atomic<int> error_{0};

    // Signalling-thread state.
    std::unique_ptr<buzz::XmppPump> pump_;
    buzz::XmppClient* client_ = nullptr;
    buzz::StatusOutTask* statusOut_ = nullptr;
    buzz::PingTask* ping_ = nullptr;
    std::unique_ptr<tunnel::TunnelSessionClient> tunnelClient_;
    tunnel::IceConfig ice_;
    buzz::Status own_;
    std::string mailDomain_;
    buzz::StanzaLog stanzaLog_;
    uint64_t generation_ = 0;
    bool closeHandled_ = true;
    bool wasOpen_ = false;
    bool reconnecting_ = false;  // attempts after a dropped connection are under way
    GSource* retryTimer_ = nullptr;
    unsigned retryMs_ = kFirstRetryMs;
    GNetworkMonitor* monitor_ = nullptr;
    gulong monitorHandler_ = 0;
    std::map<int, tunnel::JingleSocketConnector*> connectors_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace ql
