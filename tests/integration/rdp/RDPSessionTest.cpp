// RDP sessions against FreeRDP's shadow server (TLS without a login, and NLA with a SAM
// file), xrdp in front of Xvnc and the in-process test server: the screen, the server's
// certificate on first use, second use and after it changed (the session asleep while the
// question waits), the login, every way a session ends, desktop sizes the server imposes,
// the gateway and the SSH tunnel.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>

#include "integration/rdp/RdpSessionFixture.h"
#include "integration/session/SessionClock.h"
#include "integration/tight/ScreenMatch.h"
#include "integration/transport/SocketHelpers.h"
#include "session/rdp/RDPCertificateStore.h"
#include "session/rdp/RDPErrorInfo.h"
#include "support/RdpTestServer.h"

namespace ql::test {
namespace {

std::string peerScript(const std::string& name) { return std::string(QUENLO_SOURCE_DIR) + "/tests/peers/" + name + ".sh"; }

// A shadow server started by the test itself (it is stopped or killed on purpose).
class PrivateShadow {
public:
    explicit PrivateShadow(const std::string& name)
        : dir_(std::string(QUENLO_BINARY_DIR) + "/peers-private/" + name) {
        ok_ = succeeds("bash '" + peerScript("rdp-shadow-tls") + "' start '" + dir_ + "' >/dev/null 2>&1", 300);
    }
    ~PrivateShadow() { succeeds("bash '" + peerScript("rdp-shadow-tls") + "' stop '" + dir_ + "' >/dev/null 2>&1", 300); }
    bool ok() const { return ok_; }
    Peer env() const { return Peer::fromFile(dir_ + ".env"); }
    // The server started again on its port with a newly made certificate.
    bool renew() {
        return succeeds("bash '" + peerScript("rdp-shadow-tls") + "' renew '" + dir_ + "' >/dev/null 2>&1", 300);
    }

private:
    std::string dir_;
    bool ok_ = false;
};

// A TLS server standing in for an RD gateway: it records the first request of each
// connection (up to the blank line) and hangs up.
class GatewayStandIn {
public:
    GatewayStandIn() {
        char tmpl[] = "/tmp/rdp-gateway-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + dir_ + "/key.pem' -out '" + dir_ +
                          "/cert.pem' -days 2 -subj /CN=gateway-stand-in >/dev/null 2>&1";
        if (!succeeds(cmd)) return;
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (SSL_CTX_use_certificate_file(ctx_, (dir_ + "/cert.pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, (dir_ + "/key.pem").c_str(), SSL_FILETYPE_PEM) != 1)
            return;
        listen_ = listenLoopback(8, port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~GatewayStandIn() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listen_ >= 0) ::close(listen_);
        if (ctx_) SSL_CTX_free(ctx_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    uint16_t port() const { return port_; }
    std::string certificatePath() const { return dir_ + "/cert.pem"; }
    std::vector<std::string> requests() const {
        std::lock_guard<std::mutex> l(m_);
        return requests_;
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            int fd = ::accept(listen_, nullptr, nullptr);
            if (fd < 0) continue;
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, fd);
            timeval tv{10, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            if (SSL_accept(ssl) == 1) {
                std::string request;
                char buf[4096];
                while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
                    int n = SSL_read(ssl, buf, sizeof buf);
                    if (n <= 0) break;
                    request.append(buf, size_t(n));
                }
                std::lock_guard<std::mutex> l(m_);
                requests_.push_back(request);
            }
            SSL_free(ssl);
            ::close(fd);
        }
    }

    std::string dir_;
    SSL_CTX* ctx_ = nullptr;
    int listen_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex m_;
    std::vector<std::string> requests_;
};

class RDPSession : public RdpSessionTest {
protected:
    Peer shadowTls{"rdp-shadow-tls"};
    Peer shadowNla{"rdp-shadow-nla"};
    Peer xrdp{"xrdp"};
    Peer sshd{"sshd"};

    // Empty when the frame buffer shows the peer's picture exactly, else what differs.
    std::string screenDifference(const Peer& peer) {
        auto picture = peer.picture();
        auto fb = cc->frameBufferRef();
        if (picture.empty() || !fb) return "no picture or frame buffer";
        if (fb->width() != picture.width || fb->height() != picture.height)
            return "size " + std::to_string(fb->width()) + "x" + std::to_string(fb->height());
        long bad = 0;
        std::string first = compareToPicture(4, *fb, picture, bad);
        return bad ? std::to_string(bad) + " pixels differ, first " + first : "";
    }
    // The session's error alert: its text, once it is up.
    std::string failureMessage() {
        EXPECT_TRUE(runUntil([] { return alert() != nullptr; })) << state();
        auto a = alert();
        return a ? a->message() : "(no alert)";
    }
};

TEST_F(RDPSession, TheShadowServersScreenArrivesExactly) {
    QL_REQUIRE_PEER(shadowTls);
    connectAndShow(record(shadowTls.port()));
    // The shadow server sends 32-bit planar bitmaps, which are lossless.
    EXPECT_TRUE(runUntil([&] { return screenDifference(shadowTls).empty(); })) << screenDifference(shadowTls);
    EXPECT_EQ(cc->frameBufferRef()->name(), "RDP Session");
    // Each paint of the library ends an update: the screen draws it at once instead of
    // holding its rectangles for the queue's time-out.
    auto queue = sessionView()->scrollView()->updateQueue();
    ASSERT_NE(queue, nullptr);
    EXPECT_GT(queue->finishedUpdates(), 0u);
    cc->hideScreenView();
    expectEndedCleanly("closed by the user");
    EXPECT_EQ(alert(), nullptr) << "an expected end shows nothing";
    EXPECT_TRUE(pages.empty());
}

TEST_F(RDPSession, TheServersSizeWinsOverTheRecords) {
    QL_REQUIRE_PEER(shadowTls);
    // The shadow server always shows its whole 1024 x 768 display.
    auto s = record(shadowTls.port());
    s->setScreenWidth(800);
    s->setScreenHeight(600);
    connectAndShow(s);
    auto fb = cc->frameBufferRef();
    EXPECT_EQ(fb->width(), 1024);
    EXPECT_EQ(fb->height(), 768);
    EXPECT_TRUE(runUntil([&] { return screenDifference(shadowTls).empty(); })) << screenDifference(shadowTls);
    cc->hideScreenView();
    expectEndedCleanly("other size");
}

TEST_F(RDPSession, XrdpInFrontOfXvncShowsItsScreen) {
    QL_REQUIRE_PEER(xrdp);
    connectAndShow(record(xrdp.port(), xrdp.get("USERNAME"), xrdp.get("PASSWORD")));
    // xrdp passes Xvnc's pixels through lossless bitmaps at 32 bits.
    EXPECT_TRUE(runUntil([&] { return screenDifference(xrdp).empty(); })) << screenDifference(xrdp);
    cc->hideScreenView();
    expectEndedCleanly("xrdp");
}

TEST_F(RDPSession, CertificatesAreTrustedOnFirstUseAndAChangeIsRefused) {
    // A server of the test's own: it gets a new certificate below, which would change under
    // the other tests of the shared one.
    PrivateShadow shadow("rdp-certificate");
    ASSERT_TRUE(shadow.ok());
    const Peer peer = shadow.env();
    const std::string host = "127.0.0.1";
    const int port = peer.port();
    std::string fingerprint = certificateFingerprint(peer.get("CERT"));
    ASSERT_FALSE(fingerprint.empty());
    rdp::CertificateStore store;

    // First use: the certificate is shown (host, issuer, fingerprint) and stored once
    // accepted. Return picks the default, bold button, which is the safe one: Reject.
    connect(record(port));
    ASSERT_TRUE(runUntil([] { return alert() != nullptr; })) << state();
    EXPECT_EQ(alert()->tag(), 401);
    EXPECT_EQ(alert()->title(), "Server Identity");
    std::string message = alert()->message();
    EXPECT_NE(message.find(host + " (port " + std::to_string(port) + ")"), std::string::npos) << message;
    EXPECT_NE(message.find(fingerprint), std::string::npos) << message;
    EXPECT_NE(message.find("Issued by: CN = " + certificateIssuerCN(peer.get("CERT"))), std::string::npos) << message;
    EXPECT_EQ(alert()->preferredButtonIndex(), buttonTitled("Reject"));
    EXPECT_EQ(alert()->cancelButtonIndex(), buttonTitled("Reject"));
    pressReturn();
    expectEndedCleanly("Return on a first certificate");
    EXPECT_EQ(alert(), nullptr) << "rejecting ends the session quietly";
    EXPECT_FALSE(store.fingerprintFor(host, port)) << "Return never accepts";

    markBaseline();
    connect(record(port));
    ASSERT_TRUE(runUntil([] { return alert() != nullptr; })) << state();
    EXPECT_FALSE(store.fingerprintFor(host, port)) << "nothing is stored before the user answers";
    alert()->tapButton(buttonTitled("Accept"));
    ASSERT_TRUE(runUntil([this] { return showing(); })) << state();
    EXPECT_EQ(store.fingerprintFor(host, port), fingerprint);
    cc->hideScreenView();
    expectEndedCleanly("first use");

    // Second use: no question.
    markBaseline();
    connect(record(port));
    ASSERT_TRUE(runUntil([this] { return showing() || alert(); })) << state();
    EXPECT_TRUE(showing()) << state();
    cc->hideScreenView();
    expectEndedCleanly("second use");

    // A new certificate on the same server: a warning that refuses it unless Accept
    // itself is chosen.
    ASSERT_TRUE(shadow.renew());
    std::string renewed = certificateFingerprint(peer.get("CERT"));
    ASSERT_NE(renewed, fingerprint);
    for (bool accept : {false, true}) {
        markBaseline();
        connect(record(port));
        ASSERT_TRUE(runUntil([] { return alert() != nullptr; })) << state();
        EXPECT_EQ(alert()->tag(), 401);
        EXPECT_EQ(alert()->title(), L("SECURITY_WARNING"));
        EXPECT_NE(alert()->message().find("has changed"), std::string::npos) << alert()->message();
        EXPECT_NE(alert()->message().find(renewed), std::string::npos) << alert()->message();
        EXPECT_EQ(alert()->preferredButtonIndex(), buttonTitled("Reject")) << "Return does not accept a changed certificate";
        EXPECT_EQ(alert()->destructiveButtonIndex(), buttonTitled("Accept"));
        if (!accept) {
            pressReturn();
            expectEndedCleanly("refused");
            EXPECT_EQ(alert(), nullptr) << "refusing ends the session quietly";
            EXPECT_EQ(store.fingerprintFor(host, port), fingerprint) << "the accepted one stays";
            continue;
        }
        alert()->tapButton(buttonTitled("Accept"));
        ASSERT_TRUE(runUntil([this] { return showing(); })) << state();
        EXPECT_EQ(store.fingerprintFor(host, port), renewed);
        cc->hideScreenView();
        expectEndedCleanly("accepted the new one");
    }
}

TEST_F(RDPSession, NetworkLevelAuthenticationLogsInOrFails) {
    QL_REQUIRE_PEER(shadowNla);
    connectAndShow(record(shadowNla.port(), shadowNla.get("USERNAME"), shadowNla.get("PASSWORD")));
    EXPECT_TRUE(runUntil([&] { return screenDifference(shadowNla).empty(); })) << screenDifference(shadowNla);
    cc->hideScreenView();
    expectEndedCleanly("logged in");

    // A wrong password.
    markBaseline();
    connect(record(shadowNla.port(), shadowNla.get("USERNAME"), shadowNla.get("PASSWORD") + "x"));
    EXPECT_EQ(failureMessage(), "Connection failed");
    alert()->tapButton(0);
    expectEndedCleanly("refused login");

    // No password at all: the server takes only NLA logins, which need one. No alert: the
    // password page asks for it (RDPSettingsScreens has the page itself).
    markBaseline();
    auto none = record(shadowNla.port(), shadowNla.get("USERNAME"), "");
    connect(none);
    EXPECT_TRUE(runUntil([&] { return !pages.empty() || alert(); })) << state();
    EXPECT_EQ(pages, std::vector<ServerSettingsPage>{ServerSettingsPage::Password});
    EXPECT_EQ(alert(), nullptr) << state();
    EXPECT_TRUE(none->rdpPasswordDropped());
    expectEndedCleanly("no password");
}

TEST_F(RDPSession, NobodyListeningFailsTheConnection) {
    connect(record(closedPort()));
    EXPECT_EQ(failureMessage(), L("CONNECTION_REFUSED"));
    EXPECT_EQ(alert()->title(), L("CONNECTION_ERROR"));
    alert()->tapButton(0);
    expectEndedCleanly("closed port");
}

TEST_F(RDPSession, AServerThatGoesAwayEndsTheSessionWithAMessage) {
    PrivateShadow shadow("rdp-gone");
    ASSERT_TRUE(shadow.ok());
    Peer peer = shadow.env();
    connectAndShow(record(peer.port()));
    ASSERT_EQ(::kill(pid_t(peer.getInt("PID")), SIGKILL), 0);
    EXPECT_EQ(failureMessage(), L("THE_SERVER_CLOSED_THE_CONNECTION"));
    EXPECT_EQ(alert()->title(), L("CONNECTION_CLOSED"));
    alert()->tapButton(0);
    expectEndedCleanly("server gone");
}

// While the person decides about the server's certificate the session's threads sleep: the
// client thread waits for the answer itself, the connection thread looks at the time once a
// second (from then on the server's silence counts). A stop meanwhile ends the wait at once.
TEST_F(RDPSession, WhileTheCertificateQuestionWaitsTheSessionsThreadsSleep) {
    QL_REQUIRE_PEER(shadowTls);
    markBaseline();
    connect(record(shadowTls.port()));
    ASSERT_TRUE(runUntil([] { return alert() != nullptr; })) << state();
    ASSERT_EQ(alert()->tag(), 401) << state();
    constexpr int kSpan = 5;
    auto before = switchesByThread();
    RunLoop::main().runFor(kSpan);
    auto after = switchesByThread();
    std::string busiest;
    long most = 0;
    for (const auto& [tid, n] : after) {
        // (This thread, the main one, is the test's and keeps looking.)
        if (tid == ::getpid() || !before.count(tid)) continue;
        if (n - before.at(tid) > most) most = n - before.at(tid), busiest = std::to_string(tid);
    }
    // (The connection thread's look, with what a busy machine adds to it, leaves room for a
    // few a second; a thread that polls for the answer leaves ten times a second or more.)
    EXPECT_LE(most, 3 * kSpan) << "thread " << busiest << " left the processor " << most << " times in " << kSpan
                               << " s";

    // The session's threads end with nobody answering.
    cc->disconnect();
    EXPECT_TRUE(runUntil([this] { return threads() <= baseThreads; }))
        << "threads " << threads() << " (before " << baseThreads << ")";
    cc->hideScreenView();
    expectEndedCleanly("stopped while the question waited");
}

TEST_F(RDPSession, ClosingWhileASilentServerHoldsTheConnectNeverWaits) {
    uint16_t port = 0;
    int listener = listenLoopback(8, port);  // connections complete, nobody answers
    ASSERT_GE(listener, 0);
    markBaseline();
    connect(record(port));
    RunLoop::main().runFor(1.5);
    EXPECT_EQ(alert(), nullptr) << state();
    // Closing returns at once, not when the library gives up (the test's own time-out
    // catches a close that waits; bench/close_bench measures how long it takes).
    cc->hideScreenView();
    EXPECT_FALSE(cc->isConnectionThreadRunning());
    ::close(listener);
    expectEndedCleanly("silent server");
    EXPECT_EQ(alert(), nullptr);
}

// Until its first update an RDP server must keep answering, as a VNC server must: one that
// never says a word, one that stops in the middle of the connection sequence and one that
// lets the client in and never paints end the session with an alert that says where it
// stopped, once the time-out has passed since its last byte and not before. The time the
// user takes over the server's certificate does not count. The time-out runs on the test's
// clock: the test waits until the session has seen what the server sent, then makes the
// time pass.
TEST_F(RDPSession, AServerThatStopsAnsweringEndsTheSessionWithAnAlert) {
    test::SessionClock sessionClock;
    // The answer watch has looked at the connection once more since `look`.
    auto looksAgain = [this](const RDPConnectionController::AnswerWatchLook& look) {
        return runUntil([&] { return cc->answerWatchForTesting().looks > look.looks || alert(); });
    };
    // Whether the watch gives up on the clock as the test has just set it (none: the test's
    // time ran out). A look under way may have read the clock before; the one after it
    // has read it since; and one more comes only if that one did not give up (a look that
    // gives up hands its alert to the main thread, and the watch looks no more).
    auto givesUp = [this]() -> std::optional<bool> {
        const uint64_t from = cc->answerWatchForTesting().looks;
        if (!runUntil([&] { return cc->answerWatchForTesting().looks >= from + 3 || alert(); })) return std::nullopt;
        return alert() != nullptr;
    };
    // Once the server has stopped at `bytes` (none: wherever it stops), all but half a
    // second of the time-out passes, then the rest.
    auto endsWith = [&](std::optional<int64_t> bytes, const std::string& message, const std::string& what) {
        RDPConnectionController::AnswerWatchLook look{};
        if (bytes) {
            ASSERT_TRUE(runUntil([&] { return (look = cc->answerWatchForTesting()).bytes == *bytes || alert(); }))
                << what << ": " << state();
        } else {
            // Two looks in a row that saw nothing new.
            for (int same = 0; same < 2;) {
                auto before = cc->answerWatchForTesting();
                ASSERT_TRUE(looksAgain(before)) << what << ": " << state();
                look = cc->answerWatchForTesting();
                same = look.bytes == before.bytes && look.bytes >= 0 ? same + 1 : 0;
            }
        }
        ASSERT_EQ(alert(), nullptr) << what << ": " << state();
        sessionClock.clock->advance(ConnectionController::kAnswerTimeout - 0.5);
        auto early = givesUp();
        ASSERT_TRUE(early) << what << ": " << state();
        EXPECT_FALSE(*early) << what << ": given up before the time-out: " << state();
        sessionClock.clock->advance(1);
        auto due = givesUp();
        ASSERT_TRUE(due) << what << ": " << state();
        if (!*due) {
            ADD_FAILURE() << what << ": not given up after the time-out: " << state();
            cc->hideScreenView();
            expectEndedCleanly(what);
            return;
        }
        EXPECT_EQ(alert()->title(), L("CONNECTION_ERROR")) << what;
        EXPECT_EQ(alert()->message(), message) << what;
        alert()->tapButton(0);
        expectEndedCleanly(what);
        EXPECT_TRUE(pages.empty()) << what;
    };
    {
        uint16_t port = 0;
        int listener = listenLoopback(8, port);  // connections complete, nobody answers
        ASSERT_GE(listener, 0);
        markBaseline();
        connect(record(port));
        endsWith(0, L("RDP_SERVER_DID_NOT_ANSWER"), "not a word");
        ::close(listener);
    }
    {
        // The first four bytes of the answer to the connection request (a TPKT header).
        uint16_t port = 0;
        int listener = listenLoopback(8, port);
        ASSERT_GE(listener, 0);
        std::atomic<bool> stop{false};
        std::thread server([&] {
            pollfd p{listener, POLLIN, 0};
            while (!stop && ::poll(&p, 1, 50) <= 0) {
            }
            if (stop) return;
            int fd = ::accept(listener, nullptr, nullptr);
            const uint8_t header[4] = {3, 0, 0, 19};
            if (fd >= 0 && ::send(fd, header, sizeof header, MSG_NOSIGNAL) == 4) {
                uint8_t b;
                pollfd q{fd, POLLIN, 0};
                while (!stop)
                    if (::poll(&q, 1, 50) > 0 && ::recv(fd, &b, 1, 0) <= 0) break;
            }
            if (fd >= 0) ::close(fd);
        });
        markBaseline();
        connect(record(port));
        endsWith(4, L("RDP_SERVER_STOPPED_DURING_LOGIN"), "part of an answer");
        stop = true;
        server.join();
        ::close(listener);
    }
    {
        RdpTestServer server;
        ASSERT_NE(server.port(), 0);
        server.setPaintsOnActivation(false);
        markBaseline();
        connect(record(server.port()));
        // The user looks at the certificate for ten minutes.
        ASSERT_TRUE(runUntil([] { return alert() != nullptr; })) << state();
        ASSERT_EQ(alert()->tag(), 401) << state();
        sessionClock.clock->advance(600);
        RunLoop::main().runFor(1.5);  // (the watch looks at least once meanwhile)
        ASSERT_EQ(alert()->tag(), 401) << state();
        alert()->tapButton(buttonTitled("Accept"));
        ASSERT_TRUE(runUntil([&] { return server.activated(); })) << state();
        ASSERT_TRUE(runUntil([&] { return cc->connected() || alert(); })) << state();
        endsWith(std::nullopt, L("RDP_SERVER_SENT_NO_SCREEN"), "no screen");
    }
}

// In the program the time-out runs on the real clock.
TEST_F(RDPSession, TheTimeOutRunsOnTheRealClock) {
    struct ShortTimeOut {
        ShortTimeOut() { ConnectionController::setAnswerTimeoutForTesting(1); }
        ~ShortTimeOut() { ConnectionController::setAnswerTimeoutForTesting(0); }
    } shortTimeOut;
    uint16_t port = 0;
    int listener = listenLoopback(8, port);  // connections complete, nobody answers
    ASSERT_GE(listener, 0);
    markBaseline();
    connect(record(port));
    ASSERT_TRUE(runUntil([] { return alert() != nullptr; })) << state();
    EXPECT_EQ(alert()->message(), L("RDP_SERVER_DID_NOT_ANSWER"));
    alert()->tapButton(0);
    expectEndedCleanly("not a word");
    ::close(listener);
}

TEST_F(RDPSession, TheServersErrorInformationDecidesTheMessage) {
    struct Case {
        const char* what;
        uint32_t code;  // 0: the connection drops without a word
        std::string message;  // empty: the session closes without an alert
    } cases[] = {
        {"idle time-out", 3, "The idle session limit timer on the server has elapsed."},
        {"another connection took over", 5, rdp::errorInfoRow(5)->description},
        {"a code outside the table", 4296, L("CLIENT_DISCONNECTED")},
        {"the user logged off", 12, ""},
        {"an administrator logged the user off", 2, ""},
        {"dropped", 0, L("THE_SERVER_CLOSED_THE_CONNECTION")},
    };
    RdpTestServer server;
    ASSERT_NE(server.port(), 0);
    for (const auto& c : cases) {
        markBaseline();
        connectAndShow(record(server.port()));
        if (c.code) server.endWithErrorInfo(c.code);
        else server.dropConnection();
        if (c.message.empty()) {
            expectEndedCleanly(c.what);
            EXPECT_EQ(alert(), nullptr) << c.what << ": " << state();
        } else {
            EXPECT_EQ(failureMessage(), c.message) << c.what;
            alert()->tapButton(0);
            expectEndedCleanly(c.what);
        }
        EXPECT_EQ(cc->lastErrorInfo(), c.code) << c.what;
    }
}

TEST_F(RDPSession, TheFrameBufferFollowsTheSizeTheServerImposes) {
    RdpTestServer server(640, 480, 0x20A040);
    ASSERT_NE(server.port(), 0);
    markBaseline();  // the server's own thread and descriptors stay
    connectAndShow(record(server.port()));
    auto fb = cc->frameBufferRef();
    EXPECT_EQ(fb->width(), 640);
    EXPECT_EQ(fb->height(), 480);
    auto pixel = [&](int x, int y) {
        const uint8_t* p = fb->buffer() + (size_t(y) * size_t(fb->width()) + size_t(x)) * 4;
        return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
    };
    EXPECT_TRUE(runUntil([&] { return pixel(639, 479) == 0x20A040 && pixel(0, 0) == 0x20A040; }));
    server.resizeDesktop(800, 600);
    EXPECT_TRUE(runUntil([&] { return fb->width() == 800 && fb->height() == 600; })) << fb->width() << "x" << fb->height();
    // A size no screen has ends the session with a message.
    server.resizeDesktop(30000, 20000);
    EXPECT_EQ(failureMessage(), formatString(L("RDP_BAD_DESKTOP_SIZE"), {"30000", "20000"}));
    alert()->tapButton(0);
    expectEndedCleanly("impossible size");
}

TEST_F(RDPSession, SurfaceCommandsInCodecsTheClientNeverAnnouncedEndTheSession) {
    // The client keeps decoders for bitmaps only: an uncompressed surface command is drawn,
    // while RemoteFX and NSCodec, which it never announces, end the session with a message
    // (never a crash, whatever the server sends in them).
    struct Case {
        const char* what;
        uint16_t codec;
    } cases[] = {{"RemoteFX", RDP_CODEC_ID_REMOTEFX}, {"NSCodec", RDP_CODEC_ID_NSCODEC}};
    RdpTestServer server(640, 480, 0x3366CC);
    ASSERT_NE(server.port(), 0);
    std::vector<uint8_t> bytes(64 * 64 * 4);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 37 + 11);
    for (const auto& c : cases) {
        markBaseline();
        connectAndShow(record(server.port()));
        auto fb = cc->frameBufferRef();
        ASSERT_TRUE(fb) << c.what;
        auto pixel = [&](int x, int y) {
            const uint8_t* p = fb->buffer() + (size_t(y) * size_t(fb->width()) + size_t(x)) * 4;
            return uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
        };
        server.sendSurfaceBits(RDP_CODEC_ID_NONE, 64, 64, 64, 64, 0xC03020);
        EXPECT_TRUE(runUntil([&] { return pixel(64, 64) == 0xC03020 && pixel(127, 127) == 0xC03020; })) << c.what;
        EXPECT_EQ(pixel(128, 128), 0x3366CCu) << c.what;
        server.sendSurfaceBits(c.codec, 0, 0, 64, 64, 0, bytes);
        EXPECT_EQ(failureMessage(), L("THE_SERVER_CLOSED_THE_CONNECTION")) << c.what;
        if (alert()) alert()->tapButton(0);
        expectEndedCleanly(c.what);
    }
}

TEST_F(RDPSession, TheGatewayIsAskedFirstOnTheRecordsHostAndPort) {
    GatewayStandIn gateway;
    ASSERT_NE(gateway.port(), 0);
    markBaseline();  // the stand-in's own thread and socket stay
    auto s = record(closedPort(), "anna", "secret");
    s->setIsRdpGatewayEnabled(true);
    s->setRdpGatewayHostname("127.0.0.1");
    s->setRdpGatewayPort(gateway.port());
    connect(s);
    // The gateway's certificate is asked about like a server's.
    ASSERT_TRUE(runUntil([] { return alert() != nullptr; })) << state();
    EXPECT_EQ(alert()->tag(), 401);
    EXPECT_NE(alert()->message().find("RD gateway 127.0.0.1 (port " + std::to_string(gateway.port()) + ")"),
              std::string::npos)
        << alert()->message();
    EXPECT_NE(alert()->message().find(certificateFingerprint(gateway.certificatePath())), std::string::npos);
    alert()->tapButton(buttonTitled("Accept"));
    ASSERT_TRUE(runUntil([&] { return !gateway.requests().empty(); })) << state();
    const std::string first = gateway.requests().front();
    EXPECT_EQ(first.rfind("RDG_OUT_DATA /remoteDesktopGateway/ HTTP/1.1\r\n", 0), 0u) << first;
    EXPECT_NE(first.find("Host: 127.0.0.1"), std::string::npos) << first;
    // The stand-in hangs up without an answer: the gateway failed, at its answer.
    EXPECT_EQ(failureMessage(), formatString(L("RDP_GATEWAY_BAD_ANSWER"), {"127.0.0.1", std::to_string(gateway.port())}));
    alert()->tapButton(0);
    expectEndedCleanly("gateway");
}

TEST_F(RDPSession, ThroughAnSSHTunnel) {
    QL_REQUIRE_PEER(shadowTls);
    QL_REQUIRE_PEER(sshd);
    auto s = record(shadowTls.port());
    s->setSshEnabled(true);
    s->setSshHost("127.0.0.1:" + std::to_string(sshd.port()));
    s->setSshUsername(sshd.get("USERNAME"));
    s->setSshPassword(sshd.get("PASSWORD"));
    s->setShouldSaveSSHPassword(true);
    connect(s);
    // The SSH server's key first, then the RDP server's certificate, for the computer's own
    // address and port (not the tunnel's local port).
    ASSERT_TRUE(runUntil([] { return alert() != nullptr; })) << state();
    ASSERT_EQ(alert()->title(), "Server Identity");
    ASSERT_NE(alert()->message().find("SSH"), std::string::npos) << alert()->message();
    alert()->tapButton(buttonTitled("Accept"));
    ASSERT_TRUE(runUntil([] { return alert() != nullptr && alert()->message().find("SSH") == std::string::npos; }))
        << state();
    EXPECT_NE(alert()->message().find("127.0.0.1 (port " + std::to_string(shadowTls.port()) + ")"), std::string::npos)
        << alert()->message();
    alert()->tapButton(buttonTitled("Accept"));
    ASSERT_TRUE(runUntil([this] { return showing(); })) << state();
    EXPECT_TRUE(cc->usesSSHTunnel());
    EXPECT_TRUE(runUntil([&] { return screenDifference(shadowTls).empty(); })) << screenDifference(shadowTls);
    cc->hideScreenView();
    expectEndedCleanly("through the tunnel");
}

}  // namespace
}  // namespace ql::test
