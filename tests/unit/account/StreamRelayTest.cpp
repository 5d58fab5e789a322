// The relay between the loopback connection and the tunnel, over scripted streams: flow
// control with fixed buffers, partial writes, what a close does to the other direction,
// and the drain that ends an idle half-closed relay.
#include <gtest/gtest.h>
#include <glib.h>

#include <deque>
#include <string>

#include "account/tunnel/StreamRelay.h"

using namespace ql::tunnel;

namespace {

class FakeStream : public StreamInterface {
public:
    StreamState state = SS_OPEN;
    std::string inbox;    // what Read hands out
    std::string written;  // what Write took
    size_t writeRoom = SIZE_MAX;  // bytes Write takes before it blocks
    bool eos = false;             // Read reports SR_EOS once inbox is empty
    bool zeroReads = false;       // Read reports success with no byte
    bool shutWrite = false;
    bool closed = false;
    int* deleted = nullptr;
    ~FakeStream() override {
        if (deleted) ++*deleted;
    }

    StreamState GetState() const override { return state; }
    StreamResult Read(void* buf, size_t len, size_t* read, int*) override {
        if (zeroReads) {
            *read = 0;
            return SR_SUCCESS;
        }
        if (inbox.empty()) return eos ? SR_EOS : SR_BLOCK;
        size_t n = std::min(len, inbox.size());
        inbox.copy(static_cast<char*>(buf), n);
        inbox.erase(0, n);
        *read = n;
        return SR_SUCCESS;
    }
    StreamResult Write(const void* data, size_t len, size_t* w, int*) override {
        if (writeRoom == 0) return SR_BLOCK;
        size_t n = std::min(len, writeRoom);
        written.append(static_cast<const char*>(data), n);
        if (writeRoom != SIZE_MAX) writeRoom -= n;
        *w = n;
        return SR_SUCCESS;
    }
    void Close() override {
        closed = true;
        state = SS_CLOSED;
    }
    void ShutdownWrite() override { shutWrite = true; }
    void raise(int events, int error = 0) { SignalEvent(this, events, error); }
};

struct Relay : ::testing::Test {
    GMainContext* ctx = g_main_context_new();
    FakeStream* sock = new FakeStream;
    FakeStream* tun = new FakeStream;
    std::unique_ptr<StreamRelay> relay;
    int closes = 0, lastError = -1;

    void SetUp() override {
        g_main_context_push_thread_default(ctx);
        relay = std::make_unique<StreamRelay>(sock, tun, 4096);
        relay->SignalClosed.connect([this](StreamRelay*, int e) {
            ++closes;
            lastError = e;
        });
    }
    void TearDown() override {
        relay.reset();
        g_main_context_pop_thread_default(ctx);
        g_main_context_unref(ctx);
    }
    // Runs the context until pred holds (timers included), at most `seconds`.
    bool spin(const std::function<bool()>& pred, double seconds) {
        gint64 end = g_get_monotonic_time() + gint64(seconds * 1e6);
        while (!pred() && g_get_monotonic_time() < end) g_main_context_iteration(ctx, FALSE), g_usleep(1000);
        return pred();
    }
};

TEST_F(Relay, BuffersWhileTheTunnelBlocksAndKeepsOrder) {
    std::string data;
    for (int i = 0; i < 10000; ++i) data += char('a' + i % 26);
    sock->inbox = data;
    tun->writeRoom = 1000;
    relay->Start();
    // The tunnel took 1000; the buffer was filled again behind them and holds 4096, and
    // the socket is read no further.
    EXPECT_EQ(tun->written, data.substr(0, 1000));
    EXPECT_EQ(sock->inbox.size(), data.size() - 1000 - 4096);
    tun->writeRoom = SIZE_MAX;
    tun->raise(SE_WRITE);
    EXPECT_EQ(tun->written, data);
    EXPECT_EQ(closes, 0);
}

TEST_F(Relay, TunnelBytesGoFirstOnATunnelEvent) {
    relay->Start();
    tun->inbox = "from peer";
    sock->inbox = "from app";
    tun->raise(SE_READ);
    EXPECT_EQ(sock->written, "from peer");
    EXPECT_EQ(tun->written, "from app");
}

TEST_F(Relay, EndOfStreamAloneDoesNotClose) {
    sock->eos = true;
    relay->Start();
    EXPECT_EQ(closes, 0);
    // The other side hears that nothing more comes, and may still send.
    EXPECT_TRUE(tun->shutWrite);
    tun->inbox = "late answer";
    tun->raise(SE_READ);
    EXPECT_EQ(sock->written, "late answer");
    EXPECT_EQ(closes, 0);
}

TEST_F(Relay, CloseDeliversWhatWaitsThenClosesBoth) {
    relay->Start();
    sock->writeRoom = 0;
    tun->inbox = "0123456789";
    tun->raise(SE_READ);
    EXPECT_EQ(sock->written, "");
    // The tunnel ends: its ten bytes still go to the socket, then both close.
    sock->writeRoom = SIZE_MAX;
    tun->state = SS_CLOSED;
    tun->raise(SE_CLOSE, 0);
    EXPECT_EQ(sock->written, "0123456789");
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(lastError, 0);
    EXPECT_TRUE(sock->closed);
    EXPECT_TRUE(tun->closed);
}

// The tunnel ends while the loopback side is behind: its buffer is full and the tunnel
// still holds bytes that were never read. Everything it received reaches the socket, in
// order, before the relay closes; the last bytes may go only once the socket takes more.
TEST_F(Relay, ATunnelThatEndsWhileTheSocketIsBehindIsReadToItsEnd) {
    std::string data;
    for (int i = 0; i < 4100; ++i) data += char('A' + i % 23);
    struct Case {
        const char* name;
        size_t roomAtClose;  // what the socket takes when the close arrives
        bool eos;            // the closed tunnel says SR_EOS once empty (else SR_BLOCK)
    } cases[] = {{"socket keeps up at the close", SIZE_MAX, true},
                 {"socket still behind at the close", 100, true},
                 {"closed tunnel blocks once empty", 100, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sock = new FakeStream;
        tun = new FakeStream;
        closes = 0;
        relay = std::make_unique<StreamRelay>(sock, tun, 4096);
        relay->SignalClosed.connect([this](StreamRelay*, int e) {
            ++closes;
            lastError = e;
        });
        relay->Start();
        sock->writeRoom = 0;
        tun->inbox = data;
        tun->raise(SE_READ);
        ASSERT_EQ(tun->inbox.size(), 4u) << "the relay's buffer holds 4096, the tunnel the rest";
        sock->writeRoom = c.roomAtClose;
        tun->eos = c.eos;
        tun->state = SS_CLOSED;
        tun->raise(SE_CLOSE, 0);
        if (c.roomAtClose != SIZE_MAX) {
            EXPECT_EQ(closes, 0) << "closed with bytes still to deliver";
            sock->writeRoom = SIZE_MAX;
            sock->raise(SE_WRITE);
        }
        EXPECT_EQ(sock->written.size(), data.size());
        EXPECT_TRUE(sock->written == data);
        EXPECT_EQ(closes, 1);
        EXPECT_EQ(lastError, 0);
        EXPECT_TRUE(sock->closed);
    }
}

TEST_F(Relay, HalfClosedRelayDrainsThenEndsWhenIdle) {
    relay->Start();
    sock->eos = true;
    sock->raise(SE_CLOSE);
    EXPECT_EQ(closes, 0);
    // The answer keeps coming for a while: each piece restarts the idle period.
    for (int i = 0; i < 3; ++i) {
        tun->inbox = "part" + std::to_string(i);
        tun->raise(SE_READ);
    }
    EXPECT_EQ(sock->written, "part0part1part2");
    EXPECT_EQ(closes, 0);
    // Then nothing more: the relay closes after the idle period.
    EXPECT_TRUE(spin([&] { return closes == 1; }, StreamRelay::kDrainSeconds + 10));
    EXPECT_TRUE(tun->closed);
}

TEST_F(Relay, ZeroByteReadsAreNoProgress) {
    sock->zeroReads = true;
    relay->Start();  // must return: a read of nothing does not loop
    EXPECT_EQ(tun->written, "");
    EXPECT_EQ(closes, 0);
}

TEST(RelayOwnership, DestroyingTheRelayDestroysBothStreams) {
    int deleted = 0;
    auto* a = new FakeStream;
    auto* b = new FakeStream;
    a->deleted = b->deleted = &deleted;
    {
        StreamRelay r(a, b, 64);
    }
    EXPECT_EQ(deleted, 2);
}

}  // namespace
