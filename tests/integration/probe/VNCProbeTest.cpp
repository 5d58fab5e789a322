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

#include "platform/RunLoop.h"
#include "session/VNCProbe.h"
#include "support/Peer.h"

namespace ql {
namespace {

// One connection's script: send each chunk (a segment of its own), or read a number of
// bytes. Records what the client sent.
class ScriptedServer {
public:
    struct Step {
        Bytes send;
        size_t read = 0;
        bool close = false;  // then close the connection
    };
    explicit ScriptedServer(std::vector<Step> script) : script_(std::move(script)) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listen_, 1);
        socklen_t len = sizeof a;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~ScriptedServer() {
        stop_ = true;
        thread_.join();
        ::close(listen_);
    }
    int port() const { return port_; }
    Bytes received() const {
        std::lock_guard<std::mutex> l(m_);
        return received_;
    }

private:
    bool readable(int fd) {
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) return true;
        }
        return false;
    }
    void run() {
        if (!readable(listen_)) return;
        int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        for (const auto& s : script_) {
            if (!s.send.empty()) {
                ::send(fd, s.send.data(), s.send.size(), MSG_NOSIGNAL);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            for (size_t got = 0; got < s.read;) {
                uint8_t b;
                if (!readable(fd) || ::recv(fd, &b, 1, 0) != 1) goto done;
                std::lock_guard<std::mutex> l(m_);
                received_.push_back(b);
                ++got;
            }
            if (s.close) goto done;
        }
        // Then hold the connection until the client closes it.
        while (readable(fd)) {
            uint8_t b;
            if (::recv(fd, &b, 1, 0) <= 0) break;
            std::lock_guard<std::mutex> l(m_);
            received_.push_back(b);
        }
    done:
        ::close(fd);
    }

    std::vector<Step> script_;
    int listen_ = -1, port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    mutable std::mutex m_;
    Bytes received_;
};

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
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
        probe.reset();
    }
    void start(const std::string& host, int port, double timeout = VNCProbe::kDefaultTimeout) {
        probe = std::make_unique<VNCProbe>(host, port, timeout);
        probe->setDelegate(this);
    }
    bool finish(double seconds = 20) {
        bool done = RunLoop::current().runUntil([this] { return reports > 0; }, seconds);
        RunLoop::current().runFor(0.1);  // a second report would come now
        return done;
    }
};

class Probe : public ::testing::Test {
protected:
    static void SetUpTestSuite() { RunLoop::current().makeMain(); }
};

TEST_F(Probe, ScriptedServers) {
    const Bytes dhParams = [] {
        Bytes b{0, 2, 0, 128};
        b.resize(4 + 256, 7);
        return b;
    }();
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
        Bytes clientSent;
    };
    auto cat = [](std::initializer_list<std::vector<ScriptedServer::Step>> parts) {
        std::vector<ScriptedServer::Step> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    const std::vector<Case> cases = {
        {"Apple 3.889, Apple login, generator 2",
         {{text("RFB 003.889\n"), 12}, {Bytes{1, 30}, 1}, {dhParams, 0}}, true, 0, false, true, true,
         text("RFB 003.889\n" "\x1e")},
        {"3.8 with VNC password: no Apple choice sent", {{text("RFB 003.008\n"), 12}, {Bytes{1, 2}, 0}}, true, -1,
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
        {"greeting in 5 and 7 bytes", {{text("RFB 0"), 0}, {text("03.008\n"), 12}, {Bytes{1, 2}, 0}}, true, -1, true,
         false, false, text("RFB 003.008\n")},
        {"200 types (a count above 127)", {{text("RFB 003.008\n"), 12}, {manyTypes, 1}, {Bytes{0, 3}, 0}}, true, -1,
         false, true, false, text("RFB 003.008\n" "\x1e")},
        {"greeting and 255 types in one piece (longer than any one message)",
         {{[&] {
               Bytes b = text("RFB 003.008\n");
               b.push_back(255);
               for (int i = 0; i < 255; ++i) b.push_back(uint8_t(i == 254 ? 30 : 40));
               return b;
           }(),
           13},
          {Bytes{0, 2}, 0}},
         true, -1, false, true, true, text("RFB 003.008\n" "\x1e")},
        {"no types, a reason follows",
         {{text("RFB 003.008\n"), 12}, {Bytes{0, 0, 0, 0, 4, 'n', 'o', 'p', 'e'}, 0}}, false, -1, false, false, false,
         text("RFB 003.008\n")},
        {"not RFB", {{text("SSH-2.0-OpenSSH_9.2p1\r\n"), 0}}, false, -1, false, false, false, {}},
        {"closed in the middle of the types", {{text("RFB 003.008\n"), 12}, {Bytes{3, 1}, 0, true}}, false, -1, false,
         false, false, text("RFB 003.008\n")},
    };
    for (const auto& c : cases) {
        ScriptedServer server(c.script);
        Page page;
        page.start("127.0.0.1", server.port());
        ASSERT_TRUE(page.finish()) << c.what;
        EXPECT_EQ(page.reports, 1) << c.what;
        EXPECT_EQ(page.succeeded, c.succeeds) << c.what;
        if (!c.succeeds) continue;
        EXPECT_EQ(page.osType, c.osType) << c.what;
        EXPECT_EQ(page.vnc, c.vnc) << c.what;
        EXPECT_EQ(page.dh, c.dh) << c.what;
        EXPECT_EQ(page.lion, c.lion) << c.what;
        EXPECT_EQ(page.version.size(), 12u) << c.what;
        RunLoop::current().runUntil([&] { return server.received().size() >= c.clientSent.size(); }, 5);
        EXPECT_EQ(server.received(), c.clientSent) << c.what;
    }
}

TEST_F(Probe, SilenceAndNoServerFailOnce) {
    {
        ScriptedServer silent({{{}, 0}});
        Page page;
        page.start("127.0.0.1", silent.port(), 0.5);
        ASSERT_TRUE(page.finish()) << "the time-out reports";
        EXPECT_EQ(page.reports, 1);
        EXPECT_FALSE(page.succeeded);
    }
    int port;
    {
        ScriptedServer gone({});
        port = gone.port();
    }
    Page page;
    page.start("127.0.0.1", port);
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
}

TEST_F(Probe, RealServers) {
    struct Case {
        const char* peer;
        const char* portKey;
        int osType;
        bool vnc, dh, lion;
        const char* clientVersion;  // what the server's counters show the probe answered
    };
    const Case cases[] = {
        {"xvnc-none", "PORT", -1, false, false, false, nullptr},
        {"xvnc-pass", "PORT", -1, true, false, false, nullptr},
        {"x11vnc-nopw", "PORT", -1, false, false, false, nullptr},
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
            bool seen = RunLoop::current().runUntil(
                [&] {
                    std::ifstream in(peer.get("STATS"));
                    std::stringstream ss;
                    ss << in.rdbuf();
                    stats = ss.str();
                    return stats.find(want) != std::string::npos;
                },
                5);
            EXPECT_TRUE(seen) << stats;
        }
    }
}

}  // namespace
}  // namespace ql
