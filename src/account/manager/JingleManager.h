// The user-interface side's one point of contact with the account link. JingleManager
// owns the account client (and through it the engine), keeps the account's user name,
// password and save-password choice, turns sign-in, sign-out and tunnel requests into
// calls on the client and receives every engine event on the thread that made it (the
// main thread). What describes this device to the account comes from six getters of a
// subclass; the application's one subclass is account::JingleServerManager below, the
// process-wide account manager behind ql::JingleServerManager::sharedJingleServerManager().
//
// The names sit in namespace ql::account: ql::JingleServerManager is the interface the
// catalogue, the session and the screens use, account::JingleServerManager the account
// manager that implements it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "account/engine/JingleClient.h"
#include "catalogue/AccountServices.h"
#include "catalogue/ServerInfo.h"
#include "platform/ui/Alert.h"
#include "session/ConnectionController.h"

namespace ql::account {

class JingleManager : public ql::JingleServerManager, public JingleClientDelegate {
public:
    // A subclass calls start() from its own constructor, once its getters answer: it writes
    // the starting line to the log and makes the client on the calling thread (which must
    // run its RunLoop).
    JingleManager();
    ~JingleManager() override;
    JingleManager(const JingleManager&) = delete;
    JingleManager& operator=(const JingleManager&) = delete;

    JingleClient& jingleClient() { return *client_; }
    const JingleClient& jingleClient() const { return *client_; }

    // ql::JingleServerManager
    std::string username() const override { return username_; }
    void setUsername(const std::string& username) override { username_ = username; }
    std::string password() const override { return password_; }
    void setPassword(const std::string& password) override { password_ = password; }
    bool savePassword() const override { return savePassword_; }
    void setSavePassword(bool save) override { savePassword_ = save; }
    int loginState() const override { return client_->getLoginState(); }
    int loginError() const override { return client_->getError(); }
    void attemptAutoLogin() override;
    void logout() override;
    bool userRequestedStateChange() override;
    bool connectToJID(const std::string& jid, int serviceType) override;
    void sendExecuteRequest(const std::string& request, const std::string& jid) override;

    // Hands the client the twelve settings (and the diagnostics switch of the stanza log)
    // and signs in once.
    void login();

    // The identifier the next tunnel request gets; each request takes one.
    int globalDelegateID() const { return globalDelegateID_; }

    // JingleClientDelegate: the base's answers.
    void OnLoginStateChange() override = 0;
    void OnRemoteStatusChange(const Value& presence) override { (void)presence; }
    void OnJingleListenerStopped() override {}
    void OnLocalListening(const Value& info) override = 0;
    void OnTunnelAccepted(const Value& info) override { (void)info; }
    void OnTunnelClosed(int delegateId) override { (void)delegateId; }
    void OnExecuteRequest(const std::string& request) override { (void)request; }
    void OnAppListUpdate(const Value& list) override { (void)list; }
    void OnCurrentAppUpdate(const std::string& name) override { (void)name; }
    bool implementsOnLog() const override { return true; }
    // Writes the text to the application log as one line (the log stamps it with the time),
    // without console echo. The account password never reaches the log: should a line hold
    // it, it is replaced.
    void OnLog(const std::string& line) override;

    // The user-defaults key of the diagnostics switch that writes the account's XMPP
    // traffic (its secrets left out) to the log; off when absent.
    static constexpr const char* kStanzaLogDefaultsKey = "xmppStanzaLog";

protected:
    // What describes this device to the account.
    virtual std::string connectionType() const = 0;
    virtual std::string serviceName() const = 0;
    virtual std::string osType() const = 0;
    virtual std::string deviceName() const = 0;
    virtual std::string isServer() const = 0;
    virtual std::string isClient() const = 0;

    // The starting line, then the client.
    void start();

private:
    std::unique_ptr<JingleClient> client_;
    std::string username_;
    std::string password_;
    bool savePassword_ = true;
    int globalDelegateID_ = 0;
};

class JingleServerManager : public JingleManager {
public:
    JingleServerManager();
    ~JingleServerManager() override;

    // ql::JingleServerManager
    bool userRequestedStateChange() override;
    bool connectToJID(const std::string& jid, int serviceType) override;
    std::shared_ptr<JingleLoginView> makeLoginView(ViewController& parent) override;
    std::vector<std::string> mailDomains() const override;
    bool hasAuthenticated() const override;
    std::string authenticationID() const override;
    bool ignoreJingleErrors() const override { return ignoreJingleErrors_; }
    void setIgnoreJingleErrors(bool ignore) override { ignoreJingleErrors_ = ignore; }

    // Checks the user name and password before a sign-in; an alert says what is wrong.
    bool preprocessCredentials();
    // The alert of a sign-in that ended with `code`.
    void handleError(int code);

    // JingleClientDelegate
    void OnLoginStateChange() override;
    void OnRemoteStatusChange(const Value& presence) override;
    void OnLocalListening(const Value& info) override;
    void OnAppListUpdate(const Value& list) override;
    void OnCurrentAppUpdate(const std::string& name) override { (void)name; }

    // A server record of the catalogue's defaults filled from a presence dictionary of a
    // computer of the account (type 2).
    static ServerInfoRef serverFromPresence(const Value& presence);
    // "DOMAIN\user": the domain before the first backslash, the user name after it.
    static void splitRdpUsername(const std::string& text, std::string& domain, std::string& user);

    // Where the connection method comes from (by default the catalogue's option).
    void setConnectionTypeSource(std::function<int()> source) { connectionTypeSource_ = std::move(source); }

protected:
    std::string connectionType() const override;
    std::string serviceName() const override { return "vnc"; }
    std::string osType() const override;
    std::string deviceName() const override;
    std::string isServer() const override { return "false"; }
    std::string isClient() const override { return "true"; }

private:
    void showAlert(const std::string& titleKey, const std::string& messageKey);

    // The last application list each computer announced. A companion announces it when
    // this device signs in, before any session: a session started later gets it then.
    static constexpr size_t kMaxApplicationLists = 64;
    std::map<std::string, ConnectionController::ApplicationList> applicationLists_;

    bool ignoreJingleErrors_ = false;
    // The tunnel request of the session now connecting: only its port is taken.
    int pendingDelegateId_ = -1;
    std::string pendingJid_;
    std::function<int()> connectionTypeSource_;
};

}  // namespace ql::account
