// Sessions through an SSH tunnel to the harness's sshd, on the UI model without a
// renderer: the host-key alerts, each login, what each failure shows and which settings
// page it opens, the relay (the server's screen pixel-exact, client messages whole and in
// order through a full SSH window), and every way a session ends, with no thread,
// descriptor or listener left behind.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "catalogue/ServerManager.h"
#include "integration/session/FakeRfbServer.h"
#include "integration/session/SessionClock.h"
#include "integration/session/SessionFixture.h"
#include "integration/tight/ScreenMatch.h"
#include "integration/ssh/HostKeyText.h"
#include "integration/transport/SocketHelpers.h"
#include "platform/RunLoop.h"
#include "platform/Strings.h"
#include "platform/ui/UI.h"
#include "screen/VNCView.h"
#include "session/ConnectionManager.h"
#include "session/ssh/SSHManager.h"
#include "support/Peer.h"
#include "support/ProcessState.h"
#include "support/TestDeadline.h"

namespace ql {
namespace {

using test::openFds;
using test::threads;

using test::fromBase64;

Bytes fromHexPairs(const std::string& hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 3) out.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// A listening socket on 127.0.0.1 that never accepts: connections complete in the
// kernel's queue and hear nothing, like a stalled SSH server.
struct SilentListener {
    uint16_t port = 0;
    int fd = test::listenLoopback(8, port);
    ~SilentListener() { ::close(fd); }
};

// Reads exactly n bytes (false when the peer went away or nothing came for 30 s).
bool readExactly(int fd, uint8_t* b, size_t n) {
    Bytes got = test::recvSome(fd, n, 30000);
    std::copy(got.begin(), got.end(), b);
    return got.size() == n;
}

// An "SSH server" that takes the client's banner and hangs up (an orderly close, not a
// reset, since nothing is left unread).
struct HangingUpServer : test::ScriptedPeer {
    HangingUpServer()
        : test::ScriptedPeer([](int fd) {
              std::string banner;
              uint8_t c;
              while (banner.find('\n') == std::string::npos && readExactly(fd, &c, 1)) banner += char(c);
          }) {}
};

// An RFB server (None login, 64 x 48) that, after the client's first update request,
// stops reading until told to go on, then reads `expect` bytes: what the client sent
// while the server held still.
class HoldingRfbServer {
public:
    explicit HoldingRfbServer(size_t expect)
        : received_(expect), peer_([this](int fd) { serve(fd); }) {}
    ~HoldingRfbServer() { go_.open(); }
    uint16_t port() const { return peer_.port(); }
    bool holding() const { return holding_; }
    void goOn() { go_.open(); }
    bool done() const { return done_; }
    const Bytes& received() const { return received_; }

private:
    bool send(int fd, const Bytes& v) { return test::sendAll(fd, v.data(), v.size()); }
    void serve(int fd) {
        uint8_t b[64];
        if (!send(fd, {'R', 'F', 'B', ' ', '0', '0', '3', '.', '0', '0', '8', '\n'}) || !readExactly(fd, b, 12)) return;
        if (!send(fd, {1, 1}) || !readExactly(fd, b, 1) || !send(fd, {0, 0, 0, 0}) || !readExactly(fd, b, 1)) return;
        if (!send(fd, {0, 64, 0, 48, 32, 24, 0, 1, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0, 0, 0, 0, 4, 'h', 'o', 'l', 'd'}))
            return;
        // SetPixelFormat, SetEncodings, then the first update request.
        for (;;) {
            if (!readExactly(fd, b, 1)) return;
            if (b[0] == 0) {
                if (!readExactly(fd, b, 19)) return;
            } else if (b[0] == 2) {
                if (!readExactly(fd, b, 3)) return;
                Bytes e(size_t(b[1] << 8 | b[2]) * 4);
                if (!readExactly(fd, e.data(), e.size())) return;
            } else if (b[0] == 3) {
                if (!readExactly(fd, b, 9)) return;
                break;
            } else {
                return;
            }
        }
        holding_ = true;
        if (!go_.wait(std::chrono::seconds(120))) return;
        if (readExactly(fd, received_.data(), received_.size())) done_ = true;
    }

    Bytes received_;
    std::atomic<bool> holding_{false}, done_{false};
    test::Gate go_;
    test::ScriptedPeer peer_;  // last: its thread starts once the rest is made
};

class SSHSession : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        RunLoop::current().makeMain();
        loadStringTables(std::string(QUENLO_RESOURCE_DIR) + "/strings/en");
        VNCView::registerFactory();
        ConnectionManager::sharedManager();
        ServerManager::sharedManager();
    }
    void markBaseline() {
        baseFds = openFds();
        baseThreads = threads();
    }
    void SetUp() override {
        Screen::resetScreens(Size(1024, 768));
        window = std::make_shared<Window>(Rect(0, 0, 1024, 768));
        list = std::make_shared<ViewController>();
        window->setRootViewController(list);
        window->makeKeyAndVisible();
        SessionAppHooks hooks;
        hooks.window = [this] { return window.get(); };
        hooks.serverListController = [this] { return list; };
        hooks.showServerSettingsView = [this](ServerSettingsPage p, const ServerInfoRef&) { pages.push_back(p); };
        setSessionAppHooks(hooks);
        setReachabilityProvider([] { return ReachabilityStatuses{0, 2, 2}; });
        cc = ConnectionManager::sharedManager().vncConnectionController();
        markBaseline();
    }
    void TearDown() override {
        ConnectionManager::sharedManager().shutdown();
        AlertView::dismissAll();
        RunLoop::main().runFor(0.05);
        setSessionAppHooks({});
        SSHTunnel::setListenPortForTesting(0);
        window.reset();
    }

    // Until pred holds, or the test's time is up; with `seconds`, at most that long.
    bool runUntil(const std::function<bool()>& pred) { return test::runUntil(pred); }
    bool runUntil(const std::function<bool()>& pred, double seconds) { return RunLoop::main().runUntil(pred, seconds); }

    // A record of the VNC server at vncPort, reached through the harness's sshd on sshPort.
    ServerInfoRef record(int vncPort, int sshPort) {
        auto s = ServerInfo::create();
        s->setName("through ssh");
        s->setAddress("127.0.0.1");
        s->setPort(vncPort);
        s->setQuality(4);
        s->setHasSeenPasswordPage(true);
        s->setIsTemporaryServer(true);
        s->setEncoding(-27, false);  // no JPEG: the picture must arrive exactly
        s->setSshEnabled(true);
        s->setSshHost("127.0.0.1:" + std::to_string(sshPort));
        s->setSshUsername(sshd.get("USERNAME"));
        s->setSshPassword(sshd.get("PASSWORD"));
        s->setShouldSaveSSHPassword(true);
        return s;
    }
    // The SSH disconnects sshd has logged ("Received disconnect from 127.0.0.1 port P:...
    // Session closed") for connections from local port `from`: other test programs use the
    // same sshd at the same time, and each connection has a port of its own while it lasts.
    int sshdGoodbyes(uint16_t from) const {
        std::ifstream in(sshd.get("LOG"));
        std::string line;
        const std::string port = " port " + std::to_string(from) + ":";
        int n = 0;
        while (std::getline(in, line))
            if (line.find("Received disconnect") != std::string::npos && line.find(port) != std::string::npos &&
                line.find("Session closed") != std::string::npos)
                ++n;
        return n;
    }
    // The local port of this process's connection to 127.0.0.1:port (0 when it has none).
    static uint16_t ownConnectionTo(int port) {
        uint16_t found = 0;
        DIR* d = ::opendir("/proc/self/fd");
        if (!d) return 0;
        while (dirent* e = ::readdir(d)) {
            int fd = std::atoi(e->d_name);
            sockaddr_in peer{}, local{};
            socklen_t lp = sizeof peer, ll = sizeof local;
            if (e->d_name[0] == '.' || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &lp) != 0 ||
                peer.sin_family != AF_INET || ntohs(peer.sin_port) != port || peer.sin_addr.s_addr != htonl(INADDR_LOOPBACK) ||
                ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0)
                continue;
            found = ntohs(local.sin_port);
        }
        ::closedir(d);
        return found;
    }
    Bytes hostKey() const { return fromBase64(sshd.get("HOSTKEY_SHA256")); }
    Bytes hostKey2() const { return fromBase64(sshd.get("HOSTKEY2_SHA256")); }

    VNCView* sessionView() const { return dynamic_cast<VNCView*>(cc->vncView()); }
    bool showing() const {
        VNCView* v = sessionView();
        return cc->didGetFirstUpdate() && v && v->scrollView() && !v->hasLoadingImage();
    }
    // The session's alert (the cancel sheet, shown after a second, is not one).
    std::shared_ptr<AlertView> alert() const {
        for (const auto& a : AlertView::visibleAlerts())
            if (a->tag() >= 400 && a->tag() <= 402) return a;
        return nullptr;
    }
    int buttonTitled(const std::string& title) const {
        auto a = alert();
        for (int i = 0; a && i < a->numberOfButtons(); ++i)
            if (a->buttonTitleAtIndex(i) == title) return i;
        return -1;
    }
    std::string state() const {
        return std::string("connecting ") + std::to_string(cc->connecting()) + " connected " +
               std::to_string(cc->connected()) + " view state " +
               std::to_string(cc->vncView() ? cc->vncView()->connectionState() : -1) + " alert " +
               (alert() ? alert()->title() + ": " + alert()->message() : "none");
    }

    // The session is over: the list is back, and no thread, descriptor or listener of the
    // session (or its tunnel) is left.
    void expectEndedCleanly(const std::string& what) {
        EXPECT_TRUE(runUntil([this] {
            return !cc->isConnectionThreadRunning() && !cc->isSSHThreadRunning() && window->rootViewController() == list;
        }, 10)) << what;
        EXPECT_EQ(SSHManager::sharedManager().theTunnel(), nullptr) << what;
        EXPECT_EQ(cc->vncView(), nullptr) << what;
        bool clean = runUntil([this] { return openFds() <= baseFds && threads() <= baseThreads; });
        EXPECT_TRUE(clean) << what << ": descriptors " << openFds() << " (before " << baseFds << "), threads "
                           << threads() << " (before " << baseThreads << ")";
    }

    test::Peer sshd{"sshd"};
    test::Peer xvnc{"xvnc-none"};
    int baseFds = 0, baseThreads = 0;
    std::shared_ptr<Window> window;
    std::shared_ptr<ViewController> list;
    std::vector<ServerSettingsPage> pages;
    std::shared_ptr<ConnectionController> cc;
};

TEST_F(SSHSession, FirstConnectionAsksAboutTheHostKeyThenShowsTheScreenPixelExact) {
    QL_REQUIRE_PEER(sshd);
    QL_REQUIRE_PEER(xvnc);
    auto picture = xvnc.picture();
    ASSERT_FALSE(picture.empty());
    auto s = record(xvnc.port(), sshd.port());
    ConnectionManager::sharedManager().connectToServer(s);
    ASSERT_TRUE(runUntil([this] { return alert() != nullptr; })) << state();
    EXPECT_EQ(alert()->tag(), 401);
    EXPECT_EQ(alert()->title(), "Server Identity");
    EXPECT_EQ(alert()->message(), "The computer's SSH fingerprint is SHA256:" + sshd.get("HOSTKEY_SHA256") + ".");
    EXPECT_EQ(s->sshNewFingerPrint(), hostKey());
    EXPECT_TRUE(s->sshOldFingerPrint().empty()) << "nothing is stored before the user answers";
    // Return picks the default, bold button, which is the safe one: Reject.
    EXPECT_EQ(alert()->preferredButtonIndex(), buttonTitled("Reject"));
    EXPECT_EQ(alert()->buttonTitleAtIndex(alert()->cancelButtonIndex()), "Reject") << "Escape rejects it";
    Application::shared().sendKey({KeyEvent::KeyDown, kHidReturn, 0});
    Application::shared().sendKey({KeyEvent::KeyUp, kHidReturn, 0});
    expectEndedCleanly("Return on a new key");
    EXPECT_TRUE(s->sshOldFingerPrint().empty()) << "Return never accepts a key";

    markBaseline();
    ConnectionManager::sharedManager().connectToServer(s);
    ASSERT_TRUE(runUntil([this] { return alert() != nullptr; })) << state();
    alert()->tapButton(buttonTitled("Accept"));

    ASSERT_TRUE(runUntil([this] { return showing(); })) << state();
    EXPECT_EQ(s->sshOldFingerPrint(), hostKey()) << "the accepted key is the record's pin";
    EXPECT_GT(s->sshListenPort(), 0);
    EXPECT_NE(s->sshListenPort(), ServerInfo::kSSHLocalPort) << "the system chooses the local port";
    {
        auto tunnel = SSHManager::sharedManager().theTunnel();  // held no longer than this look
        ASSERT_NE(tunnel, nullptr);
        EXPECT_EQ(tunnel->transportMethods(),
                  "server to client aes128-ctr with hmac-sha2-256, client to server aes128-ctr with hmac-sha2-256")
            << "the cheapest cipher and MAC both sides have";
    }
    auto fb = cc->frameBufferRef();
    ASSERT_NE(fb, nullptr);
    long bad = 0;
    std::string first = test::compareToPicture(4, *fb, picture, bad);
    EXPECT_EQ(bad, 0) << first;

    const uint16_t from = ownConnectionTo(sshd.port());
    ASSERT_NE(from, 0) << "no connection to sshd";
    const int goodbyes = sshdGoodbyes(from);  // earlier connections may have had the port
    cc->hideScreenView();
    expectEndedCleanly("closed by the user");
    EXPECT_EQ(alert(), nullptr) << "an expected end shows nothing";
    EXPECT_TRUE(pages.empty());
    EXPECT_TRUE(runUntil([&] { return sshdGoodbyes(from) > goodbyes; })) << "the tunnel said goodbye to the server";
}

// Logins that go through without an alert: a pinned key (SHA-256, or MD5 from older
// records, which is then replaced by the SHA-256 pin), and keyboard-interactive logins.
TEST_F(SSHSession, KnownHostKeysAndEachLoginMethodConnectWithoutAnAlert) {
    QL_REQUIRE_PEER(sshd);
    QL_REQUIRE_PEER(xvnc);
    struct Case {
        const char* what;
        const char* portKey;
        Bytes pin;
        Bytes pinAfter;
    };
    const Case cases[] = {
        {"password, SHA-256 pin", "PORT", hostKey(), hostKey()},
        {"password, MD5 pin", "PORT", fromHexPairs(sshd.get("HOSTKEY_MD5")), hostKey()},
        {"keyboard-interactive, one prompt", "PORT_KBD", hostKey(), hostKey()},
        {"keyboard-interactive, two prompts", "PORT_KBD2", hostKey2(), hostKey2()},
    };
    for (const auto& c : cases) {
        markBaseline();
        ASSERT_FALSE(c.pin.empty()) << c.what;
        auto s = record(xvnc.port(), sshd.getInt(c.portKey));
        s->setSshOldFingerPrint(c.pin);
        ConnectionManager::sharedManager().connectToServer(s);
        ASSERT_TRUE(runUntil([this] { return showing() || alert(); })) << c.what << ": " << state();
        EXPECT_TRUE(showing()) << c.what << ": " << state();
        EXPECT_EQ(s->sshOldFingerPrint(), c.pinAfter) << c.what;
        cc->hideScreenView();
        expectEndedCleanly(c.what);
        EXPECT_TRUE(pages.empty()) << c.what;
    }
}

// What each failure shows, and the settings page that opens once it is answered.
TEST_F(SSHSession, FailuresShowTheirAlertAndOpenTheRightPage) {
    QL_REQUIRE_PEER(sshd);
    QL_REQUIRE_PEER(xvnc);
    int closedPort = test::closedPort();
    HangingUpServer hangingUp;
    struct Case {
        const char* what;
        int sshPort;
        bool wrongPassword;
        std::string message;
        std::vector<ServerSettingsPage> pagesAfter;
    };
    const Case cases[] = {
        {"wrong password", sshd.port(), true, "Your SSH username/password is incorrect.", {ServerSettingsPage::Encryption}},
        {"wrong keyboard-interactive answer", sshd.getInt("PORT_KBD"), true, "Your password is incorrect.",
         {ServerSettingsPage::Encryption}},
        {"public key only", sshd.getInt("PORT_PUBKEY"), false, L("SSH_PUBLIC_KEY_ONLY"), {}},
        {"channel refused", sshd.getInt("PORT_NOFWD"), false, "Could not create tunnel to 127.0.0.1.", {}},
        {"nobody listening", closedPort, false, L("CONNECTION_REFUSED"), {}},
        {"the server hangs up", hangingUp.port(), false, "The SSH server closed the connection", {}},
    };
    for (const auto& c : cases) {
        markBaseline();
        pages.clear();
        auto s = record(xvnc.port(), c.sshPort);
        s->setSshOldFingerPrint(hostKey());
        if (c.wrongPassword) s->setSshPassword(sshd.get("PASSWORD") + "x");
        ConnectionManager::sharedManager().connectToServer(s);
        ASSERT_TRUE(runUntil([this] { return alert() != nullptr; })) << c.what << ": " << state();
        EXPECT_EQ(alert()->tag(), 400) << c.what;
        EXPECT_EQ(alert()->title(), L("CONNECTION_ERROR")) << c.what;
        EXPECT_EQ(alert()->message(), c.message) << c.what;
        alert()->tapButton(0);
        expectEndedCleanly(c.what);
        EXPECT_EQ(pages, c.pagesAfter) << c.what;
    }
}

TEST_F(SSHSession, AChangedHostKeyIsRefusedUnlessTheUserAcceptsIt) {
    QL_REQUIRE_PEER(sshd);
    QL_REQUIRE_PEER(xvnc);
    for (bool accept : {false, true}) {
        markBaseline();
        auto s = record(xvnc.port(), sshd.port());
        s->setSshOldFingerPrint(hostKey2());  // the server has a new key since
        ConnectionManager::sharedManager().connectToServer(s);
        ASSERT_TRUE(runUntil([this] { return alert() != nullptr; })) << state();
        EXPECT_EQ(alert()->tag(), 401);
        EXPECT_EQ(alert()->title(), L("SECURITY_WARNING"));
        EXPECT_EQ(alert()->message(),
                  "The computer's fingerprint has changed, which could indicate a security breach.  The new fingerprint is "
                  "SHA256:" + sshd.get("HOSTKEY_SHA256") + ".");
        // Return and Escape both reject: only choosing Accept itself takes the new key.
        EXPECT_EQ(alert()->preferredButtonIndex(), buttonTitled("Reject"));
        EXPECT_EQ(alert()->buttonTitleAtIndex(alert()->cancelButtonIndex()), "Reject");
        EXPECT_EQ(alert()->destructiveButtonIndex(), buttonTitled("Accept"));
        if (!accept) {
            Application::shared().sendKey({KeyEvent::KeyDown, kHidReturn, 0});
            Application::shared().sendKey({KeyEvent::KeyUp, kHidReturn, 0});
            expectEndedCleanly("rejected");
            EXPECT_EQ(s->sshOldFingerPrint(), hostKey2()) << "the old pin stays";
            continue;
        }
        alert()->tapButton(buttonTitled("Accept"));
        ASSERT_TRUE(runUntil([this] { return showing(); })) << state();
        EXPECT_EQ(s->sshOldFingerPrint(), hostKey());
        cc->hideScreenView();
        expectEndedCleanly("accepted");
    }
    EXPECT_TRUE(pages.empty());
}

// The stages of a session through the tunnel are left with the toolbar's close and with
// the Cancel of the sheet a slow connection shows; after the server's identity has been
// accepted the sheet comes again.
TEST_F(SSHSession, EveryStageThroughTheTunnelCanBeLeftWithTheToolbarsCloseOrTheSheetsCancel) {
    QL_REQUIRE_PEER(sshd);
    using Mode = test::FakeRfbServer::Mode;
    enum class Stage { SSHHandshake, AfterAccept, FirstUpdate };
    const std::pair<Stage, const char*> stages[] = {{Stage::SSHHandshake, "the SSH server says nothing"},
                                                    {Stage::AfterAccept, "the identity accepted, no greeting"},
                                                    {Stage::FirstUpdate, "waiting for the first update"}};
    for (const auto& [stage, name] : stages) {
        for (bool viaClose : {true, false}) {
            std::string what = std::string(name) + (viaClose ? ", the toolbar's close" : ", the sheet's Cancel");
            std::unique_ptr<SilentListener> stalled;
            test::FakeRfbServer vnc(stage == Stage::FirstUpdate ? Mode::NoUpdate : Mode::Silent);
            if (stage == Stage::SSHHandshake) stalled = std::make_unique<SilentListener>();
            markBaseline();
            auto s = record(vnc.port(), stalled ? stalled->port : sshd.port());
            if (stage != Stage::AfterAccept) s->setSshOldFingerPrint(hostKey());
            ConnectionManager::sharedManager().connectToServer(s);
            if (stage == Stage::AfterAccept) {
                ASSERT_TRUE(runUntil([this] { return alert() != nullptr; })) << what << ": " << state();
                alert()->tapButton(buttonTitled("Accept"));
                ASSERT_TRUE(runUntil([&] { return vnc.accepted(); })) << what << ": " << state();
            } else if (stage == Stage::FirstUpdate) {
                ASSERT_TRUE(runUntil([&] { return !vnc.requests().empty(); })) << what << ": " << state();
            }
            ASSERT_TRUE(runUntil([this] { return cc->presentedViewController() != nullptr; }))
                << what << ": no sheet; " << state();
            if (viaClose)
                test::clickToolbarClose(*window, *sessionView());
            else
                ASSERT_TRUE(test::clickSheetCancel(*window, *sessionView())) << what;
            expectEndedCleanly(what);
            EXPECT_EQ(alert(), nullptr) << what;
            EXPECT_TRUE(pages.empty()) << what;
        }
    }
}

// Through the tunnel the computer has the time-out it has without one, counted from the
// opening of the channel: a computer that never greets or never sends its first update
// behind a working SSH server, and SSH servers that send nothing but packets without data
// (which libssh2 takes in and drops), end the session with the alert that the computer did
// not answer, or sent no screen, once the time-out has passed on the test's clock and not
// before; the tunnel ends with the session, before the alert is answered.
TEST_F(SSHSession, AComputerThatDoesNotAnswerThroughTheTunnelEndsTheSessionWithAnAlert) {
    QL_REQUIRE_PEER(sshd);
    test::Peer flood{"ssh-flood"};
    QL_REQUIRE_PEER(flood);
    test::SessionClock sessionClock;
    using Mode = test::FakeRfbServer::Mode;
    struct Case {
        const char* what;
        Mode mode;
        const char* floodPort;  // none: the harness's sshd
        const char* message = "SERVER_DID_NOT_ANSWER";
    };
    const Case cases[] = {
        {"no greeting", Mode::Silent, nullptr},
        {"no first update", Mode::NoUpdate, nullptr, "SERVER_SENT_NO_SCREEN"},
        {"a flood of SSH_MSG_IGNORE", Mode::Silent, "IGNORE_PORT"},
        {"a flood of SSH_MSG_DEBUG", Mode::Silent, "DEBUG_PORT"},
        {"a flood of window adjusts", Mode::Silent, "WINDOW_PORT"},
    };
    for (const auto& c : cases) {
        test::FakeRfbServer vnc(c.mode);
        markBaseline();
        auto s = record(vnc.port(), c.floodPort ? flood.getInt(c.floodPort) : sshd.port());
        s->setSshOldFingerPrint(c.floodPort ? fromBase64(flood.get("HOSTKEY_SHA256")) : hostKey());
        if (c.floodPort) {
            s->setSshUsername(flood.get("USERNAME"));
            s->setSshPassword(flood.get("PASSWORD"));
        }
        ConnectionManager::sharedManager().connectToServer(s);
        // The computer has said all it will through the open channel (the flood's: nothing),
        // and the session has taken it in.
        if (!c.floodPort) {
            ASSERT_TRUE(runUntil([&] { return vnc.saidAll() || alert(); })) << c.what << ": " << state();
        }
        ASSERT_TRUE(test::SessionClock::tookAllIn(*cc, c.floodPort ? 0 : vnc.bytesSent(), [this] { return alert() != nullptr; }))
            << c.what << ": " << state();
        sessionClock.advance(*cc, ConnectionController::kAnswerTimeout - 0.5);
        EXPECT_EQ(alert(), nullptr) << c.what << ": given up before the time-out; " << state();
        sessionClock.advance(*cc, 1);
        ASSERT_TRUE(runUntil([this] { return alert() != nullptr; })) << c.what << ": " << state();
        EXPECT_EQ(alert()->title(), L("CONNECTION_ERROR")) << c.what;
        EXPECT_EQ(alert()->message(), L(c.message)) << c.what;
        // The session no longer wants the tunnel: the SSH thread, asleep until then, ends it
        // while the alert is still up.
        EXPECT_TRUE(runUntil([] { return SSHManager::sharedManager().theTunnel() == nullptr; }))
            << c.what << ": the tunnel outlived the session";
        alert()->tapButton(0);
        expectEndedCleanly(c.what);
        EXPECT_TRUE(pages.empty()) << c.what;
    }
}

// A server that floods packets without data is read in runs: libssh2 takes in at most the
// quiet budget (and one read of its own beyond it) before the tunnel pauses its reads, run
// after run, however fast the flood comes. Counted, not timed: the session waits for a
// number of pauses (or for a run past the bound, which ends the wait at once).
TEST_F(SSHSession, AFloodOfPacketsWithoutDataIsTakenInRunsWithPausesBetween) {
    test::Peer flood{"ssh-flood"};
    QL_REQUIRE_PEER(flood);
    // The flood goes on for as long as the test looks at it.
    struct LongTimeOut {
        LongTimeOut() { ConnectionController::setAnswerTimeoutForTesting(600); }
        ~LongTimeOut() { ConnectionController::setAnswerTimeoutForTesting(0); }
    } longTimeOut;
    constexpr uint64_t kPauses = 5;
    // libssh2 1.10 reads at most 16 KiB at a time; twice the budget leaves room enough.
    constexpr size_t kLongestRun = 2 * SSHTunnel::kMaxQuietBytes;
    for (const char* port : {"IGNORE_PORT", "DEBUG_PORT", "WINDOW_PORT"}) {
        test::FakeRfbServer vnc(test::FakeRfbServer::Mode::Silent);
        markBaseline();
        auto s = record(vnc.port(), flood.getInt(port));
        s->setSshOldFingerPrint(fromBase64(flood.get("HOSTKEY_SHA256")));
        s->setSshUsername(flood.get("USERNAME"));
        s->setSshPassword(flood.get("PASSWORD"));
        ConnectionManager::sharedManager().connectToServer(s);
        std::shared_ptr<SSHTunnel> tunnel;
        EXPECT_TRUE(runUntil(
            [&] {
                if (!tunnel) tunnel = SSHManager::sharedManager().theTunnel();
                return tunnel && (tunnel->quietPauses() >= kPauses || tunnel->longestQuietRun() > kLongestRun);
            }))
            << port << ": " << state();
        ASSERT_NE(tunnel, nullptr) << port;
        EXPECT_GE(tunnel->quietPauses(), kPauses) << port;
        EXPECT_LE(tunnel->longestQuietRun(), kLongestRun) << port << ": taken in without a pause";
        EXPECT_GT(tunnel->longestQuietRun(), 0u) << port << ": no flood seen";
        EXPECT_EQ(alert(), nullptr) << port << ": " << state();
        tunnel.reset();
        cc->hideScreenView();
        expectEndedCleanly(port);
    }
}

TEST_F(SSHSession, AStalledSSHServerNeverHoldsUpClosing) {
    QL_REQUIRE_PEER(xvnc);
    SilentListener stalled;
    markBaseline();
    ConnectionManager::sharedManager().connectToServer(record(xvnc.port(), stalled.port));
    ASSERT_TRUE(runUntil([this] { return cc->isSSHThreadRunning(); }));
    RunLoop::main().runFor(1.5);  // the handshake is under way and hears nothing
    EXPECT_EQ(alert(), nullptr) << state();
    // Closing returns (the test's own time-out catches a close that waits for the
    // server; bench/close_bench measures how long it takes).
    cc->hideScreenView();
    expectEndedCleanly("stalled server");
    EXPECT_EQ(alert(), nullptr);
}

// A server that sends line after line and never its version line: libssh2 reads them a
// byte at a time for as long as they come. The handshake gives up with its alert, and
// closing at any moment meanwhile ends the session.
TEST_F(SSHSession, AServerStreamingLinesBeforeItsBannerNeitherFreezesNorHoldsUpClosing) {
    QL_REQUIRE_PEER(xvnc);
    class Streamer {
    public:
        Streamer() {
            listen_ = test::listenLoopback(8, port);
            thread_ = std::thread([this] {
                while (!stop_) {
                    pollfd p{listen_, POLLIN, 0};
                    if (::poll(&p, 1, 50) <= 0) continue;
                    int fd = ::accept(listen_, nullptr, nullptr);
                    if (fd < 0) continue;
                    ++clients;
                    const std::string line = "Welcome to a very talkative server, line after line.\r\n";
                    std::string burst;
                    for (int i = 0; i < 20; ++i) burst += line;
                    // 20 lines a millisecond, until the client goes or the test ends.
                    while (!stop_ && ::send(fd, burst.data(), burst.size(), MSG_NOSIGNAL) > 0)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    ::close(fd);
                }
            });
        }
        ~Streamer() {
            stop_ = true;
            thread_.join();
            ::close(listen_);
        }
        uint16_t port = 0;
        std::atomic<int> clients{0};

    private:
        int listen_ = -1;
        std::atomic<bool> stop_{false};
        std::thread thread_;
    } streamer;

    // Left alone, the session ends with the handshake's alert.
    markBaseline();
    ConnectionManager::sharedManager().connectToServer(record(xvnc.port(), streamer.port));
    ASSERT_TRUE(runUntil([this] { return alert() != nullptr; })) << state();
    EXPECT_EQ(alert()->message(), L("Failure establishing SSH session"));
    alert()->tapButton(0);
    expectEndedCleanly("streaming server");
    EXPECT_TRUE(pages.empty()) << "the SSH host is no settings problem";

    // Closed by the user while the lines come.
    markBaseline();
    int before = streamer.clients;
    ConnectionManager::sharedManager().connectToServer(record(xvnc.port(), streamer.port));
    ASSERT_TRUE(runUntil([&] { return streamer.clients > before || alert() != nullptr; })) << state();
    cc->hideScreenView();
    expectEndedCleanly("closed while the lines come");
}

// Bytes that were never the server's, slipped into the SSH connection once the session
// runs: the session ends saying the SSH connection failed, not that the computer closed it.
TEST_F(SSHSession, BytesInjectedIntoTheSSHConnectionEndTheSessionAsAFailedConnection) {
    QL_REQUIRE_PEER(sshd);
    QL_REQUIRE_PEER(xvnc);
    // A relay between the client and sshd that can slip bytes into what the client reads.
    class Relay {
    public:
        explicit Relay(uint16_t target) : target_(target) {
            listen_ = test::listenLoopback(8, port);
            thread_ = std::thread([this] { run(); });
        }
        ~Relay() {
            stop_ = true;
            thread_.join();
            ::close(listen_);
        }
        void inject() { inject_ = true; }
        uint16_t port = 0;

    private:
        void run() {
            pollfd a{listen_, POLLIN, 0};
            while (!stop_ && ::poll(&a, 1, 50) <= 0) {
            }
            if (stop_) return;
            int client = ::accept(listen_, nullptr, nullptr);
            int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            sa.sin_port = htons(target_);
            if (client < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
                if (client >= 0) ::close(client);
                ::close(server);
                return;
            }
            uint8_t buf[65536];
            while (!stop_) {
                if (inject_.exchange(false)) {
                    uint8_t noise[256];
                    for (auto& b : noise) b = uint8_t(std::rand());
                    test::sendAll(client, noise, sizeof noise);
                }
                pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
                if (::poll(p, 2, 20) <= 0) continue;
                bool gone = false;
                for (int i = 0; i < 2; ++i) {
                    if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                    ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
                    if (n <= 0 || !test::sendAll(p[1 - i].fd, buf, size_t(n))) gone = true;
                }
                if (gone) break;
            }
            ::close(client);
            ::close(server);
        }
        uint16_t target_;
        int listen_ = -1;
        std::atomic<bool> stop_{false}, inject_{false};
        std::thread thread_;
    } relay(uint16_t(sshd.port()));

    markBaseline();  // the relay's listener stays
    auto s = record(xvnc.port(), relay.port);
    s->setSshOldFingerPrint(hostKey());
    ConnectionManager::sharedManager().connectToServer(s);
    ASSERT_TRUE(runUntil([this] { return showing(); })) << state();
    relay.inject();
    ASSERT_TRUE(runUntil([this] { return alert() != nullptr; })) << state();
    EXPECT_EQ(alert()->message(), L("SSH_CONNECTION_FAILED"));
    EXPECT_NE(alert()->message(), L("THE_SERVER_CLOSED_THE_CONNECTION"));
    alert()->tapButton(0);
    expectEndedCleanly("injected bytes");
}

TEST_F(SSHSession, ClosingInTheMiddleOfUpdates) {
    QL_REQUIRE_PEER(sshd);
    test::FakeRfbServer stream(test::FakeRfbServer::Mode::Stream);
    markBaseline();
    auto s = record(stream.port(), sshd.port());
    s->setSshOldFingerPrint(hostKey());
    s->setRefreshRate(1);  // a new request as soon as an update is drawn
    ConnectionManager::sharedManager().connectToServer(s);
    ASSERT_TRUE(runUntil([&] { return showing() && stream.updatesSent() > 20; })) << state();
    cc->hideScreenView();
    expectEndedCleanly("closed during updates");
    EXPECT_EQ(alert(), nullptr);
    EXPECT_TRUE(runUntil([&] { return stream.clientGone(); })) << "the channel was closed";
}

// A session through the tunnel on a screen that stands still: the SSH thread, like the
// connection thread, sleeps until a socket, a timer or the session needs it, so neither
// wakes up while nothing changes (a wake-up is a voluntary context switch: the thread went
// to sleep and was woken). The span is counted in the wake-ups of a thread of the test's
// that sleeps 0.1 s at a time, so it stretches with a busy machine: a thread that looks
// at a flag every 0.1 s wakes about as often as that one.
TEST_F(SSHSession, ASessionAtRestWakesNeitherTheSSHThreadNorTheConnectionThread) {
    QL_REQUIRE_PEER(sshd);
    QL_REQUIRE_PEER(xvnc);
    markBaseline();
    auto s = record(xvnc.port(), sshd.port());
    s->setSshOldFingerPrint(hostKey());
    ConnectionManager::sharedManager().connectToServer(s);
    ASSERT_TRUE(runUntil([this] { return showing() || alert(); })) << state();
    ASSERT_TRUE(showing()) << state();

    // Each thread's id, read on the thread itself.
    auto sshTid = std::make_shared<std::atomic<long>>(0), connTid = std::make_shared<std::atomic<long>>(0);
    ASSERT_TRUE(cc->performOnSSHThreadForTesting([sshTid] { *sshTid = long(::gettid()); }));
    ASSERT_TRUE(cc->performOnConnectionThreadForTesting([connTid] { *connTid = long(::gettid()); }));
    ASSERT_TRUE(runUntil([&] { return *sshTid && *connTid; })) << state();
    auto wakeUps = [](long tid) {
        std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::atol(line.c_str() + 24);
        return -1L;
    };

    {  // (the test's own thread ends with this block, before the session's end is checked)
        struct Metronome {
            Metronome() {
                thread = std::thread([this] {
                    while (!stop) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                        ++ticks;
                    }
                });
            }
            ~Metronome() {
                stop = true;
                thread.join();
            }
            // Turns the main loop until `n` more ticks have come.
            bool wait(int n) {
                const int until = ticks + n;
                return test::runUntil([&] { return ticks >= until; });
            }
            std::atomic<int> ticks{0};
            std::atomic<bool> stop{false};
            std::thread thread;
        } metronome;
        constexpr int kTicks = 20;
        ASSERT_TRUE(metronome.wait(5));  // what followed the first update has passed
        const long ssh = wakeUps(*sshTid), conn = wakeUps(*connTid);
        ASSERT_GE(ssh, 0);
        ASSERT_GE(conn, 0);
        ASSERT_TRUE(metronome.wait(kTicks));
        // (A stray wake-up or two is allowed; looking at a flag every 0.1 s gives about kTicks.)
        EXPECT_LE(wakeUps(*sshTid) - ssh, 2)
            << "the SSH thread woke while the screen stood still (a 0.1 s sleeper woke " << kTicks << " times)";
        EXPECT_LE(wakeUps(*connTid) - conn, 2)
            << "the connection thread woke while the screen stood still (a 0.1 s sleeper woke " << kTicks << " times)";
    }
    EXPECT_TRUE(cc->connected()) << state();

    cc->hideScreenView();
    expectEndedCleanly("at rest");
    EXPECT_EQ(alert(), nullptr);
}

TEST_F(SSHSession, TheLocalListenerServesOnlyTheSessionsOwnConnection) {
    QL_REQUIRE_PEER(sshd);
    QL_REQUIRE_PEER(xvnc);
    auto s = record(xvnc.port(), sshd.port());
    s->setSshOldFingerPrint(hostKey());
    ConnectionManager::sharedManager().connectToServer(s);
    ASSERT_TRUE(runUntil([this] { return showing(); })) << state();
    // A second connection to the tunnel's port is closed at once.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(s->sshListenPort()));
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    bool closed = runUntil(
        [&] {
            uint8_t b;
            ssize_t n = ::recv(fd, &b, 1, MSG_DONTWAIT);
            return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        },
        10);
    ::close(fd);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(cc->connected()) << "the session goes on";
    EXPECT_EQ(alert(), nullptr);
    cc->hideScreenView();
    expectEndedCleanly("second local connection");
}

TEST_F(SSHSession, ALocalPortThatCannotBeHadEndsTheSessionWithAnAlert) {
    QL_REQUIRE_PEER(sshd);
    QL_REQUIRE_PEER(xvnc);
    SilentListener taken;
    markBaseline();
    SSHTunnel::setListenPortForTesting(uint16_t(taken.port));
    auto s = record(xvnc.port(), sshd.port());
    s->setSshOldFingerPrint(hostKey());
    ConnectionManager::sharedManager().connectToServer(s);
    ASSERT_TRUE(runUntil([this] { return alert() != nullptr; })) << state();
    EXPECT_EQ(alert()->message(), L("SSH_LOCAL_PORT_UNAVAILABLE"));
    alert()->tapButton(0);
    expectEndedCleanly("port taken");
}

// Client messages pushed while the server reads nothing fill the SSH window; the tunnel
// keeps them queued and writes them as the window reopens, whole and in order.
TEST_F(SSHSession, ClientMessagesSurviveAFullChannelWindowWholeAndInOrder) {
    QL_REQUIRE_PEER(sshd);
    constexpr size_t kTotal = 24 * 1024 * 1024;  // well beyond the window and every buffer on the way
    Bytes expected(kTotal);
    uint32_t x = 12345;
    for (auto& b : expected) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 16);
    }
    HoldingRfbServer server(kTotal);
    markBaseline();
    auto s = record(server.port(), sshd.port());
    s->setSshOldFingerPrint(hostKey());
    ConnectionManager::sharedManager().connectToServer(s);
    ASSERT_TRUE(runUntil([&] { return server.holding() && cc->connected(); })) << state();
    // Messages of many sizes, as the session's input and requests would send them.
    size_t off = 0, n = 1;
    while (off < kTotal) {
        size_t len = std::min(kTotal - off, n);
        cc->sendData(expected.data() + off, len);
        off += len;
        n = n * 3 % 65521 + 1;
    }
    auto tunnel = SSHManager::sharedManager().theTunnel();
    ASSERT_NE(tunnel, nullptr);
    EXPECT_TRUE(runUntil([&] { return tunnel->deferredWrites() > 0 && tunnel->pendingWrites() > 0; }))
        << "the window never filled";
    server.goOn();
    ASSERT_TRUE(runUntil([&] { return server.done(); })) << state();
    EXPECT_TRUE(server.received() == expected) << "bytes lost, added or out of order";
    EXPECT_EQ(tunnel->pendingWrites(), 0u);
    tunnel.reset();
    cc->hideScreenView();
    expectEndedCleanly("full window");
}

// The tunnel's listener takes a connection only from this process: another program on the
// machine that connects first gets nothing.
TEST(SSHTunnelListener, OnlyThisProcessMayUseTheTunnel) {
    struct NullHost : SSHTunnelHost {
        bool connecting() const override { return false; }
        bool connected() const override { return false; }
        bool wasExpectingDisconnection() const override { return true; }
        void setInvalidServer(bool) override {}
        void setIncorrectSSHPassword(bool) override {}
        void connectionErrorWithText(const std::string&) override {}
        void connectionStateUpdated() override {}
        void sshHostKeyReceived(const Bytes&, const Bytes&) override {}
        void sshTunnelDidStartListening(uint16_t) override {}
    } host;
    RunLoop& loop = RunLoop::current();
    auto tunnel = std::make_shared<SSHTunnel>(host, SSHTunnelSettings{});
    auto server = std::make_shared<TCPServer>(0);
    server->setDelegate(tunnel.get());
    server->setMaxConnections(4);
    ASSERT_TRUE(server->startUsingRunLoop(loop));
    std::string port = std::to_string(server->localPort());

    std::string answer;
    std::atomic<bool> done{false};
    std::thread other([&] {
        std::string cmd = "python3 -c \"import socket; s = socket.create_connection(('127.0.0.1', " + port +
                          ")); s.settimeout(20); print('closed' if s.recv(1) == b'' else 'open')\" 2>&1";
        answer = test::run(cmd);
        done = true;
    });
    test::runUntil([&] { return done.load(); }, loop);
    other.join();
    EXPECT_EQ(answer, "closed\n");
    EXPECT_TRUE(server->allConnections().empty());

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(server->localPort());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_TRUE(test::runUntil([&] { return server->allConnections().size() == 1; }, loop)) << "our own is taken";
    server->stop();
    server->setDelegate(nullptr);
    ::close(fd);
}

}  // namespace
}  // namespace ql
