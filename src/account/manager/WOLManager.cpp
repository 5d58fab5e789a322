/*
 * Decides which offline computers of the account can be woken, and wakes them by asking online
 * computers behind the same router. Notifications from the catalogue move a computer between two
 * tables keyed by router address; markRouter() then works out anew who is wakeable there. Signing
 * in fills the tables, and leaving the signed-in state empties them. A wake request also starts a
 * timer for the computer, which ends when it comes online, is removed, the account is left or the
 * time runs out.
 */
#include "account/manager/WOLManager.h"

#include "account/manager/JingleManager.h"
#include "catalogue/Logger.h"
#include "catalogue/ServerManager.h"
#include "platform/NotificationCenter.h"

namespace ql::account {

WOLManager::WOLManager(JingleManager* account) : account_(account) {
    auto& nc = NotificationCenter::defaultCenter();
    nc.addObserver(this, kJingleLoginStateChangeNotification, [this](const Notification&) { loginStateChanged(); });
    nc.addObserver(this, kServerWentOfflineNotification, [this](const Notification& n) {
        if (auto s = n.objectAs<ServerInfoRef>()) serverWentOffline(s);
    });
    nc.addObserver(this, kServerWentOnlineNotification, [this](const Notification& n) {
        if (auto s = n.objectAs<ServerInfoRef>()) serverWentOnline(s);
    });
    // A computer the catalogue did not know comes in online, without "ServerWentOnline".
    nc.addObserver(this, kJingleServerAddedNotification, [this](const Notification& n) {
        if (auto s = n.objectAs<ServerInfoRef>(); s && s->isOnline()) serverWentOnline(s);
    });
    nc.addObserver(this, kJingleServerRemovedNotification, [this](const Notification& n) {
        if (auto s = n.objectAs<ServerInfoRef>()) serverRemoved(s);
    });
}

WOLManager::~WOLManager() {
    // Both the observers and the timers hold this object's plain pointer, so both must be stopped
    // before it is gone.
    NotificationCenter::defaultCenter().removeObserver(this);
    for (auto& [s, t] : timers_) t->invalidate();
}

JingleManager* WOLManager::account() const {
    // Without a manager given at construction, the registered one is looked up at each call, so
    // one registered later is still found. The cast gives null if it is not a JingleManager.
    if (account_) return account_;
    return dynamic_cast<JingleManager*>(ql::JingleServerManager::sharedJingleServerManager().get());
}

void WOLManager::loginStateChanged() {
    JingleManager* a = account();
    if (!a) return;
    if (a->loginState() == 1) rebuild();
    else forgetAll();
}

// Out of the account (signed out, or a sign-in pending): no request could reach a
// computer that would wake another, so none is wakeable and no wake is awaited. The next
// sign-in starts the tables again.
void WOLManager::forgetAll() {
    // cancelTimer() erases from timers_, which would break a loop over it; the copy also keeps
    // alive the record that is passed by reference.
    auto timers = timers_;
    for (auto& [s, t] : timers) cancelTimer(s);
    // Gathered before the tables are emptied; the set drops the duplicates between them and the
    // catalogue's list.
    std::set<ServerInfoRef> known;
    for (Hosts* hosts : {&onlineHostsByRouter_, &offlineHostsByRouter_})
        for (auto& [router, set] : *hosts) known.insert(set.begin(), set.end());
    onlineHostsByRouter_.clear();
    offlineHostsByRouter_.clear();
    if (delegate_)
        for (const ServerInfoRef& s : delegate_->accountServers()) known.insert(s);
    for (const ServerInfoRef& s : known)
        if (s) mark(s, false);
}

// At each sign-in the tables start again from the catalogue's list, each computer as it
// stands: a computer still shown online is not announced offline.
void WOLManager::rebuild() {
    onlineHostsByRouter_.clear();
    offlineHostsByRouter_.clear();
    if (!delegate_) return;
    for (const ServerInfoRef& s : delegate_->accountServers()) {
        if (!s || s->routerMacAddress().empty()) continue;
        (s->isOnline() ? onlineHostsByRouter_ : offlineHostsByRouter_)[s->routerMacAddress()].insert(s);
        if (s->isOnline()) s->setIsWakeable(false);
    }
    for (const auto& [router, hosts] : offlineHostsByRouter_) markRouter(router);
}

void WOLManager::mark(const ServerInfoRef& server, bool wakeable) {
    // Observers hear only of real changes, so markRouter() can be run again without repeating
    // announcements.
    if (server->isWakeable() == wakeable) return;
    server->setIsWakeable(wakeable);
    NotificationCenter::defaultCenter().post(kWOLManagerWakeabilityChangedNotification, server);
}

void WOLManager::markRouter(const std::string& router) {
    auto on = onlineHostsByRouter_.find(router);
    // With A offline and B online behind one router, A is wakeable. When B goes offline too,
    // serverWentOffline() moves it and both are marked not wakeable.
    bool anyOnline = on != onlineHostsByRouter_.end() && !on->second.empty();
    auto off = offlineHostsByRouter_.find(router);
    if (off == offlineHostsByRouter_.end()) return;
    for (const ServerInfoRef& s : off->second) mark(s, anyOnline);
}

void WOLManager::serverWentOffline(const ServerInfoRef& s) {
    const std::string router = s->routerMacAddress();
    if (router.empty()) return;
    onlineHostsByRouter_[router].erase(s);
    offlineHostsByRouter_[router].insert(s);
    markRouter(router);
}

void WOLManager::serverWentOnline(const ServerInfoRef& s) {
    // Done before the router test, so a wake ends even for a computer that reports no router.
    cancelTimer(s);
    s->setIsWakeable(false);
    const std::string router = s->routerMacAddress();
    if (router.empty()) return;
    offlineHostsByRouter_[router].erase(s);
    onlineHostsByRouter_[router].insert(s);
    markRouter(router);
}

void WOLManager::serverRemoved(const ServerInfoRef& s) {
    cancelTimer(s);
    // Searches both tables whole instead of looking under the record's present router address,
    // under which it need not have been filed.
    for (Hosts* hosts : {&onlineHostsByRouter_, &offlineHostsByRouter_})
        for (auto& [router, set] : *hosts) set.erase(s);
    for (const auto& [router, set] : offlineHostsByRouter_) markRouter(router);
}

std::set<ServerInfoRef> WOLManager::onlineHostsBehind(const std::string& routerMac) const {
    auto it = onlineHostsByRouter_.find(routerMac);
    return it == onlineHostsByRouter_.end() ? std::set<ServerInfoRef>() : it->second;
}

void WOLManager::sendWakeOnLanToServer(const ServerInfoRef& r) {
    if (!r) return;
    // The device does not learn its own router's address.
    Logger::sharedLogger().info("WOL: WOL requested to be sent to: " + r->name() + " - MAC: " + r->hostMacAddress() +
                                "  Router MAC: " + r->routerMacAddress() + "  My Router MAC: (unknown)");
    if (r->routerMacAddress().empty()) return;
    auto on = onlineHostsByRouter_.find(r->routerMacAddress());
    if (on == onlineHostsByRouter_.end() || on->second.empty()) return;
    JingleManager* a = account();
    // Requests go only over a signed-in account; no wait starts for one that cannot.
    if (!a || a->loginState() != 1) return;
    // Each online neighbour gets the same request: the address to wake comes from r, the receiver
    // from h. Three neighbours mean three requests but one timer.
    for (const ServerInfoRef& h : on->second)
        a->jingleClient().sendWolRequestToMACAddress(MACAddress(r->hostMacAddress()), r->hostIPs(), h->xmppJid());
    startTimer(r);
}

void WOLManager::startTimer(const ServerInfoRef& r) {
    // Asking again restarts the wait from the beginning. cancelTimer() also clears the waking
    // flag, so the flag is set only after it.
    cancelTimer(r);
    std::weak_ptr<ServerInfo> weak = r;
    timers_[r] = RunLoop::main().addTimer(wakeTimeout_, false, [this, weak](Timer&) {
        if (auto s = weak.lock()) timerFired(s);
    });
    r->setIsWaking(true);
}

void WOLManager::cancelTimer(const ServerInfoRef& r) {
    auto it = timers_.find(r);
    if (it != timers_.end()) {
        it->second->invalidate();
        timers_.erase(it);
    }
    r->setIsWaking(false);
}

void WOLManager::timerFired(const ServerInfoRef& r) {
    // The flag is cleared first, so observers of the timeout already see the computer as no longer
    // waking.
    cancelTimer(r);
    if (!r->isOnline()) NotificationCenter::defaultCenter().post(kWOLManagerWakeTimeoutNotification, r);
}

}  // namespace ql::account
