// What the catalogue uses of the account subsystem: the account manager's sign-in values
// and the Wake-on-LAN component. The account subsystem registers its implementations at
// start-up, before the catalogue is first used; until then a plain holder of the sign-in
// values stands in for the account manager and there is no wake component.
#pragma once

#include <memory>
#include <string>

namespace ql {

inline constexpr const char* kJingleUserChangeNotification = "JingleUserChange";
inline constexpr const char* kWOLManagerWakeTimeoutNotification = "kWOLManagerWakeTimeoutNotification";
// Object: the record (ServerInfoRef) whose wakeability changed.
inline constexpr const char* kWOLManagerWakeabilityChangedNotification = "kWOLManagerWakeabilityChangedNotification";

class ServerInfo;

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
