// The handshake against TigerVNC Xvnc, without and with a password, with the client
// answering RFB 3.3, 3.7 and 3.8.
#include <gtest/gtest.h>

#include "integration/rfb/RealServerUtil.h"

using namespace ql;
using namespace ql::test;

TEST(XvncHandshake, NoPasswordInEveryVersion) {
    Peer peer("xvnc-none");
    QL_REQUIRE_PEER(peer);
    for (const char* v : kVersions) {
        Attempt a = attempt(peer, v, "");
        EXPECT_TRUE(a.result.done()) << v << " state " << a.result.handshakeState;
        EXPECT_EQ(a.result.firstMessageType, 0) << v;
        EXPECT_TRUE(a.alerts.empty()) << v;
        EXPECT_EQ(a.sim.framebufferWidth, std::atoi(peer.get("WIDTH").c_str())) << v;
        EXPECT_EQ(a.sim.framebufferHeight, std::atoi(peer.get("HEIGHT").c_str())) << v;
    }
}

TEST(XvncHandshake, PasswordInEveryVersion) {
    Peer peer("xvnc-pass");
    QL_REQUIRE_PEER(peer);
    for (const char* v : kVersions) {
        Attempt a = attempt(peer, v, peer.get("PASSWORD"));
        EXPECT_TRUE(a.result.done()) << v << " state " << a.result.handshakeState;
        EXPECT_EQ(a.result.firstMessageType, 0) << v;
    }
    // One wrong password per version, each followed by a right one (so the server never
    // counts the host as failing).
    for (const char* v : kVersions) {
        Attempt a = attempt(peer, v, "wrong-pw");
        EXPECT_EQ(a.result.rootState, DataConsumer::kStateFailed) << v;
        ASSERT_EQ(a.alerts.size(), 1u) << v;
        EXPECT_EQ(a.alerts[0].kind, Alert::IncorrectPassword) << v << ": " << a.alerts[0].text;
        EXPECT_TRUE(attempt(peer, v, peer.get("PASSWORD")).result.done()) << v;
    }
}

TEST(XvncHandshake, PicksVncAuthenticationBesideVeNCryptAndRepeatedFailuresBringTheServersReason) {
    Peer peer("rfb-xvnc-blacklist");
    QL_REQUIRE_PEER(peer);
    Attempt ok = attempt(peer, "", peer.get("PASSWORD"));
    EXPECT_TRUE(ok.result.done()) << "state " << ok.result.handshakeState;
    ASSERT_FALSE(ok.clientTypeBytes.empty());
    EXPECT_EQ(ok.clientTypeBytes[0], 2);  // VNC authentication, not VeNCrypt (19)

    // Wrong passwords: first the incorrect-password alert, then the server refuses the host
    // with its own reason, shown as it is.
    bool sawIncorrect = false, sawReason = false;
    for (int i = 0; i < 6 && !sawReason; ++i) {
        Attempt a = attempt(peer, "", "wrong-pw");
        EXPECT_EQ(a.result.rootState, DataConsumer::kStateFailed);
        ASSERT_EQ(a.alerts.size(), 1u);
        if (a.alerts[0].kind == Alert::IncorrectPassword) {
            sawIncorrect = true;
        } else {
            EXPECT_NE(a.alerts[0].text.find("security failures"), std::string::npos) << a.alerts[0].text;
            sawReason = true;
        }
    }
    EXPECT_TRUE(sawIncorrect);
    EXPECT_TRUE(sawReason);
}
