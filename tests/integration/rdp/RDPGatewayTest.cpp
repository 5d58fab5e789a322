// An RDP computer behind an RD gateway: each way the gateway can fail ends the session with
// a message that names the gateway, its host and port, and the stage it failed at (its TCP
// connection, its TLS handshake, its answer to the sign-in), never the computer; while it
// is awaited the progress says so. A gateway's answer is bounded in size (one whose header
// never ends) and in time (one that trickles it, one that says nothing). A refused direct
// connection says it was refused. Time-outs run on the test's clock, the sizes on what the
// stand-in sends.
#include <gtest/gtest.h>

#include <csignal>
#include <optional>

#include "integration/rdp/RdpSessionFixture.h"
#include "integration/session/SessionClock.h"
#include "integration/transport/SocketHelpers.h"
#include "support/RdgGatewayStandIn.h"

namespace ql::test {
namespace {

class RDPGateway : public RdpSessionTest {
protected:
    void SetUp() override {
        RdpSessionTest::SetUp();
        // As in the application: a write on a connection closed under the library (or the
        // stand-in) fails instead of ending the process.
        std::signal(SIGPIPE, SIG_IGN);
    }
    // A computer (never reached: its port is closed) behind a gateway on `gatewayPort`, with
    // the gateway's own complete sign-in.
    static ServerInfoRef behindGateway(int gatewayPort) {
        auto s = record(closedPort(), "anna", "secret");
        s->setIsRdpGatewayEnabled(true);
        s->setRdpGatewayHostname("127.0.0.1");
        s->setRdpGatewayPort(gatewayPort);
        s->setUseRdpCredentialsForGateway(false);
        s->setRdpGatewayUsername("gwuser");
        s->setRdpGatewayPassword("gw secret");
        s->setShouldSaveGatewayPassword(true);
        return s;
    }
    std::string progressText() const {
        VNCView* v = sessionView();
        return v ? v->connectionText() : "(no session view)";
    }
};

// What the test does before the outcome comes by itself, or that it makes come.
enum class Drive {
    None,          // it comes by itself
    Certificate,   // the gateway's certificate is asked about and accepted
    SilentStage,   // the time-out passes once the gateway's connection is seen
    TrickledStage  // the certificate, then the time-out passes while the header trickles in
};

TEST_F(RDPGateway, EachFailureNamesTheGatewayAndItsStage) {
    test::SessionClock sessionClock;
    using B = RdgGatewayStandIn::Behaviour;
    struct Case {
        const char* what;
        std::optional<B> behaviour;  // none: nobody listens (refused)
        Drive drive;
        const char* key;  // the message's text key (with the gateway's host and port)
        bool certificateFirst;
        bool direct = false;  // no gateway: the computer itself is connected to
    } cases[] = {
        {"refused", std::nullopt, Drive::None, "RDP_GATEWAY_REFUSED", false},
        {"silent", B::Silent, Drive::SilentStage, "RDP_GATEWAY_DID_NOT_ANSWER", false},
        {"no TLS", B::NotTls, Drive::None, "RDP_GATEWAY_TLS_FAILED", false},
        {"TLS, then silence", B::SilentAfterTls, Drive::SilentStage, "RDP_GATEWAY_NO_ANSWER_TO_SIGN_IN", true},
        {"no HTTP", B::NotHttp, Drive::None, "RDP_GATEWAY_BAD_ANSWER", true},
        {"401 to the sign-in", B::SignIn, Drive::None, "RDP_GATEWAY_SIGN_IN_REFUSED", true},
        {"endless header", B::EndlessHeader, Drive::None, "RDP_GATEWAY_ANSWER_TOO_LONG", true},
        {"trickled header", B::TrickledHeader, Drive::TrickledStage, "RDP_GATEWAY_NO_ANSWER_TO_SIGN_IN", true},
        // As a VNC connection says it.
        {"a direct connection refused", std::nullopt, Drive::None, "CONNECTION_REFUSED", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<RdgGatewayStandIn> gateway;
        if (c.behaviour) gateway.emplace(*c.behaviour);
        const int port = gateway ? gateway->port() : closedPort();
        ASSERT_NE(port, 0);
        markBaseline();  // the stand-in's own thread and socket stay
        connect(c.direct ? record(port, "anna", "secret") : behindGateway(port));
        // While the gateway is awaited, the progress says so.
        if (!c.direct) {
            ASSERT_TRUE(runUntil([&] { return progressText() == L("RDP_CONNECTING_TO_GATEWAY") || alert(); }))
                << progressText() << "; " << state();
        }
        if (c.certificateFirst) {
            acceptCertificate();
            EXPECT_EQ(progressText(), L("RDP_CONNECTING_TO_GATEWAY")) << state();
        }
        if (c.drive == Drive::SilentStage || c.drive == Drive::TrickledStage) {
            // The watch has seen the stage: the connection (nothing received) or the request
            // (answered with nothing, or with a header that trickles in).
            if (c.certificateFirst) {
                ASSERT_TRUE(runUntil([&] { return !gateway->requests().empty() || alert(); })) << state();
                if (c.drive == Drive::TrickledStage) {
                    ASSERT_TRUE(runUntil([&] { return gateway->bytesSent() > 40 || alert(); })) << state();
                }
            } else {
                ASSERT_TRUE(runUntil([&] { return cc->answerWatchForTesting().bytes == 0 || alert(); })) << state();
            }
            EXPECT_EQ(progressText(), L("RDP_CONNECTING_TO_GATEWAY")) << state();
            // Nothing before the time-out, then the alert.
            const uint64_t from = cc->answerWatchForTesting().looks;
            sessionClock.clock->advance(ConnectionController::kAnswerTimeout - 0.5);
            ASSERT_TRUE(runUntil([&] { return cc->answerWatchForTesting().looks >= from + 3 || alert(); }));
            EXPECT_EQ(alert(), nullptr) << "before the time-out: " << state();
            sessionClock.clock->advance(1);
        }
        // (The bound on an answer's size, in KB, is the third value of its text.)
        const std::string expected = formatString(L(c.key), {"127.0.0.1", std::to_string(port), "256"});
        ASSERT_TRUE(runUntil([] { return alert() != nullptr; })) << state();
        EXPECT_EQ(alert()->title(), L("CONNECTION_ERROR"));
        EXPECT_EQ(alert()->message(), expected);
        if (!c.direct) {
            EXPECT_NE(alert()->message().find("127.0.0.1 (port " + std::to_string(port) + ")"), std::string::npos)
                << alert()->message();
        }
        if (c.behaviour == B::EndlessHeader) {
            // Cut off at the bound (what the stand-in could send is that and what the
            // connection's buffers hold), not at the stand-in's 64 MiB.
            EXPECT_LT(gateway->bytesSent(), uint64_t(32) << 20);
        }
        alert()->tapButton(0);
        expectEndedCleanly(c.what);
        EXPECT_TRUE(pages.empty());
    }
}

}  // namespace
}  // namespace ql::test
