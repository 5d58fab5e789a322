// The socket over real loopback connections: the growing send queue, closes by either
// side, and the server settings that say where to connect.
#include <arpa/inet.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "account/xmpp/XmppPump.h"
#include "account/xmpp/XmppServerSettings.h"
#include "account/xmpp/XmppSocket.h"
#include "platform/UserDefaults.h"

using namespace ql::buzz;

namespace {

// Small socket buffers, so that what the kernel takes of a write without the peer
// reading does not depend on the machine's TCP memory settings.
constexpr int kSmallSocketBuffer = 16 * 1024;

// A loopback server on a port the kernel picks. It closes only its listening descriptor; each
// descriptor from accept() belongs to the test that asked for it.
struct Listener {
    int fd = -1;
    int port = 0;
    // A `receiveBuffer` above 0 fixes what the accepted sockets take in unread.
    explicit Listener(int receiveBuffer = 0) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // Set on the listening socket, before any connection, because accepted sockets inherit the
        // size.
        if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        // Zeroing leaves sin_port at 0, which asks bind for any free port; getsockname then tells
        // which one it was.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        ::listen(fd, 4);
    }
    ~Listener() { ::close(fd); }
    int accept() { return ::accept(fd, nullptr, nullptr); }
};

// Turns the default GLib main context on the calling thread until the condition holds or time runs
// out. It sleeps 1 ms only when nothing was ready, so a busy socket is served without delay.
bool spinUntil(const std::function<bool()>& pred, double seconds = 10) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(int(seconds * 1000));
    while (!pred() && std::chrono::steady_clock::now() < end) {
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Asked once more, so a condition met in the last turn still counts after the deadline.
    return pred();
}

}  // namespace

TEST(XmppSocket, QueueGrowsWhileThePeerDoesNotReadAndDrainsInOrder) {
    Listener l(kSmallSocketBuffer);
    XmppSocket s(TLS_ENABLED);
    bool connected = false;
    int closes = 0;
    s.SignalConnected.connect([&] { connected = true; });
    s.SignalCloseEvent.connect([&](int) { ++closes; });
    ASSERT_TRUE(s.Connect({"127.0.0.1", l.port}));
    ASSERT_TRUE(spinUntil([&] { return connected; }));  // the backlog completes the connection
    int peer = l.accept();
    ASSERT_GE(peer, 0);
    EXPECT_EQ(s.state(), AsyncSocket::STATE_OPEN);

    // Far more than the two small socket buffers hold: the rest waits in the queue.
    setsockopt(s.fd(), SOL_SOCKET, SO_SNDBUF, &kSmallSocketBuffer, sizeof kSmallSocketBuffer);
    std::string data(4 << 20, '\0');
    // The i / 4096 term shifts the pattern from block to block: byte 0 is 'a' but byte 4096 is
    // 'v', since (28672 + 1) % 26 is 21. Swapped blocks would therefore show in the comparison.
    for (size_t i = 0; i < data.size(); ++i) data[i] = char('a' + (i * 7 + i / 4096) % 26);
    // Write returns true even when part of the data has to wait. The second half is handed over
    // with no main-context turn in between, so it must line up behind whatever is left of the
    // first.
    EXPECT_TRUE(s.Write(data.data(), data.size() / 2));
    EXPECT_TRUE(s.Write(data.data() + data.size() / 2, data.size() - data.size() / 2));
    EXPECT_GT(s.queuedBytes(), 0u);

    std::string got;
    std::atomic<bool> done{false};
    // The blocking reads need their own thread, because this one must keep turning the main
    // context for the queue to drain. The test looks at got only after join.
    std::thread reader([&] {
        char buf[65536];
        while (got.size() < data.size()) {
            ssize_t n = ::recv(peer, buf, sizeof buf, 0);
            if (n <= 0) break;
            got.append(buf, size_t(n));
        }
        // Also set when recv fails early, so the wait ends at once and the comparison reports the
        // loss.
        done = true;
    });
    EXPECT_TRUE(spinUntil([&] { return done.load(); }, 30));
    reader.join();
    EXPECT_EQ(s.queuedBytes(), 0u);
    EXPECT_TRUE(got == data) << "bytes lost or reordered";
    EXPECT_EQ(closes, 0);

    // The peer hangs up: one close event, the state is left alone.
    ::close(peer);
    int err = -1;
    // No main-context turn has run since the peer closed, so this slot is connected before the
    // wait that looks for the event.
    s.SignalCloseEvent.connect([&](int e) { err = e; });
    char buf[16];
    size_t n = 0;
    s.SignalRead.connect([&] {
        while (s.Read(buf, sizeof buf, &n)) {
        }
    });
    EXPECT_TRUE(spinUntil([&] { return err != -1; }));
    // 0 marks an orderly end by the peer, which is why -1 serves as "no event yet".
    EXPECT_EQ(err, 0);
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(s.state(), AsyncSocket::STATE_OPEN);
    // Close works only on a plain open connection.
    bool closed = false;
    s.SignalClosed.connect([&] { closed = true; });
    EXPECT_TRUE(s.Close());
    // No spinUntil stands between, so SignalClosed has to fire before Close returns.
    EXPECT_TRUE(closed);
    EXPECT_EQ(s.state(), AsyncSocket::STATE_CLOSED);
    EXPECT_FALSE(s.Close());
}

// A server that never reads cannot make the queue grow without end: the write that would
// pass the bound fails and the connection closes.
TEST(XmppSocket, TheSendQueueIsBounded) {
    Listener l(kSmallSocketBuffer);
    XmppSocket s(TLS_ENABLED);
    bool connected = false;
    int err = -1;
    s.SignalConnected.connect([&] { connected = true; });
    s.SignalCloseEvent.connect([&](int e) { err = e; });
    ASSERT_TRUE(s.Connect({"127.0.0.1", l.port}));
    ASSERT_TRUE(spinUntil([&] { return connected; }));
    int peer = l.accept();  // never reads
    ASSERT_GE(peer, 0);
    setsockopt(s.fd(), SOL_SOCKET, SO_SNDBUF, &kSmallSocketBuffer, sizeof kSmallSocketBuffer);
    // The loop offers up to 64 blocks of 1 MiB. That total has to stay above kMaxQueuedBytes, or
    // no write is refused and the checks after the loop fail.
    const std::string block(1 << 20, 'x');
    size_t accepted = 0;
    for (int i = 0; i < 64; ++i) {
        if (!s.Write(block.data(), block.size())) break;
        accepted += block.size();
    }
    EXPECT_LE(accepted, XmppSocket::kMaxQueuedBytes + (1 << 20));  // the bound, and what the buffers took
    // A block is refused only when it would pass the bound, so the accepted bytes can fall short
    // of the bound by at most one block.
    EXPECT_GE(accepted, XmppSocket::kMaxQueuedBytes - block.size());
    EXPECT_EQ(s.queuedBytes(), 0u);  // given up: the queue is freed
    // The wait allows for a close event that comes after the failed Write has returned.
    EXPECT_TRUE(spinUntil([&] { return err != -1; }, 30));
    EXPECT_EQ(err, ENOBUFS);
    ::close(peer);
}

TEST(XmppSocket, TlsStatesRefuseCloseAndTlsDisabledRefusesStartTls) {
    Listener l;
    // Each option gets a fresh socket, since a socket connects once and StartTls changes its
    // state.
    for (TlsOptions opt : {TLS_DISABLED, TLS_ENABLED}) {
        XmppSocket s(opt);
        bool connected = false;
        s.SignalConnected.connect([&] { connected = true; });
        ASSERT_TRUE(s.Connect({"127.0.0.1", l.port}));
        ASSERT_TRUE(spinUntil([&] { return connected; }));
        int peer = l.accept();
        if (opt == TLS_DISABLED) {
            EXPECT_FALSE(s.StartTls("localhost"));
            EXPECT_EQ(s.state(), AsyncSocket::STATE_OPEN);
        } else {
            // The peer never answers the handshake, so the socket stays in STATE_TLS_CONNECTING
            // for the checks that follow.
            EXPECT_TRUE(s.StartTls("localhost"));
            EXPECT_EQ(s.state(), AsyncSocket::STATE_TLS_CONNECTING);
            EXPECT_FALSE(s.Close());
            EXPECT_EQ(s.state(), AsyncSocket::STATE_TLS_CONNECTING);
            // Bytes written during the handshake wait in the queue.
            EXPECT_TRUE(s.Write("<stream:stream>", 15));
            EXPECT_EQ(s.queuedBytes(), 15u);
        }
        ::close(peer);
    }
}

TEST(XmppSocket, RefusedConnectionIsACloseEvent) {
    int port;
    {
        // The listener lives only long enough to learn a port number. Once it is closed nothing
        // listens there, so connecting is refused.
        Listener l;
        port = l.port;
    }
    struct Case {
        std::string host;
        int port;
        int err;
    } cases[] = {{"127.0.0.1", port, ECONNREFUSED}, {"::1", port, ECONNREFUSED}};
    for (auto& c : cases) {
        XmppSocket s(TLS_ENABLED);
        int err = -1;
        s.SignalCloseEvent.connect([&](int e) { err = e; });
        // Connect only starts the attempt, so it returns true here and the refusal arrives later
        // through SignalCloseEvent.
        ASSERT_TRUE(s.Connect({c.host, c.port}));
        EXPECT_TRUE(spinUntil([&] { return err != -1; }, 20)) << c.host;
        EXPECT_EQ(err, c.err) << c.host;
        EXPECT_FALSE(s.Connect({c.host, c.port})) << c.host << ": a socket connects once";
    }
    XmppSocket bad(TLS_ENABLED);
    // An address that cannot be used, with port 0 or an empty host, is turned down by the return
    // value instead.
    EXPECT_FALSE(bad.Connect({"127.0.0.1", 0}));
    EXPECT_FALSE(bad.Connect({"", 5222}));
}

TEST(XmppPump, ClockIsA32BitMillisecondCounter) {
    XmppPump pump;
    int64_t t = pump.CurrentTime();
    // Held in 64 bits, so readings above 2^31 - 1 stay positive. A 32-bit millisecond count wraps
    // after about 49.7 days.
    EXPECT_GE(t, 0);
    EXPECT_LE(t, int64_t(UINT32_MAX));
}

TEST(XmppServerSettings, DefaultsKeysAndConnectionMethods) {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/quenlo-xmpp-settings-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    {
        // The inner scope ends the defaults object before its directory is removed.
        ql::UserDefaults d(dir + "/defaults.plist");
        XmppServerSettings def = XmppServerSettings::fromDefaults(d);
        EXPECT_EQ(def.portXMPP, 5222);
        EXPECT_EQ(def.portHTTPS, 443);
        EXPECT_EQ(def.portHTTP, 80);
        EXPECT_TRUE(def.caFile.empty());

        d.setObject(kXmppServerHostKey, "127.0.0.1");
        d.setObject(kXmppPortXMPPKey, 15222);
        d.setObject(kXmppPortHTTPSKey, 15223);
        // The highest port is 65535, so portHTTP stays at 80 below.
        d.setObject(kXmppPortHTTPKey, 70000);  // out of range: default kept
        d.setObject(kXmppMailDomainsKey, ql::Value::Array{ql::Value("localhost"), ql::Value("example.org")});
        d.setObject(kXmppCAFileKey, "/tmp/ca.pem");
        XmppServerSettings s = XmppServerSettings::fromDefaults(d);
        EXPECT_EQ(s.host, "127.0.0.1");
        EXPECT_EQ(s.portHTTP, 80);
        EXPECT_EQ(s.mailDomains, (std::vector<std::string>{"localhost", "example.org"}));
        // The method name picks both port and TLS option. A name that matches neither XMPP nor
        // HTTPS gets the HTTP port with TLS_ENABLED, so the lower-case HTTPS name yields 80 and
        // not 15223.
        struct {
            const char* method;
            int port;
            TlsOptions tls;
        } cases[] = {
            {"JingleConnectionXMPP", 15222, TLS_ENABLED},
            {"JingleConnectionHTTPS", 15223, TLS_REQUIRED},
            {"JingleConnectionHTTP", 80, TLS_ENABLED},
            {"jingleconnectionhttps", 80, TLS_ENABLED},  // compared exactly
            {"", 80, TLS_ENABLED},
        };
        for (auto& c : cases) {
            // New for each case, so no port or TLS option carries over from the one before.
            XmppClientSettings cs;
            s.apply(cs, c.method);
            EXPECT_EQ(cs.server().host, "127.0.0.1") << c.method;
            EXPECT_EQ(cs.server().port, c.port) << c.method;
            EXPECT_EQ(cs.use_tls(), c.tls) << c.method;
            EXPECT_EQ(cs.ca_file(), "/tmp/ca.pem");
        }
    }
    std::error_code ec;
    // The error_code form does not throw, so a failed removal is reported as a test failure.
    std::filesystem::remove_all(dir, ec);
    EXPECT_FALSE(ec) << ec.message();
}
