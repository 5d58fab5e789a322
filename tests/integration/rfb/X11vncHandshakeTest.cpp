// The handshake against x11vnc, without and with a password, with the client answering
// RFB 3.3, 3.7 and 3.8.
#include <gtest/gtest.h>

#include "integration/rfb/RealServerUtil.h"

using namespace ql;
using namespace ql::test;

TEST(X11vncHandshake, NoPasswordInEveryVersion) {
    Peer peer("x11vnc-nopw");
    QL_REQUIRE_PEER(peer);
    for (const char* v : kVersions) {
        for (int quality : {2, 3, 4}) {  // colour map, 16 and 32 bits per pixel
            Attempt a = attempt(peer, v, "", quality);
            EXPECT_TRUE(a.result.done()) << v << " state " << a.result.handshakeState;
            EXPECT_GE(a.result.firstMessageType, 0) << v;
            EXPECT_TRUE(a.alerts.empty()) << v;
        }
    }
}

TEST(X11vncHandshake, Password) {
    Peer peer("x11vnc-pass");
    QL_REQUIRE_PEER(peer);
    for (const char* v : kVersions) {
        Attempt a = attempt(peer, v, peer.get("PASSWORD"));
        EXPECT_TRUE(a.result.done()) << v << " state " << a.result.handshakeState;
        EXPECT_EQ(a.result.firstMessageType, 0) << v;
    }
    for (const char* v : kVersions) {
        Attempt a = attempt(peer, v, "wrong-pw");
        EXPECT_EQ(a.result.rootState, DataConsumer::kStateFailed) << v;
        ASSERT_EQ(a.alerts.size(), 1u) << v;
        // Before 3.8 no reason follows: the incorrect-password alert. In 3.8 this server
        // names the failure in its own words, which are shown as they are.
        if (std::string(v) == "RFB 003.008\n") {
            EXPECT_EQ(a.alerts[0].kind, Alert::Text);
            EXPECT_EQ(a.alerts[0].text, "password check failed!");
        } else {
            EXPECT_EQ(a.alerts[0].kind, Alert::IncorrectPassword) << v;
        }
    }
}
