// Peer-to-peer tunnels from the engine to the companion peer: a VNC session to the Xvnc
// peer through the loopback port, pixel-exact, in the Google-compatible dialect and in
// RFC 5245 through the TURN relay only; relay-only tunnels asked for at sign-in; 1 MiB
// each way through the companion's echo service with a half close drained; a second
// connection to a port refused; and twenty tunnels that leave no thread, descriptor or
// memory behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>

#include <fstream>

#include "integration/account/EngineHarness.h"
#include "integration/tight/ScreenMatch.h"
#include "integration/tight/TightConnection.h"
#include "support/Picture.h"

using namespace ql;
using namespace ql::test;

namespace {

struct Tunnels : Account {
    std::string peer;
    int nextId = 100;

    // With `early`, the tunnel's peer is the companion's JID as it signed in, not waited
    // for among the presences: a tunnel can then be asked for right at sign-in, while the
    // server's answer naming the STUN and relay servers may still be on its way.
    bool open(const Peer& p, const Peer& c, bool rfc, bool relayOnly, bool early = false) {
        if (rfc) engine.setValueForKey("RFC5245", "JingleKVIceDialect");
        if (relayOnly) engine.setValueForKey("true", "JingleKVIceRelayOnly");
        if (!signIn(p)) return false;
        peer = early ? c.get("JID") : companion(c);
        return !peer.empty();
    }
    // Asks for a tunnel and returns (delegate ID, port).
    std::pair<int, int> listen(int serviceType) {
        int id = nextId++;
        engine.listenOnLocalLoopbackAndConnectToRemoteJID(peer, serviceType, id);
        rec.waitFor([&] { return rec.portFor(id) >= 0; });
        std::lock_guard<std::mutex> lk(rec.m);
        return {id, rec.portFor(id)};
    }
    bool waitClosed(int id) {
        return rec.waitFor([&] { return std::find(rec.closed.begin(), rec.closed.end(), id) != rec.closed.end(); });
    }
};

void vncThroughTunnel(bool rfc, bool relayOnly, bool early = false) {
    Peer p("prosody"), c("companion"), x("xvnc-none");
    QL_REQUIRE_PEER(p);
    QL_REQUIRE_PEER(c);
    QL_REQUIRE_PEER(x);
    Picture pic = Picture::load(x.get("PICTURE"));
    ASSERT_FALSE(pic.empty());
    Tunnels t;
    ASSERT_TRUE(t.open(p, c, rfc, relayOnly, early));
    auto [id, port] = t.listen(0);
    ASSERT_GT(port, 0);
    {
        Connection conn(port, {0, -239}, 4);  // Raw, and the cursor as a shape
        const std::string why = conn.waitForUpdates(1);
        ASSERT_EQ(why, "") << [&] {
            std::string all;
            for (auto& l : t.rec.log) all += l + "\n";
            return all;
        }();
        ASSERT_TRUE(conn.host().fb);
        long bad = 0;
        const std::string first = compareToPicture(4, *conn.host().fb, pic, bad);
        EXPECT_EQ(bad, 0) << first;
        EXPECT_TRUE(t.rec.waitFor([&] { return !t.rec.accepted.empty(); }));
    }
    // The session ends: the tunnel closes and the connector goes.
    EXPECT_TRUE(t.waitClosed(id));
    EXPECT_TRUE(waitUntil([&] { return t.engine.connectorCount() == 0; }));
    // What the companion saw: our description, our dialect, and with relay-only a path
    // through the TURN server.
    bool seen = false;
    for (auto& l : companionEvents(c, "tunnel-open")) {
        if (l.find(rfc ? "\"rfc\": true" : "\"rfc\": false") == std::string::npos) continue;
        if (l.find("\"port\": " + x.get("PORT")) == std::string::npos) continue;
        if (relayOnly && l.find("relay") == std::string::npos) continue;
        seen = true;
    }
    EXPECT_TRUE(seen);
}

TEST(Tunnel, VncSessionThroughTheGoogleDialect) { vncThroughTunnel(false, false); }

TEST(Tunnel, VncSessionThroughTheTurnRelayInRfc5245) { vncThroughTunnel(true, true); }

std::vector<char> pattern(size_t n, unsigned seed) {
    std::vector<char> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x = x * 1664525u + 1013904223u;
        b = char(x >> 24);
    }
    return v;
}

// Writes everything and reads the same amount back; half-closes right after the last
// byte, so the echo must drain through the relay after the local side stopped sending.
std::vector<char> echo(int fd, const std::vector<char>& out) {
    std::vector<char> in;
    size_t sent = 0;
    bool shut = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        if (sent == out.size() && !shut) {
            ::shutdown(fd, SHUT_WR);
            shut = true;
        }
        pollfd p{fd, short(POLLIN | (sent < out.size() ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        if (p.revents & POLLOUT) {
            ssize_t n = ::send(fd, out.data() + sent, std::min<size_t>(65536, out.size() - sent), MSG_NOSIGNAL);
            if (n > 0) sent += size_t(n);
        }
        if (p.revents & (POLLIN | POLLHUP)) {
            char buf[65536];
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;  // the end: everything came back, or the tunnel failed
            in.insert(in.end(), buf, buf + n);
        }
    }
    return in;
}

// Asked for at once after sign-in, a relay-only tunnel waits for the relay the server
// names rather than gathering without it (and then never opening). The server's answer
// usually comes first, so a few sign-ins give the race its chances.
TEST(Tunnel, RelayOnlyTunnelsAskedForAtSignInWaitForTheRelay) {
    Peer p("prosody"), c("companion");
    QL_REQUIRE_PEER(p);
    QL_REQUIRE_PEER(c);
    auto relayed = [&] {
        size_t n = 0;
        for (auto& l : companionEvents(c, "tunnel-open"))
            n += l.find("\"rfc\": true") != std::string::npos && l.find("relay") != std::string::npos;
        return n;
    };
    const size_t before = relayed();
    for (int round = 0; round < 3; ++round) {
        Tunnels t;
        ASSERT_TRUE(t.open(p, c, true, true, true));
        auto [id, port] = t.listen(1);
        ASSERT_GT(port, 0);
        int fd = connectTo(port);
        ASSERT_GE(fd, 0);
        const auto out = pattern(4096, unsigned(round));
        EXPECT_TRUE(echo(fd, out) == out) << "round " << round;
        ::close(fd);
        EXPECT_TRUE(t.waitClosed(id));
    }
    EXPECT_TRUE(waitUntil([&] { return relayed() >= before + 3; }));
}

TEST(Tunnel, OneMebibyteEachWayWithAHalfCloseDrained) {
    Peer p("prosody"), c("companion");
    QL_REQUIRE_PEER(p);
    QL_REQUIRE_PEER(c);
    Tunnels t;
    ASSERT_TRUE(t.open(p, c, false, false));
    auto [id, port] = t.listen(1);  // the companion's RDP side is its echo service
    ASSERT_GT(port, 0);
    int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    // A second connection to the port is refused, or dropped from the backlog when the
    // listener closes after taking the first; it never reaches the tunnel.
    int second = connectTo(port);
    if (second >= 0) {
        pollfd pf{second, POLLIN, 0};
        char byte;
        EXPECT_TRUE(::poll(&pf, 1, 30000) == 1 && ::recv(second, &byte, 1, 0) <= 0);
        ::close(second);
    }
    const auto out = pattern(1 << 20, 7);
    const auto in = echo(fd, out);
    ::close(fd);
    ASSERT_EQ(in.size(), out.size());
    EXPECT_TRUE(in == out);
    EXPECT_TRUE(t.waitClosed(id));
    bool served = false;
    for (auto& l : companionEvents(c, "tunnel-closed"))
        served = served || (l.find("\"in\": 1048576") != std::string::npos && l.find("\"out\": 1048576") != std::string::npos);
    EXPECT_TRUE(waitUntil([&] {
        for (auto& l : companionEvents(c, "tunnel-closed"))
            if (l.find("\"in\": 1048576, \"out\": 1048576") != std::string::npos) return true;
        return false;
    }));
}

int countDir(const char* path) {
    int n = 0;
    if (DIR* d = opendir(path)) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

// Live heap bytes where the address sanitizer tracks them (its quarantine keeps freed
// memory resident, so the resident size says little there), else the resident size.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

long rssKiB() {
    if (&__sanitizer_get_current_allocated_bytes) return long(__sanitizer_get_current_allocated_bytes() / 1024);
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return 0;
}

TEST(Tunnel, TwentyTunnelsLeaveNothingBehind) {
    Peer p("prosody"), c("companion");
    QL_REQUIRE_PEER(p);
    QL_REQUIRE_PEER(c);
    Tunnels t;
    ASSERT_TRUE(t.open(p, c, false, false));
    auto once = [&] {
        auto [id, port] = t.listen(1);
        ASSERT_GT(port, 0);
        int fd = connectTo(port);
        ASSERT_GE(fd, 0);
        const auto out = pattern(4096, unsigned(id));
        EXPECT_TRUE(echo(fd, out) == out);
        ::close(fd);
        ASSERT_TRUE(t.waitClosed(id));
        ASSERT_TRUE(waitUntil([&] { return t.engine.connectorCount() == 0; }));
    };
    // The first tunnel makes what lives for the process (resolver threads and the like).
    for (int i = 0; i < 2; ++i) once();
    auto settled = [&](int fds, int threads) {
        return waitUntil([&] { return countDir("/proc/self/fd") <= fds && countDir("/proc/self/task") <= threads; });
    };
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int fds = countDir("/proc/self/fd"), threads = countDir("/proc/self/task");
    const long rss = rssKiB();
    for (int i = 0; i < 20; ++i) once();
    EXPECT_TRUE(settled(fds, threads)) << "descriptors " << fds << " -> " << countDir("/proc/self/fd") << ", threads "
                                       << threads << " -> " << countDir("/proc/self/task");
    // Twenty tunnels hold 2.5 MiB of relay buffers while they run; what stays must be far
    // less than that (memory the process keeps for itself, such as allocator caches,
    // aside).
    EXPECT_LT(rssKiB() - rss, 2 * 1024);
}

TEST(Tunnel, ListenerTakesOnlyOneConnectionAndRefusesWithoutATunnelClient) {
    Peer p("prosody"), c("companion");
    QL_REQUIRE_PEER(p);
    QL_REQUIRE_PEER(c);
    Tunnels t;
    // Before any sign-in (no signalling thread yet): answered with port 0.
    t.engine.listenOnLocalLoopbackAndConnectToRemoteJID(c.get("JID"), 0, 1);
    ASSERT_TRUE(t.rec.waitFor([&] { return t.rec.portFor(1) >= 0; }));
    EXPECT_EQ(t.rec.portFor(1), 0);
    ASSERT_TRUE(t.open(p, c, false, false));
    // A second request under one ID replaces the first, whose port closes unheard.
    auto [id, port] = t.listen(0);
    t.engine.listenOnLocalLoopbackAndConnectToRemoteJID(t.peer, 0, id);
    ASSERT_TRUE(t.rec.waitFor([&] {
        int n = 0;
        for (auto& [pt, i] : t.rec.listening) n += i == id;
        return n == 2;
    }));
    EXPECT_TRUE(waitUntil([&] { return connectTo(port) < 0; }));
    // Sign-out closes the listener that is still waiting and reports it.
    int newest = 0;
    {
        std::lock_guard<std::mutex> lk(t.rec.m);
        newest = t.rec.listening.back().first;
    }
    t.engine.setLoginTarget(JingleEngine::LOGIN_TARGET_NONE);
    EXPECT_TRUE(t.waitClosed(id));
    EXPECT_TRUE(waitUntil([&] { return connectTo(newest) < 0; }));
}

}  // namespace
