// Usage reporting: tells the maker's reporting service about this device, the account's
// address, the computers in the catalogue and the start and end of sessions, as JSON
// POSTed over HTTPS, fire and forget. It sends the account's e-mail address, the device's
// name and every saved computer's name to a third party, so it is off until the user turns
// it on (the settings tab's switch); while off nothing is sent at all.
//
// The device is reported once: the service's "user-details-updated" answer is remembered
// across launches ("registrationComplete"). After that, catalogue saves report the
// computers when they changed, and a sign-in with another account reports its address.
// Main thread only.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "catalogue/ServerManager.h"
#include "platform/NotificationCenter.h"
#include "platform/Value.h"

namespace ql {

class UserDefaults;

class RegistrationManager {
public:
    static constexpr const char* kUsageReportingEnabledKey = "usageReportingEnabled";
    static constexpr const char* kUsageReportingURLKey = "usageReportingURL";
    static constexpr const char* kDefaultUsageReportingURL = "https://reports.quenlo.app";
    static constexpr const char* kRegistrationCompleteKey = "registrationComplete";
    static constexpr const char* kRegisteredAnswer = "user-details-updated";

    // The reporter of the application: the standard defaults, the shared catalogue and the
    // registered account manager. Made on first use; lives for the process.
    static RegistrationManager& sharedRegistrationManager();

    // A reporter on the given stores (tests).
    RegistrationManager(UserDefaults& defaults, ServerManager& sm, std::shared_ptr<JingleServerManager> account);
    ~RegistrationManager();
    RegistrationManager(const RegistrationManager&) = delete;
    RegistrationManager& operator=(const RegistrationManager&) = delete;

    // The user's choice, kept in user defaults (off unless the user turned it on).
    bool isEnabled() const;
    // Turning it on reports the device at once when it has not been registered yet.
    void setEnabled(bool on);
    // The service's base address (scheme and host): the "usageReportingURL" setting, or
    // the default.
    std::string serviceURL() const;

    // At launch: registers the device unless that was done in an earlier run.
    void applicationLaunched();
    // After a catalogue save (sync YES): reports the computers when they changed since the
    // last report of this run; with sync NO remembers them without sending.
    void updateServerDetailsWithSyncEnabled(bool sync);
    void registerUserDevice();
    void updateUserEmail();
    void markUserAsRegistered(bool registered);
    void jingleLoginStateChange(const Notification& n);
    // Sends one report: type "user", "email" or anything else ("connections"), the payload
    // wrapped in the envelope under the install identifier. Nothing while switched off.
    void sendUpdate(const nlohmann::json& payload, const std::string& type);
    // A session's start ("start") or end ("end") report for the record's name.
    void reportConnection(const std::string& type, const std::string& serverName);
    // A report as the session view hands it over ({"connections": {...}, "serverName": the
    // record's name}): the name is made JSON-safe, then the report is sent.
    void sendSessionUpdate(const Value& report, const std::string& type);

    // Every character that is not a letter, mark or digit becomes one "-":
    // "My Mac (2)" -> "My-Mac--2-".
    static std::string getJsonSafeVal(const std::string& text);
    // Adds one member per named record of the list to `target`, labelled with the list.
    static void setServerDetailsIn(nlohmann::json& target, const ServerManager::List& list,
                                   const std::string& connectionType);
    // The path of a report type.
    static std::string pathForType(const std::string& type);

    const std::string& jid() const { return jid_; }
    void setJid(const std::string& jid) { jid_ = jid; }
    bool registrationDone() const { return registrationDone_; }
    // Reports started and not yet answered (tests).
    int pendingReports() const { return pending_; }

private:
    void handleAnswer(const std::string& body);

    UserDefaults& defaults_;
    ServerManager& sm_;
    std::shared_ptr<JingleServerManager> account_;
    bool registrationDone_ = false;
    bool updateInProgress_ = false;
    std::string jid_;
    nlohmann::json savedServerDetails_ = nlohmann::json::object();
    int pending_ = 0;
    std::shared_ptr<bool> alive_;
};

}  // namespace ql
