// The relay of one tunnel, run as the SSH thread runs it but on a thread whose loop keeps a
// clock that nobody moves (as a test's clock stands still while the test waits for a
// state): each pause in the relay's reading of the SSH socket (the connection's look again
// at bytes left unread, the quiet budget against a flood of packets without data, the local
// side's backlog, the bound of one turn) ends on the real passage of time, and what the
// computer sends meanwhile reaches the local side whole and in order.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "integration/ssh/HostKeyText.h"
#include "integration/transport/SocketHelpers.h"
#include "platform/RunLoop.h"
#include "session/ssh/SSHTunnel.h"
#include "support/Peer.h"
#include "support/TestDeadline.h"

namespace ql {
namespace {

using test::fromBase64;

// Polls `pred` (which may block a little) until it holds or the test's time is up.
bool waitFor(const std::function<bool()>& pred) {
    for (;;) {
        if (pred()) return true;
        if (test::testSecondsLeft() <= 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Sends all of `data` on a non-blocking socket unless `stop` is raised first.
bool sendAll(int fd, const uint8_t* data, size_t n, const std::atomic<bool>& stop) {
    while (n && !stop) {
        ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            data += w;
            n -= size_t(w);
        } else if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 50);
        } else {
            return false;
        }
    }
    return n == 0;
}

// The computer behind the SSH server: a listener on 127.0.0.1 whose one connection is
// served by `script` on a thread of its own, until the script ends or the test does.
class Computer {
public:
    using Script = std::function<void(int fd, const std::atomic<bool>& stop)>;
    explicit Computer(Script script) {
        listen_ = test::listenLoopback(4, port_);
        thread_ = std::thread([this, script = std::move(script)] {
            int fd = -1;
            while (!stop_ && fd < 0) {
                pollfd p{listen_, POLLIN, 0};
                if (::poll(&p, 1, 50) > 0) fd = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            }
            if (fd < 0) return;
            script(fd, stop_);
            // Stays connected until the test ends: the channel ends with the test.
            while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ::close(fd);
        });
    }
    ~Computer() {
        stop_ = true;
        thread_.join();
        ::close(listen_);
    }
    uint16_t port() const { return port_; }

private:
    int listen_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One tunnel as the SSH thread runs it, on a thread of its own whose loop keeps a clock
// that nobody moves: the steps' time-outs never run out there, and whatever the relay does
// later comes on the real clock or not at all. It stands in for the session too: it accepts
// the host key `pin` and nothing else.
class TunnelThread : public SSHTunnelHost {
public:
    TunnelThread(SSHTunnelSettings settings, Bytes pin) : pin_(std::move(pin)) {
        auto s = std::make_shared<SSHTunnelSettings>(std::move(settings));
        thread_ = std::thread([this, s] { run(std::move(*s)); });
        while (!loopId_) std::this_thread::yield();
    }
    ~TunnelThread() override {
        stop_ = true;
        RunLoop::performOn(loopId_, [] {});  // wakes the loop
        thread_.join();
    }

    // What fn gives, run with the tunnel on its thread. A thread that does not take it up
    // before the test's time is up fails the test (fn then never runs, and T{} is given);
    // once fn runs it is waited for (each fn here is bounded by the test's time itself).
    template <class T>
    T look(const std::function<T(SSHTunnel&)>& fn) {
        struct Call {
            std::mutex m;
            enum { Pending, Running, Done, Abandoned } state = Pending;
            T value{};
        };
        auto call = std::make_shared<Call>();
        RunLoop::performOn(loopId_, [this, fn, call] {
            {
                std::lock_guard<std::mutex> l(call->m);
                if (call->state != Call::Pending) return;
                call->state = Call::Running;
            }
            T value = fn(*tunnel_);
            std::lock_guard<std::mutex> l(call->m);
            call->value = std::move(value);
            call->state = Call::Done;
        });
        for (;;) {
            {
                std::lock_guard<std::mutex> l(call->m);
                if (call->state == Call::Done) return call->value;
                if (call->state == Call::Pending && test::testSecondsLeft() <= 0) {
                    call->state = Call::Abandoned;
                    break;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ADD_FAILURE() << "the tunnel's thread took up nothing more before the test's time was up";
        return T{};
    }
    void onThread(std::function<void(SSHTunnel&)> fn) {
        look<bool>([&fn](SSHTunnel& t) {
            fn(t);
            return true;
        });
    }

    uint16_t port() const { return port_; }
    bool channelOpen() const { return channelOpen_; }
    // Why the relay will not go on by itself ("" when nothing says so): something on the
    // tunnel's loop waits for the loop's clock, which nobody moves here. (Looked at on the
    // tunnel's thread between two turns of its loop: the clock is moved far on and back.)
    std::string stalled() {
        const bool waitsForTheClock = look<bool>([this](SSHTunnel&) {
            constexpr double kFar = 1e6;
            RunLoop& loop = RunLoop::current();
            const double now = loop.timeUntilNextEvent();
            clock_->advance(kFar);
            const double later = loop.timeUntilNextEvent();
            clock_->advance(-kFar);
            return now > 0 && later == 0;
        });
        return waitsForTheClock ? "the relay waits for its loop's clock, which stands still" : "";
    }
    // The relay's counters (atomics of the tunnel's, readable from any thread).
    uint64_t quietPauses() const { return tunnel_->quietPauses(); }
    size_t longestQuietRun() const { return tunnel_->longestQuietRun(); }
    std::string error() const {
        std::lock_guard<std::mutex> l(m_);
        return error_;
    }

    // SSHTunnelHost (on the tunnel's thread)
    bool connecting() const override { return !stop_; }
    bool connected() const override { return false; }
    bool wasExpectingDisconnection() const override { return stop_; }
    void setInvalidServer(bool) override {}
    void setIncorrectSSHPassword(bool) override {}
    void connectionErrorWithText(const std::string& text) override {
        std::lock_guard<std::mutex> l(m_);
        if (error_.empty()) error_ = text;
    }
    void connectionStateUpdated() override {}
    void sshHostKeyReceived(const Bytes& sha256, const Bytes&) override {
        if (sha256 != pin_) return connectionErrorWithText("an unknown host key");
        RunLoop::current().perform([this] { tunnel_->handshakeSSH(); });
    }
    void sshTunnelDidStartListening(uint16_t port) override { port_ = port; }
    void sshChannelDidOpen() override { channelOpen_ = true; }

private:
    void run(SSHTunnelSettings settings) {
        RunLoop& loop = RunLoop::current();
        loop.setClock(clock_);
        tunnel_ = std::make_shared<SSHTunnel>(*this, std::move(settings));
        tunnel_->setStopFlag(&stop_);
        tunnel_->start();
        loopId_ = loop.id();
        while (!stop_) loop.runOnce(0.1);
        tunnel_->cleanup();
        tunnel_.reset();
    }

    Bytes pin_;
    const std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();  // nobody moves it
    std::atomic<bool> stop_{false}, channelOpen_{false};
    std::atomic<uint16_t> port_{0};
    std::atomic<uint64_t> loopId_{0};
    mutable std::mutex m_;
    std::string error_;
    std::shared_ptr<SSHTunnel> tunnel_;  // on the tunnel's thread only (its counters: any)
    std::thread thread_;
};

// The local side: the session's own transport, a plain socket of this process.
class LocalSide {
public:
    // `receiveBuffer` above 0 bounds what its socket takes in unread.
    LocalSide(uint16_t port, int receiveBuffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    ~LocalSide() { ::close(fd_); }
    bool connected() const { return connected_; }
    // Reads until `n` bytes in all have come: false when the tunnel closed the connection,
    // `stalled` (asked whenever nothing comes for a moment) gives a reason why nothing more
    // will, or the test's time is up first (`ending` says which).
    bool readUntil(size_t n, const std::function<std::string()>& stalled = {}) {
        uint8_t buf[65536];
        ending.clear();
        while (received.size() < n) {
            if (test::testSecondsLeft() <= 0) {
                ending = "the test's time was up";
                return false;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) {
                if (std::string why = stalled ? stalled() : ""; !why.empty()) {
                    ending = why;
                    return false;
                }
                continue;
            }
            ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - received.size()), 0);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                ending = r == 0 ? "the tunnel closed the local connection" : std::string("a read failed: ") + strerror(errno);
                return false;
            }
            if (r > 0) received.insert(received.end(), buf, buf + r);
        }
        return true;
    }
    // What came, as text for a message: its length (of `of`, when given), the text itself
    // when it is short, and why the reading ended.
    std::string got(size_t of = 0) const {
        std::string text(received.begin(), received.end());
        return std::to_string(received.size()) + (of ? " of " + std::to_string(of) : "") + " bytes" +
               (received.size() <= 64 ? " (\"" + text + "\")" : "") + (ending.empty() ? "" : "; " + ending);
    }
    Bytes received;
    std::string ending;

private:
    int fd_ = -1;
    bool connected_ = false;
};

Bytes pattern(size_t n) {
    Bytes b(n);
    uint32_t x = 2463534242u;
    for (auto& v : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v = uint8_t(x);
    }
    return b;
}

size_t systemMaxSendBuffer() {
    std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
    size_t low = 0, initial = 0, max = 0;
    in >> low >> initial >> max;
    return max ? max : 4 * 1024 * 1024;
}

class SSHRelay : public ::testing::Test {
protected:
    // A tunnel through the harness's sshd to `computer`; the channel opens at once when
    // `channelFirst` (as for RDP), else once the local side is connected (as for VNC).
    std::unique_ptr<TunnelThread> throughSSHD(uint16_t computer, bool channelFirst) {
        SSHTunnelSettings s;
        s.sshHost = "127.0.0.1";
        s.sshPort = uint16_t(sshd.port());
        s.username = sshd.get("USERNAME");
        s.password = sshd.get("PASSWORD");
        s.targetHost = "127.0.0.1";
        s.targetPort = computer;
        s.isRDP = channelFirst;
        return std::make_unique<TunnelThread>(std::move(s), fromBase64(sshd.get("HOSTKEY_SHA256")));
    }
    // The listener is up; a local side connects and the tunnel has taken it.
    // (None, and a failure that says what did not come, otherwise.)
    std::unique_ptr<LocalSide> connectLocalSide(TunnelThread& t, int receiveBuffer = 0) {
        if (!waitFor([&] { return t.port() != 0 || !t.error().empty(); }) || t.port() == 0) {
            ADD_FAILURE() << "the tunnel's listener never started";
            return nullptr;
        }
        auto local = std::make_unique<LocalSide>(t.port(), receiveBuffer);
        if (!local->connected()) {
            ADD_FAILURE() << "the local side could not connect to the tunnel's listener";
            return nullptr;
        }
        if (!waitFor([&] { return t.look<bool>([](SSHTunnel& s) { return s.loopbackConnection() != nullptr; }); })) {
            ADD_FAILURE() << "the tunnel never took the local side's connection";
            return nullptr;
        }
        return local;
    }
    // The bytes waiting unread on the tunnel's SSH socket.
    static int waitingOnSSHSocket(TunnelThread& t) {
        return t.look<int>([](SSHTunnel& s) {
            int n = 0;
            return s.sshConnection() && ::ioctl(s.sshConnection()->rawSocket(), FIONREAD, &n) == 0 ? n : 0;
        });
    }
    // Opens the channel (VNC's order: the local side is connected).
    bool openChannel(TunnelThread& t) {
        t.onThread([](SSHTunnel& s) { s.connectVNCTunnel(); });
        if (waitFor([&] { return t.channelOpen() || !t.error().empty(); }) && t.channelOpen()) return true;
        ADD_FAILURE() << "the channel never opened";
        return false;
    }

    test::Peer sshd{"sshd"};
    test::Peer flood{"ssh-flood"};
};

// The computer greets before the local side connects (RDP's order): the SSH connection is
// told that bytes wait, which the tunnel cannot relay yet, and looks again a little later.
// Once the local side has taken the greeting, what the computer sends next is relayed.
TEST_F(SSHRelay, WhatComesAfterBytesLeftUnreadOnTheSSHSocketIsRelayed) {
    QL_REQUIRE_PEER(sshd);
    std::atomic<int> go{0};
    Computer computer([&](int fd, const std::atomic<bool>& stop) {
        for (const std::string line : {"first\n", "second\n"}) {
            const int turn = line == "first\n" ? 1 : 2;
            while (go < turn && !stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (!sendAll(fd, reinterpret_cast<const uint8_t*>(line.data()), line.size(), stop)) return;
        }
    });
    auto tunnel = throughSSHD(computer.port(), true);
    ASSERT_TRUE(waitFor([&] { return tunnel->channelOpen() || !tunnel->error().empty(); })) << tunnel->error();
    ASSERT_TRUE(tunnel->channelOpen()) << tunnel->error();
    go = 1;  // (after the channel's opening, which libssh2 reads with whatever follows it)
    // The greeting waits on the SSH socket, unread, two turns of the tunnel's loop in a
    // row: the connection has told the tunnel, which left it there.
    int seen = 0;
    ASSERT_TRUE(waitFor([&] {
        seen = waitingOnSSHSocket(*tunnel) > 0 ? seen + 1 : 0;
        return seen >= 2;
    }));
    auto local = connectLocalSide(*tunnel);
    ASSERT_NE(local, nullptr) << tunnel->error();
    ASSERT_TRUE(local->readUntil(6, [&] { return tunnel->stalled(); })) << "the greeting left on the SSH socket never reached the local side: got "
                                     << local->got() << "; " << tunnel->error();
    go = 2;
    EXPECT_TRUE(local->readUntil(13, [&] { return tunnel->stalled(); })) << "what the computer sent after the greeting never reached the local side: got "
                                      << local->got() << "; " << tunnel->error();
    EXPECT_EQ(std::string(local->received.begin(), local->received.end()), "first\nsecond\n");
    EXPECT_EQ(tunnel->error(), "");
}

// The computer greets as soon as it is connected (as an RFB server does), and its greeting
// reaches the SSH connection with the channel's confirmation: libssh2 takes both in as the
// channel opens, before any local side exists, and nothing is left on the SSH socket to
// signal it again. The greeting goes to the local side as soon as that is open.
TEST_F(SSHRelay, AGreetingTakenInWithTheChannelsOpeningReachesTheLocalSideWhenItOpens) {
    QL_REQUIRE_PEER(sshd);
    const std::string greeting = "RFB 003.008\n";
    std::atomic<bool> connected{false}, go{false}, greeted{false};
    Computer computer([&](int fd, const std::atomic<bool>& stop) {
        connected = true;
        while (!go && !stop) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (sendAll(fd, reinterpret_cast<const uint8_t*>(greeting.data()), greeting.size(), stop)) greeted = true;
    });
    auto tunnel = throughSSHD(computer.port(), false);
    ASSERT_TRUE(waitFor([&] { return tunnel->port() != 0 || !tunnel->error().empty(); })) << "no listener";
    ASSERT_NE(tunnel->port(), 0) << tunnel->error();
    // On the tunnel's thread, which reads nothing meanwhile: the channel is asked for; once
    // sshd has connected the computer and its confirmation waits on the SSH socket, the
    // computer greets, and the loop goes on when the greeting waits there too. (sshd writes
    // each packet at once: the bytes waiting grow by a whole packet.)
    const std::string ready = tunnel->look<std::string>([&](SSHTunnel& t) -> std::string {
        t.connectVNCTunnel();
        const int fd = t.sshConnection()->rawSocket();
        auto waiting = [fd] {
            int n = 0;
            return ::ioctl(fd, FIONREAD, &n) == 0 ? n : 0;
        };
        if (!waitFor([&] { return connected && waiting() > 0; })) return "sshd never confirmed the channel";
        const int confirmation = waiting();
        go = true;
        if (!waitFor([&] { return greeted && waiting() > confirmation; })) return "the greeting never reached the SSH socket";
        return "";
    });
    ASSERT_EQ(ready, "");
    ASSERT_TRUE(waitFor([&] { return tunnel->channelOpen() || !tunnel->error().empty(); })) << "the channel never opened";
    ASSERT_TRUE(tunnel->channelOpen()) << tunnel->error();
    auto local = connectLocalSide(*tunnel);
    ASSERT_NE(local, nullptr) << tunnel->error();
    // Nothing more will move the greeting once the local side is open and has had nothing
    // for a few looks in a row while the tunnel has nothing to write to it, nothing waits on
    // the SSH socket and nothing is due on the tunnel's loop: it stays inside libssh2.
    int stillLooks = 0;
    auto heldInside = [&]() -> std::string {
        if (std::string why = tunnel->stalled(); !why.empty()) return why;
        const bool still = local->received.empty() && tunnel->look<bool>([](SSHTunnel& t) {
            const auto& c = t.loopbackConnection();
            int n = 0;
            return c && c->isValid() && c->pendingOutput() == 0 &&
                   ::ioctl(t.sshConnection()->rawSocket(), FIONREAD, &n) == 0 && n == 0 &&
                   RunLoop::current().timeUntilNextEvent() > 0;
        });
        stillLooks = still ? stillLooks + 1 : 0;
        return stillLooks >= 5 ? "the local side is open, and nothing on the tunnel's loop will relay it" : "";
    };
    EXPECT_TRUE(local->readUntil(greeting.size(), heldInside))
        << "the greeting taken in with the channel's opening never reached the local side: got " << local->got() << "; "
        << tunnel->error();
    EXPECT_EQ(std::string(local->received.begin(), local->received.end()), greeting);
    EXPECT_EQ(tunnel->error(), "");
}

// A server floods SSH_MSG_IGNORE and sends a line through the channel now and then: the
// tunnel reads the flood in runs with pauses between, and each line is relayed.
TEST_F(SSHRelay, LinesAmongAFloodOfPacketsWithoutDataAreRelayed) {
    QL_REQUIRE_PEER(flood);
    SSHTunnelSettings s;
    s.sshHost = "127.0.0.1";
    s.sshPort = uint16_t(flood.getInt("IGNORE_DATA_PORT"));
    s.username = flood.get("USERNAME");
    s.password = flood.get("PASSWORD");
    s.targetHost = "127.0.0.1";
    s.targetPort = 5900;  // the flood server answers for any computer
    TunnelThread tunnel(std::move(s), fromBase64(flood.get("HOSTKEY_SHA256")));
    auto local = connectLocalSide(tunnel);
    ASSERT_NE(local, nullptr) << tunnel.error();
    ASSERT_TRUE(openChannel(tunnel)) << tunnel.error();
    const std::string expected = "line 0\nline 1\nline 2\nline 3\n";
    EXPECT_TRUE(local->readUntil(expected.size(), [&] { return tunnel.stalled(); }))
        << "the lines sent among the flood never all reached the local side (the relay paused its reading "
        << tunnel.quietPauses() << " times): got " << local->got() << "; " << tunnel.error();
    EXPECT_EQ(std::string(local->received.begin(), local->received.end()), expected);
    const uint64_t pauses = tunnel.quietPauses();
    const size_t longest = tunnel.longestQuietRun();
    EXPECT_GT(pauses, 0u) << "the flood was read without a pause";
    // (libssh2 1.10 reads at most 16 KiB beyond the budget.)
    EXPECT_LE(longest, 2 * SSHTunnel::kMaxQuietBytes);
    EXPECT_EQ(tunnel.error(), "");
}

// The computer sends more than the local side takes: the tunnel stops reading the channel
// at its backlog bound, and goes on once the local side reads, to the last byte.
TEST_F(SSHRelay, AStreamHeldUpByTheLocalSideArrivesWholeOnceItReads) {
    QL_REQUIRE_PEER(sshd);
    // Enough to fill the local side's socket and the tunnel's, and the backlog beyond.
    const Bytes data = pattern(SSHTunnel::kMaxLocalBacklog + systemMaxSendBuffer() + 8 * 1024 * 1024);
    Computer computer([&](int fd, const std::atomic<bool>& stop) { sendAll(fd, data.data(), data.size(), stop); });
    auto tunnel = throughSSHD(computer.port(), false);
    auto local = connectLocalSide(*tunnel, 64 * 1024);
    ASSERT_NE(local, nullptr) << tunnel->error();
    ASSERT_TRUE(openChannel(*tunnel)) << tunnel->error();
    ASSERT_TRUE(waitFor([&] {
        return !tunnel->error().empty() || tunnel->look<bool>([](SSHTunnel& t) {
            return t.loopbackConnection() && t.loopbackConnection()->pendingOutput() >= SSHTunnel::kMaxLocalBacklog;
        });
    })) << "the backlog never filled";
    ASSERT_EQ(tunnel->error(), "");
    EXPECT_TRUE(local->readUntil(data.size(), [&] { return tunnel->stalled(); }))
        << "the stream held up by the local side stopped: got " << local->got(data.size()) << "; "
        << tunnel->error();
    EXPECT_TRUE(local->received == data) << "bytes lost, added or out of order";
    EXPECT_EQ(tunnel->error(), "");
}

// A long stream that the local side takes as fast as it comes: the relay hands the loop
// back after each turn's bound and goes on, to the last byte.
TEST_F(SSHRelay, ALongStreamTakenAsItComesArrivesWhole) {
    QL_REQUIRE_PEER(sshd);
    const Bytes data = pattern(4 * SSHTunnel::kMaxRelayPerTurn);
    Computer computer([&](int fd, const std::atomic<bool>& stop) { sendAll(fd, data.data(), data.size(), stop); });
    auto tunnel = throughSSHD(computer.port(), false);
    auto local = connectLocalSide(*tunnel, 8 * 1024 * 1024);
    ASSERT_NE(local, nullptr) << tunnel->error();
    ASSERT_TRUE(openChannel(*tunnel)) << tunnel->error();
    EXPECT_TRUE(local->readUntil(data.size(), [&] { return tunnel->stalled(); }))
        << "the long stream stopped: got " << local->got(data.size()) << "; " << tunnel->error();
    EXPECT_TRUE(local->received == data) << "bytes lost, added or out of order";
    EXPECT_EQ(tunnel->error(), "");
}

}  // namespace
}  // namespace ql
