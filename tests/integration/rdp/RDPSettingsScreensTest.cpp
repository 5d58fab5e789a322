// What the RDP settings screens write reaches the RDP library and the server: a desktop
// size, console audio and the startup program chosen on the screens
// arrive at an RDP server (the in-process one, which takes the size the client asks for),
// and the session's screen has that size.
#include <gtest/gtest.h>

#include "integration/rdp/RdpSessionFixture.h"
#include "settings/ServerViewRdpPreferences.h"
#include "settings/ServerViewRdpStartupApp.h"
#include "settings/ServerViewResolution.h"
#include "support/RdpTestServer.h"

namespace ql::test {
namespace {

class RDPSettingsScreens : public RdpSessionTest {
protected:
    void SetUp() override {
        RdpSessionTest::SetUp();
        // The server list sits in a navigation controller, as a tab's does.
        nav = NavigationController::make(std::make_shared<ViewController>());
        list = nav;
        window->setRootViewController(nav);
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

}  // namespace
}  // namespace ql::test
