// The server catalogue: the account, Bonjour, manual (and legacy) lists of saved
// computers, the computers found on the network but not saved, and the application-wide
// options. Lives on the main thread; every change of a list is announced on the default
// notification centre with its payload as the notification object.
//
// Loading: the options are read at once; the lists are read on a thread of their own, so
// that a catalogue of thousands of computers does not hold up the first frame. Until they
// are in, every list accessor waits for them, except shownList(), which the tabs draw
// from.
//
// Saving: the lists and options are written into the user-defaults store on the main
// thread (a snapshot of every record's dictionary, made again only for the records that
// changed since, and kept in the store in its compact form); one serial writer thread
// then writes the store to disk atomically, so the newest state always wins and a crash
// mid-save leaves the previous file whole. Another process's saves are never written
// over: the store merges them in at each write (record by record for the lists), and the
// lists here take them in. As the process ends, the shared catalogue's writer makes the
// last save and ends before the stores it writes are destroyed.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "catalogue/AccountServices.h"
#include "catalogue/ServerInfo.h"
#include "platform/Keychain.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"

namespace ql {

class UserDefaults;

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
// The saved record (ServerInfoRef); none after an import of many.
inline constexpr const char* kServerManagerServerSavedNotification = "kServerManagerServerSavedNotification";
// None: the lists were read at start, or took in what another process saved.
inline constexpr const char* kServerManagerListsLoadedNotification = "kServerManagerListsLoadedNotification";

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
    // Run (when set) once the user has answered the alert: it has been seen. An alert
    // still on screen when the window closes has not.
    std::function<void()> seen = nullptr;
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
    // As the program ends: passwords that a save could not seal yet (the password key was
    // still unknown) are sealed once the keychain has given the key, and saved again.
    // Blocks for the keychain's own thread, so only once nothing there can wait for the
    // user (secretservice::cancelPending). When the key cannot be had, or is one for this
    // run alone, the store keeps what it holds.
    void sealWaitingPasswords();

    // ---- secrets, read when first needed (main thread) ----
    // Calls `fn` once the saved passwords of `server` (of every record when null) can be
    // read: at once when they are not sealed or the password key is known, otherwise
    // once the keychain's own thread has read the key (which may wait for the user at the
    // keyring's prompt; the window goes on drawing meanwhile).
    void whenPasswordsReadable(const ServerInfoRef& server, std::function<void()> fn);
    // Calls `fn` once the account's saved password is in the account manager: at once
    // when it is, or nothing is saved for it; otherwise after the keychain's own thread
    // read it.
    void whenAccountPasswordReadable(std::function<void()> fn);
    // Calls `done` on the main loop once everything saved so far has been written (or has
    // failed to be), without waiting for it.
    void whenSaved(std::function<void()> done);
    // A save that fails (a full disk, a folder that cannot be written) is shown to the
    // user once, kept in memory and tried again after this long (and with every later
    // save, and at exit) until it succeeds.
    static constexpr double kSaveRetryDelay = 10;
    void setSaveRetryDelay(double seconds);

    // ---- loading ----
    bool listsLoaded() const { return loaded_; }
    // Waits for the lists to be read (if they are not yet) and takes them in; posts
    // "kServerManagerListsLoadedNotification" when it does.
    void finishLoading();
    // Runs fn on the main thread once the lists are in: at once when they are, else when
    // they arrive (in the order asked).
    void whenListsLoaded(std::function<void()> fn);
    // For tests: runs on the loading thread before it reads the lists (a test holds it
    // there to stand for a slow disk). Set before the catalogue is made.
    static void setListReadGate(std::function<void()> gate);
    enum class ListKind { Account, Bonjour, Discovered, Manual };
    // A list as it stands, without waiting: empty while the lists are being read.
    const List& shownList(ListKind kind) const;

    // ---- lists ----
    List& savedServerList() { return finishLoading(), savedServerList_; }
    List& discoveredBonjourServerList() { return discoveredBonjourServerList_; }
    List& jingleServerList() { return finishLoading(), jingleServerList_; }
    List& bonjourServerList() { return finishLoading(), bonjourServerList_; }
    List& manualServerList() { return finishLoading(), manualServerList_; }
    void setSavedServerList(List l) { finishLoading(), savedServerList_ = std::move(l); }
    void setDiscoveredBonjourServerList(List l) { discoveredBonjourServerList_ = std::move(l); }
    void setJingleServerList(List l) { finishLoading(), jingleServerList_ = std::move(l); }
    void setBonjourServerList(List l) { finishLoading(), bonjourServerList_ = std::move(l); }
    void setManualServerList(List l) { finishLoading(), manualServerList_ = std::move(l); }
    // Held by whoever changes the account list off the main thread, and by the save.
    std::recursive_mutex& jingleServerListLock() { return jingleListLock_; }

    int numberOfSavedServers() const;
    int jingleServerCount() const { return int(loadedList(jingleServerList_).size()); }
    int manualServerCount() const { return int(loadedList(manualServerList_).size()); }
    int bonjourServerCount() const { return int(loadedList(bonjourServerList_).size()); }
    static int serverCount(const List& list, bool onlyReachable);
    static int serverCount(const List& list, int filter);
    static ServerInfoRef serverAtIndex(int index, const List& list, bool onlyReachable);
    static ServerInfoRef serverAtIndex(int index, const List& list, int filter);
    static int indexOfServer(const ServerInfo& server, const List& list, bool onlyReachable);
    // The saved record the catalogue takes `server` for: an account computer by its JID, a
    // Bonjour one by its service name, a manual one as the very same object or else by
    // its name (without regard to case, caselessKey; an empty name matches nothing).
    ServerInfoRef knowsAboutServer(const ServerInfo& server) const;
    // The first saved manual record named `name` without regard to case, other than
    // `except`; null for "".
    ServerInfoRef manualServerNamed(const std::string& name, const ServerInfo* except = nullptr) const;
    // The catalogue keeps one manual computer per name: the saved manual record, other
    // than `record`, whose name a manual `record` would take if it were saved under
    // `name` (its address when `name` is empty, as saveServer names it); null when there
    // is none.
    ServerInfoRef nameTakenBy(const ServerInfo& record, const std::string& name) const;

    // ---- editing ----
    // Keeps a record that the catalogue does not know yet in the list of its type; a
    // known one (a new manual record named like a saved one included) adds nothing. Then
    // announces and saves. A temporary record is left alone.
    void saveServer(const ServerInfoRef& server);
    // What an import did to the manual list.
    struct ImportResult {
        size_t added = 0;  // records the list gained
        List replaced;     // saved records that an imported one of the same name took the place of
        List leftOut;      // imported records that a later one of the same name took the place of
        // Of `replaced`, in its order: those whose saved passwords all went on to the record
        // that took their place, and those of which some did not (that record asks for them),
        // judged by the passwords that record uses (handOnSavedSecrets).
        List keptPasswords;
        List askPasswords;
        // For each of askPasswords, in its order: the passwords that record will ask for.
        std::vector<std::vector<ServerInfo::Secret>> askedSecrets;
    };
    // Imports a list into the manual list, each record as a manual record named (when its
    // name is empty) by its address. The catalogue keeps one manual computer per name: a
    // record takes the place of the first saved one of its name (without regard to case)
    // and of an earlier one of the list, and a record already in the list stays where it
    // is. A saved record replaced hands its passwords and host key on to the record that
    // takes its place where that one reaches the same place (handOnSavedSecrets). Then one
    // save and one "kServerManagerServerSavedNotification" (without a record).
    // `savedForms` may hold each record's savedForm(), made beforehand on another thread.
    ImportResult importServers(const List& servers, std::vector<Value> savedForms = {});
    // importServers of one record.
    ImportResult importServer(const ServerInfoRef& server);
    // What the store keeps of a record (its saved dictionary in the compact form). Any
    // thread, for a record no other thread changes meanwhile.
    static Value savedForm(const ServerInfo& server);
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

    // The keychain's notices (its file keeps the passwords, or was damaged and set aside)
    // come of its own accord, as its first use finds them out, whatever the user is doing.
    // While a page is being filled in they wait, so that they never take the keys or the
    // click meant for the page: from holdNotices() to the matching releaseNotices(), and
    // show on the next turn of the main loop after the last release (unless held again by
    // then, as when one page takes another's place). Main thread.
    void holdNotices();
    void releaseNotices();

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
    // What was last handed to the store for one persisted list: the dictionary, and for
    // each record the key of its saved dictionary there and the record's revision then.
    struct ListCache {
        struct Entry {
            std::weak_ptr<ServerInfo> record;
            std::string key;
            uint64_t revision = 0;
        };
        std::shared_ptr<const Value> dict;
        std::unordered_map<const ServerInfo*, Entry> entries;
        // The saved dictionary of a record made at the revision it has now, if any.
        const Value* savedFormOf(const ServerInfoRef& s) const;
    };
    struct LoadedLists {
        std::array<List, 4> lists;
        std::array<ListCache, 4> caches;
    };
    static LoadedLists readLists(UserDefaults& prefs);
    void startLoading();
    void installLists(LoadedLists loaded);
    const List& loadedList(const List& list) const;
    List& persistedList(int which);
    void snapshotList(int which);
    // Waits for the lists to be read, writes what is pending and ends the writer: nothing
    // is saved after this. The shared catalogue does this as the process ends.
    void stopThreads();
    void registerWithStore();
    void takeInOtherSaves(const std::vector<std::string>& keys);
    void takeInOtherSaves(int which);

    struct AccountSecret {
        std::string username;
        std::string password;
    };
    void loadOptions();
    void writeOptions();
    void requestWrite(std::optional<AccountSecret> secret);
    void writerLoop();
    void present(CatalogueAlert alert);
    void reportStorageProblems();
    void reportDamagedStore();
    void reportKeychainProblem();
    void keychainNotice(const KeychainNotice& notice);
    void tellKeychainNotice(const KeychainNotice& notice);
    void accountPasswordRead(const std::string& user, KeychainStatus status, const std::string& password,
                             const std::string& problem);
    void unlockPasswords(const std::vector<Bytes>& keys);
    void saveFailed(const std::string& why);
    List* listForType(int serverType);

    UserDefaults& defaults_;
    Keychain& keychain_;
    std::shared_ptr<JingleServerManager> jm_;
    std::shared_ptr<WOLManager> wolManager_;

    List savedServerList_, discoveredBonjourServerList_, jingleServerList_, bonjourServerList_, manualServerList_;
    mutable std::recursive_mutex jingleListLock_;

    // Reading the lists.
    bool loaded_ = false;
    std::thread loader_;
    std::mutex loadMutex_;
    std::optional<LoadedLists> loadResult_;
    std::vector<std::function<void()>> whenLoaded_;
    std::array<ListCache, 4> caches_;  // by the order legacy, account, manual, Bonjour
    // Saved dictionaries of imported records, made before they were handed in.
    std::unordered_map<const ServerInfo*, std::pair<uint64_t, Value>> premade_;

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

    // The account's saved password, read from the keychain when first needed. Until it is
    // known (not read yet, or unreadable), the stored item is kept unless the user gives
    // a password or turns saving off.
    enum class AccountSecretState { Unread, Known, Unreadable };
    AccountSecretState accountSecret_ = AccountSecretState::Known;
    std::string accountSecretUser_;  // the user it was (or is to be) read for
    std::string accountSecretProblem_;
    bool savePasswordAtLoad_ = true;
    bool accountReadQueued_ = false;
    std::vector<std::function<void()>> accountWaiters_;
    bool toldKeychainProblem_ = false;
    std::string toldSetAside_;  // the damaged file last told of
    bool resaveQueued_ = false;

    std::function<void(const CatalogueAlert&)> presenter_;
    std::vector<CatalogueAlert> waitingAlerts_;
    int noticeHolds_ = 0;
    std::vector<KeychainNotice> heldNotices_;
    // The main thread's loop (by its id, so that nothing is posted to it once it has
    // ended), for what the other threads have to tell; `alive_` lets a report that
    // arrives after the catalogue is gone find out.
    uint64_t mainLoop_ = 0;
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
    bool writerEnded_ = false;
    bool failing_ = false;  // the last write failed: retry after retryDelay_
    double retryDelay_ = kSaveRetryDelay;
    std::optional<AccountSecret> pendingSecret_;
    std::optional<AccountSecret> lastSecretWritten_;
    std::vector<std::pair<uint64_t, std::function<void()>>> waiters_;  // whenSaved
    std::thread writer_;
};

}  // namespace ql
