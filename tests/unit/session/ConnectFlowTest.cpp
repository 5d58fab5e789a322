#include <gtest/gtest.h>

#include "platform/RunLoop.h"
#include "platform/ui/Alert.h"
#include "catalogue/ServerManager.h"
#include "session/ConnectionController.h"

namespace ql {
namespace {

class ConnectFlow : public ::testing::Test {
protected:
    void SetUp() override {
        RunLoop::current().makeMain();
        SessionAppHooks hooks;
        hooks.showServerSettingsView = [this](ServerSettingsPage p, const ServerInfoRef&) { pages.push_back(p); };
        setSessionAppHooks(hooks);
        setReachabilityProvider([this] { return reach; });
        cc = std::make_shared<ConnectionController>();
    }
    void TearDown() override {
        cc->stopConnectionThread();
        AlertView::dismissAll();
        setReachabilityProvider({});
        setSessionAppHooks({});
    }
    std::vector<ServerSettingsPage> pages;
    ReachabilityStatuses reach{0, 2, 2};
    std::shared_ptr<ConnectionController> cc;
};

TEST_F(ConnectFlow, IncompleteRecordsOpenTheirSettingsPage) {
    struct Case {
        const char* what;
        std::function<void(ServerInfo&)> setup;
        std::optional<ServerSettingsPage> page;
    };
    const Case cases[] = {
        {"no password, not saving it", [](ServerInfo& s) { s.setShouldSavePassword(false); }, ServerSettingsPage::Password},
        {"password page never seen and no password", [](ServerInfo& s) { s.setHasSeenPasswordPage(false); },
         ServerSettingsPage::Password},
        {"SSH on without a user name",
         [](ServerInfo& s) {
             s.setSshEnabled(true);
             s.setSshPassword("x");
         },
         ServerSettingsPage::Encryption},
        {"neither address nor SSH host", [](ServerInfo& s) { s.setAddress(""); }, ServerSettingsPage::Address},
        {"RDP gateway on without a host",
         [](ServerInfo& s) {
             s.setProtocol(2);
             s.setIsRdpGatewayEnabled(true);
         },
         ServerSettingsPage::RdpGateway},
    };
    for (const auto& c : cases) {
        pages.clear();
        auto s = ServerInfo::create();
        s->setAddress("192.0.2.1");
        s->setHasSeenPasswordPage(true);
        s->setPassword("pw");
        if (std::string(c.what).find("password") != std::string::npos) s->setPassword("");
        c.setup(*s);
        cc->connectToServer(s);
        ASSERT_EQ(pages.size(), 1u) << c.what;
        EXPECT_EQ(pages[0], *c.page) << c.what;
        EXPECT_FALSE(cc->isConnectionThreadRunning()) << c.what;
        EXPECT_FALSE(cc->connecting()) << c.what;
    }
}

TEST_F(ConnectFlow, NoUsableNetworkShowsAnAlertAndStartsNothing) {
    reach = {0, 0, 0};
    auto s = ServerInfo::create();
    s->setName("Office");
    s->setAddress("192.0.2.1");
    s->setHasSeenPasswordPage(true);
    EXPECT_FALSE(cc->connectWithPasswordToServer());  // no record yet
    cc->connectToServer(s);
    auto alerts = AlertView::visibleAlerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0]->title(), "Network Error");
    EXPECT_EQ(alerts[0]->message(), "Office cannot be reached with the current network configuration.");
    EXPECT_FALSE(cc->isConnectionThreadRunning());
    EXPECT_FALSE(cc->connecting());
}

TEST_F(ConnectFlow, LaunchURLNeverTakesASavedPasswordToAnotherHost) {
    ServerManager& sm = ServerManager::sharedManager();
    auto saved = ServerInfo::create();
    saved->setName("Office");
    saved->setAddress("127.0.0.2");
    saved->setPort(1);
    saved->setPassword("office-secret");
    saved->setHasSeenPasswordPage(true);
    sm.setManualServerList({saved});
    std::vector<ServerInfoRef> detail;
    SessionAppHooks hooks;
    hooks.showServerSettingsView = [&](ServerSettingsPage p, const ServerInfoRef& s) {
        pages.push_back(p);
        detail.push_back(s);
    };
    setSessionAppHooks(hooks);

    // Same name, other host: the detail page of a new record, nothing connects.
    cc->openLaunchURL("quenlo://127.0.0.3:1?name=Office");
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0], ServerSettingsPage::Detail);
    EXPECT_NE(detail[0], saved);
    EXPECT_TRUE(detail[0]->password().empty());
    EXPECT_FALSE(cc->isConnectionThreadRunning());

    // Forced: a session to the URL's host with only what the URL carries.
    cc->openLaunchURL("quenlo://127.0.0.3:1?name=Office&forceConnection=1&temporary=1");
    ASSERT_TRUE(cc->serverInfo());
    EXPECT_NE(cc->serverInfo(), saved);
    EXPECT_EQ(cc->serverInfo()->address(), "127.0.0.3");
    EXPECT_TRUE(cc->serverInfo()->password().empty());
    cc->hideScreenView();

    // The saved computer's own address and port: the saved record, password and all.
    cc->openLaunchURL("quenlo://127.0.0.2:1?name=Office");
    EXPECT_EQ(cc->serverInfo(), saved);
    cc->hideScreenView();
    EXPECT_FALSE(cc->isConnectionThreadRunning());
    sm.setManualServerList({});
}

TEST_F(ConnectFlow, CompanionApplicationsLaunchByName) {
    std::vector<std::pair<std::string, std::string>> executed;
    SessionAppHooks hooks;
    hooks.sendExecuteRequest = [&](const std::string& app, const std::string& jid) { executed.push_back({app, jid}); };
    setSessionAppHooks(hooks);
    auto s = ServerInfo::create();
    s->setXmppJid("mac@example.org/companion");
    s->setAddress("");  // the address page opens: the record is kept, nothing connects
    cc->connectToServer(s);
    EXPECT_EQ(cc->attemptToLaunchAppWithName("Safari"), "kConnectionControllerNoAppListError");
    cc->setApplicationList({{"Mail.app", "m"}, {"Safari.app", "s"}, {"safari", "exact"}});
    struct Case {
        const char* name;
        const char* value;
        const char* launched;
    };
    const Case cases[] = {{"safari", "exact", "safari"}, {"SAFARI", "s", "Safari.app"}, {"mail", "m", "Mail.app"}, {"Notes", "", nullptr}};
    for (const auto& c : cases) {
        executed.clear();
        EXPECT_EQ(cc->attemptToLaunchAppWithName(c.name), c.value) << c.name;
        if (c.launched) {
            ASSERT_EQ(executed.size(), 1u) << c.name;
            EXPECT_EQ(executed[0].first, c.launched);
            EXPECT_EQ(executed[0].second, "mac@example.org/companion");
        } else {
            EXPECT_TRUE(executed.empty()) << c.name;
        }
    }
}

TEST(NetworkCheck, UsableNetworksAndQuality) {
    struct Case {
        ReachabilityStatuses r;
        int quality;
        const char* address;
        int serverType;
        bool usable;
        int effective;
    };
    const Case cases[] = {
        {{0, 2, 2}, 6, "192.0.2.1", 0, true, 3},   // a local network: quality 3
        {{0, 1, 0}, 6, "192.0.2.1", 0, true, 2},   // mobile network: 2
        {{2, 0, 0}, 6, "192.0.2.1", 0, true, 2},   // only the remote host: 2
        {{0, 2, 2}, 4, "192.0.2.1", 0, true, 4},   // a fixed quality stays
        {{0, 0, 0}, 6, "192.0.2.1", 0, false, 2},  // nothing reachable
        {{0, 0, 0}, 4, "127.0.0.1", 0, true, 4},   // the loopback is always there
        {{0, 0, 2}, 6, "192.0.2.1", 3, false, 2},  // an external connection needs the internet
    };
    for (const auto& c : cases) {
        ServerInfo s;
        s.setAddress(c.address);
        s.setQuality(c.quality);
        s.setServerType(c.serverType);
        EXPECT_EQ(ConnectionController::networkIsUsable(s, c.r), c.usable) << c.address << " " << c.quality;
        ConnectionController::settleEffectiveQuality(s, c.r);
        EXPECT_EQ(s.effectiveQuality(), c.effective) << c.address << " " << c.quality;
    }
}

}  // namespace
}  // namespace ql
