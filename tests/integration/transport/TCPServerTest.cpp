// The loopback listener: loopback only, one connection at a time, delegate reports,
// refusals and stopping.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#include "SocketHelpers.h"
#include "platform/RunLoop.h"
#include "session/transport/TCPServer.h"
#include "support/TestDeadline.h"

// Stand-ins for the C library's accept4() and getsockname() in this test program, so
// that a test can make them fail as they do when resources run out.
std::atomic<int> g_acceptError{0};
std::atomic<int> g_acceptCalls{0};
std::atomic<bool> g_failGetsockname{false};
extern "C" int accept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
    ++g_acceptCalls;
    if (int e = g_acceptError) {
        errno = e;
        return -1;
    }
    using Fn = int (*)(int, sockaddr*, socklen_t*, int);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "accept4"));
    return real(fd, addr, len, flags);
}
extern "C" int getsockname(int fd, sockaddr* addr, socklen_t* len) noexcept {
    if (g_failGetsockname) {
        errno = ENOBUFS;
        return -1;
    }
    using Fn = int (*)(int, sockaddr*, socklen_t*);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "getsockname"));
    return real(fd, addr, len);
}

namespace ql {
namespace {

int openDescriptors() {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)e;
        ++n;
    }
    return n;
}

struct ServerRecorder : TCPServerDelegate {
    uint64_t ops = kServerDidStart | kServerShouldAcceptConnection | kServerDidOpenConnection |
                   kServerDidCloseConnection | kServerWillStop;
    bool accept = true;
    std::vector<std::string> events;
    std::vector<std::shared_ptr<TCPServerConnection>> opened;
    uint64_t implementedServerOperations() const override { return ops; }
    void serverDidStart(TCPServer&) override { events.push_back("start"); }
    bool serverShouldAcceptConnectionFromAddress(TCPServer&, const SocketAddress* a) override {
        events.push_back("should");
        EXPECT_TRUE(a && a->isIPv4());
        return accept;
    }
    void serverDidOpenConnection(TCPServer& s, const std::shared_ptr<TCPServerConnection>& c) override {
        events.push_back("open");
        EXPECT_EQ(c->server(), &s);
        opened.push_back(c);
    }
    void serverDidCloseConnection(TCPServer&, const std::shared_ptr<TCPServerConnection>&) override {
        events.push_back("close");
    }
    void serverWillStop(TCPServer&) override { events.push_back("stop"); }
};

bool runUntil(const std::function<bool()>& pred) { return test::runUntil(pred, RunLoop::current()); }

// True when the peer closed the socket (end of stream or reset) within the time; the run
// loop turns meanwhile, as the server closes it from there.
bool closedByPeer(int fd, double seconds = 60) {
    bool closed = false;
    RunLoop::current().runUntil(
        [&] {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 0) <= 0) return false;
            char b;
            closed = recv(fd, &b, 1, MSG_DONTWAIT) <= 0;
            return true;
        },
        seconds);
    return closed;
}

TEST(TCPServer, ListensOnLoopbackOnlyAndServesOneConnection) {
    TCPServer server(0);
    ServerRecorder d;
    server.setDelegate(&d);
    ASSERT_TRUE(server.startUsingRunLoop(RunLoop::current()));
    EXPECT_FALSE(server.startUsingRunLoop(RunLoop::current()));  // already started
    EXPECT_EQ(server.localIPv4Address(), 0x7F000001u);
    uint16_t port = server.localPort();
    ASSERT_NE(port, 0);
    EXPECT_EQ(server.localAddress(), "127.0.0.1:" + std::to_string(port));

    // Not reachable through this machine's other addresses.
    if (auto other = test::nonLoopbackIPv4()) {
        int fd = -1;
        EXPECT_EQ(test::connectTo(*other, port, fd), ECONNREFUSED) << *other;
    }

    int first = -1, second = -1;
    ASSERT_EQ(test::connectTo("127.0.0.1", port, first), 0);
    ASSERT_TRUE(runUntil([&] { return d.opened.size() == 1; }));
    ASSERT_EQ(test::connectTo("127.0.0.1", port, second), 0);  // the kernel completes it...
    RunLoop::current().runFor(0.2);
    EXPECT_TRUE(closedByPeer(second));  // ...and the listener closes it at once
    EXPECT_EQ(d.opened.size(), 1u);
    EXPECT_EQ(server.allConnections().size(), 1u);

    // The first connection works.
    auto conn = d.opened[0];
    ASSERT_TRUE(runUntil([&] { return conn->isValid(); }));
    ASSERT_TRUE(conn->sendData(Bytes{'o', 'k'}));
    Bytes got = test::recvSome(first, 2);
    EXPECT_EQ(std::string(got.begin(), got.end()), "ok");

    // Once it has gone, the next one is taken.
    close(first);
    ASSERT_TRUE(runUntil([&] { return server.allConnections().empty(); }));
    EXPECT_EQ(conn->server(), nullptr);
    int third = -1;
    ASSERT_EQ(test::connectTo("127.0.0.1", port, third), 0);
    ASSERT_TRUE(runUntil([&] { return d.opened.size() == 2; }));
    EXPECT_EQ(d.events, (std::vector<std::string>{"start", "should", "open", "should", "close", "should", "open"}));
    server.stop();
    EXPECT_TRUE(closedByPeer(third));
    close(second);
    close(third);

    // After stop the port is free again.
    int again = -1;
    EXPECT_EQ(test::connectTo("127.0.0.1", port, again), ECONNREFUSED);
}

TEST(TCPServer, DelegateRefusalClosesTheClient) {
    TCPServer server(0);
    ServerRecorder d;
    d.accept = false;
    server.setDelegate(&d);
    ASSERT_TRUE(server.startUsingRunLoop(RunLoop::current()));
    int fd = -1;
    ASSERT_EQ(test::connectTo("127.0.0.1", server.localPort(), fd), 0);
    RunLoop::current().runFor(0.2);
    EXPECT_TRUE(closedByPeer(fd));
    EXPECT_TRUE(server.allConnections().empty());
    EXPECT_EQ(d.events, (std::vector<std::string>{"start", "should"}));
    close(fd);
}

TEST(TCPServer, StoppingClosesEveryConnection) {
    TCPServer server(0);
    server.setMaxConnections(2);
    ServerRecorder d;
    d.ops = TCPServerDelegate::kServerDidOpenConnection | TCPServerDelegate::kServerDidCloseConnection |
            TCPServerDelegate::kServerWillStop;
    server.setDelegate(&d);
    ASSERT_TRUE(server.startUsingRunLoop(RunLoop::current()));
    int a = -1, b = -1;
    ASSERT_EQ(test::connectTo("127.0.0.1", server.localPort(), a), 0);
    ASSERT_EQ(test::connectTo("127.0.0.1", server.localPort(), b), 0);
    ASSERT_TRUE(runUntil([&] { return server.allConnections().size() == 2; }));
    ASSERT_TRUE(runUntil([&] { return d.opened[0]->isValid() && d.opened[1]->isValid(); }));
    EXPECT_NE(server.description().find("2 connections"), std::string::npos);
    server.stop();
    EXPECT_EQ(d.events, (std::vector<std::string>{"open", "open", "stop", "close", "close"}));
    EXPECT_TRUE(server.allConnections().empty());
    EXPECT_FALSE(server.isRunning());
    EXPECT_TRUE(closedByPeer(a));
    EXPECT_TRUE(closedByPeer(b));
    close(a);
    close(b);
}

// A listener whose address cannot be read back raises, and keeps nothing open.
TEST(TCPServer, AFailedStartLeavesNoDescriptorBehind) {
    int before = openDescriptors();
    {
        TCPServer server(0);
        g_failGetsockname = true;
        EXPECT_THROW(server.startUsingRunLoop(RunLoop::current()), std::logic_error);
        g_failGetsockname = false;
        EXPECT_FALSE(server.isRunning());
        EXPECT_EQ(openDescriptors(), before);
        // And it can still be started afterwards.
        EXPECT_TRUE(server.startUsingRunLoop(RunLoop::current()));
    }
    EXPECT_EQ(openDescriptors(), before);
}

// accept() failing for want of descriptors leaves the connection queued and the socket
// readable: the listener must pause instead of trying again on every turn, and take the
// connection once it can.
TEST(TCPServer, RunningOutOfDescriptorsPausesAcceptingInsteadOfSpinning) {
    TCPServer server(0);
    ServerRecorder d;
    server.setDelegate(&d);
    ASSERT_TRUE(server.startUsingRunLoop(RunLoop::current()));
    int client = -1;
    ASSERT_EQ(0, test::connectTo("127.0.0.1", server.localPort(), client));
    g_acceptError = EMFILE;
    g_acceptCalls = 0;
    ASSERT_TRUE(runUntil([&] { return g_acceptCalls > 0; }));
    RunLoop::current().runFor(1.0);
    // A few tries a second at most, where a spinning loop makes thousands.
    EXPECT_LE(g_acceptCalls.load(), 1 + int(1.0 / TCPService::kAcceptRetryDelay) + 2);
    EXPECT_TRUE(d.opened.empty());
    g_acceptError = 0;
    ASSERT_TRUE(runUntil([&] { return !d.opened.empty(); }));
    close(client);
}

}  // namespace
}  // namespace ql
