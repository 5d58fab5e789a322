// What the RDP settings screens write reaches the RDP library and the server: a desktop
// size, console audio and the startup program chosen on the screens
// arrive at an RDP server (the in-process one, which takes the size the client asks for),
// and the session's screen has that size. The pages a connection opens for what it lacks
// (the RD gateway's password, an RDP password an import could not keep) ask before
// anything is sent, and what is typed there is what goes.
#include <gtest/gtest.h>

#include <csignal>

#include "catalogue/ServerListFile.h"
#include "integration/rdp/RdpSessionFixture.h"
#include "integration/transport/SocketHelpers.h"
#include "settings/ServerViewPassword.h"
#include "settings/ServerViewRdpGateway.h"
#include "settings/ServerViewRdpPreferences.h"
#include "settings/ServerViewRdpStartupApp.h"
#include "settings/ServerViewResolution.h"
#include "settings/SettingsRegistration.h"
#include "support/RdgGatewayStandIn.h"
#include "support/RdpTestServer.h"

namespace ql::test {
namespace {

class RDPSettingsScreens : public RdpSessionTest {
protected:
    void SetUp() override {
        RdpSessionTest::SetUp();
        // As in the application: a write on a connection closed under the library (or the
        // stand-in) fails instead of ending the process.
        std::signal(SIGPIPE, SIG_IGN);
        // The server list sits in a navigation controller, as a tab's does.
        nav = NavigationController::make(std::make_shared<ViewController>());
        list = nav;
        window->setRootViewController(nav);
        // A page the connection opens comes up on the list's navigation, as in the
        // application.
        SessionAppHooks hooks;
        hooks.window = [this] { return window.get(); };
        hooks.serverListController = [this] { return list; };
        hooks.showServerSettingsView = [this](ServerSettingsPage p, const ServerInfoRef& s) {
            pages.push_back(p);
            if (auto page = makeServerSettingsPage(p, s)) nav->pushViewController(page, false);
        };
        setSessionAppHooks(hooks);
    }
    void TearDown() override {
        RdpSessionTest::TearDown();
        nav.reset();
    }
    template <class T>
    T* waitForTop() {
        T* found = nullptr;
        runUntil([&] {
            Application::shared().layoutWindows();
            found = dynamic_cast<T*>(nav->topViewController());
            return found != nullptr;
        });
        return found;
    }
    template <class T>
    bool isTop() {
        Application::shared().layoutWindows();
        return dynamic_cast<T*>(nav->topViewController()) != nullptr;
    }
    // The session's error alert: its text, once it is up.
    std::string failureMessage() {
        EXPECT_TRUE(runUntil([] { return alert() != nullptr; })) << state();
        auto a = alert();
        return a ? a->message() : "(no alert)";
    }
    // The session controller of the latest connection.
    void takeController() {
        cc = std::dynamic_pointer_cast<RDPConnectionController>(ConnectionManager::sharedManager().connectionController());
    }
    void goBack() {
        nav->popViewController(false);
        Application::shared().layoutWindows();
        RunLoop::main().runFor(0);
    }

    std::shared_ptr<NavigationController> nav;
};

TEST_F(RDPSettingsScreens, TheScreensChoicesReachTheServer) {
    RdpTestServer server(0, 0, 0x336699);  // the desktop takes the client's size
    ASSERT_NE(server.port(), 0);
    markBaseline();  // the server's own thread and descriptors stay

    auto s = record(server.port());
    auto prefs = std::make_shared<ServerViewRdpPreferences>();
    prefs->setServer(s);
    nav->pushViewController(prefs, false);
    Application::shared().layoutWindows();

    // The desktop size, typed on its screen.
    prefs->myTableView()->tapRow({0, ServerViewRdpPreferences::kResolutionRow});
    auto* res = waitForTop<ServerViewResolution>();
    ASSERT_NE(res, nullptr);
    res->widthTextField().setText("1100");
    res->heightTextField().setText("700");
    goBack();

    // The startup program and its folder.
    prefs->myTableView()->tapRow({0, ServerViewRdpPreferences::kStartupAppRow});
    auto* app = waitForTop<ServerViewRdpStartupApp>();
    ASSERT_NE(app, nullptr);
    app->pathField().setText("C:\\Tools\\viewer.exe");
    app->dirField().setText("C:\\Tools");
    goBack();

    prefs->consoleAudio().setOn(true);
    prefs->consoleAudio().sendActionsForControlEvents(kControlEventValueChanged);
    prefs->consoleSession().setOn(true);

    // Connect from the screen, as the user does.
    prefs->connect();
    cc = std::dynamic_pointer_cast<RDPConnectionController>(ConnectionManager::sharedManager().connectionController());
    ASSERT_NE(cc, nullptr);
    ASSERT_TRUE(runUntil([this] { return showing() || alert(); })) << state();
    if (!showing() && alert() && alert()->tag() == 401) alert()->tapButton(buttonTitled("Accept"));
    ASSERT_TRUE(runUntil([this] { return showing(); })) << state();

    auto request = server.clientRequest();
    ASSERT_TRUE(request.received);
    EXPECT_EQ(request.desktopWidth, 1100u);
    EXPECT_EQ(request.desktopHeight, 700u);
    EXPECT_EQ(request.alternateShell, "C:\\Tools\\viewer.exe");
    EXPECT_EQ(request.workingDirectory, "C:\\Tools");
    EXPECT_TRUE(request.remoteConsoleAudio) << "console audio leaves the sound on the computer";
    EXPECT_FALSE(request.audioPlayback) << "sound is never asked for here";
    // (FreeRDP's server side keeps no trace of the console session flag; the library's
    // setting is checked by the settings' unit test.)
    auto fb = cc->frameBufferRef();
    EXPECT_EQ(fb->width(), 1100);
    EXPECT_EQ(fb->height(), 700);
    cc->hideScreenView();
    expectEndedCleanly("closed by the user");

    // Turned off again, nothing of it is asked for. (The preferences go first: leaving
    // them writes their switches.)
    goBack();
    s->setIsRdpAudioOn(false);
    s->setIsRdpConsoleSession(false);
    s->setRdpStartupAppPath("");
    s->setRdpStartupAppDir("");
    markBaseline();
    connectAndShow(s);
    request = server.clientRequest();
    EXPECT_EQ(request.alternateShell, "");
    EXPECT_EQ(request.workingDirectory, "");
    EXPECT_FALSE(request.remoteConsoleAudio);
    cc->hideScreenView();
    expectEndedCleanly("second session");
}

// What reached the gateway stand-in that is not an NTLM message, or is a sign-in (an
// AUTHENTICATE): one line each. (A request without a token brings nothing.)
std::vector<std::string> unaskedTokens(const RdgGatewayStandIn& gateway) {
    std::vector<std::string> out;
    for (const auto& r : gateway.requests()) {
        const int type = ntlmMessageType(r.token);
        if (type == 1 || r.token64.empty()) continue;
        out.push_back(r.line + ": " + (type == 3 ? "an NTLM AUTHENTICATE" : "no NTLM message") + " of " +
                      std::to_string(r.token.size()) + " bytes in the " + r.scheme + " Authorization (" +
                      std::to_string(r.token64.size()) + " characters)");
    }
    return out;
}

// A computer behind an RD gateway whose own password is neither saved nor typed: the
// connection opens the gateway's credentials page and nothing reaches the gateway; the
// library's own question for it is never answered with nothing (the attempt ends with a
// message before any request); once the password is typed there and Go pressed, the
// gateway receives a well-formed NTLM AUTHENTICATE made from it. A gateway that takes the
// RDP login asks for that on the login's page.
TEST_F(RDPSettingsScreens, AGatewayWithoutItsPasswordAsksAndGetsNothingUntilItIsTyped) {
    RdgGatewayStandIn gateway;
    ASSERT_NE(gateway.port(), 0);
    markBaseline();  // the stand-in's own thread and socket stay
    auto s = record(closedPort(), "anna", "secret");
    s->setIsRdpGatewayEnabled(true);
    s->setRdpGatewayHostname("127.0.0.1");
    s->setRdpGatewayPort(gateway.port());
    s->setUseRdpCredentialsForGateway(false);
    s->setRdpGatewayUsername("gwuser");

    connect(s);
    ASSERT_TRUE(runUntil([&] { return isTop<ServerViewRdpGatewayCredentials>() || alert(); })) << state();
    if (alert() && alert()->tag() == 401) {
        // The connection went on to the gateway: see what it was sent.
        alert()->tapButton(buttonTitled("Accept"));
        EXPECT_TRUE(runUntil([&] { return gateway.connectionsEnded() >= 1; })) << state();
    }
    const auto before = unaskedTokens(gateway);
    EXPECT_TRUE(before.empty()) << "before the password was typed: " << before.front();
    EXPECT_EQ(gateway.connections(), 0) << "the gateway was connected to";
    ASSERT_EQ(pages, std::vector<ServerSettingsPage>{ServerSettingsPage::RdpGatewayCredentials});
    auto* page = dynamic_cast<ServerViewRdpGatewayCredentials*>(nav->topViewController());
    ASSERT_NE(page, nullptr);
    EXPECT_FALSE(cc->isConnectionThreadRunning());

    // Past the page (no road in the application does this): the library asks the session
    // for the gateway's sign-in, which is refused; the gateway's certificate is asked about
    // first, and after it no request goes.
    cc->connectWithPasswordToServer();
    acceptCertificate();
    EXPECT_EQ(failureMessage(), L("RDP_GATEWAY_NEEDS_PASSWORD")) << state();
    EXPECT_EQ(gateway.connections(), 1);
    EXPECT_TRUE(gateway.requests().empty()) << gateway.requests().front().line;
    alert()->tapButton(0);
    expectEndedCleanly("refused at the library's question");

    // Typed on the page, Go: the sign-in made from it reaches the gateway.
    ASSERT_TRUE(isTop<ServerViewRdpGatewayCredentials>());
    page->gatewayPasswordTextField().setText("gw secret");
    page->textFieldShouldReturn(page->gatewayPasswordTextField());
    takeController();
    ASSERT_NE(cc, nullptr);
    ASSERT_TRUE(runUntil([&] {
        for (const auto& r : gateway.requests())
            if (ntlmMessageType(r.token) == 3) return true;
        return alert() != nullptr;
    })) << state();
    NtlmAuthenticate sent;
    for (const auto& r : gateway.requests())
        if (ntlmMessageType(r.token) == 3) sent = readAuthenticate(r.token);
    ASSERT_TRUE(sent.wellFormed) << sent.why;
    EXPECT_EQ(sent.user, u"gwuser");
    EXPECT_TRUE(madeFromPassword(sent, "gw secret", RdgGatewayStandIn::kServerChallenge));
    EXPECT_FALSE(madeFromPassword(sent, "secret", RdgGatewayStandIn::kServerChallenge));
    for (const auto& r : gateway.requests()) EXPECT_NE(ntlmMessageType(r.token), 0) << r.line;
    // The stand-in lets no one in.
    EXPECT_EQ(failureMessage(),
              formatString(L("RDP_GATEWAY_SIGN_IN_REFUSED"), {"127.0.0.1", std::to_string(gateway.port())}));
    alert()->tapButton(0);
    expectEndedCleanly("refused by the gateway");

    // A gateway that takes the RDP login, which has no password: the login's page asks,
    // and nothing more reaches the gateway.
    while (nav->viewControllers().size() > 1) goBack();
    pages.clear();
    const int connections = gateway.connections();
    auto same = record(closedPort(), "anna", "");
    same->setIsRdpGatewayEnabled(true);
    same->setRdpGatewayHostname("127.0.0.1");
    same->setRdpGatewayPort(gateway.port());
    connect(same);
    ASSERT_TRUE(runUntil([&] { return isTop<ServerViewPassword>() || alert(); })) << state();
    EXPECT_EQ(pages, std::vector<ServerSettingsPage>{ServerSettingsPage::Password});
    EXPECT_FALSE(cc->isConnectionThreadRunning());
    EXPECT_EQ(gateway.connections(), connections);
}

// A gateway whose CHALLENGE cannot be read gets no sign-in, and nothing that was never
// written: the RDP library sends its token buffer whatever the NTLM package answered.
TEST_F(RDPSettingsScreens, AGatewaysUnreadableChallengeGetsNothingUnwritten) {
    RdgGatewayStandIn gateway(RdgGatewayStandIn::Challenge::Unreadable);
    ASSERT_NE(gateway.port(), 0);
    markBaseline();  // the stand-in's own thread and socket stay
    auto s = record(closedPort(), "anna", "secret");
    s->setIsRdpGatewayEnabled(true);
    s->setRdpGatewayHostname("127.0.0.1");
    s->setRdpGatewayPort(gateway.port());
    connect(s);
    acceptCertificate();
    // The gateway fails at its sign-in (the stand-in refuses what follows its CHALLENGE).
    const std::string message = failureMessage();
    EXPECT_TRUE(message == formatString(L("RDP_GATEWAY_SIGN_IN_REFUSED"), {"127.0.0.1", std::to_string(gateway.port())}) ||
                message == formatString(L("RDP_GATEWAY_BAD_ANSWER"), {"127.0.0.1", std::to_string(gateway.port())}))
        << message;
    EXPECT_TRUE(runUntil([&] { return gateway.connectionsEnded() == gateway.connections(); }));
    const auto requests = gateway.requests();
    ASSERT_GE(requests.size(), 2u) << "the NEGOTIATE, and what followed the CHALLENGE";
    EXPECT_EQ(ntlmMessageType(requests[0].token), 1);
    const auto unasked = unaskedTokens(gateway);
    EXPECT_TRUE(unasked.empty()) << unasked.front();
    alert()->tapButton(0);
    expectEndedCleanly("unreadable challenge");
}

// An RDP computer whose saved password an import could not keep (the file reaches it at
// another port) asks for it on the password page at its next connection, before anything
// goes to the computer, and logs in (network-level authentication) once it is typed and Go
// pressed; the page has asked, so it is not asked again. One that never had a password
// still connects at once, without credentials (the computer's own logon).
TEST_F(RDPSettingsScreens, AnRdpPasswordAnImportDroppedIsAskedForAtTheNextConnection) {
    Peer shadowNla{"rdp-shadow-nla"};
    Peer shadowTls{"rdp-shadow-tls"};
    QL_REQUIRE_PEER(shadowNla);
    QL_REQUIRE_PEER(shadowTls);
    auto saved = record(closedPort(), shadowNla.get("USERNAME"), shadowNla.get("PASSWORD"));
    saved->setName("Desk");
    saved->setIsTemporaryServer(false);
    auto never = record(shadowTls.port());
    never->setName("Lab");
    never->setIsTemporaryServer(false);
    ServerManager& sm = ServerManager::sharedManager();
    sm.setManualServerList({saved, never});
    ImportedRecord desk = importedRecord(saved->serverToExportDictionary());
    ImportedRecord lab = importedRecord(never->serverToExportDictionary());
    ASSERT_TRUE(desk.server && lab.server);
    desk.server->setPort(shadowNla.port());
    const auto result = sm.importServers({desk.server, lab.server});
    EXPECT_EQ(result.askPasswords, ServerManager::List{saved});
    EXPECT_EQ(result.askedSecrets, (std::vector<std::vector<ServerInfo::Secret>>{{ServerInfo::kRDP}}));
    auto s = desk.server;
    EXPECT_EQ(s->rdpPassword(), "");
    EXPECT_TRUE(s->rdpPasswordDropped());
    // The catalogue's writer and the keyring's thread stay.
    bool readable = false;
    sm.whenPasswordsReadable(nullptr, [&] { readable = true; });
    ASSERT_TRUE(runUntil([&] { return readable; }));
    sm.waitUntilSaved();
    markBaseline();

    connect(s);
    ASSERT_TRUE(runUntil([&] { return isTop<ServerViewPassword>() || alert(); })) << state();
    ASSERT_EQ(pages, std::vector<ServerSettingsPage>{ServerSettingsPage::Password}) << state();
    EXPECT_FALSE(cc->isConnectionThreadRunning());
    EXPECT_TRUE(s->rdpPasswordDropped()) << "asked, but nothing given yet";
    auto* page = dynamic_cast<ServerViewPassword*>(nav->topViewController());
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->titleForHeader(*page->myTableView(), 0), L("RDP_PASSWORD_REQUIRED"));
    EXPECT_EQ(page->usernameTextField().text(), shadowNla.get("USERNAME"));
    page->passwordTextField().setText(shadowNla.get("PASSWORD"));
    page->textFieldShouldReturn(page->passwordTextField());
    takeController();
    ASSERT_NE(cc, nullptr);
    ASSERT_TRUE(runUntil([this] { return showing() || alert(); })) << state();
    if (!showing() && alert() && alert()->tag() == 401) alert()->tapButton(buttonTitled("Accept"));
    ASSERT_TRUE(runUntil([this] { return showing(); })) << state();
    cc->hideScreenView();
    expectEndedCleanly("logged in with the password typed");
    EXPECT_EQ(s->rdpPassword(), shadowNla.get("PASSWORD"));
    EXPECT_FALSE(s->rdpPasswordDropped());

    // Never had one: no page, the computer's own logon.
    while (nav->viewControllers().size() > 1) goBack();
    pages.clear();
    markBaseline();
    EXPECT_FALSE(lab.server->rdpPasswordDropped());
    connectAndShow(lab.server);
    EXPECT_TRUE(pages.empty());
    cc->hideScreenView();
    expectEndedCleanly("without credentials");
}

// A computer that takes only network-level authentication, with a user name and no saved
// password: the connection (which offers TLS alone without a password) is refused, and the
// password page asks, saying that this computer requires its password; no alert. Backing out
// keeps the mark, so the next connection asks at once, before anything is sent; typing the
// password there and pressing Go logs in, and the mark goes.
TEST_F(RDPSettingsScreens, AComputerThatRequiresItsPasswordAsksForItOnItsPage) {
    Peer shadowNla{"rdp-shadow-nla"};
    QL_REQUIRE_PEER(shadowNla);
    auto s = record(shadowNla.port(), shadowNla.get("USERNAME"), "");
    s->setName("Nla");
    ASSERT_FALSE(s->rdpPasswordDropped());
    markBaseline();

    connect(s);
    ASSERT_TRUE(runUntil([&] { return isTop<ServerViewPassword>() || alert(); })) << state();
    EXPECT_EQ(alert(), nullptr) << state();
    ASSERT_EQ(pages, std::vector<ServerSettingsPage>{ServerSettingsPage::Password});
    EXPECT_TRUE(runUntil([&] { return s->rdpPasswordDropped(); }));
    auto* page = dynamic_cast<ServerViewPassword*>(nav->topViewController());
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->titleForHeader(*page->myTableView(), 0), L("RDP_PASSWORD_REQUIRED"));
    EXPECT_EQ(page->usernameTextField().text(), shadowNla.get("USERNAME"));
    expectEndedCleanly("refused without a password");

    // Backed out: asked again at the next connection, before anything is sent.
    goBack();
    ASSERT_FALSE(isTop<ServerViewPassword>());
    EXPECT_TRUE(s->rdpPasswordDropped()) << "nothing was given";
    pages.clear();
    connect(s);
    ASSERT_TRUE(runUntil([&] { return isTop<ServerViewPassword>() || alert(); })) << state();
    EXPECT_EQ(pages, std::vector<ServerSettingsPage>{ServerSettingsPage::Password});
    EXPECT_FALSE(cc->isConnectionThreadRunning());
    page = dynamic_cast<ServerViewPassword*>(nav->topViewController());
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->titleForHeader(*page->myTableView(), 0), L("RDP_PASSWORD_REQUIRED"));

    // Typed, Go: logged in.
    page->passwordTextField().setText(shadowNla.get("PASSWORD"));
    page->textFieldShouldReturn(page->passwordTextField());
    takeController();
    ASSERT_NE(cc, nullptr);
    ASSERT_TRUE(runUntil([this] { return showing() || alert(); })) << state();
    if (!showing() && alert() && alert()->tag() == 401) alert()->tapButton(buttonTitled("Accept"));
    ASSERT_TRUE(runUntil([this] { return showing(); })) << state();
    EXPECT_FALSE(s->rdpPasswordDropped());
    EXPECT_EQ(page->titleForHeader(*page->myTableView(), 0), "");
    cc->hideScreenView();
    expectEndedCleanly("logged in with the password typed");
}

}  // namespace
}  // namespace ql::test
