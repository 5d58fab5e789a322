// Opens a socket stream to each real VNC server the harness runs and reads the server's
// protocol greeting, by address and by name.
#include <gtest/gtest.h>

#include <string>

#include "platform/RunLoop.h"
#include "platform/SocketStream.h"
#include "support/Peer.h"
#include "support/TestDeadline.h"

namespace {

struct Case {
    const char* peer;
    const char* host;  // nullptr: the address the peer gives
};

class SocketGreeting : public ::testing::TestWithParam<Case> {};

TEST_P(SocketGreeting, ReadsProtocolVersion) {
    const Case c = GetParam();
    ql::test::Peer peer(c.peer);
    QL_REQUIRE_PEER(peer);
    const std::string host = c.host ? c.host : peer.host();

    ql::RunLoop& loop = ql::RunLoop::current();
    ql::SocketStream stream(host, peer.port());
    std::string got;
    bool opened = false, failed = false, ended = false;
    stream.open(loop, [&](ql::StreamEvent ev) {
        switch (ev) {
        case ql::StreamEvent::OpenCompleted:
            opened = true;
            break;
        case ql::StreamEvent::HasBytesAvailable: {
            uint8_t buf[12];
            ssize_t n;
            // Never more than the greeting: the server sends nothing else until we answer.
            while (got.size() < sizeof buf && (n = stream.read(buf, sizeof buf - got.size())) > 0)
                got.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
            break;
        }
        case ql::StreamEvent::ErrorOccurred:
            failed = true;
            break;
        case ql::StreamEvent::EndEncountered:
            ended = true;
            break;
        case ql::StreamEvent::HasSpaceAvailable:
            break;
        }
    }, 10);

    ASSERT_TRUE(ql::test::runUntil([&] { return got.size() >= 12 || failed || ended; }, loop))
        << "no greeting from " << host << ":" << peer.port();
    EXPECT_TRUE(opened);
    EXPECT_FALSE(failed) << stream.error().message();
    EXPECT_FALSE(ended);
    EXPECT_EQ(got, "RFB 003.008\n");
    stream.close();
}

INSTANTIATE_TEST_SUITE_P(
    Peers, SocketGreeting,
    ::testing::Values(Case{"xvnc-none", nullptr}, Case{"xvnc-pass", nullptr},
                      Case{"x11vnc-nopw", nullptr}, Case{"x11vnc-pass", nullptr},
                      // A name: the resolver may list ::1 first, where the server does not
                      // listen; the stream must go on to 127.0.0.1.
                      Case{"xvnc-none", "localhost"}, Case{"xvnc-none", "127.0.0.1"}),
    [](const ::testing::TestParamInfo<Case>& info) {
        std::string n = std::string(info.param.peer) + "_" +
                        (info.param.host ? info.param.host : "peer_address");
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

}  // namespace
