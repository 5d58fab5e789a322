// The account managers against the real peers (prosody, coturn, the companion relaying to
// Xvnc): sign-in through the account manager, the companion as a catalogue record, a
// session through the tunnel and the encrypted stream, the companion leaving, a wake
// request relayed by the companion and its time-out, and the alerts of failed sign-ins,
// with no password in the log.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "account/manager/AccountRegistration.h"
#include "account/manager/JingleManager.h"
#include "account/manager/WOLManager.h"
#include "account/screens/JingleLoginView.h"
#include "catalogue/Logger.h"
#include "catalogue/QLCrypt.h"
#include "integration/account/EngineHarness.h"
#include "integration/session/SessionFixture.h"
#include "platform/UserDefaults.h"
#include "shell/ServerTabs.h"
#include "support/Peer.h"
#include "support/TestDeadline.h"

namespace ql {
namespace {

using test::Peer;

std::shared_ptr<account::JingleServerManager> manager() {
    return std::dynamic_pointer_cast<account::JingleServerManager>(JingleServerManager::sharedJingleServerManager());
}

std::shared_ptr<account::WOLManager> wakeManager() {
    return std::dynamic_pointer_cast<account::WOLManager>(WOLManager::sharedManager());
}

// A companion of the test's own (it leaves during the test), speaking the encrypted stream.
class OwnCompanion {
public:
    OwnCompanion() {
        const char* peers = std::getenv("QUENLO_PEER_DIR");
        dir_ = std::string(peers ? peers : QUENLO_BINARY_DIR "/peers") + "/account-manager-companion";
        run("start");
        peer_ = Peer::fromFile(dir_ + ".env");
    }
    ~OwnCompanion() { stop(); }
    void stop() {
        if (stopped_) return;
        stopped_ = true;
        run("stop");
    }
    const Peer& peer() const { return peer_; }

private:
    void run(const std::string& cmd) {
        std::string line = "COMPANION_RESOURCE=acct-" + std::to_string(::getpid()) +
                           " COMPANION_STREAM_KEY='rvkm3@&tpw46!?%^' bash " QUENLO_SOURCE_DIR "/tests/peers/companion.sh " +
                           cmd + " " + dir_;
        EXPECT_TRUE(test::succeeds(line, 300)) << line;
    }
    std::string dir_;
    Peer peer_ = Peer::fromFile("/nonexistent");
    bool stopped_ = false;
};

class AccountManagerFlow : public test::SessionFixture {
protected:
    static void SetUpTestSuite() {
        RunLoop::current().makeMain();
        Peer p("prosody");
        // Where the account's server is, before the account manager reads it.
        UserDefaults& d = UserDefaults::standard();
        d.setObject("xmppServerHost", p.host());
        d.setObject("xmppServerPortXMPP", int64_t(p.getInt("PORT")));
        d.setObject("xmppServerPortHTTP", int64_t(p.getInt("PORT")));
        d.setObject("xmppServerPortHTTPS", int64_t(p.getInt("TLS_PORT")));
        d.setObject("xmppMailDomains", p.get("DOMAIN", "localhost"));
        d.setObject("xmppCAFile", p.get("CA_FILE"));
        account::registerAccountServices();
        test::SessionFixture::SetUpTestSuite();
        // The tests' traffic stays on loopback.
        manager()->jingleClient().setValue("127.0.0.1", "JingleKVIceLocalAddresses");
        // The keychain is read now, once for the whole process (its thread and what it
        // tells of a missing keyring stay): the tests count what their sessions leave and
        // the alerts they cause.
        bool keyRead = false;
        QLCrypt::whenKeyReady([&] { keyRead = true; });
        test::runUntil([&] { return keyRead; }, RunLoop::current());
        RunLoop::current().runUntil([] { return false; }, 0.5);
    }
    void SetUp() override {
        test::SessionFixture::SetUp();
        Peer p("prosody");
        jm = manager();
        ASSERT_TRUE(jm);
        jm->jingleClient().engine().setServerSettings(serverSettings(p.getInt("TLS_PORT"), p.getInt("PORT")));
        SetUpStates();
    }
    void TearDown() override {
        NotificationCenter::defaultCenter().removeObserver(&states);
        if (jm) {
            jm->logout();
            runUntil([this] { return jm->loginState() == 0; });
        }
        test::SessionFixture::TearDown();
    }
    static buzz::XmppServerSettings serverSettings(int httpsPort, int plainPort) {
        Peer p("prosody");
        buzz::XmppServerSettings s;
        s.host = p.host();
        s.portXMPP = plainPort;
        s.portHTTP = plainPort;
        s.portHTTPS = httpsPort;
        s.mailDomains = {p.get("DOMAIN", "localhost")};
        s.caFile = p.get("CA_FILE");
        return s;
    }
    void SetUpStates() {
        NotificationCenter::defaultCenter().addObserver(&states, kJingleLoginStateChangeNotification,
                                                        [this](const Notification&) { states.push_back(jm->loginState()); });
    }
    // Waits until a sign-in that started after `from` login-state changes has ended:
    // signed in (true), or signed out again (false).
    bool outcome(size_t from) {
        runUntil(
            [&] {
                for (size_t i = from; i < states.size(); ++i)
                    if (states[i] == 1 || (states[i] == 0 && i > from)) return true;
                return false;
            });
        return jm->loginState() == 1;
    }
    bool signIn() {
        Peer p("prosody");
        jm->setUsername(p.get("USER_JID"));
        jm->setPassword(p.get("USER_PASSWORD"));
        size_t from = states.size();
        if (!jm->userRequestedStateChange()) return false;
        return outcome(from);
    }
    // The catalogue's record of the computer with this JID.
    static ServerInfoRef record(const std::string& jid) {
        ServerManager& sm = ServerManager::sharedManager();
        std::lock_guard<std::recursive_mutex> lock(sm.jingleServerListLock());
        for (const auto& s : sm.jingleServerList())
            if (s->xmppJid() == jid) return s;
        return nullptr;
    }
    // An alert with a message (the session's "waiting" sheet has none).
    std::shared_ptr<AlertView> failure() const {
        for (const auto& a : AlertView::visibleAlerts())
            if (!a->message().empty()) return a;
        return nullptr;
    }
    std::string alertText() const {
        auto a = alert();
        return a ? a->title() + " / " + a->message() : "(none)";
    }
    static bool logHolds(const std::string& text) {
        return Logger::sharedLogger().logText().find(text) != std::string::npos;
    }
    // Every pixel of the server's picture through the tile that shows it.
    int mismatches(const test::Picture& picture) {
        VNCView* v = sessionView();
        int W = picture.width, bad = 0;
        long shown = 0;
        for (const auto& t : v->scrollView()->screenViews()) {
            if (t->isParked() || t->isHidden()) continue;
            Rect c = t->sourceCell();
            int x0 = int(c.x()), y0 = int(c.y()), w = int(c.width()), h = int(c.height());
            std::vector<uint32_t> px(size_t(w) * h);
            t->source()->readPixels(x0, y0, w, h, px.data(), w);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x, ++shown)
                    if ((px[size_t(y) * w + x] & 0xFFFFFF) != picture.at(x0 + x, y0 + y)) ++bad;
        }
        EXPECT_EQ(shown, long(W) * picture.height) << "every pixel shown once";
        return bad;
    }
    std::shared_ptr<account::JingleServerManager> jm;
    std::vector<int> states;  // the login state at each announcement
};

TEST_F(AccountManagerFlow, CompanionBecomesARecordAndItsScreenComesThroughTheTunnel) {
    Peer p("prosody"), x("xvnc-none");
    QL_REQUIRE_PEER(p);
    QL_REQUIRE_PEER(x);
    OwnCompanion companion;
    const Peer& c = companion.peer();
    ASSERT_TRUE(c.available());
    const std::string jid = c.get("JID");

    int loginPosts = 0;
    NotificationCenter::defaultCenter().addObserver(this, kJingleLoginStateChangeNotification,
                                                    [&](const Notification&) { ++loginPosts; });
    ASSERT_TRUE(signIn()) << alertText();
    NotificationCenter::defaultCenter().removeObserver(this);
    EXPECT_GE(loginPosts, 2) << "signing in, signed in";
    EXPECT_TRUE(jm->hasAuthenticated());
    EXPECT_EQ(jm->authenticationID(), p.get("USER_JID"));
    EXPECT_TRUE(logHolds("Logging in using JingleConnectionHTTPS"));

    // The companion's presence becomes a record of the catalogue's account list.
    ASSERT_TRUE(runUntil([&] { auto s = record(jid); return s && s->isOnline(); })) << jid;
    ServerInfoRef s = record(jid);
    EXPECT_EQ(s->name(), c.get("NICK"));
    EXPECT_EQ(s->serverType(), 2);
    EXPECT_EQ(s->protocolTypes(), 3);
    EXPECT_EQ(s->rdpDomain(), "OFFICE");
    EXPECT_EQ(s->rdpUsername(), "desk");
    EXPECT_EQ(s->hostMacAddress(), c.get("HOST_MAC"));
    EXPECT_EQ(s->routerMacAddress(), c.get("ROUTER_MAC"));
    EXPECT_TRUE(s->encryptionEnabled());
    EXPECT_EQ(s->hostIPs(), (std::vector<std::string>{"192.0.2.10", "192.0.2.11"}));
    // This device's own presence makes no record.
    EXPECT_EQ(record(jm->jingleClient().getJIDStr()), nullptr);

    // A tunnel nobody asked for a session through is closed when its port comes.
    ASSERT_TRUE(jm->connectToJID(jid, 0));
    EXPECT_EQ(jm->jingleClient().engine().connectorCount(), 1u);
    EXPECT_TRUE(runUntil([&] { return jm->jingleClient().engine().connectorCount() == 0; }));

    // The session: the loopback port of the tunnel, the encrypted stream, Xvnc's screen.
    // (The account's connection and thread stay; the session must leave nothing more.)
    markBaseline();
    s->setSshEnabled(false);  // this test has no SSH server behind the companion
    s->setHasSeenPasswordPage(true);
    s->setQuality(4);            // full colour and
    s->setEncoding(-27, false);  // no JPEG: the picture must arrive exactly
    ConnectionManager::sharedManager().connectToServer(s);
    ASSERT_TRUE(runUntil([this] { return showing() || failure(); })) << "no first update";
    ASSERT_EQ(failure(), nullptr) << alertText();
    EXPECT_NE(s->jingleListenPort(), 0);
    EXPECT_EQ(s->connectingAddress(), "127.0.0.1");
    auto picture = x.picture();
    ASSERT_FALSE(picture.empty());
    EXPECT_EQ(mismatches(picture), 0);
    EXPECT_FALSE(test::companionEvents(c, "tunnel-open").empty());
    // The applications the companion announced at the sign-in can be started.
    EXPECT_EQ(cc->attemptToLaunchAppWithName("xterm"), "Terminal");
    EXPECT_TRUE(runUntil(
        [&] {
            for (const auto& line : test::companionEvents(c, "execute"))
                if (line.find("\"request\": \"xterm\"") != std::string::npos) return true;
            return false;
        }));

    // The companion leaves: its record goes offline and the session says so.
    companion.stop();
    EXPECT_TRUE(runUntil([&] { return !s->isOnline(); }));
    ASSERT_TRUE(runUntil([this] { return failure() != nullptr; }));
    EXPECT_EQ(failure()->message(), "The server went offline.") << alertText();
    failure()->tapButton(0);
    // The session and its tunnel end, and leave nothing behind.
    EXPECT_TRUE(runUntil([this] { return !cc->isConnectionThreadRunning() && window->rootViewController() == list; }));
    EXPECT_EQ(cc->vncView(), nullptr);
    EXPECT_TRUE(runUntil([this] { return jm->jingleClient().engine().connectorCount() == 0; }));
    EXPECT_TRUE(runUntil([this] { return test::openFds() <= baseFds && test::threads() <= baseThreads; }))
        << "descriptors " << test::openFds() << " (before " << baseFds << "), threads " << test::threads()
        << " (before " << baseThreads << ")";
}

TEST_F(AccountManagerFlow, AnOfflineComputerIsWokenThroughTheCompanionAndTimesOut) {
    Peer p("prosody"), c("companion");
    QL_REQUIRE_PEER(p);
    QL_REQUIRE_PEER(c);
    auto wol = wakeManager();
    ASSERT_TRUE(wol);
    EXPECT_EQ(wol->wakeTimeout(), 30.0);
    // A computer of the account behind the companion's router, switched off.
    auto sleeper = ServerInfo::create();
    sleeper->setName("Sleeper");
    sleeper->setSoulname("Sleeper");
    sleeper->setServerType(2);
    sleeper->setXmppJid(p.get("USER_JID") + "/sleeper");
    sleeper->setHostMacAddress("02:00:00:00:00:42");
    sleeper->setRouterMacAddress(c.get("ROUTER_MAC"));
    sleeper->setHostIPs({"192.0.2.42", "192.0.2.43"});
    {
        ServerManager& sm = ServerManager::sharedManager();
        std::lock_guard<std::recursive_mutex> lock(sm.jingleServerListLock());
        sm.jingleServerList().push_back(sleeper);
    }
    // Automatic sign-in with the saved password.
    jm->setUsername(p.get("USER_JID"));
    jm->setPassword(p.get("USER_PASSWORD"));
    jm->setSavePassword(true);
    std::vector<CatalogueAlert> catalogueAlerts;
    // (What the keychain tells of a missing keyring, once, is not this test's business.)
    ServerManager::sharedManager().setAlertPresenter([&](const CatalogueAlert& a) {
        if (a.title != L("KEYCHAIN_KEPT_IN_FILE_TITLE")) catalogueAlerts.push_back(a);
    });
    std::vector<ServerInfoRef> timedOut;
    NotificationCenter::defaultCenter().addObserver(&timedOut, kWOLManagerWakeTimeoutNotification,
                                                    [&](const Notification& n) { timedOut.push_back(n.objectAs<ServerInfoRef>()); });
    size_t from = states.size();
    jm->attemptAutoLogin();
    ASSERT_TRUE(outcome(from)) << alertText();
    EXPECT_FALSE(sleeper->isOnline());

    // The shared companion comes online behind the same router: the sleeper can be woken.
    ASSERT_TRUE(runUntil([&] { return sleeper->isWakeable(); }));
    wol->setWakeTimeout(1);
    const std::string me = jm->jingleClient().getJIDStr();
    wol->sendWakeOnLanToServer(sleeper);
    EXPECT_TRUE(sleeper->isWaking());
    bool relayed = runUntil(
        [&] {
            for (const auto& line : test::companionEvents(c, "wol"))
                if (line.find(me) != std::string::npos && line.find("02:00:00:00:00:42") != std::string::npos &&
                    line.find("192.0.2.42;192.0.2.43") != std::string::npos)
                    return true;
            return false;
        });
    EXPECT_TRUE(relayed) << "the companion got no wake request for the sleeper";
    // Nobody wakes up: the time-out, and the catalogue's alert.
    ASSERT_TRUE(runUntil([&] { return !timedOut.empty(); }));
    EXPECT_EQ(timedOut, std::vector<ServerInfoRef>{sleeper});
    EXPECT_FALSE(sleeper->isWaking());
    ASSERT_EQ(catalogueAlerts.size(), 1u);
    EXPECT_EQ(catalogueAlerts[0].title, L("COULD_NOT_WAKE_SERVER"));
    EXPECT_NE(catalogueAlerts[0].message.find("Sleeper"), std::string::npos) << catalogueAlerts[0].message;

    // Signed out, no request can reach the companion: the sleeper is no longer wakeable,
    // the wake still awaited is given up without a "could not wake", and no new one starts.
    // (However long signing out takes, the wake's time-out is still to come: it passes
    // afterwards on a clock of the test's.)
    wol->setWakeTimeout(account::WOLManager::kDefaultWakeTimeout);
    wol->sendWakeOnLanToServer(sleeper);
    ASSERT_TRUE(sleeper->isWaking());
    jm->logout();
    ASSERT_TRUE(runUntil([&] { return jm->loginState() == 0; }));
    EXPECT_FALSE(sleeper->isWakeable());
    EXPECT_FALSE(sleeper->isWaking());
    wol->sendWakeOnLanToServer(sleeper);
    EXPECT_FALSE(sleeper->isWaking());
    {
        // The main loop's clock goes on from the real one, past the wake time-out.
        auto clock = std::make_shared<ManualClock>(RunLoop::main().now());
        RunLoop::main().setClock(clock);
        clock->advance(account::WOLManager::kDefaultWakeTimeout + 1);
        RunLoop::main().runFor(0);
        RunLoop::main().setClock(std::make_shared<SystemClock>());
    }
    EXPECT_EQ(timedOut.size(), 1u);
    EXPECT_EQ(catalogueAlerts.size(), 1u);
    NotificationCenter::defaultCenter().removeObserver(&timedOut);
    ServerManager::sharedManager().setAlertPresenter(nullptr);
    wol->setWakeTimeout(account::WOLManager::kDefaultWakeTimeout);
    {
        ServerManager& sm = ServerManager::sharedManager();
        std::lock_guard<std::recursive_mutex> lock(sm.jingleServerListLock());
        auto& l = sm.jingleServerList();
        l.erase(std::remove(l.begin(), l.end(), sleeper), l.end());
    }
}

// The connection drops: while the sign-in is due again, the account tab covers its list
// with the form, which says it signs in, and offers Cancel; signed in again, the list is
// back with Sign Out.
TEST_F(AccountManagerFlow, WhileTheAccountSignsInAgainTheTabShowsTheFormWithCancel) {
    Peer p("prosody");
    QL_REQUIRE_PEER(p);
    test::Proxy proxy(p.getInt("TLS_PORT"));  // the account's connection method is HTTPS
    jm->jingleClient().engine().setServerSettings(serverSettings(proxy.port(), p.getInt("PORT")));
    registerAccountScreens();
    auto tab = std::make_shared<JingleServerTab>();
    tab->view();
    ASSERT_TRUE(tab->loginView());
    struct Look {
        int state;
        std::string button;
        double formAlpha;
        std::string overlay;
    };
    std::vector<Look> looks;
    // Observed after the tab and its form, which bring themselves up to date first.
    NotificationCenter::defaultCenter().addObserver(&looks, kJingleLoginStateChangeNotification, [&](const Notification&) {
        auto b = tab->navigationItem().rightBarButtonItem();
        auto* form = dynamic_cast<account::JingleLoginView*>(tab->loginView());
        looks.push_back({jm->loginState(), b ? b->title() : "(none)", tab->loginView()->alpha(),
                         form ? form->statusLabel()->text() : "(no form)"});
    });
    ASSERT_TRUE(signIn()) << alertText();
    ASSERT_FALSE(looks.empty());
    EXPECT_EQ(looks.back().button, L("SIGN_OUT"));
    EXPECT_EQ(looks.back().formAlpha, 0);

    const size_t from = looks.size();
    proxy.cut();
    ASSERT_TRUE(runUntil(
        [&] {
            for (size_t i = from; i < looks.size(); ++i)
                if (looks[i].state == 1) return true;
            return false;
        }));
    bool retried = false;
    for (size_t i = from; i < looks.size(); ++i) {
        const Look& l = looks[i];
        if (l.state != 4 && l.state != 2) continue;
        retried = retried || l.state == 4;
        SCOPED_TRACE("state " + std::to_string(l.state));
        EXPECT_EQ(l.button, L("CANCEL"));
        EXPECT_EQ(l.formAlpha, 1);
        EXPECT_EQ(l.overlay, L("SIGNING_IN"));
    }
    EXPECT_TRUE(retried);
    EXPECT_EQ(proxy.connections(), 2);
    EXPECT_EQ(looks.back().button, L("SIGN_OUT"));
    EXPECT_EQ(tab->loginView()->alpha(), 0);
    NotificationCenter::defaultCenter().removeObserver(&looks);
}

TEST_F(AccountManagerFlow, FailedSignInsShowTheirAlertsAndNeverLogThePassword) {
    Peer p("prosody"), f("xmpp-fake");
    QL_REQUIRE_PEER(p);
    QL_REQUIRE_PEER(f);
    const std::string wrong = "wrong-" + p.get("USER_PASSWORD");
    // A port that was free a moment ago.
    int freePort;
    {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        freePort = ntohs(a.sin_port);
        ::close(fd);
    }
    const struct {
        const char* what;
        buzz::XmppServerSettings server;
        std::string password;
        int error;
        const char* title;
        const char* message;
    } cases[] = {
        {"wrong password", serverSettings(p.getInt("TLS_PORT"), p.getInt("PORT")), wrong, 13, "COULD_NOT_SIGN_IN",
         "CHECK_YOUR_USERNAME_&_PASSWORD_VERIFY"},
        {"server unreachable", serverSettings(freePort, freePort), p.get("USER_PASSWORD"), 17, "COULD_NOT_CONNECT",
         "PLEASE_MAKE_SURE_YOUR_INTERNET_CONNECTION_IS_ACTIVE"},
        {"TLS refused", serverSettings(f.getInt("NOSTARTTLS_PORT"), f.getInt("NOSTARTTLS_PORT")),
         p.get("USER_PASSWORD"), 5, "NETWORK_ERROR", "PLEASE_MAKE_SURE_YOUR_INTERNET_CONNECTION_IS_ACTIVE"},
    };
    // The stanza log too: a diagnostics setting that is off by default.
    UserDefaults::standard().setObject(account::JingleManager::kStanzaLogDefaultsKey, true);
    for (const auto& k : cases) {
        jm->jingleClient().engine().setServerSettings(k.server);
        // Through the server that refuses TLS the method is STARTTLS on its port.
        ServerManager::sharedManager().setJingleConnectionType(std::string(k.what) == "TLS refused" ? 2 : 1);
        jm->setUsername(p.get("USER_JID"));
        jm->setPassword(k.password);
        size_t from = states.size();
        ASSERT_TRUE(jm->userRequestedStateChange()) << k.what;
        ASSERT_FALSE(outcome(from)) << k.what;
        EXPECT_EQ(jm->loginError(), k.error) << k.what;
        ASSERT_TRUE(runUntil([this] { return alert() != nullptr; })) << k.what;
        EXPECT_EQ(alertText(), L(k.title) + " / " + L(k.message)) << k.what;
        AlertView::dismissAll();
    }
    ServerManager::sharedManager().setJingleConnectionType(1);
    UserDefaults::standard().removeObjectForKey(account::JingleManager::kStanzaLogDefaultsKey);
    // The sign-in attempts are in the log, the passwords are not.
    const std::string log = Logger::sharedLogger().logText();
    EXPECT_NE(log.find("Out: "), std::string::npos) << "the stanza log was turned on";
    EXPECT_EQ(log.find(p.get("USER_PASSWORD")), std::string::npos);
    EXPECT_EQ(log.find(wrong), std::string::npos);

    // While the application is in the background a failure shows nothing.
    jm->setIgnoreJingleErrors(true);
    jm->jingleClient().engine().setServerSettings(serverSettings(freePort, freePort));
    jm->setPassword(p.get("USER_PASSWORD"));
    size_t from = states.size();
    ASSERT_TRUE(jm->userRequestedStateChange());
    ASSERT_FALSE(outcome(from));
    RunLoop::main().runFor(0.2);
    EXPECT_EQ(alert(), nullptr) << alertText();
    jm->setIgnoreJingleErrors(false);
}

TEST_F(AccountManagerFlow, TheAccountPasswordIsTheComputersOnlyWhenItIsSaved) {
    auto s = ServerInfo::create();
    s->setName("Managed");
    s->setServerType(2);
    s->setXmppJid("nobody@localhost/managed");
    s->setAutoManageVNCPwd(true);
    s->setIsTemporaryServer(true);
    jm->setPassword("account-secret");
    jm->setSavePassword(false);
    ConnectionManager::sharedManager().connectToServer(s);
    EXPECT_EQ(s->password(), "");
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0], ServerSettingsPage::Password);

    // Saved, it is the computer's password; signed out, no tunnel can be made.
    jm->setSavePassword(true);
    ConnectionManager::sharedManager().connectToServer(s);
    EXPECT_EQ(s->password(), "account-secret");
    EXPECT_TRUE(s->shouldSavePassword());
    ASSERT_TRUE(runUntil([this] { return failure() != nullptr; }));
    EXPECT_EQ(failure()->message(), "Could not create connection");
    failure()->tapButton(0);
    EXPECT_TRUE(runUntil([this] { return window->rootViewController() == list; }));
}

TEST_F(AccountManagerFlow, WithoutTheStanzaLogSettingNoTrafficIsLogged) {
    Peer p("prosody");
    QL_REQUIRE_PEER(p);
    const size_t before = Logger::sharedLogger().logText().size();
    ASSERT_TRUE(signIn()) << alertText();
    const std::string added = Logger::sharedLogger().logText().substr(before);
    EXPECT_NE(added.find("Logging in using"), std::string::npos) << added;
    EXPECT_EQ(added.find("Out: "), std::string::npos) << added;
    EXPECT_EQ(added.find("In: "), std::string::npos) << added;
}

}  // namespace
}  // namespace ql
