// What the catalogue, the application delegate, the session and the account tab use of the
// account subsystem: the account manager's sign-in values, its login state and sign-in
// form, tunnels to the account's computers, and the Wake-on-LAN component. The account
// subsystem registers its implementations at start-up (registerAccountServices), before
// the catalogue is first used; without them (some tests) a plain holder of the sign-in
// values stands in for the account manager and there is no wake component.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/View.h"

namespace ql {

inline constexpr const char* kJingleUserChangeNotification = "JingleUserChange";
inline constexpr const char* kWOLManagerWakeTimeoutNotification = "kWOLManagerWakeTimeoutNotification";
// Object: the record (ServerInfoRef) whose wakeability changed.
inline constexpr const char* kWOLManagerWakeabilityChangedNotification = "kWOLManagerWakeabilityChangedNotification";
// Posted on the main thread whenever the account's login state changes (no object).
inline constexpr const char* kJingleLoginStateChangeNotification = "JingleLoginStateChange";
// Posted on the main thread when the signed-in state or its user name changes (no object).
inline constexpr const char* kAuthenticationChangedNotification = "AuthenticationChangedNotification";

class ServerInfo;
class ViewController;

// The account tab's sign-in form (e-mail address, password, save-password switch), laid
// over the tab's table and shown or hidden by its alpha.
class JingleLoginView : public View {
public:
    using View::View;
    // Copies the form into the account manager and signs in (when signed out and the
    // values pass) or out. True when a change was started.
    virtual bool attemptStateChange() = 0;
    // Brings the form up to date with the account state.
    virtual void updateUI() {}
};

class JingleServerManager {
public:
    virtual ~JingleServerManager() = default;

    // The account's user name (its address in e-mail form); empty when none is set.
    virtual std::string username() const = 0;
    virtual void setUsername(const std::string& username) = 0;
    // The account password as the account screen or the catalogue stored it.
    virtual std::string password() const = 0;
    virtual void setPassword(const std::string& password) = 0;
    // Whether the account password is kept.
    virtual bool savePassword() const = 0;
    virtual void setSavePassword(bool save) = 0;

    // The account engine's login state: 0 signed out, 1 signed in, 2 signing in, 4 retry
    // pending. The stand-in is always signed out.
    virtual int loginState() const { return 0; }
    // Signs in when the user name and password are set, the password is saved and the
    // account is signed out; otherwise nothing.
    virtual void attemptAutoLogin() {}
    // Signs out (login target 0).
    virtual void logout() {}
    // Whether the authentication state counts the account as signed in.
    virtual bool hasAuthenticated() const { return loginState() == 1; }
    // The account tab's sign-in form for `parent`: what the registered form factory makes;
    // null while there is no account engine or no form.
    virtual std::shared_ptr<JingleLoginView> makeLoginView(ViewController& parent) {
        (void)parent;
        return nullptr;
    }

    // The last sign-in's error code (0 none; 13 credentials refused, 14 network time-out,
    // 15 ping unanswered, 17 connection closed or failed, 18 stream ended by the server).
    virtual int loginError() const { return 0; }
    // The user's request to sign in or out (the form's button): signed out, it checks the
    // user name and password (an alert says what is wrong, and false comes back) and
    // signs in; otherwise it signs out. True when a change was started.
    virtual bool userRequestedStateChange() { return false; }
    // The account provider's mail domains (a setting; the first is the main one). A form
    // completes a bare user name ("name") with "@" and defaultMailDomain().
    virtual std::vector<std::string> mailDomains() const { return {}; }
    virtual std::string defaultMailDomain() const {
        auto d = mailDomains();
        return d.empty() ? std::string() : d.front();
    }
    // The signed-in user name (empty while signed out), as the authentication state keeps it.
    virtual std::string authenticationID() const { return std::string(); }
    // While on, a failed sign-in shows no alert (the application is in the background).
    virtual bool ignoreJingleErrors() const { return false; }
    virtual void setIgnoreJingleErrors(bool ignore) { (void)ignore; }

    // Opens a loopback port tunnelled to the account computer `jid` (0 VNC, 1 RDP) for the
    // current session controller, which is told the port when it is known. False when no
    // tunnel can be asked for (empty JID, no account engine): the caller reports it.
    virtual bool connectToJID(const std::string& jid, int serviceType) {
        (void)jid;
        (void)serviceType;
        return false;
    }
    // Asks the account computer `jid` to start an application.
    virtual void sendExecuteRequest(const std::string& request, const std::string& jid) {
        (void)request;
        (void)jid;
    }

    // The sign-in form's maker, registered at start-up by the screens that build it.
    using LoginViewFactory = std::function<std::shared_ptr<JingleLoginView>(ViewController& parent)>;
    static void registerLoginViewFactory(LoginViewFactory factory);
    static LoginViewFactory loginViewFactory();

    // The registered account manager, or the stand-in.
    static std::shared_ptr<JingleServerManager> sharedJingleServerManager();
    static void registerShared(std::shared_ptr<JingleServerManager> manager);
};

class WOLManagerDelegate {
public:
    virtual ~WOLManagerDelegate() = default;
    // The account's computers (the catalogue's account list), read at each sign-in.
    virtual std::vector<std::shared_ptr<ServerInfo>> accountServers() { return {}; }
};

class WOLManager {
public:
    virtual ~WOLManager() = default;
    // Stored only; the delegate is not owned.
    virtual void setDelegate(WOLManagerDelegate* delegate) = 0;
    // Asks the online computers behind the same router to wake the record's computer; the
    // record's isWaking says how it goes.
    virtual void sendWakeOnLanToServer(const std::shared_ptr<ServerInfo>& server) { (void)server; }

    // The registered wake component, or nullptr when none is registered.
    static std::shared_ptr<WOLManager> sharedManager();
    // A companion of the account asked this device to wake the computer with this MAC
    // address: the request is written to the log; this device sends nothing. Any thread.
    static void sendWakeOnLanTo(const std::string& macAddress);
    static void registerShared(std::shared_ptr<WOLManager> manager);
};

}  // namespace ql
