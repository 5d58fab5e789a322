#include "catalogue/ServerManager.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <string_view>
#include <unordered_set>
#include <cctype>
#include <cstdio>

#include "catalogue/Device.h"
#include "catalogue/Logger.h"
#include "catalogue/QLCrypt.h"
#include "catalogue/ReplacedRecord.h"
#include "catalogue/SettingsServices.h"
#include "platform/Keychain.h"
#include "platform/Paths.h"
#include "platform/ProcessEnd.h"
#include "platform/RunLoop.h"
#include "platform/Strings.h"
#include "platform/TextScan.h"
#include "platform/UserDefaults.h"

namespace ql {

namespace {

struct ListKey {
    const char* key;
    const char* prefix;
};
constexpr ListKey kLegacyKey{"serverList", "server"};
constexpr ListKey kAccountKey{"jingleServerList", "jingleServer"};
constexpr ListKey kManualKey{"manualServerList", "manualServer"};
constexpr ListKey kBonjourKey{"bonjourServerList", "bonjourServer"};
// The persisted lists in the order they are saved.
constexpr ListKey kListKeys[4] = {kLegacyKey, kAccountKey, kManualKey, kBonjourKey};
constexpr int kAccountList = 1;

const ServerManager::List kNoServers;

// ---- saved dictionaries as values: hashing, identity, order

size_t hashValue(const Value& v) {
    auto mix = [](size_t h, size_t x) { return h ^ (x + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2)); };
    size_t h = size_t(v.type());
    switch (v.type()) {
        case Value::Type::Null: break;
        case Value::Type::Bool: h = mix(h, v.asBool()); break;
        case Value::Type::Integer: h = mix(h, std::hash<int64_t>()(v.asInt())); break;
        case Value::Type::Real: h = mix(h, std::hash<double>()(v.asDouble())); break;
        case Value::Type::String: h = mix(h, std::hash<std::string>()(v.asString())); break;
        case Value::Type::Data:
            h = mix(h, std::hash<std::string_view>()(
                           std::string_view(reinterpret_cast<const char*>(v.data().data()), v.data().size())));
            break;
        case Value::Type::Date: h = mix(h, std::hash<double>()(v.date().secondsSince1970)); break;
        case Value::Type::Uid: h = mix(h, std::hash<uint64_t>()(v.uid().value)); break;
        case Value::Type::Array:
            for (const Value& e : v.array()) h = mix(h, hashValue(e));
            break;
        case Value::Type::Dict:
            for (const auto& [k, e] : v.dict()) h = mix(mix(h, std::hash<std::string>()(k)), hashValue(e));
            break;
    }
    return h;
}

// Equal saved dictionaries, each matched once: what is in `a` and not in `b`, counting
// duplicates.
std::vector<const Value*> without(const std::vector<const Value*>& a, const std::vector<const Value*>& b) {
    std::unordered_multimap<size_t, const Value*> pool;
    for (const Value* v : b) pool.emplace(hashValue(*v), v);
    std::vector<const Value*> out;
    for (const Value* v : a) {
        auto [lo, hi] = pool.equal_range(hashValue(*v));
        auto hit = std::find_if(lo, hi, [v](const auto& e) { return *e.second == *v; });
        if (hit == hi) out.push_back(v);
        else pool.erase(hit);
    }
    return out;
}

std::vector<const Value*> elementsOf(const Value& list) {
    std::vector<const Value*> out;
    if (list.isDict())
        for (const auto& [k, v] : list.dict()) out.push_back(&v);
    return out;
}

// Which computer a saved dictionary describes, for telling two versions of one record
// apart from two records: account computers by their address in the account, others by
// the name they were first seen under, or else by name (without regard to case).
std::string identityOf(const Value& d, bool account) {
    if (account) return "j:" + d["xmppJid"].asString();
    std::string soul = d["soulname"].asString();
    if (!soul.empty()) return "s:" + soul;
    return "n:" + caselessKey(d["name"].asString());
}

// A persisted list from its records' saved dictionaries, in the order of the lists by
// name (as a record's name reads back) and keyed by position, as saveServerList writes it.
Value keyedByName(const std::vector<const Value*>& records, const std::string& prefix) {
    std::vector<std::pair<std::string, const Value*>> keyed;
    keyed.reserve(records.size());
    for (const Value* r : records)
        keyed.emplace_back(nameOrderKey(serverinfo::storedForm((*r)["name"].asString())), r);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    Value::Dict d;
    for (size_t i = 0; i < keyed.size(); ++i) d.emplace(prefix + std::to_string(i), *keyed[i].second);
    return Value(std::move(d));
}

// Three-way merge of a persisted list that this process and another both saved: what
// this one added, changed or removed since `base` is applied to the other's list; where
// both changed the same computer, this process's version stands.
Value mergeLists(const Value& base, const Value& mine, const Value& theirs, const std::string& prefix, bool account) {
    auto b = elementsOf(base), m = elementsOf(mine), t = elementsOf(theirs);
    auto removed = without(b, m);
    auto added = without(m, b);
    auto theirsOwn = without(t, b);
    std::set<std::string> addedIds;
    for (const Value* v : added) addedIds.insert(identityOf(*v, account));
    std::vector<const Value*> dropped;
    for (const Value* v : theirsOwn)
        if (addedIds.count(identityOf(*v, account))) dropped.push_back(v);
    auto kept = without(without(t, removed), dropped);
    kept.insert(kept.end(), added.begin(), added.end());
    return keyedByName(kept, prefix);
}

// A saved dictionary read from the store that the next save may write back as it is: one
// of the current format (older ones are migrated when read, and written anew).
bool isCurrentForm(const Value& d) {
    return d["version"].asInt(0) == ServerInfo::kCurrentVersion && d.has("_passwordsEncrypted") &&
           d.has("_rdpPasswordsEncrypted");
}

Value savedFormOf(const ServerInfo& s) { return ServerInfo::compactDictionary(s.serverToDictionary()); }

// By name, in the order of the lists (each record holds its name's key).
void sortList(ServerManager::List& list) {
    std::stable_sort(list.begin(), list.end(),
                     [](const ServerInfoRef& a, const ServerInfoRef& b) { return a->nameOrderKey() < b->nameOrderKey(); });
}

bool contains(const ServerManager::List& list, const ServerInfo* p) {
    return std::any_of(list.begin(), list.end(), [p](const ServerInfoRef& r) { return r.get() == p; });
}

void removeObject(ServerManager::List& list, const ServerInfo* p) {
    list.erase(std::remove_if(list.begin(), list.end(), [p](const ServerInfoRef& r) { return r.get() == p; }),
               list.end());
}

bool passes(const ServerInfo& s, int filter) {
    switch (filter) {
        case 0: return true;
        case 1: return s.isReachable();
        case 2: return s.isWakeable();
        case 3: return !s.isWakeable() && !s.isReachable();
        default: return false;
    }
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percentDecode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += char(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

std::string gmtText(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
    return buf;
}

// 2014-02-14T20:00:00Z (the announcement's deadline, to the second).
constexpr std::time_t kAnnouncementDeadline = 1392408000;

}  // namespace

// ---------------------------------------------------------------- creation

ServerManager& ServerManager::sharedManager() {
    static ServerManager* instance = [] {
        auto* made = new ServerManager(UserDefaults::standard(), Keychain::standard());
        // The catalogue is kept for the life of the process, but its threads may not
        // outlive the stores it writes (and what the writing uses), which are destroyed as
        // the process ends: the last save is made and the threads are joined first.
        atProcessEnd([] { sharedManager().stopThreads(); });
        return made;
    }();
    return *instance;
}

ServerManager::ServerManager(UserDefaults& defaults, Keychain& keychain, std::shared_ptr<JingleServerManager> account)
    : defaults_(defaults), keychain_(keychain), mainLoop_(RunLoop::current().id()) {
    jm_ = account ? std::move(account) : JingleServerManager::sharedJingleServerManager();
    NotificationCenter::defaultCenter().addObserver(this, kJingleUserChangeNotification,
                                                    [this](const Notification& n) { onJingleUserChange(n); });
    NotificationCenter::defaultCenter().addObserver(this, kWOLManagerWakeTimeoutNotification,
                                                    [this](const Notification& n) { didWakeTimeout(n); });
    jingleConnectionType_ = 1;
    wolManager_ = WOLManager::sharedManager();
    if (wolManager_) wolManager_->setDelegate(this);
    hasShownLionAuthHelp_ = false;
    hasSeenBoxAlert_ = false;
    hasShownDiscoveredServerWarning_ = false;
    selectedServerTab_ = 0;
    registerWithStore();
    writer_ = std::thread([this] { writerLoop(); });
    // What the keychain finds out (its file keeps the passwords instead of the keyring, or
    // was damaged) is told on the main thread, whichever thread found it.
    {
        std::weak_ptr<int> alive = alive_;
        const uint64_t loop = mainLoop_;
        keychain_.setNoticeHandler([this, alive, loop](const KeychainNotice& n) {
            auto show = [this, alive, n] {
                if (alive.lock()) keychainNotice(n);
            };
            if (RunLoop::current().id() == loop) show();
            else RunLoop::performOn(loop, show);
        });
    }
    loadOptions();
    // A catalogue of the former single list is migrated at once (the migration chooses
    // the tab shown first); any other is read off the main thread.
    auto legacy = defaults_.sharedObjectForKey(kLegacyKey.key);
    if (legacy && legacy->isDict() && !legacy->dict().empty()) {
        installLists(readLists(defaults_));
    } else {
        startLoading();
    }
}

ServerManager::~ServerManager() {
    keychain_.setNoticeHandler(nullptr);
    NotificationCenter::defaultCenter().removeObserver(this);
    if (loader_.joinable()) loader_.join();
    defaults_.setExternalChangeHandler(nullptr);
    if (wolManager_) wolManager_->setDelegate(nullptr);
    stopThreads();
}

void ServerManager::stopThreads() {
    if (loader_.joinable()) loader_.join();
    {
        std::lock_guard<std::mutex> lock(wm_);
        stopping_ = true;
    }
    wcv_.notify_all();
    if (writer_.joinable()) writer_.join();
}

// ---------------------------------------------------------------- loading

void ServerManager::loadServers() {
    loadOptions();
    if (loader_.joinable()) loader_.join();
    loadResult_.reset();
    installLists(readLists(defaults_));
}

void ServerManager::loadOptions() {
    Logger::sharedLogger().info("Loading servers");

    // Account sign-in values. The password is read from the keychain when first needed
    // (whenAccountPasswordReadable), unless the keychain is a file that answers at once.
    if (!defaults_.objectForKey("jingleUsername").isNull())
        jm_->setUsername(defaults_.stringForKey("jingleUsername"));
    std::string user = jm_->username();
    Value save = defaults_.objectForKey("jingleSavePassword");
    jm_->setSavePassword(save.isNull() ? true : save.asBool());
    savePasswordAtLoad_ = jm_->savePassword();
    jm_->setPassword("");
    accountSecretUser_ = user;
    accountSecret_ = user.empty() ? AccountSecretState::Known : AccountSecretState::Unread;
    if (!user.empty() && keychain_.answersAtOnce()) {
        std::string password;
        KeychainStatus st = keychain_.readString(kAccountKeychainService, user, password);
        accountPasswordRead(user, st, password, keychain_.lastProblem());
    }

    // Options.
    auto flag = [&](const char* key, bool& field, bool def) {
        Value v = defaults_.objectForKey(key);
        field = v.isNull() ? def : v.asBool();
    };
    auto integer = [&](const char* key, int& field, int def) {
        Value v = defaults_.objectForKey(key);
        field = v.isNull() ? def : int(v.asInt());
    };
    flag("doBonjourDiscovery", doBonjourDiscovery_, true);
    flag("showStatusBar", showStatusBar_, false);
    flag("doAutoZoom", doAutoZoom_, !deviceIsTablet());
    if (lastSavedVersion_ == 0) integer("lastSavedVersion", lastSavedVersion_, 0);
    flag("onlyShowReachable", onlyShowReachable_, false);
    integer("selectedServerTab", selectedServerTab_, selectedServerTab_);
    flag("hasShownDiscoveredServerWarning", hasShownDiscoveredServerWarning_, hasShownDiscoveredServerWarning_);
    {
        Value v = defaults_.objectForKey("hasShownLionAuthHelp");
        if (!v.isNull()) hasShownLionAuthHelp_ = v.asInt() != 0;
    }
    integer("jingleConnectionType", jingleConnectionType_, jingleConnectionType_);
    flag("doConfirmDisconnection", doConfirmDisconnection_, false);
    flag("shouldUseAlternativeRightClick", shouldUseAlternativeRightClick_, false);
    flag("showGestureHints", showGestureHints_, true);
    flag("enableDeviceLock", enableDeviceLock_, false);

    // The first-launch announcement check.
    Value seen = defaults_.objectForKey("hasSeenBoxAlert");
    if (seen.isNull()) {
        std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&kAnnouncementDeadline, &local);
        long offset = local.tm_gmtoff;
        Logger::sharedLogger().info("utc:   " + gmtText(kAnnouncementDeadline));
        Logger::sharedLogger().info("local: " + gmtText(kAnnouncementDeadline + offset));
        Logger::sharedLogger().info("User's current time in their preference format:" + gmtText(now));
        Logger::sharedLogger().info("Users' date obj UTC: " + gmtText(now));
        if (announcementIsDue(now, offset)) showLearnMoreAlert();
        hasSeenBoxAlert_ = true;
    } else {
        hasSeenBoxAlert_ = seen.asBool();
    }

    reportStorageProblems();
}

// ---------------------------------------------------------------- reading the lists

ServerManager::LoadedLists ServerManager::readLists(UserDefaults& prefs) {
    LoadedLists out;
    for (int i = 0; i < 4; ++i) {
        ListCache& cache = out.caches[size_t(i)];
        List& list = out.lists[size_t(i)];
        cache.dict = prefs.sharedObjectForKey(kListKeys[i].key);
        if (!cache.dict || !cache.dict->isDict()) continue;
        list.reserve(cache.dict->dict().size());
        for (const auto& [k, dict] : cache.dict->dict()) {
            auto s = ServerInfo::create();
            s->dictionaryToServer(dict);
            if (isCurrentForm(dict)) cache.entries[s.get()] = {s, k, s->revision()};
            list.push_back(std::move(s));
        }
        sortList(list);
    }
    return out;
}

namespace {
std::function<void()>& listReadGate() {
    static std::function<void()> gate;
    return gate;
}
}  // namespace

void ServerManager::setListReadGate(std::function<void()> gate) { listReadGate() = std::move(gate); }

void ServerManager::startLoading() {
    std::weak_ptr<int> alive = alive_;
    const uint64_t loop = mainLoop_;
    loader_ = std::thread([this, alive, loop, gate = listReadGate()] {
        if (gate) gate();
        LoadedLists lists = readLists(defaults_);
        {
            std::lock_guard<std::mutex> l(loadMutex_);
            loadResult_ = std::move(lists);
        }
        // Taken in on the main loop's next turn (or sooner, by whoever needs the lists).
        RunLoop::performOn(loop, [this, alive] {
            if (alive.lock()) finishLoading();
        });
    });
}

void ServerManager::finishLoading() {
    if (loaded_) return;
    if (loader_.joinable()) loader_.join();
    std::optional<LoadedLists> lists;
    {
        std::lock_guard<std::mutex> l(loadMutex_);
        lists = std::move(loadResult_);
        loadResult_.reset();
    }
    installLists(lists ? std::move(*lists) : readLists(defaults_));
    // The lists are read only now: a damaged one is found here.
    reportDamagedStore();
    NotificationCenter::defaultCenter().post(kServerManagerListsLoadedNotification);
    auto waiting = std::move(whenLoaded_);
    whenLoaded_.clear();
    for (auto& fn : waiting)
        if (fn) fn();
}

void ServerManager::whenListsLoaded(std::function<void()> fn) {
    if (!fn) return;
    if (loaded_) {
        fn();
        return;
    }
    whenLoaded_.push_back(std::move(fn));
}

void ServerManager::installLists(LoadedLists loaded) {
    savedServerList_ = std::move(loaded.lists[0]);
    {
        std::lock_guard<std::recursive_mutex> lock(jingleListLock_);
        jingleServerList_ = std::move(loaded.lists[1]);
    }
    manualServerList_ = std::move(loaded.lists[2]);
    bonjourServerList_ = std::move(loaded.lists[3]);
    caches_ = std::move(loaded.caches);
    loaded_ = true;
    // What another process saved while the lists were being read is taken in now.
    for (int i = 0; i < 4; ++i) {
        defaults_.acknowledge(kListKeys[i].key, caches_[size_t(i)].dict);
        takeInOtherSaves(i);
    }

    // Records of the former single list move to the Bonjour or the manual list.
    if (!savedServerList_.empty()) {
        for (const auto& s : savedServerList_) {
            if (s->serverType() == 1 || s->serverType() == 3) bonjourServerList_.push_back(s);
            else manualServerList_.push_back(s);
        }
        selectedServerTab_ = manualServerList_.size() < bonjourServerList_.size() ? 1 : 2;
        savedServerList_.clear();
    }
}

const ServerManager::List& ServerManager::loadedList(const List& list) const {
    const_cast<ServerManager*>(this)->finishLoading();
    return list;
}

const ServerManager::List& ServerManager::shownList(ListKind kind) const {
    if (kind == ListKind::Discovered) return discoveredBonjourServerList_;
    if (!loaded_) return kNoServers;
    switch (kind) {
        case ListKind::Account: return jingleServerList_;
        case ListKind::Bonjour: return bonjourServerList_;
        case ListKind::Manual: return manualServerList_;
        default: return kNoServers;
    }
}

ServerManager::List& ServerManager::persistedList(int which) {
    switch (which) {
        case 0: return savedServerList_;
        case 1: return jingleServerList_;
        case 2: return manualServerList_;
        default: return bonjourServerList_;
    }
}

// ---------------------------------------------------------------- several processes

void ServerManager::registerWithStore() {
    for (int i = 0; i < 4; ++i) {
        const std::string prefix = kListKeys[i].prefix;
        const bool account = i == kAccountList;
        defaults_.setElementForms(kListKeys[i].key, ServerInfo::fullDictionary, ServerInfo::compactDictionary);
        defaults_.setMerge(kListKeys[i].key, [prefix, account](const Value& base, const Value& mine, const Value& theirs) {
            return mergeLists(base, mine, theirs, prefix, account);
        });
    }
    std::weak_ptr<int> alive = alive_;
    const uint64_t loop = mainLoop_;
    defaults_.setExternalChangeHandler([this, alive, loop](const std::vector<std::string>& keys) {
        // (Nothing when the main loop has ended: the process is on its way out.)
        RunLoop::performOn(loop, [this, alive, keys] {
            if (alive.lock()) takeInOtherSaves(keys);
        });
    });
}

void ServerManager::takeInOtherSaves(const std::vector<std::string>& keys) {
    // Before the lists are in, they are read with what came in.
    if (!loaded_) return;
    bool any = false;
    for (int i = 0; i < 4; ++i)
        if (std::find(keys.begin(), keys.end(), kListKeys[i].key) != keys.end()) {
            takeInOtherSaves(i);
            any = true;
        }
    if (any) NotificationCenter::defaultCenter().post(kServerManagerListsLoadedNotification);
}

// The store holds a list with what another process saved merged in: the records here
// follow it. A record this process changed since it last handed the list in keeps its
// change (the next save merges it in); the others are updated in place, removed or added.
void ServerManager::takeInOtherSaves(int which) {
    const char* key = kListKeys[which].key;
    const bool account = which == kAccountList;
    ListCache& cache = caches_[size_t(which)];
    std::shared_ptr<const Value> held = defaults_.sharedObjectForKey(key);
    if (held == cache.dict) return;
    static const Value kNone;
    const Value& before = cache.dict ? *cache.dict : kNone;
    const Value& now = held ? *held : kNone;
    std::unique_lock<std::recursive_mutex> lock(jingleListLock_, std::defer_lock);
    if (account) lock.lock();
    List& list = persistedList(which);

    // Pair the held dictionaries with those handed in: unpaired ones came or went.
    std::unordered_multimap<size_t, std::string> handedByValue;
    if (before.isDict())
        for (const auto& [k, v] : before.dict()) handedByValue.emplace(hashValue(v), k);
    std::map<std::string, std::string> stayed;  // handed key -> held key
    std::vector<std::string> came;              // held keys
    if (now.isDict())
        for (const auto& [k, v] : now.dict()) {
            auto [lo, hi] = handedByValue.equal_range(hashValue(v));
            const Value& value = v;
            auto hit = std::find_if(lo, hi, [&](const auto& e) { return before[e.second] == value; });
            if (hit == hi) {
                came.push_back(k);
            } else {
                stayed[hit->second] = k;
                handedByValue.erase(hit);
            }
        }
    // The records whose handed dictionary went: unchanged here since, they follow.
    std::map<std::string, ServerInfoRef> gone;  // identity -> record
    std::vector<ServerInfoRef> goneRecords;
    for (const auto& r : list) {
        auto e = cache.entries.find(r.get());
        if (e == cache.entries.end() || e->second.record.lock() != r || e->second.revision != r->revision()) continue;
        if (stayed.count(e->second.key)) continue;
        gone.emplace(identityOf(before[e->second.key], account), r);
        goneRecords.push_back(r);
    }
    std::unordered_map<const ServerInfo*, ListCache::Entry> entries;
    for (const auto& r : list) {
        auto e = cache.entries.find(r.get());
        if (e == cache.entries.end() || e->second.record.lock() != r || e->second.revision != r->revision()) continue;
        auto s = stayed.find(e->second.key);
        if (s != stayed.end()) entries[r.get()] = {r, s->second, r->revision()};
    }
    std::set<const ServerInfo*> updated;
    for (const auto& k : came) {
        const Value& d = now[k];
        auto g = gone.find(identityOf(d, account));
        ServerInfoRef r;
        if (g != gone.end()) {
            r = g->second;  // another version of the same computer: updated in place
            gone.erase(g);
        } else {
            r = ServerInfo::create();
            list.push_back(r);
        }
        r->dictionaryToServer(ServerInfo::fullDictionary(d));
        updated.insert(r.get());
        entries[r.get()] = {r, k, r->revision()};
    }
    for (const auto& r : goneRecords)
        if (!updated.count(r.get())) removeObject(list, r.get());
    sortList(list);
    cache.dict = held;
    cache.entries = std::move(entries);
    defaults_.acknowledge(key, held);
}


// Tells the user, once per launch, when what was saved could not be read: such a
// catalogue file is never written over, and passwords typed with an unreadable keychain
// would be lost at exit.
void ServerManager::reportStorageProblems() {
    std::string unread = defaults_.loadError();
    if (!unread.empty())
        present({0, L("DEFAULTS_UNREADABLE_TITLE"), formatString(L("DEFAULTS_UNREADABLE_MESSAGE"), {unread}), L("OK"),
                 {}});
    // A keychain that is a file answers at once: it is read now, and what is wrong with it
    // told at once. The desktop's keyring is only asked when a password is first needed.
    QLCrypt::keyIfReady();
    reportKeychainProblem();
    reportDamagedStore();
}

// A damaged catalogue file (or one whose lists could not be read) is kept for recovery:
// told once for each copy, with what was done (the file set aside, a copy of it made, or a
// copy of the same file found already), so that the user knows where to look instead of
// finding the lists silently empty.
void ServerManager::reportDamagedStore() {
    const DamagedFileCopy copy = defaults_.damagedFileCopy();
    if (copy.name.empty() || copy.name == toldSetAside_) return;
    toldSetAside_ = copy.name;
    const char* message = "DEFAULTS_DAMAGED_MESSAGE";
    if (copy.how == DamagedFileCopy::How::Copied) message = "DEFAULTS_DAMAGED_COPIED_MESSAGE";
    if (copy.how == DamagedFileCopy::How::KeptBefore) message = "DEFAULTS_DAMAGED_KEPT_BEFORE_MESSAGE";
    present({0, L("DEFAULTS_DAMAGED_TITLE"), formatString(L(message), {withHomeAsTilde(copy.name)}), L("OK"), {}});
}

// The password key or the account password could not be read: told once.
void ServerManager::reportKeychainProblem() {
    if (toldKeychainProblem_) return;
    std::string problem = QLCrypt::keyProblem();
    const bool accountUnreadable = accountSecret_ == AccountSecretState::Unreadable;
    if (problem.empty() && !accountUnreadable) return;
    if (problem.empty()) problem = accountSecretProblem_;
    if (problem.empty()) problem = L("KEYCHAIN_UNREADABLE_UNKNOWN");
    toldKeychainProblem_ = true;
    // The keyring that holds them is locked or away: what is typed now is kept (in the
    // file, the passwords under the stand-in key). Otherwise the file itself fails.
    if (QLCrypt::usingStandIn() || (accountUnreadable && keychain_.itemsAway())) {
        present({0, L("KEYCHAIN_AWAY_TITLE"), formatString(L("KEYCHAIN_AWAY_MESSAGE"), {problem}), L("OK"), {}});
        return;
    }
    present({0, L("KEYCHAIN_UNREADABLE_TITLE"), formatString(L("KEYCHAIN_UNREADABLE_MESSAGE"), {problem}), L("OK"),
             {}});
}

void ServerManager::keychainNotice(const KeychainNotice& n) {
    if (noticeHolds_ > 0) heldNotices_.push_back(n);
    else tellKeychainNotice(n);
}

void ServerManager::holdNotices() { ++noticeHolds_; }

void ServerManager::releaseNotices() {
    if (noticeHolds_ == 0 || --noticeHolds_ > 0 || heldNotices_.empty()) return;
    std::weak_ptr<int> alive = alive_;
    RunLoop::performOn(mainLoop_, [this, alive] {
        if (!alive.lock() || noticeHolds_ > 0) return;
        std::vector<KeychainNotice> held = std::move(heldNotices_);
        heldNotices_.clear();
        for (const auto& n : held) tellKeychainNotice(n);
    });
}

void ServerManager::tellKeychainNotice(const KeychainNotice& n) {
    switch (n.kind) {
        case KeychainNotice::Kind::KeptInFile: {
            std::string why = n.detail;
            switch (n.reason) {
                case KeychainNotice::Reason::NoBus: why = L("KEYCHAIN_NO_SESSION_BUS"); break;
                case KeychainNotice::Reason::NoKeyring: why = L("KEYCHAIN_NO_KEYRING"); break;
                case KeychainNotice::Reason::NoDefaultKeyring: why = L("KEYCHAIN_NO_DEFAULT_KEYRING"); break;
                case KeychainNotice::Reason::Failed: break;
            }
            if (why.empty()) why = L("KEYCHAIN_UNREADABLE_UNKNOWN");
            // Remembered only once seen: an alert that never showed (it came as the window
            // closed) comes again at the next start.
            std::weak_ptr<int> alive = alive_;
            Keychain* keychain = &keychain_;
            present({0, L("KEYCHAIN_KEPT_IN_FILE_TITLE"), formatString(L("KEYCHAIN_KEPT_IN_FILE_MESSAGE"), {why, withHomeAsTilde(n.path)}),
                     L("OK"), {}, [alive, keychain, n] {
                         if (alive.lock()) keychain->perform([keychain, n] { keychain->noticeSeen(n); });
                     }});
            break;
        }
        case KeychainNotice::Kind::DamagedFileSetAside:
            present({0, L("KEYCHAIN_DAMAGED_TITLE"),
                     formatString(L(n.keptBefore ? "KEYCHAIN_DAMAGED_KEPT_BEFORE_MESSAGE" : "KEYCHAIN_DAMAGED_MESSAGE"),
                                  {withHomeAsTilde(n.aside)}),
                     L("OK"), {}});
            break;
    }
}

// ---------------------------------------------------------------- secrets

void ServerManager::accountPasswordRead(const std::string& user, KeychainStatus status, const std::string& password,
                                        const std::string& problem) {
    // Another user was entered meanwhile, or what was stored was already replaced.
    if (user != accountSecretUser_ || accountSecret_ == AccountSecretState::Known) return;
    if (status == KeychainStatus::Ok || status == KeychainStatus::NotFound) {
        accountSecret_ = AccountSecretState::Known;
        const std::string stored = status == KeychainStatus::Ok ? password : std::string();
        {
            std::lock_guard<std::mutex> lock(wm_);
            lastSecretWritten_ = AccountSecret{user, stored};
        }
        // A password typed before the read finished stays.
        if (jm_->password().empty() && user == jm_->username()) jm_->setPassword(stored);
        return;
    }
    accountSecret_ = AccountSecretState::Unreadable;
    accountSecretProblem_ = problem;
    Logger::sharedLogger().error("Could not read the account password from the keychain");
}

void ServerManager::whenAccountPasswordReadable(std::function<void()> fn) {
    // Nothing to read: no user, another one entered since, or no password saved for it.
    if (accountSecret_ != AccountSecretState::Unread || jm_->username() != accountSecretUser_ ||
        !jm_->savePassword()) {
        fn();
        return;
    }
    accountWaiters_.push_back(std::move(fn));
    if (accountReadQueued_) return;
    accountReadQueued_ = true;
    std::weak_ptr<int> alive = alive_;
    const uint64_t loop = mainLoop_;
    Keychain* keychain = &keychain_;
    const std::string user = accountSecretUser_;
    keychain_.perform([this, alive, loop, keychain, user] {
        std::string password;
        KeychainStatus st = keychain->readString(kAccountKeychainService, user, password);
        std::string problem = keychain->lastProblem();
        RunLoop::performOn(loop, [this, alive, user, st, password, problem] {
            if (!alive.lock()) return;
            accountReadQueued_ = false;
            accountPasswordRead(user, st, password, problem);
            if (accountSecret_ == AccountSecretState::Unreadable) reportKeychainProblem();
            auto waiters = std::move(accountWaiters_);
            accountWaiters_.clear();
            for (auto& w : waiters) w();
        });
    });
}

void ServerManager::unlockPasswords(const std::vector<Bytes>& keys) {
    auto unlock = [&](List& list) {
        for (const auto& s : list)
            if (s->hasLockedPasswords()) s->unlockPasswords(keys);
    };
    unlock(savedServerList_);
    unlock(discoveredBonjourServerList_);
    {
        std::lock_guard<std::recursive_mutex> lock(jingleListLock_);
        unlock(jingleServerList_);
    }
    unlock(manualServerList_);
    unlock(bonjourServerList_);
}

void ServerManager::whenPasswordsReadable(const ServerInfoRef& server, std::function<void()> fn) {
    if (server && !server->hasLockedPasswords()) {
        fn();
        return;
    }
    auto unlocked = [this, server] {
        std::vector<Bytes> keys = QLCrypt::keysIfReady();
        if (!keys.empty()) {
            unlockPasswords(keys);
            // A record the catalogue does not hold (a copy, a session's own) is opened too.
            if (server && server->hasLockedPasswords()) server->unlockPasswords(keys);
        }
        reportKeychainProblem();
    };
    if (QLCrypt::keyIfReady()) {
        unlocked();
        fn();
        return;
    }
    std::weak_ptr<int> alive = alive_;
    QLCrypt::whenKeyReady([alive, unlocked, fn] {
        if (alive.lock()) unlocked();
        fn();
    });
}

void ServerManager::loadServerList(List& list, UserDefaults& prefs, const std::string& key) {
    list.clear();
    Value stored = prefs.objectForKey(key);
    for (const auto& [k, dict] : stored.dict()) {
        (void)k;
        auto s = ServerInfo::create();
        s->dictionaryToServer(dict);
        list.push_back(std::move(s));
    }
    sortList(list);
}

// ---------------------------------------------------------------- saving

void ServerManager::saveServerList(List& list, UserDefaults& prefs, const std::string& key,
                                   const std::string& prefix) {
    sortList(list);
    Value::Dict d;
    for (size_t i = 0; i < list.size(); ++i) d[prefix + std::to_string(i)] = savedFormOf(*list[i]);
    prefs.setObject(key, Value(std::move(d)));
}

void ServerManager::writeOptions() {
    defaults_.setObject("doBonjourDiscovery", doBonjourDiscovery_);
    defaults_.setObject("showStatusBar", showStatusBar_);
    defaults_.setObject("doAutoZoom", doAutoZoom_);
    defaults_.setObject("lastSavedVersion", ServerInfo::kCurrentVersion);
    defaults_.setObject("onlyShowReachable", onlyShowReachable_);
    defaults_.setObject("selectedServerTab", selectedServerTab_);
    defaults_.setObject("hasShownDiscoveredServerWarning", hasShownDiscoveredServerWarning_);
    defaults_.setObject("hasShownLionAuthHelp", hasShownLionAuthHelp_);
    defaults_.setObject("jingleConnectionType", jingleConnectionType_);
    defaults_.setObject("doConfirmDisconnection", doConfirmDisconnection_);
    defaults_.setObject("shouldUseAlternativeRightClick", shouldUseAlternativeRightClick_);
    defaults_.setObject("showGestureHints", showGestureHints_);
    defaults_.setObject("enableDeviceLock", enableDeviceLock_);
    defaults_.setObject("hasSeenBoxAlert", hasSeenBoxAlert_);
    defaults_.setObject("jingleUsername", jm_->username());
    defaults_.setObject("jingleSavePassword", jm_->savePassword());
}

void ServerManager::savePrefs() {
    writeOptions();
    std::optional<AccountSecret> secret;
    std::string user = jm_->username();
    std::string password = jm_->savePassword() ? jm_->password() : std::string();
    // While the stored password is not known (not read yet, or unreadable), it is kept
    // unless the user typed one or turned saving off since the start.
    bool keepStored = false;
    if (accountSecret_ != AccountSecretState::Known && user == accountSecretUser_)
        keepStored = jm_->savePassword() ? password.empty() : !savePasswordAtLoad_;
    if (!user.empty() && !keepStored) {
        secret = AccountSecret{user, password};
        if (user == accountSecretUser_) accountSecret_ = AccountSecretState::Known;
    }
    requestWrite(std::move(secret));
}

void ServerManager::saveServers() {
    finishLoading();
    for (int i = 0; i < 4; ++i) {
        if (i == kAccountList) {
            std::lock_guard<std::recursive_mutex> lock(jingleListLock_);
            snapshotList(i);
        } else {
            snapshotList(i);
        }
    }
    savePrefs();
    // A password typed while the key was still being read could not be sealed: saved again
    // once the key is known.
    if (QLCrypt::takeSealsDeferred() && !resaveQueued_) {
        resaveQueued_ = true;
        std::weak_ptr<int> alive = alive_;
        QLCrypt::whenKeyReady([this, alive] {
            if (!alive.lock()) return;
            resaveQueued_ = false;
            // The saved forms made meanwhile lack those passwords: every record is made
            // again, though none of them changed.
            for (auto& cache : caches_) cache = ListCache{};
            premade_.clear();
            saveServers();
        });
    }
    if (usageReporter_) usageReporter_(true);
}

void ServerManager::sealWaitingPasswords() {
    // (The save that waits for the key is made on the main loop, which runs no more.)
    if (!QLCrypt::takeSealsDeferred() && !resaveQueued_) return;
    if (!QLCrypt::awaitKey() || !QLCrypt::keyKept()) return;
    resaveQueued_ = false;
    for (auto& cache : caches_) cache = ListCache{};
    premade_.clear();
    saveServers();
}

const Value* ServerManager::ListCache::savedFormOf(const ServerInfoRef& s) const {
    auto e = entries.find(s.get());
    if (e == entries.end() || e->second.revision != s->revision() || e->second.record.lock() != s || !dict)
        return nullptr;
    auto it = dict->dict().find(e->second.key);
    return it == dict->dict().end() ? nullptr : &it->second;
}

// Hands one list to the store: sorted, each record's saved dictionary made again only
// when the record changed since the last time; nothing at all when no record changed or
// moved.
void ServerManager::snapshotList(int which) {
    List& list = persistedList(which);
    sortList(list);
    ListCache& cache = caches_[size_t(which)];
    const std::string prefix = kListKeys[which].prefix;
    bool same = cache.dict && cache.dict->isDict() && cache.dict->dict().size() == list.size();
    for (size_t i = 0; same && i < list.size(); ++i) {
        auto e = cache.entries.find(list[i].get());
        same = e != cache.entries.end() && e->second.revision == list[i]->revision() &&
               e->second.record.lock() == list[i] && e->second.key == prefix + std::to_string(i);
    }
    if (same) return;
    Value::Dict d;
    std::unordered_map<const ServerInfo*, ListCache::Entry> entries;
    entries.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
        const ServerInfoRef& s = list[i];
        std::string key = prefix + std::to_string(i);
        auto pre = premade_.find(s.get());
        if (const Value* saved = cache.savedFormOf(s)) {
            d.emplace(key, *saved);
        } else if (pre != premade_.end() && pre->second.first == s->revision()) {
            d.emplace(key, std::move(pre->second.second));
        } else {
            d.emplace(key, savedFormOf(*s));
        }
        entries[s.get()] = {s, std::move(key), s->revision()};
    }
    auto value = std::make_shared<const Value>(std::move(d));
    defaults_.setSharedObject(kListKeys[which].key, value);
    cache.dict = std::move(value);
    cache.entries = std::move(entries);
}

void ServerManager::requestWrite(std::optional<AccountSecret> secret) {
    {
        std::lock_guard<std::mutex> lock(wm_);
        ++requested_;
        if (secret) pendingSecret_ = std::move(secret);
    }
    wcv_.notify_one();
}

void ServerManager::waitUntilSaved() {
    std::unique_lock<std::mutex> lock(wm_);
    uint64_t target = requested_;
    wdone_.wait(lock, [&] { return written_ >= target || writerEnded_; });
}

void ServerManager::whenSaved(std::function<void()> done) {
    uint64_t target;
    {
        std::lock_guard<std::mutex> lock(wm_);
        target = requested_;
        if (written_ >= target || writerEnded_) {
            RunLoop::performOn(mainLoop_, std::move(done));
            return;
        }
        waiters_.push_back({target, std::move(done)});
    }
}

void ServerManager::setSaveRetryDelay(double seconds) {
    {
        std::lock_guard<std::mutex> lock(wm_);
        retryDelay_ = seconds;
    }
    wcv_.notify_all();
}

void ServerManager::writerLoop() {
    std::unique_lock<std::mutex> lock(wm_);
    for (;;) {
        auto due = [&] { return stopping_ || requested_ > written_; };
        if (failing_)
            wcv_.wait_for(lock, std::chrono::duration<double>(retryDelay_), due);
        else
            wcv_.wait(lock, due);
        // At exit: nothing new, and nothing that failed to go out, is left to write.
        if (stopping_ && requested_ == written_ && !failing_) break;
        uint64_t target = requested_;
        std::optional<AccountSecret> secret = std::move(pendingSecret_);
        pendingSecret_.reset();
        bool writeSecret = secret && !(lastSecretWritten_ && lastSecretWritten_->username == secret->username &&
                                       lastSecretWritten_->password == secret->password);
        lock.unlock();
        std::string why;
        bool secretOk = true;
        if (writeSecret) {
            KeychainStatus st = keychain_.writeString(kAccountKeychainService, secret->username, secret->password);
            if (st != KeychainStatus::Ok) {
                Logger::sharedLogger().error("Could not store the account password");
                secretOk = false;
                why = keychain_.lastProblem();
            }
        }
        // The store writes its whole current state, which already holds every snapshot
        // taken before this request: a newer state is never overwritten by an older one.
        // A failed write leaves the changes pending in the store for the next attempt.
        std::string err;
        bool defaultsOk = defaults_.synchronize(&err);
        if (!defaultsOk) {
            Logger::sharedLogger().error("Could not write the server catalogue");
            why = err;
            // A file that could not be read at start is never written in this run; the
            // user heard so at load, and trying again would not help.
            if (!defaults_.loadError().empty()) defaultsOk = true;
        }
        lock.lock();
        if (writeSecret && secretOk) lastSecretWritten_ = secret;
        // A secret that could not be stored goes out with the next attempt, unless a newer
        // one has been handed in since.
        if (writeSecret && !secretOk && !pendingSecret_) pendingSecret_ = secret;
        written_ = std::max(written_, target);
        for (auto it = waiters_.begin(); it != waiters_.end();) {
            if (it->first <= written_) {
                std::weak_ptr<int> alive = alive_;
                RunLoop::performOn(mainLoop_, [alive, fn = std::move(it->second)] {
                    if (alive.lock()) fn();
                });
                it = waiters_.erase(it);
            } else {
                ++it;
            }
        }
        const bool failed = !(secretOk && defaultsOk);
        const bool firstFailure = failed && !failing_;
        failing_ = failed;
        wdone_.notify_all();
        if (firstFailure) {
            std::weak_ptr<int> alive = alive_;
            RunLoop::performOn(mainLoop_, [this, alive, why] {
                if (alive.lock()) saveFailed(why);
            });
        }
        if (stopping_ && requested_ == written_) break;  // the last attempt at exit was made
    }
    written_ = requested_;
    writerEnded_ = true;
    wdone_.notify_all();
}

void ServerManager::saveFailed(const std::string& why) {
    std::string folder = defaults_.path();
    if (auto slash = folder.rfind('/'); slash != std::string::npos) folder.resize(slash);
    present({0, L("SAVE_FAILED_TITLE"),
             formatString(L("SAVE_FAILED_MESSAGE"), {why.empty() ? L("SAVE_FAILED_UNKNOWN") : why, folder}), L("OK"),
             {}});
}

// ---------------------------------------------------------------- counting and finding

int ServerManager::numberOfSavedServers() const {
    const_cast<ServerManager*>(this)->finishLoading();
    return int(savedServerList_.size() + bonjourServerList_.size() + manualServerList_.size() +
               jingleServerList_.size());
}

int ServerManager::serverCount(const List& list, bool onlyReachable) {
    return serverCount(list, onlyReachable ? 1 : 0);
}

int ServerManager::serverCount(const List& list, int filter) {
    if (filter == 0) return int(list.size());
    return int(std::count_if(list.begin(), list.end(), [filter](const ServerInfoRef& s) { return passes(*s, filter); }));
}

ServerInfoRef ServerManager::serverAtIndex(int index, const List& list, bool onlyReachable) {
    return serverAtIndex(index, list, onlyReachable ? 1 : 0);
}

ServerInfoRef ServerManager::serverAtIndex(int index, const List& list, int filter) {
    if (index < 0) return nullptr;
    if (filter == 0) return size_t(index) < list.size() ? list[size_t(index)] : nullptr;
    int seen = 0;
    for (const auto& s : list) {
        if (!passes(*s, filter)) continue;
        if (seen++ == index) return s;
    }
    return nullptr;
}

int ServerManager::indexOfServer(const ServerInfo& server, const List& list, bool onlyReachable) {
    int row = 0;
    for (const auto& s : list) {
        if (onlyReachable && !s->isReachable()) continue;
        if (s->compareServerSoul(server) == 0) return row;
        ++row;
    }
    return -1;
}

ServerManager::List* ServerManager::listForType(int serverType) {
    switch (serverType) {
        case 0: return &manualServerList_;
        case 2: return &jingleServerList_;
        case 1:
        case 3: return &bonjourServerList_;
        default: return nullptr;
    }
}

ServerInfoRef ServerManager::knowsAboutServer(const ServerInfo& server) const {
    const_cast<ServerManager*>(this)->finishLoading();
    switch (server.serverType()) {
        case 2: {
            std::lock_guard<std::recursive_mutex> lock(jingleListLock_);
            for (const auto& s : jingleServerList_)
                if (s->compareServerSoul(server) == 0) return s;
            return nullptr;
        }
        case 1:
        case 3:
            for (const auto& s : bonjourServerList_)
                if (s->compareServerSoul(server) == 0) return s;
            return nullptr;
        case 0:
            // The record itself first: two saved computers may share a name.
            for (const auto& s : manualServerList_)
                if (s.get() == &server) return s;
            return manualServerNamed(server.name());
        default: return nullptr;
    }
}

ServerInfoRef ServerManager::manualServerNamed(const std::string& name, const ServerInfo* except) const {
    if (name.empty()) return nullptr;
    const_cast<ServerManager*>(this)->finishLoading();
    const std::string key = caselessKey(name);
    for (const auto& s : manualServerList_)
        if (s.get() != except && caselessKey(s->name()) == key) return s;
    return nullptr;
}

ServerInfoRef ServerManager::nameTakenBy(const ServerInfo& record, const std::string& name) const {
    if (record.serverType() != 0) return nullptr;
    return manualServerNamed(name.empty() ? record.address() : name, &record);
}

// ---------------------------------------------------------------- editing

void ServerManager::saveServer(const ServerInfoRef& server) {
    if (!server || server->isTemporaryServer()) return;
    finishLoading();
    if (server->name().empty()) server->setName(server->address());
    // One manual record per name: a new record named like a saved one (without regard to
    // case) adds nothing, and the saved one stays as it is.
    if (!knowsAboutServer(*server)) {
        if (List* list = listForType(server->serverType())) {
            if (list == &jingleServerList_) {
                std::lock_guard<std::recursive_mutex> lock(jingleListLock_);
                list->push_back(server);
            } else {
                list->push_back(server);
            }
        }
    }
    if (contains(discoveredBonjourServerList_, server.get())) removeObject(discoveredBonjourServerList_, server.get());
    NotificationCenter::defaultCenter().post(kServerManagerServerSavedNotification, server);
    saveServers();
}

ServerManager::ImportResult ServerManager::importServer(const ServerInfoRef& server) { return importServers({server}); }

ServerManager::ImportResult ServerManager::importServers(const List& servers, std::vector<Value> savedForms) {
    finishLoading();
    ImportResult result;
    // Found through indexes rather than walks of the list: the first saved record of each
    // name, and the record of `servers` that holds each name so far.
    std::unordered_map<std::string, ServerInfoRef> saved;
    std::unordered_set<const ServerInfo*> inList;
    for (const auto& s : manualServerList_) {
        inList.insert(s.get());
        if (!s->name().empty()) saved.emplace(caselessKey(s->name()), s);
    }
    std::unordered_map<std::string, ServerInfoRef> imported;
    std::unordered_set<const ServerInfo*> gone;
    size_t i = 0;
    for (const auto& server : servers) {
        Value* form = i < savedForms.size() ? &savedForms[i] : nullptr;
        ++i;
        if (!server || inList.count(server.get())) continue;
        // Whatever list it came from, an imported record is a manual record now.
        server->setServerType(0);
        if (server->name().empty()) server->setName(server->address());
        if (server->name().empty()) {
            ++result.added;
        } else {
            const std::string key = caselessKey(server->name());
            if (auto [it, fresh] = imported.try_emplace(key, server); !fresh) {
                result.leftOut.push_back(it->second);
                gone.insert(it->second.get());
                it->second = server;
            } else if (auto old = saved.find(key); old != saved.end()) {
                result.replaced.push_back(old->second);
                gone.insert(old->second.get());
            } else {
                ++result.added;
            }
        }
        manualServerList_.push_back(server);
        inList.insert(server.get());
        if (form && !form->isNull()) premade_[server.get()] = {server->revision(), std::move(*form)};
    }
    // What each replaced record saved goes on to the record of its name that stays.
    for (const auto& old : result.replaced) {
        std::vector<ServerInfo::Secret> asked;
        switch (handOnSavedSecrets(*old, *imported.at(caselessKey(old->name())), &asked)) {
            case HandedOnSecrets::Kept: result.keptPasswords.push_back(old); break;
            case HandedOnSecrets::Asked:
                result.askPasswords.push_back(old);
                result.askedSecrets.push_back(std::move(asked));
                break;
            case HandedOnSecrets::NoneSaved: break;
        }
    }
    if (!gone.empty())
        manualServerList_.erase(std::remove_if(manualServerList_.begin(), manualServerList_.end(),
                                               [&](const ServerInfoRef& s) { return gone.count(s.get()) != 0; }),
                                manualServerList_.end());
    saveServers();
    premade_.clear();
    NotificationCenter::defaultCenter().post(kServerManagerServerSavedNotification);
    return result;
}

Value ServerManager::savedForm(const ServerInfo& server) { return savedFormOf(server); }

void ServerManager::deleteServer(ServerInfoRef server, bool shouldUpdateServerList) {
    if (!server) return;
    finishLoading();
    auto& nc = NotificationCenter::defaultCenter();
    switch (server->serverType()) {
        case 2: {
            {
                std::lock_guard<std::recursive_mutex> lock(jingleListLock_);
                removeObject(jingleServerList_, server.get());
            }
            nc.post(kJingleServerRemovedNotification, server);
            break;
        }
        case 1:
        case 3: {
            BonjourServerRemoval removal;
            removal.isDiscoveredList = false;
            removal.serverInfo = server;
            removal.index = indexOfServer(*server, bonjourServerList_, onlyShowReachable_);
            removeObject(bonjourServerList_, server.get());
            if (shouldUpdateServerList) nc.post(kBonjourServerRemovedNotification, removal);
            if (server->isBonjour() && server->existsInThisRefresh()) {
                server->setName(server->soulname());
                discoveredBonjourServerList_.push_back(server);
                sortList(discoveredBonjourServerList_);
                if (shouldUpdateServerList) nc.post(kBonjourServerAddedNotification, server);
            }
            break;
        }
        case 0:
            removeObject(manualServerList_, server.get());
            nc.post(kManualServerRemovedNotification, server);
            break;
        default: break;
    }
    saveServers();
}

void ServerManager::setJingleServersOffline() {
    // Records still being read come in offline (the state is not saved): nothing to wait for.
    if (!loaded_) return;
    std::lock_guard<std::recursive_mutex> lock(jingleListLock_);
    for (auto& s : jingleServerList_) s->setIsOnline(false);
}

Value::Array ServerManager::getManualServerListForExport() const {
    const_cast<ServerManager*>(this)->finishLoading();
    Value::Array out;
    for (const auto& s : manualServerList_) out.push_back(s->serverToExportDictionary());
    return out;
}

// ---------------------------------------------------------------- merging

void ServerManager::serversDiscovered(const List& discovered) {
    finishLoading();
    auto& nc = NotificationCenter::defaultCenter();
    nc.post(kBonjourServerUpdateBeginNotification);
    for (auto& s : discoveredBonjourServerList_) s->setExistsInThisRefresh(false);
    for (auto& s : bonjourServerList_) s->setExistsInThisRefresh(false);

    // The first record of each service name in each list (records here are told apart by
    // the name they were first seen under), so that a refresh of many services does not
    // walk the lists once for each.
    auto firstBySoul = [](const List& list) {
        std::unordered_map<std::string, ServerInfoRef> index;
        index.reserve(list.size());
        for (const auto& s : list) index.emplace(s->soulname(), s);
        return index;
    };
    const auto savedBySoul = firstBySoul(bonjourServerList_);
    auto discoveredBySoul = firstBySoul(discoveredBonjourServerList_);
    for (const auto& d : discovered) {
        if (!d) continue;
        ServerInfoRef saved;
        bool inBonjourList = true;
        if (auto it = savedBySoul.find(d->soulname()); it != savedBySoul.end()) saved = it->second;
        if (!saved) {
            inBonjourList = false;
            if (auto it = discoveredBySoul.find(d->soulname()); it != discoveredBySoul.end()) saved = it->second;
        }
        if (saved) {
            ServerInfo& s = *saved;
            if (s.serverType() == d->serverType() || d->serverType() == 3 || inBonjourList)
                s.setExistsInThisRefresh(true);
            bool wasReachable = s.isReachable();
            if (inBonjourList) {
                // Whoever announces a saved computer's name does not get its saved
                // password: the new address is shown until the user takes it.
                bool moved = d->address() != s.address() || d->port() != s.port();
                s.setAnnouncedAddress(moved ? d->address() : std::string());
                s.setAnnouncedPort(moved ? d->port() : 0);
            } else {
                s.setAddress(d->address());
                s.setPort(d->port());
            }
            s.setIsOnline(true);
            // Nor its type, its ports, its access code or its SSH tunnel: whoever announces
            // the name of a saved computer could otherwise send its next connection
            // elsewhere (a companion record that goes offline dials its external address).
            if (!inBonjourList) {
                if (s.serverType() == 3 || d->serverType() == 3) s.setServerType(3);
                if (d->serverType() == 3) {
                    s.setWayglyph(d->wayglyph());
                    s.setExternalPort(d->externalPort());
                    s.setExternalAddress(d->externalAddress());
                    s.setSshEnabled(d->sshEnabled());
                    if (s.sshUsername().empty()) s.setSshUsername(d->sshUsername());
                    if (s.sshHost().empty()) s.setSshHost(d->sshHost());
                }
            }
            if (onlyShowReachable_ && !wasReachable && s.isReachable()) nc.post(kBonjourServerAddedNotification, saved);
        } else {
            auto n = ServerInfo::create();
            n->setServerType(d->serverType());
            n->setName(d->name());
            n->setSoulname(d->soulname());
            n->setAddress(d->address());
            n->setPort(d->port());
            n->setComputerType(d->computerType());
            n->setSshUsername(d->sshUsername());
            n->setSshHost(d->sshHost());
            n->setExternalAddress(d->externalAddress());
            n->setExternalPort(d->externalPort());
            n->setExistsInThisRefresh(true);
            n->setIsOnline(d->isOnline());
            // In its place by name (the list stays sorted).
            auto at = std::upper_bound(discoveredBonjourServerList_.begin(), discoveredBonjourServerList_.end(), n,
                                       [](const ServerInfoRef& a, const ServerInfoRef& b) { return a->compareServer(*b) < 0; });
            discoveredBonjourServerList_.insert(at, n);
            discoveredBySoul.emplace(n->soulname(), n);
            nc.post(kBonjourServerAddedNotification, d);
        }
    }

    // Retire what this refresh did not see, from the end of each list backwards.
    for (int pass = 0; pass < 2; ++pass) {
        bool isDiscovered = pass == 1;
        List& list = isDiscovered ? discoveredBonjourServerList_ : bonjourServerList_;
        for (size_t i = list.size(); i-- > 0;) {
            ServerInfoRef s = list[i];  // alive until the removal has been announced
            if (s->existsInThisRefresh()) continue;
            bool wasReachable = s->isReachable();
            s->setIsOnline(false);
            s->setAnnouncedAddress("");
            s->setAnnouncedPort(0);
            if (!isDiscovered && !onlyShowReachable_) continue;
            if (s->serverType() == 3) {
                if (isDiscovered) s->setServerType(1);
                continue;
            }
            s->setIsOnline(true);
            int row = indexOfServer(*s, list, onlyShowReachable_);
            s->setIsOnline(false);
            BonjourServerRemoval removal;
            removal.isDiscoveredList = isDiscovered;
            removal.serverInfo = s;
            removal.index = row;
            if (isDiscovered) list.erase(list.begin() + long(i));
            if (!(onlyShowReachable_ && !wasReachable)) nc.post(kBonjourServerRemovedNotification, removal);
        }
    }

    saveServers();
    nc.post(kBonjourServerUpdateEndNotification);

    for (int pass = 0; pass < 2; ++pass) {
        List& list = pass == 0 ? bonjourServerList_ : discoveredBonjourServerList_;
        for (int i = 0; i < serverCount(list, onlyShowReachable_); ++i)
            if (ServerInfoRef s = serverAtIndex(i, list, onlyShowReachable_)) nc.post(kBonjourServerUpdatedNotification, s);
    }
}

void ServerManager::takeAnnouncedAddress(const ServerInfoRef& server) {
    finishLoading();
    if (!server || !server->hasAnnouncedAddressChange()) return;
    server->setAddress(server->announcedAddress());
    if (server->announcedPort() > 0) server->setPort(server->announcedPort());
    server->setAnnouncedAddress("");
    server->setAnnouncedPort(0);
    saveServers();
}

void ServerManager::updateOrAddJingleServer(const ServerInfoRef& p) {
    if (!p) return;
    if (!RunLoop::main().isCurrent()) {
        RunLoop::main().perform([this, p] { updateOrAddJingleServer(p); });
        return;
    }
    finishLoading();
    auto& nc = NotificationCenter::defaultCenter();
    std::lock_guard<std::recursive_mutex> lock(jingleListLock_);
    ServerInfoRef c;
    int index = -1;
    for (size_t i = 0; i < jingleServerList_.size(); ++i)
        if (jingleServerList_[i]->compareServerSoul(*p) == 0) {
            c = jingleServerList_[i];
            index = int(i);
            break;
        }
    if (c) {
        Logger::sharedLogger().infoNoConsole("Updating Jingle server name:" + p->name() + " soulname:" + p->soulname() +
                                             " jid:" + p->xmppJid() + " router mac:" + c->routerMacAddress());
        if (!c->isOnline() && p->isOnline()) {
            c->setHostMacAddress(p->hostMacAddress());
            c->setRouterMacAddress(p->routerMacAddress());
            c->setIsOnline(true);
            nc.post(kServerWentOnlineNotification, c);
        } else if (c->isOnline() && !p->isOnline()) {
            c->setIsOnline(false);
            nc.post(kServerWentOfflineNotification, c);
        }
        if (p->isOnline()) {
            c->setXmppJid(p->xmppJid());
            c->setSshEnabled(p->sshEnabled());
            c->setAutoManageVNCPwd(p->autoManageVNCPwd());
            c->setEncryptionEnabled(p->encryptionEnabled());
            c->setProtocolTypes(p->protocolTypes());
            c->setHostIPs(p->hostIPs());
            if (!p->sshUsername().empty() && c->sshUsername().empty()) c->setSshUsername(p->sshUsername());
            if (p->port() > 0) c->setPort(p->port());
            if (p->quality() == 5) c->setQuality(5);
            if (p->isLion() && !c->isLion()) {
                c->setIsLion(true);
                c->setAuthenticationType(p->authenticationType());
            }
        }
        nc.post(kJingleServerUpdatedNotification, index);
    } else if (p->isOnline()) {
        jingleServerList_.push_back(p);
        nc.post(kJingleServerAddedNotification, p);
    }
    sortList(jingleServerList_);
}

std::vector<ServerInfoRef> ServerManager::accountServers() {
    std::lock_guard<std::recursive_mutex> lock(jingleListLock_);
    return jingleServerList_;
}

void ServerManager::onJingleUserChange(const Notification& n) {
    if (auto p = n.objectAs<ServerInfoRef>()) updateOrAddJingleServer(p);
}

// ---------------------------------------------------------------- conversions

std::string ServerManager::stringFromJingleConnectionType(int type) {
    switch (type) {
        case 0: return "HTTP";
        case 1: return "HTTPS";
        case 2: return "XMPP";
        default: return "";
    }
}

const char* ServerManager::jingleConstantForConnectionType(int type) {
    switch (type) {
        case 0: return "JingleConnectionHTTP";
        case 1: return "JingleConnectionHTTPS";
        case 2: return "JingleConnectionXMPP";
        default: return "";
    }
}

int ServerManager::getComputerTypeFromJabberOSType(const std::string& os) {
    if (os == "IPHONE") return 6;
    if (os == "IPAD") return 7;
    if (os == "MAC") return 0;
    if (os == "WINDOWS") return 1;
    return -1;
}

std::string ServerManager::getValueFromQuery(const std::string& query, const std::string& key) {
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        std::string pair = query.substr(start, end - start);
        size_t eq = pair.find('=');
        std::string name = percentDecode(pair.substr(0, eq));
        if (eq != std::string::npos && name == key) return percentDecode(pair.substr(eq + 1));
        start = end + 1;
    }
    return "";
}

bool ServerManager::getBoolFromQuery(const std::string& query, const std::string& key) {
    std::string v = getValueFromQuery(query, key);
    return !(v.empty() || v == "false" || v == "0");
}

// ---------------------------------------------------------------- alerts

bool ServerManager::announcementIsDue(std::time_t now, long gmtOffset) {
    // The deadline's local wall-clock time read as if it were GMT.
    return now < kAnnouncementDeadline + gmtOffset;
}

void ServerManager::present(CatalogueAlert alert) {
    if (presenter_)
        presenter_(alert);
    else
        waitingAlerts_.push_back(std::move(alert));
}

void ServerManager::setAlertPresenter(std::function<void(const CatalogueAlert&)> presenter) {
    presenter_ = std::move(presenter);
    if (!presenter_) return;
    std::vector<CatalogueAlert> waiting = std::move(waitingAlerts_);
    waitingAlerts_.clear();
    for (const auto& a : waiting) presenter_(a);
}

void ServerManager::showLionAuthHelp() {
    hasShownLionAuthHelp_ = true;
    present({kLionHelpAlertTag, L("CONNECT_TO_LION"), L("WHEN_CONNECTING_TO_LION"), L("OK"), {}});
}

void ServerManager::showLearnMoreAlert() {
    present({kLearnMoreAlertTag, L("BOX_ANNOUNCEMENT_TITLE"), L("BOX_ANNOUNCEMENT_MESSAGE"), L("CANCEL"),
             {L("LEARN_MORE")}});
}

void ServerManager::didWakeTimeout(const Notification& n) {
    auto server = n.objectAs<ServerInfoRef>();
    std::string name = server ? server->name() : std::string();
    present({kWakeTimeoutAlertTag, L("COULD_NOT_WAKE_SERVER"), formatString(L("COULD_NOT_BE_WOKEN"), {name}),
             L("OK"), {L("HELP")}});
}

void ServerManager::alertViewClickedButtonAtIndex(int tag, int buttonIndex) {
    if (tag == kLearnMoreAlertTag) {
        saveServers();
        if (buttonIndex == 1 && urlOpener_) urlOpener_(ServerInfo::getLearnMoreURL());
    } else if (tag == kWakeTimeoutAlertTag && buttonIndex == 1) {
        if (auto help = HelpManager::sharedHelpManager()) help->showHelpPageForKey("wol");
    }
}

}  // namespace ql
