// What the catalogue, the application delegate and the account tab use of the account
// subsystem: the account manager's sign-in values, its login state and sign-in form, and
// the Wake-on-LAN component. The account subsystem registers its implementations at
// start-up, before the catalogue is first used; until then a plain holder of the sign-in
// values stands in for the account manager and there is no wake component.
#pragma once

#include <memory>
#include <string>

#include "platform/ui/View.h"

namespace ql {

inline constexpr const char* kJingleUserChangeNotification = "JingleUserChange";
inline constexpr const char* kWOLManagerWakeTimeoutNotification = "kWOLManagerWakeTimeoutNotification";
// Object: the record (ServerInfoRef) whose wakeability changed.
inline constexpr const char* kWOLManagerWakeabilityChangedNotification = "kWOLManagerWakeabilityChangedNotification";
// Posted on the main thread whenever the account's login state changes (no object).
inline constexpr const char* kJingleLoginStateChangeNotification = "JingleLoginStateChange";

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
    // The account tab's sign-in form for `parent`; null while there is no account engine.
    virtual std::shared_ptr<JingleLoginView> makeLoginView(ViewController& parent) {
        (void)parent;
        return nullptr;
    }

    // The registered account manager, or the stand-in.
    static std::shared_ptr<JingleServerManager> sharedJingleServerManager();
    static void registerShared(std::shared_ptr<JingleServerManager> manager);
};

class WOLManagerDelegate {
public:
    virtual ~WOLManagerDelegate() = default;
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
