// The bridge between the account engine and the user-interface side: the object the
// account managers own and drive. Its methods take plain texts and numbers and hand the
// engine copies; the engine's events come back to the JingleClientDelegate on the thread
// that made the client (the main thread), in the order they happened, with records
// turned into Value dictionaries. The signalling thread never waits for that thread.
//
// Calling order: make the client (on the thread that is to receive the events, which
// must run its RunLoop), set the delegate, hand over the settings with setValue, then
// setLoginTarget(1) to sign in and setLoginTarget(0) to sign out. Tunnels and requests to
// a peer while signed in.
//
// Events (all on the creating thread; texts are always valid UTF-8, invalid bytes
// replaced by U+FFFD):
// - OnLoginStateChange(): getLoginState() and getError() now give the state and error of
//   this change (0 signed out, 1 signed in, 2 signing in, 4 waiting to sign in again;
//   errors 13 credentials refused, 14 network time-out, 15 ping unanswered, 17
//   connection closed or failed, 18 stream ended by the server, other client codes as
//   they are).
// - OnRemoteStatusChange(presence): one presence of another resource of the account, as
//   a dictionary with the 23 keys "jid", "bareJID", "nickname" ("Upgrade Required" for
//   an out-of-date companion), "ostype", "available", "isServer", "isClient",
//   "sshEnabled", "sshUsername", "sshTunnelPort", "autoManageVNCPwd",
//   "encryptionEnabled", "colorSettings", "hostMacAddress", "routerMacAddress",
//   "supportsDHAuthentication", "macUsername", "rdpUsername", "vncVersion", "osVersion",
//   "hostId", "serviceName" (texts and booleans) and "hostIPs" (array of texts).
// - OnLocalListening({"port", "delegateID"}): the loopback port of a tunnel request; port
//   0 when no tunnel can be made (not signed in, no port).
// - OnTunnelAccepted({"jid", "delegateID"}): the tunnel opened and relays.
// - OnTunnelClosed(delegateID): the tunnel (or its listener) closed.
// - OnExecuteRequest(text), OnCurrentAppUpdate(application name): from a companion.
// - OnAppListUpdate({"jid", "apps": [{"name", "displayName"}...]}): a companion's list of
//   applications.
// - OnJingleListenerStopped(): declared for completeness; never sent.
// - OnLog(line): one line for the application log (no secrets), only when
//   implementsOnLog() answers true.
// A wake request that a companion of the account addresses to this device goes to
// WOLManager::sendWakeOnLanTo, not to the delegate.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "account/engine/JingleEngine.h"
#include "account/engine/MACAddress.h"
#include "platform/Value.h"

namespace ql {

class RunLoop;

class JingleClientDelegate {
public:
    virtual ~JingleClientDelegate() = default;
    virtual void OnLoginStateChange() = 0;
    virtual void OnRemoteStatusChange(const Value& presence) = 0;
    virtual void OnJingleListenerStopped() = 0;
    virtual void OnLocalListening(const Value& info) = 0;
    virtual void OnTunnelAccepted(const Value& info) = 0;
    virtual void OnTunnelClosed(int delegateId) = 0;
    virtual void OnExecuteRequest(const std::string& request) = 0;
    virtual void OnAppListUpdate(const Value& list) = 0;
    virtual void OnCurrentAppUpdate(const std::string& name) = 0;
    // Optional.
    virtual bool implementsOnLog() const { return false; }
    virtual void OnLog(const std::string& line) { (void)line; }
};

class JingleClient {
public:
    // Events go to the calling thread's RunLoop. The engine starts with the server
    // settings of the user defaults (XmppServerSettings::fromDefaults and
    // "login_timeout_ms").
    JingleClient();
    ~JingleClient();
    JingleClient(const JingleClient&) = delete;
    JingleClient& operator=(const JingleClient&) = delete;

    // One engine setting (see JingleEngine::setValueForKey). A null key or value is
    // logged (without the value) and ignored.
    void setValue(const char* value, const char* key);
    void setLoginTarget(int target);
    // As of the last OnLoginStateChange delivered on the creating thread.
    int getLoginState() const { return loginState_; }
    int getError() const { return error_; }
    std::string getJIDStr() const;
    std::string getBareJIDStr() const;

    void listenOnLocalLoopbackAndConnectToRemoteJID(const std::string& jid, int serviceType, int delegateId);
    // Closes the loopback listener or tunnel of a request (see JingleEngine::closeTunnel).
    void closeTunnel(int delegateId);
    void sendWolRequestToMACAddress(const MACAddress& mac, const std::vector<std::string>& ips,
                                    const std::string& jid);
    void sendExecuteRequest(const std::string& request, const std::string& jid);
    void sendFileLaunchRequest(const std::string& file, const std::string& jid);
    void closeRelay() {}

    JingleClientDelegate* delegate() const { return delegate_; }
    void setDelegate(JingleClientDelegate* delegate) { delegate_ = delegate; }

    JingleEngine& engine() { return *engine_; }

    // The dictionaries of the events.
    static Value presenceDictionary(const buzz::Status& status);
    static Value appListDictionary(const buzz::AvailableList& list);
    static std::string validText(const std::string& text);

private:
    class Relay;
    friend class Relay;

    uint64_t loop_;  // the creating thread's run loop, by its id
    JingleClientDelegate* delegate_ = nullptr;
    int loginState_ = 0;
    int error_ = 0;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::unique_ptr<Relay> relay_;
    std::unique_ptr<JingleEngine> engine_;
};

}  // namespace ql
