/*
 * Checks what ConnectionController decides before a session starts: which settings page an
 * incomplete record opens, when the network rules a connection out, what a launch URL may do, and
 * which companion application a name selects. The fixture puts its own application hooks and
 * reachability statuses in place before it makes the controller, so a test hands over a record or
 * URL and then reads the pages opened, the visible alerts and whether the connection thread runs.
 * Hooks, alerts and the server list are shared across the process, so tests put them back. The
 * network rules at the end are static functions and need no fixture.
 */
#include <gtest/gtest.h>

#include "platform/RunLoop.h"
#include "platform/Strings.h"
#include "platform/ui/Alert.h"
#include "catalogue/ServerManager.h"
#include "session/ConnectionController.h"

namespace ql {
namespace {

class ConnectFlow : public ::testing::Test {
protected:
    // The tests compare displayed English text such as "Network Error", so the string tables must
    // be loaded before the first of them runs.
    static void SetUpTestSuite() { loadStringTables(std::string(QUENLO_RESOURCE_DIR) + "/strings/en"); }
    void SetUp() override {
        RunLoop::current().makeMain();
        SessionAppHooks hooks;
        hooks.showServerSettingsView = [this](ServerSettingsPage p, const ServerInfoRef&) { pages.push_back(p); };
        setSessionAppHooks(hooks);
        // The statuses are read at each call, so a test can assign reach after SetUp and still be
        // heard.
        setReachabilityProvider([this] { return reach; });
        cc = std::make_shared<ConnectionController>();
    }
    // The thread is stopped while the hooks are still in place. The hooks and the provider capture
    // this, so they must be gone before the fixture is destroyed.
    void TearDown() override {
        cc->stopConnectionThread();
        AlertView::dismissAll();
        setReachabilityProvider({});
        setSessionAppHooks({});
    }
    std::vector<ServerSettingsPage> pages;
    // The same statuses count as a usable local network in the NetworkCheck table, so by default
    // no test is held up by the network.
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
             // With the SSH password filled in, the user name is what is left to ask for.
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
        // Start from a record with address and password, so that each row spoils one thing and the
        // page opened can be put down to it.
        s->setAddress("192.0.2.1");
        s->setHasSeenPasswordPage(true);
        s->setPassword("pw");
        // The description steers the setup: the two rows whose text contains "password" lose
        // theirs here. Rewording a row can therefore change what it tests.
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
    // The address below must not be a loopback one, since NetworkCheck expects loopback to be
    // usable even with all three statuses at 0.
    reach = {0, 0, 0};
    auto s = ServerInfo::create();
    s->setName("Office");
    s->setAddress("192.0.2.1");
    // An empty password on an unseen page opens the password page in the table above; marking it
    // seen keeps that page out of this test.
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

// A launch URL always makes a record of its own; the catalogue only decides whether the
// session may start without forceConnection. So the URL's values count (a password given
// in it is the one sent), and a saved password never goes anywhere through a URL.
TEST_F(ConnectFlow, LaunchURLRunsOnItsOwnRecord) {
    ServerManager& sm = ServerManager::sharedManager();
    auto saved = ServerInfo::create();
    saved->setName("Office");
    // Two of the rows really start a connection thread; loopback addresses keep that traffic on
    // this machine.
    saved->setAddress("127.0.0.2");
    saved->setPort(1);
    saved->setPassword("office-secret");
    saved->setHasSeenPasswordPage(true);
    sm.setManualServerList({saved});
    std::vector<ServerInfoRef> shown;
    SessionAppHooks hooks;
    // This takes the place of the fixture's hook, so it has to fill pages itself as well as keep
    // the record.
    hooks.showServerSettingsView = [&](ServerSettingsPage p, const ServerInfoRef& s) {
        pages.push_back(p);
        shown.push_back(s);
    };
    setSessionAppHooks(hooks);

    struct Case {
        const char* url;
        std::optional<ServerSettingsPage> page;  // none: the session starts
        const char* address;
        const char* password;
    };
    // The second row writes "office" in lower case and still gets the password page, not the
    // detail page of the unknown "Home", so names match without regard to case. The third has no
    // password either, yet forceConnection starts it.
    const Case cases[] = {
        // A known name, the saved computer's own address, a password of the URL's own.
        {"quenlo://127.0.0.2:1?name=Office&vncPassword=typed", std::nullopt, "127.0.0.2", "typed"},
        // A known name on another host: that host, without the saved password (and so
        // the password page, as for any record without one).
        {"quenlo://127.0.0.3:1?name=office", ServerSettingsPage::Password, "127.0.0.3", ""},
        // Forced: only what the URL carries.
        {"quenlo://127.0.0.3:1?name=Office&forceConnection=1&temporary=1", std::nullopt, "127.0.0.3", ""},
        // An unknown computer without forceConnection: its detail page.
        {"quenlo://127.0.0.4:1?name=Home", ServerSettingsPage::Detail, "127.0.0.4", ""},
    };
    for (const auto& c : cases) {
        pages.clear();
        shown.clear();
        cc->openLaunchURL(c.url);
        ServerInfoRef record;
        if (c.page) {
            ASSERT_EQ(pages.size(), 1u) << c.url;
            EXPECT_EQ(pages[0], *c.page) << c.url;
            // When a page opens, the record is the one handed to the hook; when the session
            // starts, it is the one the controller holds.
            record = shown[0];
            EXPECT_FALSE(cc->isConnectionThreadRunning()) << c.url;
        } else {
            EXPECT_TRUE(pages.empty()) << c.url;
            record = cc->serverInfo();
            EXPECT_TRUE(cc->isConnectionThreadRunning()) << c.url;
        }
        ASSERT_TRUE(record) << c.url;
        // It must be a different object: in the first row name, address and port all equal the
        // saved computer's.
        EXPECT_NE(record, saved) << c.url;
        EXPECT_EQ(record->address(), c.address) << c.url;
        EXPECT_EQ(record->password(), c.password) << c.url;
        // Ends the session a row may have started, so the next row's thread check sees only its
        // own.
        cc->hideScreenView();
        EXPECT_FALSE(cc->isConnectionThreadRunning()) << c.url;
    }
    EXPECT_EQ(saved->password(), "office-secret");
    EXPECT_EQ(saved->address(), "127.0.0.2");
    // The manager outlives the test, and "Office" left in its list would be a known name to later
    // ones.
    sm.setManualServerList({});
}

TEST_F(ConnectFlow, ARefusedLaunchURLSaysWhy) {
    // One port lies just below the range and is given after the host, the other lies above it and
    // is given as a parameter. The second also shows that forceConnection does not get past the
    // check.
    for (const char* url : {"quenlo://127.0.0.2:0", "quenlo://127.0.0.2?port=70000&forceConnection=1"}) {
        cc->openLaunchURL(url);
        auto alerts = AlertView::visibleAlerts();
        ASSERT_EQ(alerts.size(), 1u) << url;
        EXPECT_EQ(alerts[0]->title(), L("LAUNCH_URL_REFUSED")) << url;
        EXPECT_NE(alerts[0]->message().find("1 to 65535"), std::string::npos) << alerts[0]->message();
        EXPECT_FALSE(cc->isConnectionThreadRunning()) << url;
        EXPECT_FALSE(cc->serverInfo()) << url;
        // Otherwise the second URL would find two alerts.
        AlertView::dismissAll();
    }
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
    // "safari" stands after "Safari.app" on purpose: the exact name must win even though a looser
    // match comes earlier.
    cc->setApplicationList({{"Mail.app", "m"}, {"Safari.app", "s"}, {"safari", "exact"}});
    struct Case {
        const char* name;
        const char* value;
        const char* launched;
    };
    // Without an exact match, case and the ".app" ending are ignored: "mail" finds "Mail.app" and
    // returns "m". The request carries the name as listed, not as asked for. An unknown name
    // returns an empty string and sends nothing.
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
    // Quality 6 is replaced by 2 or 3 according to the statuses, while 4 is kept. The effective
    // quality is settled even where the network is unusable, as in the fifth row, which still ends
    // at 2.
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
        // A new record for each row, because settleEffectiveQuality writes its result into it.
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
