// The VNC probe against scripted servers (every message in pieces, hostile counts,
// silence) and against the real servers of the harness.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "integration/transport/SocketHelpers.h"
#include "platform/RunLoop.h"
#include "session/VNCProbe.h"
#include "support/Peer.h"
#include "support/TestDeadline.h"

namespace ql {
namespace {

// One connection's script: send each chunk (a segment of its own), or read a number of
// bytes. Records what the client sent.
class ScriptedServer {
public:
    // Within a step the send comes first, then the read, then the close. An empty send with a read
    // of 12 therefore just waits for 12 bytes from the client, and a step with neither does
    // nothing.
    struct Step {
        Bytes send;
        size_t read = 0;
        bool close = false;  // then close the connection
    };
    // The handler captures this and runs on the peer's thread, so the object has to stay where it
    // was built for as long as peer_ lives.
    explicit ScriptedServer(std::vector<Step> script)
        : script_(std::move(script)), peer_([this](int fd) { run(fd); }) {}
    uint16_t port() const { return peer_.port(); }
    // Returns a copy made under the lock, because the server's thread may still be appending while
    // the test compares.
    Bytes received() const {
        std::lock_guard<std::mutex> l(m_);
        return received_;
    }

private:
    void take(const Bytes& b) {
        std::lock_guard<std::mutex> l(m_);
        received_.insert(received_.end(), b.begin(), b.end());
    }
    void run(int fd) {
        // With Nagle's algorithm on, the kernel could hold back a small chunk and join it to the
        // next, and the client would no longer get the message in pieces.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        for (const auto& s : script_) {
            if (!s.send.empty()) {
                test::sendAll(fd, s.send.data(), s.send.size());
                // TCP keeps no message boundaries, so the pause gives the client time to read this
                // chunk before the next arrives. A greeting sent in single bytes takes at least 12
                // x 20 = 240 ms.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (s.read) {
                Bytes got = test::recvSome(fd, s.read, 60000);
                // Recorded before the length check, so that a partial answer still shows in
                // received().
                take(got);
                // A client that left or fell silent before sending enough ends the script here,
                // and the remaining steps are not sent.
                if (got.size() < s.read) return;
            }
            if (s.close) return;
        }
        // Then hold the connection until the client closes it.
        for (;;) {
            // Bytes that arrive after the script are recorded too. A security choice the probe
            // should not have sent lands here and makes the comparison with clientSent fail.
            Bytes got = test::recvSome(fd, 1, 60000);
            if (got.empty()) return;
            take(got);
        }
    }

    std::vector<Step> script_;
    mutable std::mutex m_;
    Bytes received_;
    test::ScriptedPeer peer_;  // last: its thread starts once the rest is made
};

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Cuts a message into send steps with no read between them; the last piece may be shorter, so 12
// bytes in pieces of 5 give 5, 5 and 2. The piece size must be above zero, or the loop would not
// advance.
std::vector<ScriptedServer::Step> inPieces(const Bytes& b, size_t piece) {
    std::vector<ScriptedServer::Step> out;
    for (size_t i = 0; i < b.size(); i += piece) out.push_back({Bytes(b.begin() + long(i), b.begin() + long(std::min(b.size(), i + piece))), 0});
    return out;
}

// Counts reports and, like the server page, gives the probe up in the first one.
struct Page : VNCProbeDelegate {
    std::unique_ptr<VNCProbe> probe;
    int reports = 0;
    bool succeeded = false;
    // Starts at a value that no case expects, as -1 is itself an expected result for versions such
    // as 4.1.
    int osType = -2;
    bool vnc = false, dh = false, lion = false;
    std::string version;
    void probeDidComplete(VNCProbe& p) override {
        ++reports;
        EXPECT_EQ(&p, probe.get());
        succeeded = p.didSucceed();
        osType = p.osType();
        vnc = p.supportsVNCAuthentication();
        dh = p.supportsDHAuthentication();
        lion = p.isLion();
        version = p.vncVersion();
        // Destroys the probe inside its own callback, so p dangles from here on. The results have
        // to be copied out above, and the probe must not touch its members once this call returns.
        probe.reset();
    }
    void start(const std::string& host, int port, double timeout = VNCProbe::kDefaultTimeout) {
        probe = std::make_unique<VNCProbe>(host, port, timeout);
        probe->setDelegate(this);
    }
    bool finish() {
        // Holds whether a first report came at all. The extra run below does not change the
        // result; it can only raise the count that the tests compare with 1.
        bool done = test::runUntil([this] { return reports > 0; }, RunLoop::current());
        RunLoop::current().runFor(0.1);  // a second report would come now
        return done;
    }
};

class Probe : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite, on the thread whose loop finish() later runs.
    static void SetUpTestSuite() { RunLoop::current().makeMain(); }
};

TEST_F(Probe, ScriptedServers) {
    // Apple's login parameters: generator 2 and key length 128, both big-endian 16-bit numbers,
    // then 2 x 128 filler bytes for the prime and the server's public key, 260 bytes in total.
    const Bytes dhParams = [] {
        Bytes b{0, 2, 0, 128};
        b.resize(4 + 256, 7);
        return b;
    }();
    // A count of 200 would be -56 in a signed byte. The fillers run from 100 to 149, so type 30
    // appears just once, at index 150, and is missed if the list is cut at 127.
    const Bytes manyTypes = [] {
        Bytes b{200};
        for (int i = 0; i < 200; ++i) b.push_back(uint8_t(i == 150 ? 30 : 100 + i % 50));
        return b;
    }();
    struct Case {
        const char* what;
        std::vector<ScriptedServer::Step> script;
        bool succeeds;
        int osType;
        bool vnc, dh, lion;
        // What the client must have sent in total: its 12-byte version, then the byte 0x1e (30)
        // where it chose the Apple login. It is not compared for cases that are to fail.
        Bytes clientSent;
    };
    // Joins step lists end to end, so that cut-up messages can alternate with steps that just
    // read.
    auto cat = [](std::initializer_list<std::vector<ScriptedServer::Step>> parts) {
        std::vector<ScriptedServer::Step> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const std::vector<Case> cases = {
        {"Apple 3.889, Apple login, generator 2",
         {{text("RFB 003.889\n"), 12}, {Bytes{1, 30}, 1}, {dhParams, 0}}, true, 0, false, true, true,
         text("RFB 003.889\n" "\x1e")},
        {"3.8 with VNC password: no Apple choice sent", {{text("RFB 003.008\n"), 12}, {Bytes{1, 2}, 0}}, true, 1,
         true, false, false, text("RFB 003.008\n")},
        {"3.7 with None and VNC password", {{text("RFB 003.007\n"), 12}, {Bytes{2, 1, 2}, 0}}, true, 2, true, false,
         false, text("RFB 003.007\n")},
        {"3.3: done at once, nothing sent", {{text("RFB 003.003\n"), 0}}, true, 1, false, false, false, {}},
        {"4.1: answered with 3.8", {{text("RFB 004.001\n"), 12}, {Bytes{1, 1}, 0}}, true, -1, false, false, false,
         text("RFB 003.008\n")},
        {"3.10: answered with 3.8", {{text("RFB 003.010\n"), 12}, {Bytes{1, 2}, 0}}, true, -1, true, false, false,
         text("RFB 003.008\n")},
        {"every message in single bytes",
         cat({inPieces(text("RFB 003.889\n"), 1), {{{}, 12}}, inPieces(Bytes{2, 2, 30}, 1), {{{}, 1}},
              inPieces(Bytes{0, 2}, 1)}),
         true, 0, true, true, true, text("RFB 003.889\n" "\x1e")},
        {"greeting in 5 and 7 bytes", {{text("RFB 0"), 0}, {text("03.008\n"), 12}, {Bytes{1, 2}, 0}}, true, 1, true,
         false, false, text("RFB 003.008\n")},
        {"200 types (a count above 127)", {{text("RFB 003.008\n"), 12}, {manyTypes, 1}, {Bytes{0, 3}, 0}}, true, 1,
         false, true, false, text("RFB 003.008\n" "\x1e")},
        {"greeting and 255 types in one piece (longer than any one message)",
         {{[&] {
               // 12 bytes of greeting, the count and 255 types make 268 bytes in one send. The
               // type that matters is the very last, so losing even one byte at the end changes
               // the result. The step then reads 13 bytes: the version and the choice.
               Bytes b = text("RFB 003.008\n");
               b.push_back(255);
               for (int i = 0; i < 255; ++i) b.push_back(uint8_t(i == 254 ? 30 : 40));
               return b;
           }(),
           13},
          {Bytes{0, 2}, 0}},
         true, 1, false, true, true, text("RFB 003.008\n" "\x1e")},
        {"no types, a reason follows",
         {{text("RFB 003.008\n"), 12}, {Bytes{0, 0, 0, 0, 4, 'n', 'o', 'p', 'e'}, 0}}, false, -1, false, false, false,
         text("RFB 003.008\n")},
        {"not RFB", {{text("SSH-2.0-OpenSSH_9.2p1\r\n"), 0}}, false, -1, false, false, false, {}},
        {"closed in the middle of the types", {{text("RFB 003.008\n"), 12}, {Bytes{3, 1}, 0, true}}, false, -1, false,
         false, false, text("RFB 003.008\n")},
    };
    for (const auto& c : cases) {
        // Made before the page and so destroyed after it: if finish() fails, the probe still alive
        // in the page goes first.
        ScriptedServer server(c.script);
        Page page;
        page.start("127.0.0.1", server.port());
        ASSERT_TRUE(page.finish()) << c.what;
        EXPECT_EQ(page.reports, 1) << c.what;
        EXPECT_EQ(page.succeeded, c.succeeds) << c.what;
        // After a failure, just the single report and the failed result are checked; type, flags
        // and version are left alone.
        if (!c.succeeds) continue;
        EXPECT_EQ(page.osType, c.osType) << c.what;
        EXPECT_EQ(page.vnc, c.vnc) << c.what;
        EXPECT_EQ(page.dh, c.dh) << c.what;
        EXPECT_EQ(page.lion, c.lion) << c.what;
        EXPECT_EQ(page.version.size(), 12u) << c.what;
        // The probe can report before the server's thread has recorded its last bytes. The wait's
        // own result is ignored, since the comparison below fails on missing bytes as well as on
        // extra ones.
        test::runUntil([&] { return server.received().size() >= c.clientSent.size(); }, RunLoop::current());
        EXPECT_EQ(server.received(), c.clientSent) << c.what;
    }
}

TEST_F(Probe, SilenceAndNoServerFailOnce) {
    {
        // The single step neither sends nor reads, so the server goes straight to holding the
        // connection and the probe's 0.5 seconds run out.
        ScriptedServer silent({{{}, 0}});
        Page page;
        page.start("127.0.0.1", silent.port(), 0.5);
        ASSERT_TRUE(page.finish()) << "the time-out reports";
        EXPECT_EQ(page.reports, 1);
        EXPECT_FALSE(page.succeeded);
    }
    Page page;
    // With nobody listening on the port, the failure comes from the connection attempt and not
    // from a silent server.
    page.start("127.0.0.1", test::closedPort());
    ASSERT_TRUE(page.finish());
    EXPECT_EQ(page.reports, 1);
    EXPECT_FALSE(page.succeeded);
}

TEST_F(Probe, AProbeGivenUpEarlyReportsNothing) {
    ScriptedServer server({{text("RFB 003.008\n"), 12}, {Bytes{1, 2}, 0}});
    Page page;
    page.start("127.0.0.1", server.port());
    page.probe.reset();  // the page went away
    RunLoop::current().runFor(0.5);
    EXPECT_EQ(page.reports, 0);
    // Whether or not the probe got as far as connecting, the server has a client to serve.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // If this is the connection the server serves, closing it at once leaves the 12-byte read
    // short, which ends the script.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(server.port());
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::close(fd);
}

TEST_F(Probe, RealServers) {
    struct Case {
        const char* peer;
        // Names the entry in the peer's settings that holds the port, as one peer can offer
        // several, each with its own behaviour.
        const char* portKey;
        int osType;
        bool vnc, dh, lion;
        // Null where the answer is not checked.
        const char* clientVersion;  // what the server's counters show the probe answered
    };
    const Case cases[] = {
        // RFB 3.8 servers are taken for Windows computers, as the greeting suggests.
        {"xvnc-none", "PORT", 1, false, false, false, nullptr},
        {"xvnc-pass", "PORT", 1, true, false, false, nullptr},
        {"x11vnc-nopw", "PORT", 1, false, false, false, nullptr},
        {"rfbtest", "PORT_PROBE_SPLIT_889", 0, true, true, true, "RFB 003.889\n"},
        {"rfbtest", "PORT_PROBE_SPLIT_37", 2, true, false, false, "RFB 003.007\n"},
    };
    for (const auto& c : cases) {
        test::Peer peer(c.peer);
        QL_REQUIRE_PEER(peer);
        Page page;
        page.start(peer.host(), peer.getInt(c.portKey));
        ASSERT_TRUE(page.finish()) << c.peer << " " << c.portKey;
        EXPECT_EQ(page.reports, 1);
        EXPECT_TRUE(page.succeeded) << c.peer << " " << c.portKey;
        EXPECT_EQ(page.osType, c.osType) << c.peer << " " << c.portKey;
        EXPECT_EQ(page.vnc, c.vnc) << c.peer << " " << c.portKey;
        EXPECT_EQ(page.dh, c.dh) << c.peer << " " << c.portKey;
        EXPECT_EQ(page.lion, c.lion) << c.peer << " " << c.portKey;
        if (c.clientVersion) {
            std::string stats, want = c.clientVersion;
            want.pop_back();  // the counters keep it JSON-escaped
            // The file is read afresh on each try, because the server updates it in its own time
            // and may do so after the probe has reported.
            bool seen = test::runUntil([&] {
                    std::ifstream in(peer.get("STATS"));
                    std::stringstream ss;
                    ss << in.rdbuf();
                    stats = ss.str();
                    return stats.find(want) != std::string::npos;
                }, RunLoop::current());
            EXPECT_TRUE(seen) << stats;
        }
    }
}

}  // namespace
}  // namespace ql
