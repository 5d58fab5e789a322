// TCPConnection against real sockets on 127.0.0.1: greeting on open, the delegate and
// consumer paths with partial reads and writes, the encrypted stream against an
// independent AES-CTR peer, dontRead, and every kind of connection failure.
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/ioctl.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>

#include "SocketHelpers.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "session/rfb/DataConsumer.h"
#include "session/transport/TCPConnection.h"
#include "support/Command.h"
#include "support/TestDeadline.h"

namespace ql {
namespace {

using test::ScriptedPeer;

struct Recorder : TCPConnectionDelegate {
    uint64_t ops = kConnectionDidFailOpening | kConnectionDidOpen | kConnectionDidClose | kConnectionDidReceiveData;
    std::vector<std::string> events;
    Bytes received;
    int waitingNotices = 0;
    std::function<void(TCPConnection&)> onOpen;
    std::function<void(TCPConnection&)> onWaiting;

    uint64_t implementedConnectionOperations() const override { return ops; }
    void connectionDidFailOpening(TCPConnection&) override { events.push_back("fail"); }
    void connectionDidOpen(TCPConnection& c) override {
        events.push_back("open");
        if (onOpen) onOpen(c);
    }
    void connectionDidClose(TCPConnection&) override { events.push_back("close"); }
    void connectionDidReceiveData(TCPConnection& c, const Bytes* data) override {
        if (!data) {
            ++waitingNotices;
            if (onWaiting) onWaiting(c);
            return;
        }
        if (events.empty() || events.back() != "data") events.push_back("data");
        received.insert(received.end(), data->begin(), data->end());
    }
    bool ended() const {
        return !events.empty() && (events.back() == "close" || events.back() == "fail");
    }
};

// Shown texts, through the session hooks.
struct ShownTexts {
    std::mutex m;
    std::vector<std::string> texts;
    ShownTexts() {
        setTransportSessionHooks({nullptr, [this](const std::string& t) {
                                      std::lock_guard<std::mutex> l(m);
                                      texts.push_back(t);
                                  }});
    }
    ~ShownTexts() { setTransportSessionHooks({}); }
};

bool runUntil(const std::function<bool()>& pred) { return test::runUntil(pred, RunLoop::current()); }

Bytes pattern(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto& x : b) x = uint8_t(rng());
    return b;
}

TEST(TCPConnection, GreetingAndFinalBytesArriveBeforeTheClose) {
    const std::string greeting = "RFB 003.008\n";
    const Bytes tail = pattern(100000, 3);
    ScriptedPeer peer([&](int fd) {
        test::sendAll(fd, greeting.data(), greeting.size());
        test::sendAll(fd, tail.data(), tail.size());
        // closes at once: the last bytes are still in flight
    });
    Recorder r;
    auto c = TCPConnection::withRemoteHostName("127.0.0.1", peer.port());
    ASSERT_TRUE(c);
    c->setDelegate(&r);
    ASSERT_TRUE(runUntil([&] { return r.ended(); }));
    EXPECT_EQ(r.events, (std::vector<std::string>{"open", "data", "close"}));
    Bytes expected(greeting.begin(), greeting.end());
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(r.received, expected);
    EXPECT_FALSE(c->isValid());
    EXPECT_EQ(c->failure(), ConnectionFailure::None);
}

TEST(TCPConnection, OpenConnectionFacts) {
    ScriptedPeer peer([](int fd) { test::recvSome(fd, 1, 60000); });
    Recorder r;
    auto c = TCPConnection::withRemoteHostName("127.0.0.1", peer.port());
    c->setDelegate(&r);
    EXPECT_FALSE(c->isValid());
    EXPECT_FALSE(c->sendData(Bytes{1}));  // not open yet
    ASSERT_TRUE(runUntil([&] { return c->isValid(); }));
    EXPECT_GE(c->rawSocket(), 0);
    EXPECT_EQ(c->remoteAddress(), "127.0.0.1:" + std::to_string(peer.port()));
    EXPECT_NE(c->localPort(), 0);
    ASSERT_NE(c->remoteSocketAddress(), nullptr);
    EXPECT_EQ(c->remoteSocketAddress()->port(), peer.port());
    EXPECT_NE(c->description().find("valid = 1"), std::string::npos);
    int keep = 0;
    socklen_t len = sizeof keep;
    getsockopt(c->rawSocket(), SOL_SOCKET, SO_KEEPALIVE, &keep, &len);
    EXPECT_EQ(keep, 1);
    EXPECT_TRUE(c->sendData(Bytes{}));  // empty: succeeds, writes nothing
    EXPECT_TRUE(c->sendData(Bytes{42}));
    c->invalidate();
    c->invalidate();
    EXPECT_EQ(r.events, (std::vector<std::string>{"open", "close"}));
    EXPECT_FALSE(c->sendData(Bytes{1}));  // closed
}

TEST(TCPConnection, OnlyImplementedDelegateOperationsAreCalled) {
    ScriptedPeer peer([](int fd) { test::sendAll(fd, "hi", 2); });
    Recorder r;
    r.ops = TCPConnectionDelegate::kConnectionDidClose;
    auto c = TCPConnection::withRemoteHostName("127.0.0.1", peer.port());
    c->setDelegate(&r);
    ASSERT_TRUE(runUntil([&] { return r.ended(); }));
    EXPECT_EQ(r.events, (std::vector<std::string>{"close"}));
    EXPECT_TRUE(r.received.empty());
}

// A consumer that takes the stream in fixed-size records.
struct Host : ConsumerHost {
    bool connected() const override { return true; }
    void connectionErrorWithTitle(const std::string&, const std::string&) override {}
    DataConsumer* consumer() override { return root; }
    void sendData(const uint8_t*, size_t) override {}
    DataConsumer* root = nullptr;
};
struct Chunks : DataConsumer {
    explicit Chunks(ConsumerHost* h, int32_t size) : DataConsumer(h) { setExpectedLength(size); }
    Bytes all;
    int calls = 0;
    bool consumeBytes(const uint8_t* b, int32_t len) override {
        EXPECT_EQ(len, expectedLength());
        all.insert(all.end(), b, b + len);
        ++calls;
        return true;
    }
};

// Socket buffers the kernel may not grow: with these on both ends a few hundred
// kilobytes can never be taken in at once, whatever the machine's TCP memory settings.
constexpr int kSmallSocketBuffer = 16 * 1024;

TEST(TCPConnection, ConsumerPathWithPartialReadsAndQueuedWrites) {
    const Bytes message = pattern(1024 * 1024, 5);
    test::Gate backedUp;
    ScriptedPeer peer(
        [&](int fd) {
            // Reads nothing until the client's writes have backed up, then echoes in small,
            // uneven pieces.
            if (!backedUp.wait(std::chrono::seconds(60))) return;
            size_t total = 0;
            uint8_t buf[3001];
            size_t piece = 1;
            while (total < message.size()) {
                ssize_t n = recv(fd, buf, std::min(sizeof buf, piece), 0);
                if (n <= 0) break;
                test::sendAll(fd, buf, size_t(n));
                total += size_t(n);
                piece = piece % 3001 + 997;
            }
        },
        kSmallSocketBuffer);
    Host host;
    Chunks consumer(&host, 1000);
    host.root = &consumer;
    Recorder r;
    auto c = TCPConnection::withRemoteHostName("127.0.0.1", peer.port());
    c->setDelegate(&r);
    r.onOpen = [&](TCPConnection& conn) { conn.setConsumer(&consumer); };
    ASSERT_TRUE(runUntil([&] { return c->isValid(); }));
    test::setSendBuffer(c->rawSocket(), kSmallSocketBuffer);
    bool sent = c->sendData(message);
    backedUp.open();
    ASSERT_TRUE(sent);
    EXPECT_GT(c->pendingOutput(), 0u);  // the socket could not take it all at once
    ASSERT_TRUE(runUntil([&] { return consumer.all.size() >= message.size() - message.size() % 1000; }));
    EXPECT_EQ(c->pendingOutput(), 0u);
    EXPECT_TRUE(std::equal(consumer.all.begin(), consumer.all.end(), message.begin()));
    EXPECT_EQ(consumer.calls, int(message.size() / 1000));
    EXPECT_TRUE(r.received.empty());  // the consumer read it all; the delegate saw none
    c->invalidate();
}

TEST(TCPConnection, PeerThatNeverReadsCannotStallOrSwellTheSender) {
    // The peer reads nothing until the sender is done. A send that blocked would wait for
    // it for ever; the peer gives up after a minute (closing, which ends such a wait) and
    // says so.
    test::Gate senderDone;
    std::atomic<bool> peerGaveUp{false};
    ScriptedPeer peer([&](int) { peerGaveUp = !senderDone.wait(std::chrono::seconds(60)); }, kSmallSocketBuffer);
    Recorder r;
    auto c = TCPConnection::withRemoteHostName("127.0.0.1", peer.port());
    c->setDelegate(&r);
    ASSERT_TRUE(runUntil([&] { return c->isValid(); }));
    test::setSendBuffer(c->rawSocket(), kSmallSocketBuffer);
    const Bytes block(8 * 1024 * 1024, 0x55);
    bool ok = true;
    int sent = 0;
    while (ok && sent < 20) {
        ok = c->sendData(block);
        sent += ok;
    }
    senderDone.open();
    EXPECT_FALSE(peerGaveUp);  // never blocked
    EXPECT_FALSE(ok);
    // All but what the two small socket buffers took was queued, up to the bound.
    EXPECT_LE(size_t(sent) * block.size(), TCPConnection::kMaxPendingOutput + 1024 * 1024);
    EXPECT_GE(size_t(sent) * block.size(), TCPConnection::kMaxPendingOutput - block.size());
    EXPECT_FALSE(c->isValid());
    EXPECT_EQ(r.events, (std::vector<std::string>{"open", "close"}));
    EXPECT_EQ(c->pendingOutput(), 0u);
}

// A server that never pauses must not keep the connection's thread to itself: whatever
// else waits on its run loop (sends, timers, the disconnect) still gets its turn.
TEST(TCPConnection, AServerThatNeverPausesLeavesTheLoopTurning) {
    struct Counting : DataConsumer {
        explicit Counting(ConsumerHost* h) : DataConsumer(h) { setExpectedLength(1); }
        size_t bytes = 0;
        bool consumeBytes(const uint8_t*, int32_t len) override {
            bytes += size_t(len);
            return true;
        }
    };
    struct CountingDelegate : TCPConnectionDelegate {
        size_t bytes = 0;
        uint64_t implementedConnectionOperations() const override { return kConnectionDidReceiveData; }
        void connectionDidReceiveData(TCPConnection&, const Bytes* d) override { bytes += d ? d->size() : 0; }
    };
    for (bool withConsumer : {true, false}) {
        SCOPED_TRACE(withConsumer ? "consumer" : "delegate");
        std::atomic<bool> stop{false}, floodOver{false};
        ScriptedPeer peer([&](int fd) {
            const Bytes block(64 * 1024, 0x42);
            // Bounded only so that a loop that never turns cannot keep the test for ever.
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!stop && std::chrono::steady_clock::now() < until && test::sendAll(fd, block.data(), block.size())) {
            }
            floodOver = true;
        });
        Host host;
        Counting consumer(&host);
        host.root = &consumer;
        CountingDelegate d;
        auto c = TCPConnection::withRemoteHostName("127.0.0.1", peer.port());
        c->setDelegate(&d);
        if (withConsumer) c->setConsumer(&consumer);
        ASSERT_TRUE(runUntil([&] { return c->isValid(); }));
        ASSERT_TRUE(runUntil([&] { return consumer.bytes + d.bytes > 1000; }));
        bool ran = false, ranDuringFlood = false;
        RunLoop::current().perform([&] {
            ran = true;
            ranDuringFlood = !floodOver;
        });
        EXPECT_TRUE(runUntil([&] { return ran; }));
        EXPECT_TRUE(ranDuringFlood);
        stop = true;
        c->invalidate();
    }
}

TEST(TCPConnection, ReadBufferDoublesWhenAReadFillsIt) {
    const size_t total = TCPConnection::kInitialReadBufferLength + 8928;
    test::Gate go;
    ScriptedPeer peer([&](int fd) {
        if (!go.wait(std::chrono::seconds(60))) return;
        Bytes b = pattern(total, 9);
        test::sendAll(fd, b.data(), b.size());
        test::recvSome(fd, 1, 60000);
    });
    // A socket with room for everything at once, sized before it connects so that the
    // window it offers lets the peer send it all.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    int rcvbuf = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(peer.port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    Recorder r;
    auto c = TCPConnection::withSocketHandle(fd);
    c->setDelegate(&r);
    ASSERT_TRUE(runUntil([&] { return c->isValid(); }));
    EXPECT_EQ(c->startLength(), TCPConnection::kInitialReadBufferLength);
    go.open();
    // Wait (without turning the loop) until everything is waiting in the socket, so the
    // first read fills the buffer and the second does not.
    auto waitingBytes = [&] {
        int avail = 0;
        ioctl(c->rawSocket(), FIONREAD, &avail);
        return size_t(avail);
    };
    for (int i = 0; i < 6000 && waitingBytes() < total; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(waitingBytes(), total);
    ASSERT_TRUE(runUntil([&] { return r.received.size() >= total; }));
    EXPECT_EQ(r.received, pattern(total, 9));
    EXPECT_EQ(c->startLength(), 2 * TCPConnection::kInitialReadBufferLength);
    c->invalidate();
}

// Runs the python companion-server stand-in; `port` is its port, or 0. It ends by itself
// once the client has gone.
struct EchoProcess {
    test::Child process;
    int port = 0;
    std::string log;
    EchoProcess(const std::string& key, const std::string& logPath) : log(logPath) {
        process = test::spawn({"python3", QUENLO_SOURCE_DIR "/tests/integration/transport/aes_ctr_echo.py", key, logPath},
                              {}, logPath + ".out");
        test::waitFor(
            [&] {
                std::ifstream in(logPath + ".out");
                std::string line;
                if (std::getline(in, line) && !in.eof()) port = std::atoi(line.c_str());
                return port != 0 || process.ended();
            });
    }
    ~EchoProcess() { process.wait(5); }
};

TEST(TCPConnection, EncryptedEchoAgainstAnIndependentCipher) {
    namespace fs = std::filesystem;
    char dir[] = "/tmp/ql-aes-echo-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    UserDefaults::setStandardPath(std::string(dir) + "/defaults.plist");

    struct Case {
        const char* name;
        std::string key;  // "" leaves the setting unset: the shared default
    };
    for (const Case& tc : {Case{"default key", ""}, Case{"key from the setting", "Zq9!k2#Lm0@pX7&w"}}) {
        SCOPED_TRACE(tc.name);
        if (tc.key.empty())
            UserDefaults::standard().removeObjectForKey(AESStreamEncryptor::kKeyDefaultsKey);
        else
            UserDefaults::standard().setObject(AESStreamEncryptor::kKeyDefaultsKey, tc.key);
        std::string key = tc.key.empty() ? AESStreamEncryptor::kDefaultKey : tc.key;
        EchoProcess echo(key, std::string(dir) + "/log-" + std::to_string(tc.key.size()));
        ASSERT_GT(echo.port, 0);

        // Messages of awkward sizes: mid-block ends, one byte, several blocks, large.
        std::vector<Bytes> messages;
        Bytes all;
        unsigned seed = 20;
        for (size_t n : {5, 20, 1, 16, 17, 4095, 100000, 3}) {
            messages.push_back(pattern(n, seed++));
            all.insert(all.end(), messages.back().begin(), messages.back().end());
        }
        Host host;
        Chunks consumer(&host, 1);
        host.root = &consumer;
        Recorder r;
        auto c = TCPConnection::withRemoteHostName("127.0.0.1", uint16_t(echo.port));
        c->setUseEncryption(true);
        ASSERT_NE(c->streamEncryptor(), nullptr);
        c->setDelegate(&r);
        r.onOpen = [&](TCPConnection& conn) { conn.setConsumer(&consumer); };
        ASSERT_TRUE(runUntil([&] { return c->isValid(); }));
        for (auto& m : messages) ASSERT_TRUE(c->sendData(m));
        ASSERT_TRUE(runUntil([&] { return consumer.all.size() >= all.size(); }));
        EXPECT_EQ(consumer.all, all);  // decrypted what the peer encrypted
        c->invalidate();
        ASSERT_TRUE(runUntil(
            [&] {
                std::error_code ec;
                return fs::file_size(echo.log, ec) >= all.size();
            }));
        std::ifstream f(echo.log, std::ios::binary);
        Bytes logged((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        EXPECT_EQ(logged, all);  // the peer decrypted what we encrypted
    }
    UserDefaults::standard().removeObjectForKey(AESStreamEncryptor::kKeyDefaultsKey);
    fs::remove_all(dir);
}

TEST(TCPConnection, DontReadOnlyTellsThatBytesAreWaiting) {
    test::Gate more;
    ScriptedPeer peer([&](int fd) {
        test::sendAll(fd, "abc", 3);
        if (!more.wait(std::chrono::seconds(60))) return;
        test::sendAll(fd, "defg", 4);
        test::recvSome(fd, 1, 60000);
    });
    Recorder r;
    auto c = TCPConnection::withRemoteHostName("127.0.0.1", peer.port());
    c->setDontRead(true);
    c->setDelegate(&r);
    ASSERT_TRUE(runUntil([&] { return r.waitingNotices > 0; }));
    // Left unread, the bytes stay in the socket; notices go on, but not on every turn.
    ASSERT_TRUE(runUntil([&] { return r.waitingNotices >= 2; }));
    int seen = r.waitingNotices;
    RunLoop::current().runFor(0.3);
    EXPECT_LE(r.waitingNotices - seen, 20);  // one look per 20 ms at most
    uint8_t buf[16];
    EXPECT_EQ(recv(c->rawSocket(), buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT), 3);
    EXPECT_TRUE(r.received.empty());
    // The delegate reads them itself; then silence until more arrive.
    r.onWaiting = [&](TCPConnection& conn) {
        ssize_t n = recv(conn.rawSocket(), buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) r.received.insert(r.received.end(), buf, buf + n);
    };
    ASSERT_TRUE(runUntil([&] { return r.received.size() == 3; }));
    int before = r.waitingNotices;
    RunLoop::current().runFor(0.2);
    EXPECT_EQ(r.waitingNotices, before);
    more.open();
    ASSERT_TRUE(runUntil([&] { return r.received.size() == 7; }));
    EXPECT_EQ(std::string(r.received.begin(), r.received.end()), "abcdefg");
    c->invalidate();
}

// The look again at bytes the delegate left unread is pacing, not a time-out: it comes on
// the real clock while the loop's clock stands still (a test's clock, which moves only
// once the state the test waits for has come). Bytes that arrive after the delegate has
// taken the first ones by other means are told.
TEST(TCPConnection, BytesLeftUnreadAreLookedAtAgainWhileTheLoopsClockStandsStill) {
    struct HeldClock {
        HeldClock() { RunLoop::current().setClock(std::make_shared<ManualClock>()); }
        ~HeldClock() { RunLoop::current().setClock(std::make_shared<SystemClock>()); }
    } held;
    test::Gate more;
    ScriptedPeer peer([&](int fd) {
        test::sendAll(fd, "abc", 3);
        if (!more.wait(std::chrono::seconds(600))) return;
        test::sendAll(fd, "defg", 4);
        test::recvSome(fd, 1, 600000);
    });
    struct OpenOnExit {
        test::Gate& gate;
        ~OpenOnExit() { gate.open(); }
    } opener{more};
    Recorder r;
    auto c = TCPConnection::withRemoteHostName("127.0.0.1", peer.port());
    c->setDontRead(true);
    c->setDelegate(&r);
    ASSERT_TRUE(runUntil([&] { return r.waitingNotices > 0; }));
    // Not read when told; taken a moment later, as a reader that could not take them then
    // does once it can.
    uint8_t buf[16];
    ASSERT_EQ(recv(c->rawSocket(), buf, sizeof buf, MSG_DONTWAIT), 3);
    r.received.assign(buf, buf + 3);
    r.onWaiting = [&](TCPConnection& conn) {
        ssize_t n = recv(conn.rawSocket(), buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) r.received.insert(r.received.end(), buf, buf + n);
    };
    more.open();
    EXPECT_TRUE(runUntil([&] { return r.received.size() == 7; })) << "the bytes that came next were never told";
    EXPECT_EQ(std::string(r.received.begin(), r.received.end()), "abcdefg");
    c->invalidate();
}

TEST(TCPConnection, FailureKindsGiveTheirTextAndNeverHang) {
    // A listener whose accept queue is full: further connects get no answer.
    test::FullListener full = test::fullListener();
    ASSERT_TRUE(full.ok());
    const uint16_t fullPort = full.port;
    // A name the resolver refuses locally (a label longer than 63 characters).
    const std::string badName = std::string(70, 'x') + ".invalid";

    struct Case {
        const char* name;
        std::function<std::shared_ptr<TCPConnection>()> make;
        ConnectionFailure failure;
        const char* textStart;
    };
    const Case cases[] = {
        {"refused", [] { return TCPConnection::withRemoteHostName("127.0.0.1", test::closedPort()); },
         ConnectionFailure::Refused, "Connection refused.  You may have a firewall blocking access."},
        {"timed out", [&] { return TCPConnection::withRemoteHostName("127.0.0.1", fullPort, 1.0); },
         ConnectionFailure::TimedOut, "Connection timed out.  Please check your connectivity"},
        {"name not found", [&] { return TCPConnection::withRemoteHostName(badName, 5900); },
         ConnectionFailure::HostNotFound, "The computer's name could not be found."},
        // The kernel refuses a TCP connect to a multicast group before sending anything.
        {"unreachable", [] { return TCPConnection::withRemoteHostName("224.0.0.1", 5900); },
         ConnectionFailure::HostUnreachable, "The computer cannot be reached."},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        ShownTexts shown;
        Recorder r;
        auto c = tc.make();
        ASSERT_TRUE(c);
        c->setDelegate(&r);
        ASSERT_TRUE(runUntil([&] { return r.ended(); }));
        EXPECT_EQ(r.events, (std::vector<std::string>{"fail"}));
        EXPECT_EQ(c->failure(), tc.failure);
        ASSERT_EQ(shown.texts.size(), 1u);
        EXPECT_EQ(shown.texts[0].rfind(tc.textStart, 0), 0u) << shown.texts[0];
        EXPECT_FALSE(c->isValid());
    }
    full.close();
}

TEST(TCPConnection, ResetByThePeerAfterOpening) {
    test::Gate opened;
    ScriptedPeer peer([&](int fd) {
        opened.wait(std::chrono::seconds(60));
        linger lg{1, 0};  // close with a reset
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    });
    ShownTexts shown;
    Recorder r;
    r.onOpen = [&](TCPConnection&) { opened.open(); };
    auto c = TCPConnection::withRemoteHostName("127.0.0.1", peer.port());
    c->setDelegate(&r);
    ASSERT_TRUE(runUntil([&] { return r.ended(); }));
    EXPECT_EQ(r.events, (std::vector<std::string>{"open", "close"}));
    EXPECT_EQ(c->failure(), ConnectionFailure::Reset);
    ASSERT_EQ(shown.texts.size(), 1u);
    EXPECT_EQ(shown.texts[0].rfind("The connection was reset", 0), 0u);
}

TEST(TCPConnection, ErrorClassification) {
    struct Case {
        StreamError error;
        ConnectionFailure failure;
    };
    const Case cases[] = {
        {{StreamError::Posix, ETIMEDOUT}, ConnectionFailure::TimedOut},
        {{StreamError::Posix, ECONNREFUSED}, ConnectionFailure::Refused},
        {{StreamError::Posix, EHOSTUNREACH}, ConnectionFailure::HostUnreachable},
        {{StreamError::Posix, ENETUNREACH}, ConnectionFailure::HostUnreachable},
        {{StreamError::Resolver, EAI_NONAME}, ConnectionFailure::HostNotFound},
        {{StreamError::Resolver, EAI_AGAIN}, ConnectionFailure::HostNotFound},
        {{StreamError::Posix, ECONNRESET}, ConnectionFailure::Reset},
        {{StreamError::Posix, EPIPE}, ConnectionFailure::Reset},
        {{StreamError::Posix, EIO}, ConnectionFailure::Other},
        {{StreamError::None, 0}, ConnectionFailure::None},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TCPConnection::classify(c.error), c.failure) << c.error.domain << "/" << c.error.code;
        bool hasText = c.failure != ConnectionFailure::Other && c.failure != ConnectionFailure::None;
        EXPECT_EQ(!TCPConnection::textForFailure(c.failure).empty(), hasText);
    }
}

TEST(TCPConnection, NoConnectionWithoutAnAddress) {
    EXPECT_EQ(TCPConnection::withRemoteAddress(nullptr), nullptr);
    SocketAddress empty;
    EXPECT_EQ(TCPConnection::withRemoteAddress(&empty), nullptr);
    EXPECT_EQ(TCPConnection::withSocketHandle(-1), nullptr);
}

}  // namespace
}  // namespace ql
