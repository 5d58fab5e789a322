/*
 * Drives SocketStream against plain loopback sockets and checks the order of its events, the bytes
 * it moves and the errors it reports. The stream hangs on the run loop of the test's thread, so
 * its handlers run while runUntil or runFor turns that loop. The peer is a blocking socket, used
 * on a helper thread where it would otherwise stop the loop, and inline once the connection is
 * known to exist. LocalSocket supplies the port, Recorder gathers events and input for later
 * checks. Results that a helper thread writes are read only after its join.
 */
#include "platform/SocketStream.h"
#include "support/TestDeadline.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

namespace ql {
namespace {

// A TCP socket bound to 127.0.0.1 on a free port; listening unless told otherwise.
struct LocalSocket {
    int fd = -1;
    int port = 0;
    explicit LocalSocket(bool listening = true, int backlog = 16) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        // The port stays 0 here, so bind picks a free one. It must be read back with getsockname
        // before a client can be pointed at it.
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        // A bound socket that does not listen keeps the port occupied while connects to it are
        // refused.
        if (listening) {
            EXPECT_EQ(0, ::listen(fd, backlog));
        }
    }
    ~LocalSocket() {
        if (fd >= 0) ::close(fd);
    }
    // Blocks until a connection is there. The caller owns the returned descriptor and closes it.
    // Connections that completed earlier wait in the backlog, so this may come after the client's
    // connect.
    int accept() { return ::accept(fd, nullptr, nullptr); }
};

// Collects a stream's events and reads everything that arrives.
struct Recorder {
    std::vector<StreamEvent> events;
    std::string received;
    // Must be set before the loop delivers HasBytesAvailable while drain is true, because the
    // handler reads through it.
    SocketStream* stream = nullptr;
    bool drain = true;

    // The handler keeps a pointer to this Recorder, so the Recorder must stay where it is for as
    // long as the handler can be called.
    SocketStream::EventFn fn() {
        return [this](StreamEvent ev) {
            events.push_back(ev);
            // Reads until a result of 0 or less, so several chunks that arrived under one event
            // all end up in received.
            if (ev == StreamEvent::HasBytesAvailable && drain) {
                uint8_t buf[4096];
                ssize_t n;
                while ((n = stream->read(buf, sizeof buf)) > 0) received.append(reinterpret_cast<char*>(buf), size_t(n));
            }
        };
    }
    bool saw(StreamEvent ev) const { return std::find(events.begin(), events.end(), ev) != events.end(); }
    // True only for the two final events. A successful open does not count, so tests that wait for
    // one ask for OpenCompleted as well and use this to stop waiting when the connect fails.
    bool finished() const { return saw(StreamEvent::ErrorOccurred) || saw(StreamEvent::EndEncountered); }
};

class SocketStreamTest : public ::testing::Test {
protected:
    // Writing to a connection whose peer is gone raises SIGPIPE, which by default ends the whole
    // test process. Ignored, it leaves the write to fail with an error code instead.
    void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }
    RunLoop& loop = RunLoop::current();
};

TEST_F(SocketStreamTest, ReadsGreetingAnswersAndSeesEndOfStream) {
    LocalSocket listener;
    std::string serverGot;
    std::thread server([&] {
        int c = listener.accept();
        const char hello[] = "RFB 003.008\n";
        ASSERT_EQ(12, ::send(c, hello, 12, 0));
        char buf[12];
        size_t got = 0;
        // TCP may deliver the 12 bytes in pieces. A closed or failed connection ends the loop
        // early and leaves serverGot short, which the comparison below then shows.
        while (got < sizeof buf) {
            ssize_t n = ::recv(c, buf + got, sizeof buf - got, 0);
            if (n <= 0) break;
            got += size_t(n);
        }
        serverGot.assign(buf, got);
        ::close(c);
    });

    SocketStream s("127.0.0.1", listener.port);
    Recorder r;
    r.stream = &s;
    bool answered = false;
    auto rec = r.fn();
    s.open(loop, [&](StreamEvent ev) {
        // The recorder goes first so that received is up to date for the length check. The
        // greeting is 12 bytes long and may come in parts; the flag keeps later events, such as
        // the end of the stream, from sending the reply again.
        rec(ev);
        if (r.received.size() >= 12 && !answered) {
            answered = true;
            const std::string reply = "RFB 003.008\n";
            EXPECT_EQ(12, s.write(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
        }
    }, 5);
    EXPECT_FALSE(s.isOpen());  // nothing happens inside open()
    // The server closes only after it has the reply or has lost the connection, so reaching the
    // end here also means that the exchange is over.
    ASSERT_TRUE(test::runUntil([&] { return r.finished(); }, loop));
    server.join();

    ASSERT_FALSE(r.events.empty());
    EXPECT_EQ(StreamEvent::OpenCompleted, r.events.front());
    EXPECT_EQ("RFB 003.008\n", r.received);
    EXPECT_EQ("RFB 003.008\n", serverGot);
    EXPECT_TRUE(r.saw(StreamEvent::EndEncountered));
    EXPECT_FALSE(r.saw(StreamEvent::ErrorOccurred));
    EXPECT_TRUE(s.atEnd());
    EXPECT_EQ(StreamError::None, s.error().domain);
    // The end is reported once, even if the handler keeps reading.
    uint8_t b;
    EXPECT_EQ(0, s.read(&b, 1));
    // Turns the loop a little longer, so that a second EndEncountered would have time to show up
    // in the count.
    loop.runFor(0.05);
    EXPECT_EQ(1, std::count(r.events.begin(), r.events.end(), StreamEvent::EndEncountered));
}

TEST_F(SocketStreamTest, ReportsPeerAddressAndWorksOverAnAcceptedSocket) {
    LocalSocket listener;
    SocketStream client("127.0.0.1", listener.port);
    Recorder rc;
    rc.stream = &client;
    client.open(loop, rc.fn(), 5);
    int accepted = -1;
    // accept() blocks until the client connects, and the client connects only while this thread
    // turns the loop, so the two need separate threads.
    std::thread t([&] { accepted = listener.accept(); });
    ASSERT_TRUE(test::runUntil([&] { return rc.saw(StreamEvent::OpenCompleted); }, loop));
    t.join();
    ASSERT_GE(accepted, 0);
    EXPECT_EQ("127.0.0.1", client.peerAddress());
    EXPECT_EQ(listener.port, client.peerPort());

    // This stream starts from a descriptor that is already connected, yet it must announce
    // OpenCompleted like one that had to connect.
    SocketStream server(accepted);
    Recorder rs;
    rs.stream = &server;
    server.open(loop, rs.fn());
    ASSERT_TRUE(test::runUntil([&] { return rs.saw(StreamEvent::OpenCompleted); }, loop));
    EXPECT_TRUE(server.isOpen());
    const std::string msg = "ping";
    EXPECT_EQ(4, client.write(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
    ASSERT_TRUE(test::runUntil([&] { return rs.received == "ping"; }, loop));
    client.close();
    ASSERT_TRUE(test::runUntil([&] { return rs.saw(StreamEvent::EndEncountered); }, loop));
}

TEST_F(SocketStreamTest, ConnectsToIPv6Literals) {
    // Only finds out whether the system offers IPv6 sockets at all; it is never connected.
    int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) GTEST_SKIP() << "no IPv6 sockets here";
    ::close(probe);
    LocalSocket listener;
    // IPv4-mapped IPv6 addresses: an IPv6 socket whose traffic goes to 127.0.0.1.
    for (const char* host : {"::ffff:127.0.0.1", "[::ffff:127.0.0.1]"}) {
        SCOPED_TRACE(host);
        SocketStream s(host, listener.port);
        Recorder r;
        r.stream = &s;
        s.open(loop, r.fn(), 5);
        ASSERT_TRUE(test::runUntil([&] { return r.saw(StreamEvent::OpenCompleted) || r.finished(); }, loop));
        EXPECT_TRUE(s.isOpen()) << s.error().message();
        // Both spellings must give the same address: without the brackets, and in mapped form
        // because the socket is an IPv6 one.
        EXPECT_EQ("::ffff:127.0.0.1", s.peerAddress());
        EXPECT_EQ(listener.port, s.peerPort());
        // The handshake finished in the backlog without an accept. Taking the connection out now
        // leaves the queue empty for the second spelling.
        int c = listener.accept();
        if (c >= 0) ::close(c);
    }
}

TEST_F(SocketStreamTest, ConnectFailuresCarryLinuxAndResolverCodes) {
    LocalSocket notListening(false);  // bound, so nobody else takes the port, but refuses
    struct Case {
        const char* what;
        std::string host;
        int port;
        StreamError::Domain domain;
        int code;  // 0: any code of the domain
    };
    // Port 70000 is beyond 65535; cut to 16 bits it would become 4464 and reach for some other
    // port, so it has to be refused as EINVAL. Names under .invalid are reserved and never
    // resolve.
    const Case cases[] = {
        {"refused port", "127.0.0.1", notListening.port, StreamError::Posix, ECONNREFUSED},
        {"name that cannot resolve", "no_such_host!.invalid", 5900, StreamError::Resolver, 0},
        {"empty host", "", 5900, StreamError::Resolver, 0},
        {"port zero", "127.0.0.1", 0, StreamError::Posix, EINVAL},
        {"port too large", "127.0.0.1", 70000, StreamError::Posix, EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SocketStream s(c.host, c.port);
        Recorder r;
        r.stream = &s;
        s.open(loop, r.fn(), 5);
        ASSERT_TRUE(test::runUntil([&] { return r.finished(); }, loop));
        // The whole list is compared: a failed connect gives one ErrorOccurred, with no
        // OpenCompleted before it and no EndEncountered after it.
        EXPECT_EQ(std::vector<StreamEvent>{StreamEvent::ErrorOccurred}, r.events);
        EXPECT_EQ(c.domain, s.error().domain);
        if (c.code) {
            EXPECT_EQ(c.code, s.error().code) << s.error().message();
        }
        // The resolver's code can differ with the machine's network set-up, so it only has to be
        // non-zero.
        if (c.domain == StreamError::Resolver) {
            EXPECT_NE(0, s.error().code);
        }
        EXPECT_FALSE(s.error().message().empty());
        EXPECT_FALSE(s.isOpen());
    }
}

TEST_F(SocketStreamTest, ListenerThatNeverAcceptsTimesOut) {
    // With a backlog of 0 the accept queue holds one connection; once it is full the
    // kernel drops further SYNs, so a new connect stays pending.
    LocalSocket listener(true, 0);
    std::vector<int> fillers;
    // More connects than the queue can hold. They are non-blocking because those that find it full
    // would otherwise stall the test here.
    for (int i = 0; i < 8; ++i) {
        int f = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(listener.port));
        ::connect(f, reinterpret_cast<sockaddr*>(&a), sizeof a);
        fillers.push_back(f);
    }
    // Gives the handshakes time to settle, so that the queue is full before the stream tries.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    SocketStream s("127.0.0.1", listener.port);
    Recorder r;
    r.stream = &s;
    auto start = std::chrono::steady_clock::now();
    s.open(loop, r.fn(), 0.4);
    ASSERT_TRUE(test::runUntil([&] { return r.finished(); }, loop));
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(std::vector<StreamEvent>{StreamEvent::ErrorOccurred}, r.events);
    EXPECT_EQ(StreamError::Posix, s.error().domain);
    EXPECT_EQ(ETIMEDOUT, s.error().code);
    // The bound sits 50 ms below the 0.4 s limit to leave room for timer rounding. There is no
    // upper bound, since a busy machine may be late.
    EXPECT_GE(took, 0.35);
    for (int f : fillers) ::close(f);
}

// A socket listening on `ip`:`port` (port 0: a free one); -1 when it cannot be had.
int listenOn(const char* ip, int& port, int backlog) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// The first address of a computer is black-holed (its connects get no answer, like an
// IPv6 route that goes nowhere); the second one works. The connect must reach the second
// long before the time-out, instead of spending all of it on the first.
TEST_F(SocketStreamTest, ABlackHoledFirstAddressDoesNotKeepTheNextFromBeingTried) {
    int port = 0, hole = -1, good = -1;
    for (int tries = 0; tries < 20 && good < 0; ++tries) {
        if (hole >= 0) ::close(hole);
        // Back to 0, or the next round would ask for the very port that just failed.
        port = 0;
        hole = listenOn("127.0.0.1", port, 0);
        ASSERT_GE(hole, 0);
        good = listenOn("127.0.0.2", port, 16);
    }
    ASSERT_GE(good, 0) << "no port free on both 127.0.0.1 and 127.0.0.2";
    // Fill the black hole's accept queue (backlog 0 holds one connection).
    int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // This blocking connect succeeds because the queue still has its one place. The filler stays
    // open to the end, and since nobody accepts it, the place stays taken.
    ASSERT_EQ(0, ::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a));

    SocketStream s(std::vector<std::string>{"127.0.0.1", "127.0.0.2"}, port);
    Recorder r;
    r.stream = &s;
    s.open(loop, r.fn(), 20);
    ASSERT_TRUE(test::runUntil([&] { return r.saw(StreamEvent::OpenCompleted) || r.finished(); }, loop));
    EXPECT_TRUE(r.saw(StreamEvent::OpenCompleted)) << s.error().message();
    // The peer address shows which of the two was reached.
    EXPECT_EQ("127.0.0.2", s.peerAddress());
    s.close();
    // A list that names nothing numeric is refused like a name that does not resolve.
    SocketStream bad(std::vector<std::string>{"127.0.0.1", "not-an-address"}, port);
    Recorder rb;
    rb.stream = &bad;
    // One bad entry spoils the whole list although the other is valid. The valid one is still the
    // black hole, so trying it would end in a time-out and not in a Resolver error.
    bad.open(loop, rb.fn(), 20);
    ASSERT_TRUE(test::runUntil([&] { return rb.finished(); }, loop));
    EXPECT_EQ(StreamError::Resolver, bad.error().domain);
    ::close(filler);
    ::close(hole);
    ::close(good);
}

TEST_F(SocketStreamTest, ResetByPeerIsAnError) {
    LocalSocket listener;
    std::thread server([&] {
        int c = listener.accept();
        ::send(c, "abc", 3, 0);
        // Lingering switched on with a time of zero makes close() send a reset in place of the
        // normal end.
        linger lg{1, 0};  // close with a reset
        setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::close(c);
    });
    SocketStream s("127.0.0.1", listener.port);
    Recorder r;
    r.stream = &s;
    r.drain = false;  // leave the bytes unread: the reset must still come through
    s.open(loop, [&](StreamEvent ev) {
        r.events.push_back(ev);
        if (ev == StreamEvent::HasBytesAvailable) {
            // The server resets about 50 ms after its bytes, so a pause of 150 ms lets the reset
            // arrive before the first read.
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            uint8_t buf[64];
            while (s.read(buf, sizeof buf) > 0) {
            }
        }
    }, 5);
    ASSERT_TRUE(test::runUntil([&] { return r.finished(); }, loop));
    server.join();
    EXPECT_TRUE(r.saw(StreamEvent::ErrorOccurred));
    EXPECT_FALSE(r.saw(StreamEvent::EndEncountered));
    EXPECT_EQ(StreamError::Posix, s.error().domain);
    EXPECT_EQ(ECONNRESET, s.error().code);
    uint8_t b;
    // After an error read() goes on returning -1; a 0 would look like a normal end.
    EXPECT_EQ(-1, s.read(&b, 1));
}

// The reset reaches the socket before anyone reads: asking whether bytes are waiting
// must not swallow it, or the connection would end as if closed normally.
TEST_F(SocketStreamTest, AResetSeenWhileAskingForBytesIsStillAnError) {
    LocalSocket listener;
    SocketStream s("127.0.0.1", listener.port);
    Recorder r;
    r.stream = &s;
    s.open(loop, r.fn(), 30);
    ASSERT_TRUE(test::runUntil([&] { return r.saw(StreamEvent::OpenCompleted); }, loop));
    int c = listener.accept();
    ASSERT_GE(c, 0);
    linger lg{1, 0};  // close with a reset
    setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    ::close(c);
    pollfd p{s.fd(), POLLIN, 0};  // wait until the reset is there, without taking it
    ASSERT_EQ(1, poll(&p, 1, 30000));
    // The loop has not turned since the peer closed, so this question is the stream's first
    // contact with the reset. A socket hands out its pending error once, so an error met here must
    // be kept for the loop to report.
    EXPECT_FALSE(s.hasBytesAvailable());
    ASSERT_TRUE(test::runUntil([&] { return r.finished(); }, loop));
    EXPECT_TRUE(r.saw(StreamEvent::ErrorOccurred));
    EXPECT_FALSE(r.saw(StreamEvent::EndEncountered));
    EXPECT_EQ(ECONNRESET, s.error().code);
}

TEST_F(SocketStreamTest, LargeWriteWaitsForSpace) {
    LocalSocket listener;
    // 8 MiB, meant to be more than the socket buffers take while the server is not yet reading.
    const size_t total = 8u << 20;
    std::atomic<size_t> serverGot{0};
    std::thread server([&] {
        int c = listener.accept();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the client fill the buffers
        char buf[65536];
        ssize_t n;
        while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) serverGot += size_t(n);
        ::close(c);
    });
    std::vector<uint8_t> data(total, 0x5a);
    size_t sent = 0;
    int zeroWrites = 0;
    SocketStream s("127.0.0.1", listener.port);
    s.open(loop, [&](StreamEvent ev) {
        if (ev != StreamEvent::HasSpaceAvailable) return;
        // Writes until the stream takes nothing more. A result of 0 means no room for now, and the
        // rest depends on a further HasSpaceAvailable once the server has drained some. A write
        // may take only part, so the position moves by what was accepted.
        while (sent < total) {
            ssize_t n = s.write(data.data() + sent, total - sent);
            ASSERT_GE(n, 0);
            if (n == 0) {
                ++zeroWrites;
                break;
            }
            sent += size_t(n);
        }
        // Closing is what ends the server's recv loop; without it the join below would wait
        // forever. Bytes already accepted are still delivered.
        if (sent == total) s.close();
    }, 5);
    ASSERT_TRUE(test::runUntil([&] { return sent == total; }, loop));
    server.join();
    EXPECT_EQ(total, serverGot.load());
    // Without at least one refused write the data would have fitted at once and the waiting would
    // not have been tested.
    EXPECT_GT(zeroWrites, 0);
}

TEST_F(SocketStreamTest, HandlerMayDestroyTheStream) {
    LocalSocket listener;
    std::thread server([&] {
        int c = listener.accept();
        ::send(c, "x", 1, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::close(c);
    });
    auto s = std::make_unique<SocketStream>("127.0.0.1", listener.port);
    int calls = 0;
    s->open(loop, [&](StreamEvent ev) {
        ++calls;
        // Destroys the stream from inside its own callback, so after the handler returns the
        // stream's code must not touch its members.
        if (ev == StreamEvent::OpenCompleted) s.reset();
    }, 5);
    ASSERT_TRUE(test::runUntil([&] { return !s; }, loop));
    // The server's byte and its close fall within this time. A registration left behind in the
    // loop would call the handler again and raise the count above 1.
    loop.runFor(0.2);
    server.join();
    EXPECT_EQ(1, calls);
}

TEST_F(SocketStreamTest, ResolvesNamesOffTheLoopThread) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo("localhost", "1", &hints, &res) != 0) GTEST_SKIP() << "localhost does not resolve";
    bool onlyV4Loopback = true;
    for (addrinfo* ai = res; ai; ai = ai->ai_next)
        if (ai->ai_family != AF_INET ||
            reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr != htonl(INADDR_LOOPBACK))
            onlyV4Loopback = false;
    // Freed before the skip, which returns from the test.
    freeaddrinfo(res);
    if (!onlyV4Loopback) GTEST_SKIP() << "localhost resolves beyond 127.0.0.1";

    LocalSocket listener;
    SocketStream s("localhost", listener.port);
    Recorder r;
    r.stream = &s;
    s.open(loop, r.fn(), 5);
    ASSERT_TRUE(test::runUntil([&] { return r.saw(StreamEvent::OpenCompleted) || r.finished(); }, loop));
    EXPECT_TRUE(s.isOpen());
    EXPECT_EQ("127.0.0.1", s.peerAddress());
}

}  // namespace
}  // namespace ql
