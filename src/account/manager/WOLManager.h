// Wake-on-LAN through the account: for every router (by the MAC address the computers of
// the account report), which of its computers are online and which offline. An offline
// computer is wakeable while another computer behind the same router is online; a wake
// request asks each of those, over the account, to send the wake-up on its own network,
// and then waits (30 s) for the computer to come online. The device never sends a wake
// packet itself. Main thread only.
//
// The tables are sets of the catalogue's records, rebuilt from the catalogue's account
// list at each sign-in and kept up to date by the catalogue's "ServerWentOnline",
// "ServerWentOffline", "JingleServerAdded" and "JingleServerRemoved". Whenever the account
// is not signed in, no computer is wakeable and no wake is awaited.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>

#include "catalogue/AccountServices.h"
#include "catalogue/ServerInfo.h"
#include "platform/RunLoop.h"

namespace ql::account {

class JingleManager;

class WOLManager : public ql::WOLManager {
public:
    static constexpr double kDefaultWakeTimeout = 30.0;

    // Sends through `account` (not owned; by default the registered account manager).
    explicit WOLManager(JingleManager* account = nullptr);
    ~WOLManager() override;
    WOLManager(const WOLManager&) = delete;
    WOLManager& operator=(const WOLManager&) = delete;

    // ql::WOLManager
    void setDelegate(WOLManagerDelegate* delegate) override { delegate_ = delegate; }
    void sendWakeOnLanToServer(const ServerInfoRef& server) override;

    WOLManagerDelegate* delegate() const { return delegate_; }
    // How long a woken computer has to come online (tests shorten it).
    void setWakeTimeout(double seconds) { wakeTimeout_ = seconds; }
    double wakeTimeout() const { return wakeTimeout_; }

    // The observers.
    void loginStateChanged();
    void serverWentOffline(const ServerInfoRef& server);
    void serverWentOnline(const ServerInfoRef& server);
    void serverRemoved(const ServerInfoRef& server);

    // The online computers behind a router (for tests and the log).
    std::set<ServerInfoRef> onlineHostsBehind(const std::string& routerMac) const;

private:
    using Hosts = std::map<std::string, std::set<ServerInfoRef>>;

    void rebuild();
    void forgetAll();
    void mark(const ServerInfoRef& server, bool wakeable);
    void markRouter(const std::string& routerMac);
    void startTimer(const ServerInfoRef& server);
    void cancelTimer(const ServerInfoRef& server);
    void timerFired(const ServerInfoRef& server);
    JingleManager* account() const;

    JingleManager* account_;
    WOLManagerDelegate* delegate_ = nullptr;
    Hosts onlineHostsByRouter_;
    Hosts offlineHostsByRouter_;
    std::map<ServerInfoRef, TimerRef> timers_;
    double wakeTimeout_ = kDefaultWakeTimeout;
};

}  // namespace ql::account
