// The server catalogue: the account, Bonjour, manual (and legacy) lists of saved
// computers, the computers found on the network but not saved, and the application-wide
// options. Lives on the main thread; every change of a list is announced on the default
// notification centre with its payload as the notification object.
//
// Saving: the lists and options are written into the user-defaults store on the main
// thread (a snapshot of every record's dictionary); one serial writer thread then writes
// the store to disk atomically, so the newest state always wins and a crash mid-save
// leaves the previous file whole.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/AccountServices.h"
#include "catalogue/ServerInfo.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"

namespace ql {

class UserDefaults;
class Keychain;

// Notification names (payload as the notification object).
inline constexpr const char* kBonjourServerUpdateBeginNotification = "BonjourServerUpdateBegin";  // none
inline constexpr const char* kBonjourServerAddedNotification = "BonjourServerAdded";              // ServerInfoRef
inline constexpr const char* kBonjourServerRemovedNotification = "BonjourServerRemoved";  // BonjourServerRemoval
inline constexpr const char* kBonjourServerUpdatedNotification = "BonjourServerUpdated";  // ServerInfoRef
inline constexpr const char* kBonjourServerUpdateEndNotification = "BonjourServerUpdateEnd";  // none
inline constexpr const char* kJingleServerAddedNotification = "JingleServerAdded";           // ServerInfoRef
inline constexpr const char* kJingleServerUpdatedNotification = "JingleServerUpdated";       // int index
inline constexpr const char* kJingleServerRemovedNotification = "JingleServerRemoved";       // ServerInfoRef
inline constexpr const char* kServerWentOnlineNotification = "ServerWentOnline";             // ServerInfoRef
inline constexpr const char* kServerWentOfflineNotification = "ServerWentOffline";           // ServerInfoRef
inline constexpr const char* kManualServerRemovedNotification = "ManualServerRemoved";       // ServerInfoRef
inline constexpr const char* kManualServersImportedNotification = "ManualServersImported";   // none
// The saved record (ServerInfoRef).
inline constexpr const char* kServerManagerServerSavedNotification = "kServerManagerServerSavedNotification";

// Payload of "BonjourServerRemoved".
struct BonjourServerRemoval {
    bool isDiscoveredList = false;
    ServerInfoRef serverInfo;
    int index = -1;  // the record's row under the current filter, before the removal
};

// An alert the catalogue asks the user interface to show. Texts are already looked up.
struct CatalogueAlert {
    int tag = 0;
    std::string title;
    std::string message;
    std::string cancelButton;
    std::vector<std::string> otherButtons;
};

class ServerManager : public WOLManagerDelegate {
public:
    using List = std::vector<ServerInfoRef>;

    static constexpr int kLearnMoreAlertTag = 410;
    static constexpr int kWakeTimeoutAlertTag = 411;
    static constexpr int kLionHelpAlertTag = 412;
    static constexpr const char* kAccountKeychainService = "JingleServiceNameVNC";

    // The catalogue on the standard stores, made and loaded on first use.
    static ServerManager& sharedManager();

    // A catalogue on the given stores (the shared one uses the standard stores). Loads at
    // once. `account` defaults to the registered account manager.
    ServerManager(UserDefaults& defaults, Keychain& keychain,
                  std::shared_ptr<JingleServerManager> account = nullptr);
    // Writes what is pending, then stops the writer.
    ~ServerManager() override;
    ServerManager(const ServerManager&) = delete;
    ServerManager& operator=(const ServerManager&) = delete;

    // ---- persistence ----
    void loadServers();
    void loadServerList(List& list, UserDefaults& prefs, const std::string& key);
    // Sorts and snapshots every list and the options, then has the writer store them.
    void saveServers();
    void saveServerList(List& list, UserDefaults& prefs, const std::string& key, const std::string& prefix);
    // Writes the options and the account's sign-in values.
    void savePrefs();
    // Blocks until everything saved so far has been written, or has failed to be.
    void waitUntilSaved();
    // A save that fails (a full disk, a folder that cannot be written) is shown to the
    // user once, kept in memory and tried again after this long (and with every later
    // save, and at exit) until it succeeds.
    static constexpr double kSaveRetryDelay = 10;
    void setSaveRetryDelay(double seconds);

    // ---- lists ----
    List& savedServerList() { return savedServerList_; }
    List& discoveredBonjourServerList() { return discoveredBonjourServerList_; }
    List& jingleServerList() { return jingleServerList_; }
    List& bonjourServerList() { return bonjourServerList_; }
    List& manualServerList() { return manualServerList_; }
    void setSavedServerList(List l) { savedServerList_ = std::move(l); }
    void setDiscoveredBonjourServerList(List l) { discoveredBonjourServerList_ = std::move(l); }
    void setJingleServerList(List l) { jingleServerList_ = std::move(l); }
    void setBonjourServerList(List l) { bonjourServerList_ = std::move(l); }
    void setManualServerList(List l) { manualServerList_ = std::move(l); }
    // Held by whoever changes the account list off the main thread, and by the save.
    std::recursive_mutex& jingleServerListLock() { return jingleListLock_; }

    int numberOfSavedServers() const;
    int jingleServerCount() const { return int(jingleServerList_.size()); }
    int manualServerCount() const { return int(manualServerList_.size()); }
    int bonjourServerCount() const { return int(bonjourServerList_.size()); }
    static int serverCount(const List& list, bool onlyReachable);
    static int serverCount(const List& list, int filter);
    static ServerInfoRef serverAtIndex(int index, const List& list, bool onlyReachable);
    static ServerInfoRef serverAtIndex(int index, const List& list, int filter);
    static int indexOfServer(const ServerInfo& server, const List& list, bool onlyReachable);
    ServerInfoRef knowsAboutServer(const ServerInfo& server) const;

    // ---- editing ----
    void saveServer(const ServerInfoRef& server);
    void importServer(const ServerInfoRef& server);
    void deleteServer(ServerInfoRef server, bool shouldUpdateServerList);
    void setJingleServersOffline();
    Value::Array getManualServerListForExport() const;

    // ---- merging what the network announces (main thread) ----
    // One discovery refresh: the records of every service online now, each made afresh
    // from its announcement. Saved records keep their type, address, ports, access code,
    // SSH settings and external address; a changed address is only noted
    // (announcedAddress).
    void serversDiscovered(const List& discovered);
    // One computer reported by the account. Called on another thread, it moves to the
    // main thread first.
    void updateOrAddJingleServer(const ServerInfoRef& server);
    // WOLManagerDelegate: a copy of the account list, taken under its lock.
    std::vector<ServerInfoRef> accountServers() override;
    void onJingleUserChange(const Notification& n);
    // Takes the address a saved Bonjour record's computer announces now, and saves.
    void takeAnnouncedAddress(const ServerInfoRef& server);

    // ---- conversions ----
    static std::string stringFromJingleConnectionType(int type);
    static const char* jingleConstantForConnectionType(int type);
    static int getComputerTypeFromJabberOSType(const std::string& osType);
    // Launch-URL queries: "&"-separated key=value pairs; keys compared whole, the value
    // percent-decoded; "" when the key is absent.
    static std::string getValueFromQuery(const std::string& query, const std::string& key);
    static bool getBoolFromQuery(const std::string& query, const std::string& key);

    // ---- alerts ----
    void showLionAuthHelp();
    void showNewsletterAlert() {}
    void showLearnMoreAlert();
    void didWakeTimeout(const Notification& n);
    void alertViewClickedButtonAtIndex(int tag, int buttonIndex);
    // Whether the first-launch announcement is still due at `now` for a local time zone
    // `gmtOffset` seconds east of GMT.
    static bool announcementIsDue(std::time_t now, long gmtOffset);

    // ---- hooks filled by the application shell ----
    // Alerts raised while no presenter is set (at load, before the window exists) wait
    // and are shown, in order, as soon as one is set.
    void setAlertPresenter(std::function<void(const CatalogueAlert&)> presenter);
    void setURLOpener(std::function<void(const std::string&)> opener) { urlOpener_ = std::move(opener); }
    // Called after every saveServers with YES (the usage reporter's saved-computers report).
    void setUsageReporter(std::function<void(bool)> reporter) { usageReporter_ = std::move(reporter); }

    JingleServerManager& jm() { return *jm_; }
    const std::shared_ptr<WOLManager>& wolManager() const { return wolManager_; }

    // ---- options ----
#define QL_OPTION(Type, name, Setter) \
    Type name() const { return name##_; } \
    void Setter(Type v) { name##_ = v; }
    QL_OPTION(bool, doBonjourDiscovery, setDoBonjourDiscovery)
    QL_OPTION(bool, showStatusBar, setShowStatusBar)
    QL_OPTION(bool, doAutoZoom, setDoAutoZoom)
    QL_OPTION(int, lastSavedVersion, setLastSavedVersion)
    QL_OPTION(bool, onlyShowReachable, setOnlyShowReachable)
    QL_OPTION(int, selectedServerTab, setSelectedServerTab)
    QL_OPTION(bool, hasShownDiscoveredServerWarning, setHasShownDiscoveredServerWarning)
    QL_OPTION(bool, hasShownLionAuthHelp, setHasShownLionAuthHelp)
    QL_OPTION(int, jingleConnectionType, setJingleConnectionType)
    QL_OPTION(bool, doConfirmDisconnection, setDoConfirmDisconnection)
    QL_OPTION(bool, shouldUseAlternativeRightClick, setShouldUseAlternativeRightClick)
    QL_OPTION(bool, showGestureHints, setShowGestureHints)
    QL_OPTION(bool, enableDeviceLock, setEnableDeviceLock)
    QL_OPTION(bool, hasSeenBoxAlert, setHasSeenBoxAlert)
#undef QL_OPTION

private:
    struct AccountSecret {
        std::string username;
        std::string password;
    };
    void writeOptions();
    void requestWrite(std::optional<AccountSecret> secret);
    void writerLoop();
    void present(CatalogueAlert alert);
    void reportStorageProblems();
    void saveFailed(const std::string& why);
    List* listForType(int serverType);

    UserDefaults& defaults_;
    Keychain& keychain_;
    std::shared_ptr<JingleServerManager> jm_;
    std::shared_ptr<WOLManager> wolManager_;

    List savedServerList_, discoveredBonjourServerList_, jingleServerList_, bonjourServerList_, manualServerList_;
    mutable std::recursive_mutex jingleListLock_;

    bool doBonjourDiscovery_ = true;
    bool showStatusBar_ = false;
    bool doAutoZoom_ = true;
    int lastSavedVersion_ = 0;
    bool onlyShowReachable_ = false;
    int selectedServerTab_ = 0;
    bool hasShownDiscoveredServerWarning_ = false;
    bool hasShownLionAuthHelp_ = false;
    int jingleConnectionType_ = 1;
    bool doConfirmDisconnection_ = false;
    bool shouldUseAlternativeRightClick_ = false;
    bool showGestureHints_ = true;
    bool enableDeviceLock_ = false;
    bool hasSeenBoxAlert_ = false;

    // The account password could not be read at load: keep the stored item until the
    // user gives a password.
    bool accountPasswordUnreadable_ = false;
    std::string unreadableForUser_;

    std::function<void(const CatalogueAlert&)> presenter_;
    std::vector<CatalogueAlert> waitingAlerts_;
    // The main thread's loop, for what the writer has to tell; `alive_` lets a report
    // that arrives after the catalogue is gone find out.
    RunLoop* mainLoop_ = nullptr;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::function<void(const std::string&)> urlOpener_;
    std::function<void(bool)> usageReporter_;

    // The writer.
    std::mutex wm_;
    std::condition_variable wcv_;
    std::condition_variable wdone_;
    uint64_t requested_ = 0;
    uint64_t written_ = 0;
    bool stopping_ = false;
    bool failing_ = false;  // the last write failed: retry after retryDelay_
    double retryDelay_ = kSaveRetryDelay;
    std::optional<AccountSecret> pendingSecret_;
    std::optional<AccountSecret> lastSecretWritten_;
    std::thread writer_;
};

}  // namespace ql
