// The handshake against our own RFB test server: every version, the VNC, hosted and Apple
// logins (the Apple exchange run until a shared secret with a leading zero byte has come
// up), and hostile handshakes that must end with an error, never a crash or a hang.
#include <gtest/gtest.h>

#include "integration/rfb/SocketDriver.h"
#include "support/Peer.h"
#include "support/RfbTestServer.h"

using namespace ql;
using namespace ql::test;

// Runs the client's handshake over loopback TCP against scenarios of the rfbtest peer and checks
// both ends of it. A test looks up a scenario's port, sets the fake host's options and credentials
// where the scenario needs them, connects a SocketDriver and lets run() feed the consumer until it
// is done, failed, out of stream or out of time. The client's side is then read from the
// DriveResult and the host's alerts, names and flags, the server's side from the peer's
// per-scenario statistics. A driver keeps the state of one connection, so each login builds a new
// one.
TEST(TestServerHandshake, EveryVersionReachesTheFirstUpdate) {
    Peer peer("rfbtest");
    QL_REQUIRE_PEER(peer);
    struct Case {
        const char* scenario;
        const char* clientVersion;
        bool leopard;
        int quality;
    } cases[] = {
        {"none-33", "RFB 003.003\\n", false, 5},
        {"none-37", "RFB 003.007\\n", false, 4},
        {"none-38", "RFB 003.008\\n", false, 4},
        {"none-889", "RFB 003.889\\n", true, 4},
        {"none-41", "RFB 003.008\\n", false, 4},
    };
    for (const auto& c : cases) {
        SocketDriver d;
        // The handshake may change this value: every case starts at 4, and the none-33 case must
        // end at 5 while the others stay at 4.
        d.host.quality = 4;
        ASSERT_TRUE(d.connect(portOf(peer, c.scenario))) << c.scenario;
        DriveResult r = d.run();
        EXPECT_TRUE(r.done()) << c.scenario << " state " << r.handshakeState;
        EXPECT_EQ(r.firstMessageType, 0) << c.scenario;  // a FramebufferUpdate
        EXPECT_TRUE(d.host.alerts.empty()) << c.scenario;
        EXPECT_EQ(d.host.leopard_, c.leopard) << c.scenario;
        EXPECT_EQ(d.host.quality, c.quality) << c.scenario;
        EXPECT_EQ(d.host.completedNames.at(0), "rfbtest");
        // The statistic is text with the newline escaped, so the expected strings end in a
        // backslash and an n, not in a line feed.
        EXPECT_EQ(stat(peer, c.scenario, "client_version"), c.clientVersion) << c.scenario;
    }
}

// Scenarios may send crafted messages after ServerInit; the first one reaches the updater.
TEST(TestServerHandshake, CraftedMessagesFollowTheHandshake) {
    Peer peer("rfbtest");
    QL_REQUIRE_PEER(peer);
    SocketDriver d;
    ASSERT_TRUE(d.connect(portOf(peer, "bell-first")));
    DriveResult r = d.run();
    EXPECT_TRUE(r.done());
    // done() accepts any type from 0 up, so the type itself has to be checked as well.
    EXPECT_EQ(r.firstMessageType, 2);  // Bell
}

TEST(TestServerHandshake, VncPassword) {
    Peer peer("rfbtest");
    QL_REQUIRE_PEER(peer);
    {
        SocketDriver d;
        d.host.pass = peer.get("PASSWORD");
        ASSERT_TRUE(d.connect(portOf(peer, "vnc-38")));
        EXPECT_TRUE(d.run().done());
    }
    {
        // The block gives the second login its own driver; the first one's socket was closed when
        // its block ended.
        SocketDriver d;
        d.host.pass = "not-it";
        ASSERT_TRUE(d.connect(portOf(peer, "vnc-38")));
        DriveResult r = d.run();
        EXPECT_EQ(r.rootState, DataConsumer::kStateFailed);
        // An ASSERT, because the next line indexes the first alert and must not run on an empty
        // list.
        ASSERT_EQ(d.host.alerts.size(), 1u);
        EXPECT_EQ(d.host.alerts[0].kind, Alert::IncorrectPassword);
    }
}

TEST(TestServerHandshake, HostedProviderLogin) {
    Peer peer("rfbtest");
    QL_REQUIRE_PEER(peer);
    SocketDriver d;
    d.host.compType = 5;
    // This login takes its credentials from the host's sshUser and sshPass, not from user and pass
    // as the Apple login does.
    d.host.sshUser = peer.get("USERNAME");
    d.host.sshPass = peer.get("PASSWORD");
    ASSERT_TRUE(d.connect(portOf(peer, "everdesk")));
    DriveResult r = d.run();
    EXPECT_TRUE(r.done()) << "state " << r.handshakeState;
    EXPECT_EQ(d.host.completedNames.at(0), "hosted desktop");
    EXPECT_EQ(stat(peer, "everdesk", "client_type"), "16");
}

// About one login in 256 meets a shared secret with a leading zero byte. Repeat the login
// until the server has seen that case (and every login must succeed on the way).
TEST(TestServerHandshake, AppleLoginManyTimes) {
    Peer peer("rfbtest");
    QL_REQUIRE_PEER(peer);
    // Only growth over this reading counts, so short secrets met by earlier logins do not end the
    // loop early.
    const int before = statInt(peer, "dh-889", "short_secret_logins");
    int runs = 0;
    // At one chance in 256, 4000 logins all miss with a probability of (255/256)^4000, about 1.6
    // in ten million, so the cap stops an endless loop without making the test flaky.
    while (statInt(peer, "dh-889", "short_secret_logins") == before && runs < 4000) {
        ++runs;
        // Its destructor closes the socket at the end of each pass, so thousands of logins do not
        // pile up descriptors.
        SocketDriver d;
        d.host.authType = 1;
        d.host.compType = 0;
        d.host.user = peer.get("USERNAME");
        d.host.pass = peer.get("PASSWORD");
        ASSERT_TRUE(d.connect(portOf(peer, "dh-889")));
        DriveResult r = d.run();
        // Stops at the first failed login, so the message names the run that broke.
        ASSERT_TRUE(r.done()) << "run " << runs << " state " << r.handshakeState << " alerts "
                              << d.host.alerts.size();
        ASSERT_TRUE(d.host.aesKey);
        EXPECT_TRUE(d.host.isLion);
        EXPECT_EQ(d.host.quality, 4);
    }
    EXPECT_GT(statInt(peer, "dh-889", "short_secret_logins"), before) << "not hit in " << runs << " logins";

    SocketDriver d;  // a wrong password: no reason follows on an Apple server
    d.host.authType = 1;
    d.host.user = peer.get("USERNAME");
    d.host.pass = "wrong";
    ASSERT_TRUE(d.connect(portOf(peer, "dh-889")));
    DriveResult r = d.run();
    EXPECT_EQ(r.rootState, DataConsumer::kStateFailed);
    ASSERT_EQ(d.host.alerts.size(), 1u);
    EXPECT_EQ(d.host.alerts[0].kind, Alert::IncorrectPassword);
}

TEST(TestServerHandshake, HostileServersEndTheHandshakeWithAnError) {
    Peer peer("rfbtest");
    QL_REQUIRE_PEER(peer);
    struct Case {
        const char* scenario;
        int authType;
        const char* alertText;  // nullptr: the stream just ends
    } cases[] = {
        {"dh-keylen-0", 1, "ERROR_DURING_MAC_AUTHENTICATION_KEYLENGTH"},
        {"dh-keylen-65535", 1, "ERROR_DURING_MAC_AUTHENTICATION_KEYLENGTH"},
        {"dh-badkey", 1, "Error during Mac authentication: pubkeycheck"},
        {"zero-types", 0, "No security types are enabled"},
        {"zero-types-33", 0, "Too many security failures"},
        {"reason-huge", 0, "THE_SERVER_SENT_AN_INVALID_MESSAGE"},
        {"result-reason-huge", 0, "THE_SERVER_SENT_AN_INVALID_MESSAGE"},
        {"name-huge", 0, "THE_SERVER_SENT_AN_INVALID_MESSAGE"},
        {"not-rfb", 0, "YOU_ARE_ATTEMPTING_TO_CONNECT_TO_A_SECURE_SERVER"},
        {"truncated-greeting", 0, nullptr},
    };
    for (const auto& c : cases) {
        // Read before connecting, so that the close of this very connection shows up as an
        // increase.
        const int closedBefore = statInt(peer, c.scenario, "client_closed");
        SocketDriver d;
        d.host.authType = c.authType;
        d.host.pass = "pw";
        ASSERT_TRUE(d.connect(portOf(peer, c.scenario))) << c.scenario;
        DriveResult r = d.run();
        // A handshake that hangs makes run() give up after its 60 seconds and set timedOut, which
        // fails here instead of blocking the suite.
        EXPECT_FALSE(r.timedOut) << c.scenario;
        EXPECT_NE(r.handshakeState, DataConsumer::kStateDone) << c.scenario;
        EXPECT_TRUE(d.host.completedNames.empty()) << c.scenario;
        if (c.alertText) {
            EXPECT_EQ(r.rootState, DataConsumer::kStateFailed) << c.scenario;
            ASSERT_EQ(d.host.alerts.size(), 1u) << c.scenario;
            EXPECT_EQ(d.host.alerts[0].text, c.alertText) << c.scenario;
            // The session then closes the connection, and the server sees it go.
            d.close();
            // The server counts the close in its own time, so poll: 600 waits of 100 ms allow
            // about a minute.
            for (int i = 0; i < 600 && statInt(peer, c.scenario, "client_closed") == closedBefore; ++i)
                usleep(100 * 1000);
            EXPECT_GT(statInt(peer, c.scenario, "client_closed"), closedBefore) << c.scenario;
        } else {
            // With fewer than a full greeting the consumer has nothing to reject, so the end of
            // the stream stops the run and no alert is raised.
            EXPECT_TRUE(r.endOfStream) << c.scenario;
            EXPECT_TRUE(d.host.alerts.empty()) << c.scenario;
        }
    }
    // Compared with zero rather than with an earlier reading, so one such event in any login to
    // these scenarios fails the check.
    for (const char* s : {"dh-keylen-0", "dh-keylen-65535", "dh-badkey", "reason-huge", "result-reason-huge"})
        EXPECT_EQ(statInt(peer, s, "unoffered_type"), 0) << s;
}
