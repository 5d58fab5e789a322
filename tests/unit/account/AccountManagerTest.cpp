// The account managers without a server: presences turned into records, the sign-in
// checks and error alerts, tunnel identifiers, the Wake-on-LAN tables and timers, and the
// authentication state.
#include <gtest/gtest.h>

#include "account/manager/AuthenticationManager.h"
#include "account/manager/JingleManager.h"
#include "account/manager/WOLManager.h"
#include "catalogue/Logger.h"
#include "catalogue/ServerManager.h"
#include "platform/UserDefaults.h"
#include "platform/NotificationCenter.h"
#include "platform/Strings.h"
#include "unit/ui/UiTestSupport.h"

using namespace ql;
using namespace ql::test;

namespace {

// The given values are set after the defaults, so a test names just the fields it is about. The
// defaults hold no service, port or system version, which lets a case also show what the record
// gets when a field is absent.
Value presence(std::initializer_list<std::pair<const char*, Value>> values) {
    Value d;
    d.set("jid", "ann@example.com/prc-desk");
    d.set("bareJID", "ann@example.com");
    d.set("nickname", "Desk");
    d.set("available", true);
    d.set("isServer", true);
    for (auto& [k, v] : values) d.set(k, v);
    return d;
}

// Ports arrive as text ("2222") and must come out as numbers. The port expected at the end is the
// SSH tunnel's because sshEnabled is set as well; with SSH off the same text would leave 5900, as
// the ports table further down shows.
TEST(AccountPresence, RecordFieldsFromThePresence) {
    Value d = presence({{"ostype", "WINDOWS"},
                        {"sshEnabled", true},
                        {"sshTunnelPort", "2222"},
                        {"autoManageVNCPwd", true},
                        {"encryptionEnabled", true},
                        {"hostMacAddress", "02:00:00:00:00:01"},
                        {"routerMacAddress", "02:00:00:00:00:fe"},
                        {"colorSettings", "Thousands"},
                        {"serviceName", "vnc"}});
    Value ips;
    // The list is an array value, and the comparison below is with a vector, so the order of the
    // addresses counts too.
    ips = Value(Value::Array{Value("192.0.2.10"), Value("192.0.2.11")});
    d.set("hostIPs", ips);
    ServerInfoRef s = account::JingleServerManager::serverFromPresence(d);
    EXPECT_TRUE(s->isOnline());
    EXPECT_EQ(s->name(), "Desk");
    EXPECT_EQ(s->soulname(), "Desk");
    EXPECT_EQ(s->serverType(), 2);
    EXPECT_EQ(s->xmppJid(), "ann@example.com/prc-desk");
    EXPECT_EQ(s->computerType(), 1);
    EXPECT_TRUE(s->sshEnabled());
    // The presence holds no SSH user name, and the record must then give an empty one rather than
    // borrow the nickname or the jid.
    EXPECT_EQ(s->sshUsername(), "");
    EXPECT_TRUE(s->autoManageVNCPwd());
    EXPECT_TRUE(s->encryptionEnabled());
    EXPECT_EQ(s->hostMacAddress(), "02:00:00:00:00:01");
    EXPECT_EQ(s->routerMacAddress(), "02:00:00:00:00:fe");
    EXPECT_EQ(s->port(), 2222);
    EXPECT_EQ(s->quality(), 3);
    EXPECT_EQ(s->hostIPs(), (std::vector<std::string>{"192.0.2.10", "192.0.2.11"}));
    EXPECT_EQ(s->protocolTypes(), 1);
    EXPECT_EQ(s->protocol(), 1);
}

TEST(AccountPresence, ServicesAndRdpUserNames) {
    // The types add up as bits: vnc gives 1, rdp gives 2, both give 3, and a service that is
    // neither gives 0. The protocol is the one to start with: 2 when rdp stands alone, otherwise
    // 1, even for "ssh", where no type is set.
    struct Case {
        const char* service;
        const char* rdpUser;
        int types, protocol;
        const char* domain;
        const char* user;
    };
    const Case cases[] = {
        {"vnc", "OFFICE\\desk", 1, 1, "", ""},  // without rdp the RDP user name is not read
        {"rdp", "OFFICE\\desk", 2, 2, "OFFICE", "desk"},
        {"vnc,rdp", "desk", 3, 1, "", "desk"},
        {"ssh", "desk", 0, 1, "", ""},
        // Only the first backslash separates: the rest belongs to the user name.
        {"rdp", "OFFICE\\desk\\two", 2, 2, "OFFICE", "desk\\two"},
        {"rdp", "\\desk", 2, 2, "", "desk"},
    };
    for (const Case& c : cases) {
        ServerInfoRef s = account::JingleServerManager::serverFromPresence(
            presence({{"serviceName", c.service}, {"rdpUsername", c.rdpUser}}));
        EXPECT_EQ(s->protocolTypes(), c.types) << c.service;
        EXPECT_EQ(s->protocol(), c.protocol) << c.service;
        // Without a backslash the whole text is the user name and the domain stays empty. A
        // leading backslash also gives an empty domain, but is itself dropped: "\desk" becomes
        // "desk".
        EXPECT_EQ(s->rdpDomain(), c.domain) << c.service << " " << c.rdpUser;
        EXPECT_EQ(s->rdpUsername(), c.user) << c.service << " " << c.rdpUser;
    }
}

// Two inputs are crossed here. The version alone decides isLion and the scrolling direction, with
// the step between 1109 and 1110; the DH flag alone decides whether macUsername is taken over;
// authentication type 1 needs both. An empty version or one that is no number counts as an old
// one.
TEST(AccountPresence, AppleAuthenticationPortsAndQualities) {
    struct Case {
        const char* osVersion;
        bool dh;
        int authType;
        bool lion;
        const char* username;
    };
    const Case cases[] = {
        {"1109", true, 0, false, "mac"}, {"1110", true, 1, true, "mac"}, {"1110", false, 0, true, ""},
        {"", true, 0, false, "mac"},     {"x", false, 0, false, ""},
    };
    for (const Case& c : cases) {
        ServerInfoRef s = account::JingleServerManager::serverFromPresence(presence(
            {{"osVersion", c.osVersion}, {"supportsDHAuthentication", c.dh}, {"macUsername", "mac"}}));
        EXPECT_EQ(s->authenticationType(), c.authType) << c.osVersion << c.dh;
        EXPECT_EQ(s->isLion(), c.lion) << c.osVersion << c.dh;
        EXPECT_EQ(s->isScrollingInverted(), c.lion) << c.osVersion << c.dh;
        EXPECT_EQ(s->username(), c.username) << c.osVersion << c.dh;
    }
    // The SSH port counts only with SSH on and a port that is one.
    const std::pair<std::pair<bool, const char*>, int> ports[] = {
        {{true, "0"}, 5900}, {{false, "22"}, 5900}, {{true, "22"}, 22}, {{true, "70000"}, 5900}, {{true, "-1"}, 5900}};
    for (auto& [in, port] : ports) {
        // 5900 is the usual VNC port and the fallback. "0", "-1" and "70000" lie outside 1 to
        // 65535 and so fall back even with SSH on, while "22" falls back when SSH is off.
        ServerInfoRef s = account::JingleServerManager::serverFromPresence(
            presence({{"sshEnabled", in.first}, {"sshTunnelPort", in.second}}));
        EXPECT_EQ(s->port(), port) << in.first << " " << in.second;
    }
    // The last entry, "full", is none of the setting names before it and gets 6, the same quality
    // as ConnectionDecides.
    const std::pair<const char*, int> qualities[] = {{"ServerDecides", 5}, {"ConnectionDecides", 6}, {"BlackAndWhite", 0},
                                                     {"Tens", 1},          {"Millions", 4},          {"Hundreds", 2},
                                                     {"Thousands", 3},     {"full", 6}};
    for (auto& [text, q] : qualities)
        EXPECT_EQ(account::JingleServerManager::serverFromPresence(presence({{"colorSettings", text}}))->quality(), q)
            << text;
}

// The account manager, headless, never signed in.
class AccountManagerTest : public UiFixture {
protected:
    // The string tables must be loaded before a test compares alert texts, since the expected
    // texts are looked up with L(). The connection type is a fixed 1, so the result does not
    // depend on the network of the machine that runs the test.
    void SetUp() override {
        UiFixture::SetUp();
        loadStringTables(std::string(QUENLO_RESOURCE_DIR) + "/strings/en");
        jm = std::make_shared<account::JingleServerManager>();
        jm->setConnectionTypeSource([] { return 1; });
    }
    // Gives the newest alert as "title / message" and then dismisses all of them, so that a loop
    // can call it once per case and not see the alert of the case before. It must therefore be
    // called once per check: a second call gives "(none)".
    std::string alertText() {
        auto a = AlertView::visibleAlerts();
        if (a.empty()) return "(none)";
        std::string t = a.back()->title() + " / " + a.back()->message();
        AlertView::dismissAll();
        return t;
    }
    std::shared_ptr<account::JingleServerManager> jm;
};

// An address passes with a name, an @ and a domain, and without a resource after a slash. The
// domain needs no dot (localhost) and may have a long last label (technology).
TEST_F(AccountManagerTest, UserNamesAreCheckedAsAccountAddresses) {
    const struct {
        const char* user;
        const char* password;
        const char* title;  // nullptr: accepted
        const char* message;
    } cases[] = {
        {"", "secret", "", "ENTER_A_USERNAME_&_PASSWORD_TO_SIGN_IN"},
        {"ann@example.com", "", "", "ENTER_A_USERNAME_&_PASSWORD_TO_SIGN_IN"},
        {"ann", "secret", "GOOGLE_APPS_ACCOUNT_REQUIRED", "PLEASE_ENTER_A_GOOGLE_APPS_ACCOUNT_TO_CONNECT"},
        {"@example.com", "secret", "GOOGLE_APPS_ACCOUNT_REQUIRED", "PLEASE_ENTER_A_GOOGLE_APPS_ACCOUNT_TO_CONNECT"},
        {"ann@example.com/phone", "secret", "GOOGLE_APPS_ACCOUNT_REQUIRED",
         "PLEASE_ENTER_A_GOOGLE_APPS_ACCOUNT_TO_CONNECT"},
        {"ann@example.com", "secret", nullptr, nullptr},
        {"ann@localhost", "secret", nullptr, nullptr},
        {"ann@mail.example.technology", "secret", nullptr, nullptr},
    };
    for (auto& c : cases) {
        jm->setUsername(c.user);
        jm->setPassword(c.password);
        // This call is what raises the alert, so it has to come before alertText() in each round.
        EXPECT_EQ(jm->preprocessCredentials(), c.title == nullptr) << c.user;
        // Three kinds of expectation: a null title means no alert at all, "(none)"; an empty title
        // is kept as an empty string and not looked up, so the text starts with " / "; any other
        // title is a key for L().
        std::string expected = c.title ? (*c.title ? L(c.title) : std::string()) + " / " + L(c.message) : "(none)";
        EXPECT_EQ(alertText(), expected) << c.user;
    }
    // A refused check never reaches the engine.
    jm->setUsername("ann");
    jm->setPassword("secret");
    // The state stays 0 because the address "ann" fails the same check as in the table. The alert
    // this may leave is dismissed below, outside alertText().
    EXPECT_FALSE(jm->userRequestedStateChange());
    EXPECT_EQ(jm->loginState(), 0);
    AlertView::dismissAll();
}

// Expected and actual texts both come from the string tables, so a key missing there could compare
// equal on both sides. The loop at the end closes that gap: it requires each lookup to give
// something other than the key itself.
TEST_F(AccountManagerTest, EachSignInErrorHasItsAlert) {
    jm->setUsername("ann@corp.example.org");  // no mail domain of the provider
    const std::pair<int, const char*> cases[] = {
        {13, "COULD_NOT_SIGN_IN"}, {14, "COULD_NOT_CONNECT"}, {16, "COULD_NOT_CONNECT"}, {17, "COULD_NOT_CONNECT"},
        {15, "DISCONNECTED"},      {18, "DISCONNECTED"},      {3, "NETWORK_ERROR"},
    };
    for (auto& [code, title] : cases) {
        jm->handleError(code);
        // Code 13 alone has a message about the user name and password; the other codes share the
        // one about the internet connection and differ in their titles.
        std::string expected = L(title) + " / " +
                               L(code == 13 ? "CHECK_YOUR_USERNAME_&_PASSWORD_VERIFY"
                                            : "PLEASE_MAKE_SURE_YOUR_INTERNET_CONNECTION_IS_ACTIVE");
        EXPECT_EQ(alertText(), expected) << code;
    }
    // Every text is in the tables.
    for (const char* key : {"COULD_NOT_SIGN_IN", "COULD_NOT_CONNECT", "DISCONNECTED", "NETWORK_ERROR",
                            "CHECK_YOUR_USERNAME_&_PASSWORD_VERIFY", "PLEASE_MAKE_SURE_YOUR_INTERNET_CONNECTION_IS_ACTIVE",
                            "ENTER_A_USERNAME_&_PASSWORD_TO_SIGN_IN", "GOOGLE_APPS_ACCOUNT_REQUIRED",
                            "PLEASE_ENTER_A_GOOGLE_APPS_ACCOUNT_TO_CONNECT"})
        EXPECT_NE(L(key), key);
}

// An empty address is refused and uses up no identifier, so the two accepted requests take the
// count from 0 to 2. The same address may be asked for twice; each request counts.
TEST_F(AccountManagerTest, TunnelRequestsTakeRisingIdentifiers) {
    EXPECT_EQ(jm->globalDelegateID(), 0);
    EXPECT_FALSE(jm->connectToJID("", 0));
    EXPECT_EQ(jm->globalDelegateID(), 0);
    EXPECT_TRUE(jm->connectToJID("ann@example.com/prc-desk", 0));
    EXPECT_TRUE(jm->connectToJID("ann@example.com/prc-desk", 1));
    EXPECT_EQ(jm->globalDelegateID(), 2);
}

TEST_F(AccountManagerTest, AutomaticSignInNeedsASavedPassword) {
    // Each refusal leaves the engine signed out, with no sign-in started.
    const struct {
        const char* user;
        const char* password;
        bool save;
    } refusals[] = {{"ann@example.com", "", true}, {"", "secret", true}, {"ann@example.com", "secret", false}};
    // Each row lacks exactly one of the three things needed: the password, the user name, or the
    // wish to save the password. The state is read from the engine itself, so a sign-in that had
    // started underneath would show.
    for (auto& r : refusals) {
        jm->setUsername(r.user);
        jm->setPassword(r.password);
        jm->setSavePassword(r.save);
        jm->attemptAutoLogin();
        EXPECT_EQ(jm->jingleClient().engine().getLoginState(), 0) << r.user << "/" << r.password << "/" << r.save;
    }
}

TEST_F(AccountManagerTest, MailDomainsAreASetting) {
    // The order matters: the first domain of the list is the default one.
    UserDefaults::standard().setObject("xmppMailDomains", Value(Value::Array{Value("corp.example"), Value("example.org")}));
    EXPECT_EQ(jm->mailDomains(), (std::vector<std::string>{"corp.example", "example.org"}));
    EXPECT_EQ(jm->defaultMailDomain(), "corp.example");
    // The defaults are shared by the whole program, so the setting is taken out again and does not
    // reach later tests.
    UserDefaults::standard().removeObjectForKey("xmppMailDomains");
}

TEST_F(AccountManagerTest, LogLinesNeverHoldThePassword) {
    // The password must be set before the line is logged, since it is the account's current
    // password that is looked for in the text.
    jm->setPassword("s3cret-Pass");
    Logger::sharedLogger();
    jm->OnLog("Out: <auth>s3cret-Pass</auth> and again s3cret-Pass");
    std::string log = Logger::sharedLogger().logText();
    EXPECT_EQ(log.find("s3cret-Pass"), std::string::npos) << log;
    // This also proves that the line was logged: the check above would pass on an empty log. Both
    // occurrences are replaced, and the text around them stays as it was.
    EXPECT_NE(log.find("Out: <auth>[redacted]</auth> and again [redacted]"), std::string::npos) << log;
}

TEST_F(AccountManagerTest, FirstLogLineNamesThisPlatform) {
    // The fixture has already made an account manager, whose own first line would be in the log.
    // Clearing it leaves just the line of the one made next.
    Logger::sharedLogger().clear();
    auto fresh = std::make_shared<account::JingleServerManager>();
    std::string log = Logger::sharedLogger().logText();
    EXPECT_NE(log.find(" for Linux starting..."), std::string::npos) << log;
    EXPECT_EQ(log.find("iP"), std::string::npos) << log;
    // One line with one time stamp, as every line of the account's.
    ASSERT_FALSE(log.empty());
    // The first line break must be the last character, so there is one line. The log has to be
    // non-empty for this to mean anything: with size 0, size() - 1 wraps round to npos, which is
    // also what find returns, and the check would pass.
    EXPECT_EQ(log.find('\n'), log.size() - 1) << log;
    // The search starts at index 1 to skip the bracket that opens the time stamp; another bracket
    // later on would mean a second stamp.
    EXPECT_EQ(log.find('[', 1), std::string::npos) << log;
    Logger::sharedLogger().clear();
    // This text brings its own line break, and the log must still end up with a single one.
    fresh->OnLog("Logging in using JingleConnectionXMPP\n");
    log = Logger::sharedLogger().logText();
    EXPECT_EQ(log.find('\n'), log.size() - 1) << log;
    EXPECT_EQ(log.find('[', 1), std::string::npos) << log;
}

// ---------------------------------------------------------------- Wake-on-LAN

struct Catalogue : WOLManagerDelegate {
    // A test fills this before signIn(), when the manager reads it. Computers that come later are
    // announced by notification instead.
    std::vector<ServerInfoRef> list;
    std::vector<ServerInfoRef> accountServers() override { return list; }
};

// The addresses are plain labels such as "mac-a", enough for grouping and comparing. An empty
// router address makes a computer that belongs to no group.
ServerInfoRef computer(const std::string& name, const std::string& host, const std::string& router, bool online) {
    auto s = ServerInfo::create();
    s->setName(name);
    s->setServerType(2);
    s->setXmppJid("ann@example.com/" + name);
    s->setHostMacAddress(host);
    s->setRouterMacAddress(router);
    s->setIsOnline(online);
    return s;
}

// An account manager whose login state the test sets.
class StatedAccount : public account::JingleServerManager {
public:
    // 1 means signed in. Setting it tells nobody: the manager looks again when the login state
    // notification is posted, which signIn() does.
    int state = 0;
    int loginState() const override { return state; }
};

// The manager is driven by notifications as in the program, and its own are collected in the
// members below. The checks directly after a post rely on the observers having run by the time
// post returns.
class WakeTest : public AccountManagerTest {
protected:
    void SetUp() override {
        AccountManagerTest::SetUp();
        account = std::make_shared<StatedAccount>();
        // The manager gets plain pointers to the account and the catalogue, so both must outlive
        // it. TearDown destroys it first for that reason.
        wol = std::make_unique<account::WOLManager>(account.get());
        wol->setDelegate(&catalogue);
        auto& nc = NotificationCenter::defaultCenter();
        nc.addObserver(this, kWOLManagerWakeabilityChangedNotification,
                       [this](const Notification& n) { changed.push_back(n.objectAs<ServerInfoRef>()); });
        nc.addObserver(this, kWOLManagerWakeTimeoutNotification,
                       [this](const Notification& n) { timedOut.push_back(n.objectAs<ServerInfoRef>()); });
        nc.addObserver(this, kServerWentOfflineNotification, [this](const Notification&) { ++offlinePosts; });
    }
    void TearDown() override {
        // The observers capture this fixture, so they must be gone before it is.
        NotificationCenter::defaultCenter().removeObserver(this);
        wol.reset();
        AccountManagerTest::TearDown();
    }
    void signIn() {
        // The state is set before the post, because whoever handles the notification asks the
        // account for it.
        account->state = 1;
        NotificationCenter::defaultCenter().post(kJingleLoginStateChangeNotification);
    }
    void post(const char* name, const ServerInfoRef& s, bool online) {
        // The record is changed first, so that the handlers see the computer in the state the
        // notification speaks of.
        s->setIsOnline(online);
        NotificationCenter::defaultCenter().post(name, s);
    }
    Catalogue catalogue;
    std::shared_ptr<StatedAccount> account;
    std::unique_ptr<account::WOLManager> wol;
    std::vector<ServerInfoRef> changed, timedOut;
    // Counts every such notification, those a test posts itself included, so it is compared before
    // the test posts one.
    int offlinePosts = 0;
};

TEST_F(WakeTest, SignInBuildsTheTablesFromTheCatalogueWithoutAnnouncingAnything) {
    auto a = computer("a", "mac-a", "router-1", true);
    auto b = computer("b", "mac-b", "router-1", false);
    auto c = computer("c", "mac-c", "router-2", false);
    auto loose = computer("d", "mac-d", "", false);
    catalogue.list = {a, b, c, loose};
    signIn();
    EXPECT_EQ(offlinePosts, 0) << "no computer is announced offline at sign-in";
    // A computer can be woken when it is offline and another one behind the same router is online.
    // Here b has a; a is itself online, c is alone behind router-2, and the loose one has no
    // router.
    EXPECT_TRUE(b->isWakeable());
    EXPECT_FALSE(a->isWakeable());
    EXPECT_FALSE(c->isWakeable());
    EXPECT_FALSE(loose->isWakeable());
    EXPECT_EQ(changed, std::vector<ServerInfoRef>{b});
    EXPECT_EQ(wol->onlineHostsBehind("router-1"), std::set<ServerInfoRef>{a});

    // Signing in again rebuilds: nothing is listed twice, nothing changes.
    changed.clear();
    signIn();
    EXPECT_TRUE(changed.empty());
    EXPECT_EQ(wol->onlineHostsBehind("router-1").size(), 1u);

    // A goes offline: B is no longer wakeable, and both say so once.
    post(kServerWentOfflineNotification, a, false);
    EXPECT_FALSE(b->isWakeable());
    EXPECT_FALSE(a->isWakeable());
    // Before, a was online and so not wakeable; now it is offline with nobody online behind
    // router-1, so its answer has not changed. Just b goes from wakeable to not.
    EXPECT_EQ(changed, std::vector<ServerInfoRef>{b});
    // A computer new to the catalogue comes in online: B is wakeable again.
    changed.clear();
    auto e = computer("e", "mac-e", "router-1", true);
    // The new computer is not in catalogue.list, so the manager can know it from this notification
    // alone. Being online behind router-1, it makes both offline computers there wakeable, a as
    // well as b.
    NotificationCenter::defaultCenter().post(kJingleServerAddedNotification, e);
    EXPECT_TRUE(b->isWakeable());
    EXPECT_TRUE(a->isWakeable());
    // The loose computer never takes part.
    post(kServerWentOnlineNotification, loose, true);
    post(kServerWentOfflineNotification, loose, false);
    EXPECT_FALSE(loose->isWakeable());
    EXPECT_EQ(std::count(changed.begin(), changed.end(), loose), 0);
}

TEST_F(WakeTest, AWakeRequestWaitsForTheComputerAndTimesOut) {
    auto a = computer("a", "mac-a", "router-1", true);
    auto b = computer("b", "mac-b", "router-1", false);
    auto c = computer("c", "mac-c", "router-2", false);
    catalogue.list = {a, b, c};
    signIn();
    EXPECT_EQ(wol->wakeTimeout(), 30.0);

    // No online computer behind C's router: nothing starts.
    wol->sendWakeOnLanToServer(c);
    EXPECT_FALSE(c->isWaking());
    // Longer than the 30 s limit, so a timer started by mistake would have run out by now.
    advance(31);
    EXPECT_TRUE(timedOut.empty());

    // B comes online in time: no time-out.
    wol->sendWakeOnLanToServer(b);
    EXPECT_TRUE(b->isWaking());
    advance(29);
    post(kServerWentOnlineNotification, b, true);
    EXPECT_FALSE(b->isWaking());
    // 29 and 5 make 34 s since the request, past the limit: a timer that was not cancelled when b
    // came online would show here.
    advance(5);
    EXPECT_TRUE(timedOut.empty());

    // B offline again, woken, and silent for 30 s: one time-out.
    post(kServerWentOfflineNotification, b, false);
    wol->sendWakeOnLanToServer(b);
    // The two steps, 29.9 and 0.2, stand on either side of the 30 s limit, so the time-out must
    // come neither early nor late.
    advance(29.9);
    EXPECT_TRUE(timedOut.empty());
    advance(0.2);
    EXPECT_EQ(timedOut, std::vector<ServerInfoRef>{b});
    EXPECT_FALSE(b->isWaking());

    // Two records with the same host address keep their own timers.
    timedOut.clear();
    auto b2 = computer("b2", "mac-b", "router-1", false);
    // b2 is not in the catalogue's list either; this makes it known to the manager as an offline
    // computer behind router-1, where a is still online to wake it.
    post(kServerWentOfflineNotification, b2, false);
    // Set before the requests, so both timers run for 2 s. If they were kept by host address, the
    // second request would replace the first and one time-out would come instead of two.
    wol->setWakeTimeout(2);
    wol->sendWakeOnLanToServer(b);
    wol->sendWakeOnLanToServer(b2);
    advance(2.5);
    EXPECT_EQ(timedOut.size(), 2u);
}

// ---------------------------------------------------------------- authentication state

class SettableAccount : public JingleServerManager {
public:
    std::string username() const override { return user; }
    void setUsername(const std::string& u) override { user = u; }
    // The password is fixed as empty and its setter drops what it is given; the tests of the
    // authentication state need the user name and the login state alone.
    std::string password() const override { return ""; }
    void setPassword(const std::string&) override {}
    bool savePassword() const override { return true; }
    void setSavePassword(bool) override {}
    int loginState() const override { return state; }
    std::string user;
    int state = 0;
};

TEST(AuthenticationState, FollowsTheLoginStateAndAnnouncesChanges) {
    // This test has no fixture, so it makes the current run loop the main one itself, before the
    // objects under test exist.
    RunLoop::current().makeMain();
    SettableAccount account;
    // Declared after the account it points to, and so destroyed before it.
    account::AuthenticationManager auth(&account);
    int posts = 0;
    // The address of the counter serves as the observer's identity. The handler refers to this
    // local variable, so the observer has to be removed before the test returns.
    NotificationCenter::defaultCenter().addObserver(&posts, kAuthenticationChangedNotification,
                                                    [&](const Notification&) { ++posts; });
    // State and user are both in place before the post, so the manager sees them change together.
    auto announce = [&](int state, const std::string& user) {
        account.state = state;
        account.user = user;
        NotificationCenter::defaultCenter().post(kJingleLoginStateChangeNotification);
    };
    EXPECT_FALSE(auth.hasAuthenticated());
    EXPECT_EQ(auth.authenticationID(), "");
    announce(0, "ann@example.com");
    EXPECT_EQ(posts, 0) << "already signed out";
    announce(2, "ann@example.com");
    // State 2 comes while nobody is signed in, so this shows that it does not sign in, not what it
    // would do to an earlier sign-in.
    EXPECT_FALSE(auth.hasAuthenticated()) << "signing in is not signed in";
    announce(1, "ann@example.com");
    EXPECT_TRUE(auth.hasAuthenticated());
    EXPECT_EQ(auth.authenticationID(), "ann@example.com");
    EXPECT_EQ(posts, 1);
    announce(1, "ann@example.com");
    EXPECT_EQ(posts, 1) << "the same user again";
    announce(4, "ann@example.com");
    // State 4 follows a sign-in and leaves it standing. The count checked after the next step, 2,
    // shows that it was not announced as a change either.
    EXPECT_TRUE(auth.hasAuthenticated()) << "a retry keeps the last answer";
    announce(1, "bob@example.com");
    EXPECT_EQ(auth.authenticationID(), "bob@example.com");
    // Going straight from one user to another is one change with one notification, not a sign-out
    // and a sign-in.
    EXPECT_EQ(posts, 2);
    announce(0, "bob@example.com");
    EXPECT_FALSE(auth.hasAuthenticated());
    EXPECT_EQ(auth.authenticationID(), "");
    EXPECT_EQ(posts, 3);
    // From here on the manager is set to another kind of authentication, so login state 1, which
    // counted above, no longer does.
    auth.setAuthenticationType(1);
    announce(1, "bob@example.com");
    EXPECT_FALSE(auth.hasAuthenticated()) << "only the account's own kind counts";
    NotificationCenter::defaultCenter().removeObserver(&posts);
}

}  // namespace
