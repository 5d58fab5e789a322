// The whole session road in one process, on the UI model without a renderer: a record is
// connected to a real VNC server (or a fake one), the remote screen reaches the tiles, input
// reaches the server, and every way a session ends returns to the server list with its
// thread and sockets gone.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <fstream>
#include <optional>
#include <sstream>

#include "catalogue/ServerManager.h"
#include "platform/RunLoop.h"
#include "platform/Strings.h"
#include "platform/ui/UI.h"
#include "screen/VNCView.h"
#include "session/ConnectionManager.h"
#include "support/Peer.h"
#include "integration/session/FakeRfbServer.h"
#include "integration/session/SessionClock.h"
#include "integration/session/SessionFixture.h"
#include "integration/transport/SocketHelpers.h"
#include "screen/ToolbarHandler.h"

namespace ql {
namespace {

class SessionFlow : public test::SessionFixture {};
using test::run;
using test::threads;

TEST_F(SessionFlow, TheTilesShowTheServerScreenPixelForPixel) {
    test::Peer peer("xvnc-none");
    ASSERT_TRUE(peer.available());
    auto picture = peer.picture();
    ASSERT_FALSE(picture.empty());
    ConnectionManager::sharedManager().connectToServer(record(peer.port()));
    EXPECT_EQ(window->rootViewController(), cc);
    ASSERT_TRUE(runUntil([this] { return showing(); })) << "no first update";
    EXPECT_EQ(alert(), nullptr) << alert()->title() << ": " << alert()->message();
    VNCView* v = sessionView();
    EXPECT_DOUBLE_EQ(v->scrollView()->alpha(), 1.0);
    // Every pixel of the picture through the tile that shows it.
    int W = picture.width, H = picture.height;
    std::vector<int> covered(size_t(W) * H, 0);
    int mismatches = 0;
    for (const auto& t : v->scrollView()->screenViews()) {
        if (t->isParked() || t->isHidden()) continue;
        Rect c = t->sourceCell();
        int x0 = int(c.x()), y0 = int(c.y()), w = int(c.width()), h = int(c.height());
        std::vector<uint32_t> px(size_t(w) * h);
        t->source()->readPixels(x0, y0, w, h, px.data(), w);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                ++covered[size_t(y0 + y) * W + size_t(x0 + x)];
                if ((px[size_t(y) * w + x] & 0xFFFFFF) != picture.at(x0 + x, y0 + y) && ++mismatches < 5)
                    ADD_FAILURE() << "at " << x0 + x << "," << y0 + y << std::hex << " shown " << px[size_t(y) * w + x]
                                  << " picture " << picture.at(x0 + x, y0 + y);
            }
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(std::count(covered.begin(), covered.end(), 1), long(W) * H) << "every pixel shown exactly once";

    cc->hideScreenView();
    expectEndedCleanly("closed by the user");
    EXPECT_TRUE(pages.empty());
}

TEST_F(SessionFlow, PointerAndKeysReachTheServer) {
    test::Peer peer("session-xvnc");
    ASSERT_TRUE(peer.available());
    std::string display = peer.get("DISPLAY");
    // What the server's display receives (tests/support/xinputlog.c), once it says it listens.
    std::string log = std::string(QUENLO_BINARY_DIR) + "/session-input.log";
    std::remove(log.c_str());
    auto logged = [&] {
        std::ifstream in(log);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    };
    test::Child inputLog = test::spawn({QUENLO_XINPUTLOG, display, log}, {}, log + ".out");
    ASSERT_GT(inputLog.pid, 0);
    inputLog.watch("the server's input log");
    ASSERT_TRUE(test::waitFor([&] { return logged().find("ready\n") != std::string::npos; })) << test::logTail(log + ".out");

    ConnectionManager::sharedManager().connectToServer(record(peer.port()));
    ASSERT_TRUE(runUntil([this] { return showing(); }));
    VNCView* v = sessionView();
    // (x, y): a pixel of the server's screen, given to the mouse where the session shows it.
    auto mouse = [&](MouseEvent::Type type, double x, double y, int button = 0) {
        auto sv = v->scrollView();
        double z = sv->zoomFactor();
        Point o = sv->contentOffset();
        MouseEvent e;
        e.type = type;
        e.location = Point((x + 0.5) * z - o.x, (y + 0.5) * z - o.y);
        e.button = button;
        v->touchScrollView()->mouseEvent(e);
    };
    mouse(MouseEvent::Moved, 123, 45);
    mouse(MouseEvent::ButtonDown, 123, 45, 1);
    mouse(MouseEvent::ButtonUp, 123, 45, 1);
    mouse(MouseEvent::ButtonDown, 200, 100, 3);
    mouse(MouseEvent::ButtonUp, 200, 100, 3);
    auto key = [&](KeyEvent::Type type, uint16_t usage, uint32_t flags = 0) {
        KeyEvent k;
        k.type = type;
        k.usage = usage;
        k.modifierFlags = flags;
        Application::shared().sendKey(k);
    };
    // As the desktop gives them: the key, then the text it types.
    key(KeyEvent::KeyDown, kHidA + 16);  // q
    Application::shared().sendText("q");
    key(KeyEvent::KeyUp, kHidA + 16);
    key(KeyEvent::FlagsChanged, kHidLeftShift, kKeyModifierShift);
    key(KeyEvent::KeyDown, kHidA + 25, kKeyModifierShift);  // Z
    Application::shared().sendText("Z");
    key(KeyEvent::KeyUp, kHidA + 25, kKeyModifierShift);
    key(KeyEvent::FlagsChanged, kHidLeftShift, 0);
    key(KeyEvent::KeyDown, kHidReturn);
    key(KeyEvent::KeyUp, kHidReturn);

    std::string where;
    // (Over at once should the log end: the test has then failed, with its output.)
    bool arrived = runUntil([&] {
        if (test::aWatchedChildEnded()) return true;
        std::string text = logged();
        where = run("DISPLAY=" + display + " xdotool getmouselocation 2>&1");
        return text.find("\nkey q\n") != std::string::npos && text.find("\nkey Z\n") != std::string::npos &&
               text.find("\nkey Return\n") != std::string::npos && text.find("\nbutton 1 ") != std::string::npos &&
               text.find("\nbutton 3 ") != std::string::npos;
    }) && !test::aWatchedChildEnded();
    EXPECT_TRUE(arrived) << logged();
    EXPECT_NE(where.find("x:200 y:100"), std::string::npos) << where;
    inputLog.stop();

    cc->hideScreenView();
    expectEndedCleanly("after input");
}

TEST_F(SessionFlow, WrongPasswordAlertsAndAsksForThePassword) {
    test::Peer peer("xvnc-pass");
    ASSERT_TRUE(peer.available());
    auto s = record(peer.port());
    std::string wrong = peer.get("PASSWORD");
    wrong[0] = wrong[0] == 'x' ? 'y' : 'x';  // VNC passwords count only their first 8 characters
    s->setPassword(wrong);
    ConnectionManager::sharedManager().connectToServer(s);
    ASSERT_TRUE(runUntil([this] { return alert() != nullptr; }))
        << "connected " << cc->connected() << " connecting " << cc->connecting() << " state "
        << (cc->vncView() ? cc->vncView()->connectionState() : -1) << " pages " << pages.size();
    EXPECT_EQ(alert()->title(), "Incorrect Password");
    alert()->tapButton(0);
    expectEndedCleanly("wrong password");
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0], ServerSettingsPage::Password);
    EXPECT_EQ(ended, 1);
}

TEST_F(SessionFlow, ServerNotListening) {
    int port;
    {
        test::FakeRfbServer closed(test::FakeRfbServer::Mode::Silent);
        port = closed.port();
    }
    ConnectionManager::sharedManager().connectToServer(record(port));
    ASSERT_TRUE(runUntil([this] { return alert() != nullptr; }));
    EXPECT_EQ(alert()->title(), L("CONNECTION_ERROR"));
    EXPECT_FALSE(alert()->message().empty());
    // A session shows one fatal alert; and once an alert is up the cancel sheet (due after
    // 1 s) never comes.
    cc->connectionErrorWithText("a second error");
    RunLoop::main().runFor(1.3);
    EXPECT_EQ(AlertView::visibleAlerts().size(), 1u);
    EXPECT_EQ(cc->presentedViewController(), nullptr);
    alert()->tapButton(0);
    expectEndedCleanly("refused");
    EXPECT_TRUE(pages.empty());
}

TEST_F(SessionFlow, ClosingDuringTheHandshake) {
    test::FakeRfbServer silent(test::FakeRfbServer::Mode::Silent);
    markBaseline();
    ConnectionManager::sharedManager().connectToServer(record(silent.port()));
    ASSERT_TRUE(runUntil([&] { return silent.accepted() && cc->connected(); }));
    // A slow connection offers its cancel sheet after a second.
    ASSERT_TRUE(runUntil([this] { return cc->presentedViewController() != nullptr; }));
    cc->hideScreenView();
    expectEndedCleanly("closed in the handshake");
    EXPECT_TRUE(runUntil([&] { return silent.clientGone(); }));
    EXPECT_EQ(alert(), nullptr) << "an expected end shows nothing";
}

// The sheet of a slow connection is for a computer that has not begun to send its screen:
// once the first screen is coming in, however slowly, none comes over it.
TEST_F(SessionFlow, NoSheetComesOverAScreenThatIsComingIn) {
    test::FakeRfbServer server(test::FakeRfbServer::Mode::SlowFirstUpdate);
    markBaseline();
    ConnectionManager::sharedManager().connectToServer(record(server.port()));
    // (On a machine so slow that the sheet came before the screen began, that one may stay.)
    std::optional<ViewController*> sheetAsItBegan;
    bool sheetOverIt = false;
    ASSERT_TRUE(runUntil(
        [&] {
            if (cc->screenIsComingIn() && !cc->didGetFirstUpdate()) {
                if (!sheetAsItBegan) sheetAsItBegan = cc->presentedViewController();
                else if (cc->presentedViewController() && cc->presentedViewController() != *sheetAsItBegan) sheetOverIt = true;
            }
            return showing() || sessionAlert();
        }));
    EXPECT_EQ(sessionAlert(), nullptr) << sessionAlert()->message();
    EXPECT_TRUE(sheetAsItBegan.has_value()) << "the screen was never seen coming in";
    EXPECT_FALSE(sheetOverIt) << "a sheet came over the screen while it was coming in";
    cc->hideScreenView();
    expectEndedCleanly("a slow first screen");
}

// Every stage of a connection that can take long is left with the toolbar's close and with
// the Cancel of the sheet a slow connection shows (the sheet leaves the toolbar usable), by
// the mouse or by the keyboard alone: Escape, or Tab to put the ring on Cancel and Space. The
// sheet's keys are its own, none goes to the computer (connected while its first update is
// awaited).
TEST_F(SessionFlow, EveryStageCanBeLeftWithTheToolbarsCloseOrTheSheetsCancel) {
    using Mode = test::FakeRfbServer::Mode;
    enum class Stage { Connecting, Greeting, Greeted, Login, FirstUpdate };
    const std::pair<Stage, const char*> stages[] = {{Stage::Connecting, "connecting"},
                                                    {Stage::Greeting, "waiting for the greeting"},
                                                    {Stage::Greeted, "waiting for a way to log in"},
                                                    {Stage::Login, "logging in"},
                                                    {Stage::FirstUpdate, "waiting for the first update"}};
    for (const auto& [stage, name] : stages) {
        enum class Way { Close, Cancel, Escape, Ring };
        const std::pair<Way, const char*> ways[] = {{Way::Close, "the toolbar's close"},
                                                    {Way::Cancel, "the sheet's Cancel"},
                                                    {Way::Escape, "Escape"},
                                                    {Way::Ring, "Tab and Space"}};
        for (const auto& [way, wayName] : ways) {
            std::string what = std::string(name) + ", " + wayName;
            test::FullListener full;
            std::unique_ptr<test::FakeRfbServer> server;
            std::function<bool()> reached;
            int port = 0;
            if (stage == Stage::Connecting) {
                full = test::fullListener();  // the connect hears nothing
                ASSERT_TRUE(full.ok());
                port = full.port;
                reached = [this] { return cc->isConnectionThreadRunning() && cc->connecting(); };
            } else {
                Mode mode = stage == Stage::Greeting  ? Mode::Silent
                            : stage == Stage::Greeted ? Mode::HoldTypes
                            : stage == Stage::Login   ? Mode::HoldLogin
                                                      : Mode::NoUpdate;
                server = std::make_unique<test::FakeRfbServer>(mode);
                port = server->port();
                test::FakeRfbServer* srv = server.get();
                if (stage == Stage::Greeting) reached = [this, srv] { return srv->accepted() && cc->connected(); };
                if (stage == Stage::Greeted || stage == Stage::Login) reached = [srv] { return srv->loginHeld(); };
                if (stage == Stage::FirstUpdate) reached = [srv] { return !srv->requests().empty(); };
            }
            markBaseline();
            auto s = record(port);
            s->setPassword("secret");
            ConnectionManager::sharedManager().connectToServer(s);
            ASSERT_TRUE(runUntil(reached)) << what;
            ASSERT_TRUE(runUntil([this] { return cc->presentedViewController() != nullptr; })) << what << ": no sheet";
            auto key = [](uint16_t usage) {
                Application::shared().sendKey({KeyEvent::KeyDown, usage, 0});
                Application::shared().sendKey({KeyEvent::KeyUp, usage, 0});
            };
            switch (way) {
                case Way::Close: test::clickToolbarClose(*window, *sessionView()); break;
                case Way::Cancel: ASSERT_TRUE(test::clickSheetCancel(*window, *sessionView())) << what; break;
                case Way::Escape: key(kHidEscape); break;
                case Way::Ring:
                    key(kHidTab);
                    key(kHidSpace);
                    break;
            }
            expectEndedCleanly(what);
            if (server) {
                auto types = server->messageTypes();
                EXPECT_EQ(std::count(types.begin(), types.end(), 4), 0) << what << ": a key went to the computer";
            }
            EXPECT_EQ(sessionAlert(), nullptr) << what;
            EXPECT_TRUE(pages.empty()) << what;
            full.close();
        }
    }
}

// The connection thread on a clock of the test's: time passes only when the test says so.
class SessionOnTestClock : public test::SessionFixture {
protected:
    // Moves the connection thread's clock on and lets that thread and then the main thread
    // do what is due by then.
    void advance(double seconds) { sessionClock.advance(*cc, seconds); }
    test::SessionClock sessionClock;
};

// Until its first update a server must keep answering: one that leaves the session waiting
// for its greeting, in the middle of it, of the login or of its ServerInit, or for the
// first update ends it with an alert that says where it stopped, once the time-out has
// passed since the last byte, and not before. One that answers slowly, a little at a
// time, is waited for.
TEST_F(SessionOnTestClock, AServerThatStopsAnsweringEndsTheSessionWithAnAlert) {
    using Mode = test::FakeRfbServer::Mode;
    struct Case {
        Mode mode;
        const char* what;
        const char* message;
    };
    const Case cases[] = {
        {Mode::Silent, "no greeting", "SERVER_DID_NOT_ANSWER"},
        {Mode::PartGreeting, "half a greeting", "SERVER_STOPPED_BEFORE_LOGIN"},
        {Mode::HalfChallenge, "half a password challenge", "SERVER_STOPPED_DURING_LOGIN"},
        {Mode::PartInit, "part of the ServerInit", "SERVER_STOPPED_BEFORE_SCREEN"},
        {Mode::NoUpdate, "no first update", "SERVER_SENT_NO_SCREEN"},
    };
    for (const auto& c : cases) {
        test::FakeRfbServer server(c.mode);
        markBaseline();
        auto s = record(server.port());
        s->setPassword("secret");
        ConnectionManager::sharedManager().connectToServer(s);
        // The server has said all it will, and the session has taken it in.
        ASSERT_TRUE(runUntil([&] { return server.saidAll() || sessionAlert(); })) << c.what;
        ASSERT_TRUE(test::SessionClock::tookAllIn(*cc, server.bytesSent(), [this] { return sessionAlert() != nullptr; }))
            << c.what << ": " << (sessionAlert() ? sessionAlert()->message() : "");
        advance(ConnectionController::kAnswerTimeout - 0.5);
        EXPECT_EQ(sessionAlert(), nullptr) << c.what << ": given up before the time-out: " << sessionAlert()->message();
        advance(1);
        ASSERT_TRUE(runUntil([this] { return sessionAlert() != nullptr; })) << c.what;
        EXPECT_EQ(sessionAlert()->title(), L("CONNECTION_ERROR")) << c.what;
        EXPECT_EQ(sessionAlert()->message(), L(c.message)) << c.what;
        EXPECT_TRUE(runUntil([&] { return server.clientGone(); })) << c.what << ": the connection was closed";
        sessionAlert()->tapButton(0);
        expectEndedCleanly(c.what);
        EXPECT_TRUE(pages.empty()) << c.what;
    }

    // The greeting a byte at a time, with all but a second of the time-out passing after
    // each byte: eleven times the time-out in all.
    test::FakeRfbServer slow(Mode::Stream);
    slow.stepGreeting();
    markBaseline();
    ConnectionManager::sharedManager().connectToServer(record(slow.port()));
    for (uint64_t byte = 1; byte <= 12; ++byte) {
        slow.letGreetingByteGo();
        if (byte == 12) break;
        ConnectionController* c = cc.get();
        uint64_t received = 0;
        while (received < byte) {
            auto look = test::SessionClock::lookOnConnectionThread<uint64_t>(
                *cc, [c] { return c->consumer() ? c->consumer()->bytesReceived() : uint64_t(0); },
                [this] { return sessionAlert() != nullptr; });
            if (look) received = *look;
            ASSERT_EQ(sessionAlert(), nullptr) << "after " << received << " bytes: " << sessionAlert()->message();
            ASSERT_GT(test::testSecondsLeft(), 0) << "after " << received << " bytes";
            if (received < byte) RunLoop::main().runFor(0.02);
        }
        advance(ConnectionController::kAnswerTimeout - 1);
    }
    ASSERT_TRUE(runUntil([this] { return showing() || sessionAlert(); }));
    EXPECT_EQ(sessionAlert(), nullptr) << sessionAlert()->message();
    cc->hideScreenView();
    expectEndedCleanly("slow greeting");
}

// In the program the time-out runs on the real clock.
TEST_F(SessionFlow, TheTimeOutRunsOnTheRealClock) {
    struct ShortTimeOut {
        ShortTimeOut() { ConnectionController::setAnswerTimeoutForTesting(1); }
        ~ShortTimeOut() { ConnectionController::setAnswerTimeoutForTesting(0); }
    } shortTimeOut;
    test::FakeRfbServer server(test::FakeRfbServer::Mode::Silent);
    markBaseline();
    ConnectionManager::sharedManager().connectToServer(record(server.port()));
    ASSERT_TRUE(runUntil([this] { return sessionAlert() != nullptr; }));
    EXPECT_EQ(sessionAlert()->message(), L("SERVER_DID_NOT_ANSWER"));
    sessionAlert()->tapButton(0);
    expectEndedCleanly("silent server");
}

// The time-out counts from the server's last byte, to the second: a server that takes 20 s
// to start its greeting and then says nothing more is given up 30 s after that byte, not
// earlier and not later.
TEST_F(SessionOnTestClock, TheTimeOutCountsFromTheServersLastByte) {
    test::FakeRfbServer server(test::FakeRfbServer::Mode::PartGreeting);
    server.holdGreeting();
    markBaseline();
    ConnectionManager::sharedManager().connectToServer(record(server.port()));
    ASSERT_TRUE(runUntil([&] { return server.accepted() && cc->connected(); }));
    advance(20);
    server.releaseGreeting();
    // Until the connection thread has taken the greeting's first bytes (looked at there).
    bool taken = false;
    while (!taken && test::testSecondsLeft() > 0) {
        auto seen = std::make_shared<std::atomic<int>>(-1);
        ASSERT_TRUE(cc->performOnConnectionThreadForTesting(
            [this, seen] { seen->store(cc->consumer() && cc->consumer()->bytesReceived() > 0 ? 1 : 0); }));
        ASSERT_TRUE(runUntil([&] { return seen->load() >= 0; }));
        taken = seen->load() == 1;
        if (!taken) RunLoop::main().runFor(0.1);
    }
    ASSERT_TRUE(taken) << "the half greeting never reached the session";
    advance(ConnectionController::kAnswerTimeout - 0.5);
    EXPECT_EQ(sessionAlert(), nullptr) << "given up before the time-out: " << sessionAlert()->message();
    EXPECT_TRUE(cc->connected());
    advance(1);
    ASSERT_TRUE(runUntil([this] { return sessionAlert() != nullptr; })) << "not given up after the time-out";
    EXPECT_EQ(sessionAlert()->message(), L("SERVER_STOPPED_BEFORE_LOGIN"));
    EXPECT_TRUE(runUntil([&] { return server.clientGone(); }));
    sessionAlert()->tapButton(0);
    expectEndedCleanly("half a greeting");
}

// A server that holds its security types (after the greeting) or its security result (after
// the password, or after the choice of no authentication) as one does that asks the person
// at the computer keeps the session waiting as long as it keeps the connection open: after a
// moment the progress and the sheet say that the computer is asked to accept the
// connection; ten minutes later nothing has ended; once accepted, the screen comes.
TEST_F(SessionOnTestClock, AServerThatAsksItsUserIsWaitedFor) {
    using Mode = test::FakeRfbServer::Mode;
    for (auto [mode, what] : {std::pair{Mode::HoldTypes, "after the greeting"},
                              std::pair{Mode::HoldAccept, "no authentication"}, std::pair{Mode::HoldLogin, "a password"}}) {
        test::FakeRfbServer server(mode);
        markBaseline();
        auto s = record(server.port());
        s->setPassword("secret");
        ConnectionManager::sharedManager().connectToServer(s);
        ASSERT_TRUE(runUntil([&] { return server.loginHeld(); })) << what;
        ASSERT_TRUE(runUntil([this] { return cc->presentedViewController() != nullptr; })) << what << ": no sheet";
        advance(0);
        EXPECT_EQ(sessionView()->connectionText(), L("AUTHENTICATING")) << what;
        advance(ConnectionController::kAcceptanceHintDelay + 0.1);
        EXPECT_EQ(sessionView()->connectionText(), L("WAITING_FOR_ACCEPTANCE")) << what;
        ASSERT_NE(sessionView()->disconnectAlertController(), nullptr) << what;
        EXPECT_EQ(sessionView()->disconnectAlertController()->title(), L("WAITING_FOR_ACCEPTANCE")) << what;
        for (int minute = 0; minute < 10; ++minute) advance(60);
        EXPECT_EQ(sessionAlert(), nullptr) << what << ": " << sessionAlert()->message();
        EXPECT_TRUE(cc->connected()) << what;
        EXPECT_FALSE(server.clientGone()) << what;
        EXPECT_EQ(sessionView()->connectionText(), L("WAITING_FOR_ACCEPTANCE")) << what;
        server.releaseLogin();
        ASSERT_TRUE(runUntil([this] { return showing() || sessionAlert(); })) << what;
        EXPECT_EQ(sessionAlert(), nullptr) << what << ": " << sessionAlert()->message();
        cc->hideScreenView();
        expectEndedCleanly(what);
        EXPECT_TRUE(pages.empty()) << what;
    }
}

// A server that drops the connection while it may be asking the person at the computer
// (after its greeting, after the choice of no authentication) has been told no: the alert
// says that the computer did not let Quenlo in, whether the connection was closed or reset.
TEST_F(SessionFlow, AServerThatDropsTheConnectionWhileAskingItsUserRefusedIt) {
    using Mode = test::FakeRfbServer::Mode;
    struct Case {
        Mode mode;
        bool reset;
        const char* what;
    };
    const Case cases[] = {
        {Mode::HoldTypes, true, "reset after the greeting"},
        {Mode::HoldTypes, false, "closed after the greeting"},
        {Mode::HoldAccept, false, "closed after the choice of no authentication"},
    };
    for (const auto& c : cases) {
        test::FakeRfbServer server(c.mode);
        markBaseline();
        ConnectionManager::sharedManager().connectToServer(record(server.port()));
        ASSERT_TRUE(runUntil([&] { return server.loginHeld(); })) << c.what;
        server.refuseLogin(c.reset);
        ASSERT_TRUE(runUntil([this] { return sessionAlert() != nullptr; })) << c.what;
        EXPECT_EQ(sessionAlert()->title(), L("CONNECTION_CLOSED")) << c.what;
        EXPECT_EQ(sessionAlert()->message(), L("SERVER_CLOSED_BEFORE_ACCEPTING")) << c.what;
        sessionAlert()->tapButton(0);
        expectEndedCleanly(c.what);
        EXPECT_TRUE(pages.empty()) << c.what;
    }
}

TEST_F(SessionFlow, ClosingDuringUpdates) {
    test::FakeRfbServer stream(test::FakeRfbServer::Mode::Stream);
    markBaseline();
    auto s = record(stream.port());
    s->setRefreshRate(1);  // fast refresh: a new request as soon as an update is drawn
    ConnectionManager::sharedManager().connectToServer(s);
    ASSERT_TRUE(runUntil([&] { return showing() && stream.updatesSent() > 5; }));
    cc->hideScreenView();
    expectEndedCleanly("closed during updates");
    EXPECT_EQ(alert(), nullptr);
}

TEST_F(SessionFlow, ServerDiesInTheMiddleOfAnUpdate) {
    test::FakeRfbServer dying(test::FakeRfbServer::Mode::DieMidUpdate);
    markBaseline();
    ConnectionManager::sharedManager().connectToServer(record(dying.port()));
    ASSERT_TRUE(runUntil([this] { return alert() != nullptr; }));
    EXPECT_EQ(alert()->title(), L("CONNECTION_CLOSED"));
    alert()->tapButton(0);
    expectEndedCleanly("server died");
}

// The connection thread waits for the main thread to build the screen after the handshake
// and to resize the frame buffer; closing meanwhile (the main thread then waits for the
// connection thread) must not deadlock.
TEST_F(SessionFlow, ClosingWhileTheConnectionThreadWaitsForTheMainThread) {
    struct Case {
        const char* what;
        test::FakeRfbServer::Mode mode;
        std::function<bool(const test::FakeRfbServer&)> reached;
    };
    const Case cases[] = {
        {"at the end of the handshake", test::FakeRfbServer::Mode::Stream,
         [](const test::FakeRfbServer& s) { return s.initSent(); }},
        {"during a desktop resize", test::FakeRfbServer::Mode::Resize,
         [](const test::FakeRfbServer& s) { return s.resizeSent(); }},
    };
    for (const auto& c : cases) {
        test::FakeRfbServer server(c.mode);
        markBaseline();
        ConnectionManager::sharedManager().connectToServer(record(server.port()));
        if (c.mode == test::FakeRfbServer::Mode::Resize) {
            ASSERT_TRUE(runUntil([this] { return showing(); })) << c.what;
        }
        // From here the main loop does not turn: the connection thread's request waits.
        while (!c.reached(server) && test::testSecondsLeft() > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(c.reached(server)) << c.what;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Closing returns (a close that waited for the main thread would never return, and
        // the test's own time-out would end it); bench/close_bench measures how long it takes.
        cc->hideScreenView();
        EXPECT_FALSE(cc->isConnectionThreadRunning()) << c.what;
        expectEndedCleanly(c.what);
    }
}

TEST_F(SessionFlow, UpdateRequestsFollowTheScreenDisplaySetting) {
    using Req = std::array<uint8_t, 10>;
    const int W = test::FakeRfbServer::kW, H = test::FakeRfbServer::kH;
    const Req whole{3, 0, 0, 0, 0, 0, 0, uint8_t(W), 0, uint8_t(H)};
    struct Case {
        bool screenView;
        Req later;  // what follows the first update
    };
    const Case cases[] = {
        {true, {3, 1, 0, 0, 0, 0, 0, uint8_t(W), 0, uint8_t(H)}},
        {false, {3, 1, 0, uint8_t(W / 2), 0, uint8_t(H / 2), 0, 2, 0, 2}},  // the centre, 2 x 2
    };
    for (const auto& c : cases) {
        test::FakeRfbServer server(test::FakeRfbServer::Mode::Stream);
        markBaseline();
        auto s = record(server.port());
        s->setScreenView(c.screenView);
        ConnectionManager::sharedManager().connectToServer(s);
        ASSERT_TRUE(runUntil([&] { return server.requests().size() >= 3; })) << c.screenView;
        auto r = server.requests();
        EXPECT_EQ(r[0], whole) << "the first request asks for the whole screen";
        EXPECT_EQ(r[2], c.later) << c.screenView;
        cc->hideScreenView();
        expectEndedCleanly("pacing");
    }
}

TEST_F(SessionFlow, TheConnectedRecordIsSavedOnTheMainThread) {
    test::FakeRfbServer server(test::FakeRfbServer::Mode::Stream);
    markBaseline();
    auto s = record(server.port());
    s->setIsTemporaryServer(false);
    s->setName("saved by the session");
    std::atomic<int> saves{0}, offMain{0};
    auto token = NotificationCenter::defaultCenter().addObserver(kServerManagerServerSavedNotification, [&](const Notification&) {
        ++saves;
        if (!RunLoop::main().isCurrent()) ++offMain;
    });
    s->setRefreshRate(2);
    s->setEffectiveRefreshRate(-5);
    ConnectionManager::sharedManager().connectToServer(s);
    ASSERT_TRUE(runUntil([&] { return showing() && saves > 0; }));
    NotificationCenter::defaultCenter().removeObserver(token);
    EXPECT_EQ(offMain, 0);
    EXPECT_TRUE(s->hasBeenProbed());
    // The record's type was unknown; the server greets with RFB 3.8, which makes it a
    // Windows computer, never a Mac: the modifier bar names Alt and Win.
    EXPECT_EQ(s->computerType(), 1);
    ASSERT_TRUE(runUntil([&] { return sessionView()->toolbarHandler()->totalModifierCount() == 4; }));
    EXPECT_EQ(sessionView()->toolbarHandler()->getModifierTitleForIndex(2), "Alt");
    EXPECT_EQ(sessionView()->toolbarHandler()->getModifierTitleForIndex(3), "Win");
    // The connection thread settles the refresh rate in its own copy of the record.
    EXPECT_EQ(s->effectiveRefreshRate(), -5);
    EXPECT_EQ(cc->effectiveRefreshRate(), 1);
    EXPECT_NE(ServerManager::sharedManager().knowsAboutServer(*s), nullptr);
    cc->hideScreenView();
    expectEndedCleanly("saved record");
    ServerManager::sharedManager().deleteServer(s, false);
}

TEST_F(SessionFlow, AnImpossibleScreenSizeEndsTheSessionWithAnAlert) {
    for (auto [w, h] : {std::pair{0, 0}, std::pair{65535, 65535}, std::pair{16384, 4096}, std::pair{1, 65535}}) {
        test::FakeRfbServer server(test::FakeRfbServer::Mode::Stream, w, h);
        markBaseline();
        ConnectionManager::sharedManager().connectToServer(record(server.port()));
        // Refused at once, or (0 x 0) when the first rectangle falls outside it.
        ASSERT_TRUE(runUntil([this] { return alert() != nullptr; })) << w << "x" << h;
        if (w > 0) {
            EXPECT_EQ(cc->frameBufferRef(), nullptr) << w << "x" << h;
        }
        alert()->tapButton(0);
        expectEndedCleanly(std::to_string(w) + "x" + std::to_string(h));
    }
}

TEST_F(SessionFlow, ANewSessionEndsTheOldConnectionThread) {
    test::FakeRfbServer a(test::FakeRfbServer::Mode::Stream), b(test::FakeRfbServer::Mode::Stream);
    markBaseline();
    ConnectionManager::sharedManager().connectToServer(record(a.port()));
    ASSERT_TRUE(runUntil([this] { return showing(); }));
    int during = threads();
    // Straight into another session, without closing the first.
    ConnectionManager::sharedManager().connectToServer(record(b.port()));
    EXPECT_TRUE(runUntil([&] { return a.clientGone(); })) << "the first connection is closed";
    ASSERT_TRUE(runUntil([this] { return showing(); }))
        << "connected " << cc->connected() << " first update " << cc->didGetFirstUpdate() << " view "
        << (sessionView() ? sessionView()->connectionState() : -1) << " scroll "
        << (sessionView() && sessionView()->scrollView()) << " loading " << (sessionView() && sessionView()->hasLoadingImage());
    EXPECT_LE(threads(), during);
    cc->hideScreenView();
    expectEndedCleanly("second session");
}

}  // namespace
}  // namespace ql
