// The byte-consumer loop: exact-length delivery whatever the segmentation, the NO
// re-offer, zero-length steps, read sizing, progress, size limits and the session-wide
// pause on a stream error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "session/rfb/DataConsumer.h"

namespace ql {
namespace {

// Drives DataConsumer with hand-built byte streams and checks what reaches consumeBytes, how large
// each read request is and how failures show. FakeHost stands in for the session and records
// progress, alerts and the disconnection flag. RecordConsumer is the usual consumer, a small state
// machine for framed records, and ChunkedSource feeds it through receiveWith in pieces of chosen
// size. A test sets host.root to the outermost consumer and gives the first length with start() or
// setExpectedLength() before feeding bytes, except where a zero-length first step is the point.
// Errors are observed through the host's alerts and the consumer's state.
struct FakeHost : ConsumerHost {
    bool isConnected = true;
    bool firstUpdate = false;
    std::vector<int> percents;
    std::vector<std::pair<std::string, std::string>> alerts;
    bool expectingDisconnection = false;
    DataConsumer* root = nullptr;
    std::vector<uint8_t> sent;

    bool connected() const override { return isConnected; }
    bool getFirstGrapicUpdateBeingReceived() const override { return firstUpdate; }
    void setPercentReceived(int p) override { percents.push_back(p); }
    void connectionErrorWithTitle(const std::string& t, const std::string& x) override { alerts.push_back({t, x}); }
    void setWasExpectingDisconnection(bool b) override { expectingDisconnection = b; }
    DataConsumer* consumer() override { return root; }
    void sendData(const uint8_t* b, size_t n) override { sent.insert(sent.end(), b, b + n); }
};

// Records framed as: type (1 byte), 3-byte big-endian body length, body. The header is
// read first and then, through a NO answer, the whole record including the header; a
// zero-length step follows every record. Type 0xFF fails the stream, 0xFE asks for a
// length beyond the limit.
class RecordConsumer : public DataConsumer {
public:
    using DataConsumer::DataConsumer;
    // Comparing whole records, not just bodies, shows that the four header bytes really were
    // offered twice and not dropped by the NO answer.
    std::vector<std::string> records;  // whole records: the NO answer re-offers the header
    int ticks = 0;                     // zero-length steps run

    // Must run before the first byte arrives, because state 0 reads b[0] to b[3] without looking
    // at len.
    void start() { setExpectedLength(4); }

    bool consumeBytes(const uint8_t* b, int32_t len) override {
        switch (state()) {
        case 0: {
            EXPECT_EQ(len, 4);
            if (b[0] == 0xFF) {
                // streamError moves the consumer to kStateFailed. The true returned next does not
                // consume the header: FailingPartPausesTheWholeSession still finds those four
                // bytes in the buffer.
                streamError("bad record");
                return true;
            }
            if (b[0] == 0xFE) {
                // The sum is taken in 64 bits, so a length just past the limit arrives intact and
                // is refused there, which leaves the consumer in kStateFailed.
                setExpectedLength(int64_t(kMaxExpectedLength) + 1);
                return true;
            }
            // For example, the header 01 00 01 04 gives n = 260, so the next offer must be 264
            // bytes long. With n = 0 the length stays 4 and the same header comes back in state 1.
            int32_t n = (b[1] << 16) | (b[2] << 8) | b[3];
            // State and length both have to change before the NO answer. With the state still 0,
            // the re-offered bytes would be parsed as a header again.
            setState(1);
            setExpectedLength(4 + n);
            return false;  // offer the header again, with the body
        }
        case 1:
            records.emplace_back(reinterpret_cast<const char*>(b), size_t(len));
            setState(2);
            // Asks for a step that needs no bytes. The loop has to run it at once, even when the
            // record just taken was the last thing in the buffer.
            setExpectedLength(0);
            return true;
        case 2:
            EXPECT_EQ(len, 0);
            ++ticks;
            setState(0);
            setExpectedLength(4);
            return true;
        }
        // Reached in states other than 0, 1 and 2, where nothing is taken.
        return false;
    }
};

// Builds one framed record. The length field holds 24 bits, so a body must be shorter than 16 MiB;
// 5000 bytes, for instance, are written as 00 13 88.
std::string record(uint8_t type, const std::string& body) {
    std::string r;
    r.push_back(char(type));
    r.push_back(char((body.size() >> 16) & 0xFF));
    r.push_back(char((body.size() >> 8) & 0xFF));
    r.push_back(char(body.size() & 0xFF));
    return r + body;
}

std::string sampleStream(std::vector<std::string>* expected) {
    // The bodies include an empty one, for which header and whole record have the same length, and
    // two longer than 255 bytes, which need more than the lowest length byte. In total the stream
    // is 5301 bytes.
    std::vector<std::string> recs = {record(1, "hello"), record(2, ""), record(3, std::string(5000, 'x')),
                                     record(4, "0123456789abcdef"), record(5, std::string(260, '\x7f'))};
    std::string all;
    for (auto& r : recs) all += r;
    if (expected) *expected = recs;
    return all;
}

// A byte source handing out at most `chunk(i)` bytes per read: TCP segmentation.
struct ChunkedSource {
    std::string bytes;
    size_t pos = 0;
    // Called once for each read that still has data, so a generator based on rng gives a new size
    // each time. It must return at least 1, or the loops that wait for pos to reach the end would
    // not finish.
    std::function<size_t()> nextChunk;
    // The size requested by each read, kept because it shows how much buffer space the consumer
    // was ready to fill.
    std::vector<size_t> asked;

    long read(uint8_t* buf, size_t max) {
        // Noted before the end check, so a read that finds no data left is recorded as well.
        asked.push_back(max);
        if (pos >= bytes.size()) return 0;
        size_t n = std::min({max, bytes.size() - pos, nextChunk()});
        std::memcpy(buf, bytes.data() + pos, n);
        pos += n;
        return long(n);
    }
};

TEST(DataConsumer, SameRecordsWhateverTheSegmentation) {
    std::vector<std::string> expected;
    const std::string stream = sampleStream(&expected);
    // The fixed seed makes the random splits repeatable. The cases share one generator, so adding
    // or reordering cases changes the pieces that later ones see.
    std::mt19937 rng(7);

    struct Case {
        const char* name;
        std::function<void(RecordConsumer&)> feed;
    };
    // The first three cases push bytes in with receiveBytes; the last two let the consumer pull
    // them through receiveWith. Both routes must end with identical records.
    std::vector<Case> cases = {
        {"objects, all at once",
         [&](RecordConsumer& c) { c.receiveBytes(reinterpret_cast<const uint8_t*>(stream.data()), stream.size()); }},
        {"objects, one byte at a time",
         [&](RecordConsumer& c) {
             for (char ch : stream) c.receiveBytes(reinterpret_cast<const uint8_t*>(&ch), 1);
         }},
        {"objects, random pieces",
         [&](RecordConsumer& c) {
             size_t pos = 0;
             while (pos < stream.size()) {
                 // Gives 1 to 700 bytes, cut to what is left. The added 1 keeps a piece from being
                 // empty, so pos advances each time.
                 size_t n = std::min<size_t>(stream.size() - pos, 1 + rng() % 700);
                 c.receiveBytes(reinterpret_cast<const uint8_t*>(stream.data() + pos), n);
                 pos += n;
             }
         }},
        {"stream reads, one byte each",
         [&](RecordConsumer& c) {
             ChunkedSource src{stream, 0, [] { return size_t(1); }, {}};
             while (src.pos < stream.size())
                 ASSERT_GE(c.receiveWith([&](uint8_t* b, size_t m) { return src.read(b, m); }, nullptr), 0);
         }},
        {"stream reads, random partial reads",
         [&](RecordConsumer& c) {
             ChunkedSource src{stream, 0, [&] { return size_t(1 + rng() % 3000); }, {}};
             while (src.pos < stream.size())
                 ASSERT_GE(c.receiveWith([&](uint8_t* b, size_t m) { return src.read(b, m); }, nullptr), 0);
         }},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        FakeHost host;
        RecordConsumer c(&host);
        host.root = &c;
        c.start();
        tc.feed(c);
        EXPECT_EQ(c.records, expected);
        // Five records mean five zero-length steps. A missing tick would show a step left waiting
        // for further input, an extra one a step run twice.
        EXPECT_EQ(c.ticks, int(expected.size()));
        // State 0 with an empty buffer means the stream ended exactly on a record boundary, with
        // the last zero-length step already done.
        EXPECT_EQ(c.state(), 0);
        EXPECT_EQ(c.buffered(), 0);
        EXPECT_TRUE(host.alerts.empty());
    }
}

TEST(DataConsumer, ReadsAskForTheMissingBytesOrTheReadAhead) {
    FakeHost host;
    RecordConsumer c(&host);
    host.root = &c;
    c.start();
    const size_t big = 3 * size_t(DataConsumer::kReadAhead);
    // The first two records take 260 and 5 bytes. The third is longer than three read-aheads, so
    // it cannot arrive in one read of that size.
    const std::string stream = record(9, std::string(256, 'b')) + record(1, "z") + record(7, std::string(big, 'c'));
    ChunkedSource src{stream, 0, [] { return size_t(3); }, {}};
    auto readOnce = [&] { return c.receiveWith([&](uint8_t* b, size_t m) { return src.read(b, m); }, nullptr); };

    EXPECT_EQ(readOnce(), 3);  // a short read of the 4-byte header
    // Six bytes are now held: the header, which has been parsed, and two bytes of body. The header
    // says 256, hence the expected length of 260.
    EXPECT_EQ(readOnce(), 3);
    EXPECT_EQ(c.expectedLength(), 260);
    // Even with just 4 or 1 bytes missing, the request is the full read-ahead, which is what lets
    // one later read cover several records.
    EXPECT_EQ((std::vector<size_t>{size_t(DataConsumer::kReadAhead), size_t(DataConsumer::kReadAhead)}), src.asked);
    src.nextChunk = [] { return size_t(1) << 30; };
    // One read takes the rest of the first record, the whole second one and the next
    // header: small messages cost one read between them.
    EXPECT_EQ(readOnce(), int32_t(DataConsumer::kReadAhead));
    // With R for kReadAhead, 6 + R bytes have arrived and the first two records used 265, so R -
    // 259 bytes of the third are held and 2R + 263 are missing.
    ASSERT_EQ(c.records.size(), 2u);
    EXPECT_EQ(c.expectedLength(), int32_t(4 + big));
    // A part larger than the read-ahead is asked for in reads that double with what has
    // arrived of it (never more than is missing), so a declared length that is never sent
    // costs no memory.
    ASSERT_GT(c.expectedLength() - c.buffered(), DataConsumer::kReadAhead);
    int reads = 0;
    while (c.records.size() < 3 && reads < 10) {
        // Both values are taken before the read, since readOnce changes them and the expected size
        // depends on the state beforehand.
        const int32_t have = c.buffered(), missing = c.expectedLength() - have;
        // The first pass holds less than R, so it asks for R. The second holds 2R - 259 and misses
        // R + 263, so it asks for exactly the missing part, which gives the two reads checked
        // below.
        EXPECT_EQ(readOnce(), std::min(missing, std::max(have, DataConsumer::kReadAhead)));
        ++reads;
    }
    ASSERT_EQ(c.records.size(), 3u);
    EXPECT_EQ(reads, 2);
    // Drained: the next read lands at the start of the buffer again.
    EXPECT_EQ(c.validDataEnd(), 0);
}

// A stream that never drains completely (every read ends inside a record) keeps a buffer
// near one read plus the largest record, whatever the stream's length; a single large
// record's buffer is given back once the records are small again.
TEST(DataConsumer, ReceiveBufferStaysNearItsWorkingSize) {
    FakeHost host;
    RecordConsumer c(&host);
    host.root = &c;
    c.start();
    std::string stream;
    // Types run from 1 to 200, clear of 0xFE and 0xFF, which would fail the stream. Each record is
    // 1001 bytes and a read brings at most 1499; these share no factor, so nearly every read
    // leaves part of a record behind.
    for (int i = 0; i < 4000; ++i) stream += record(uint8_t(1 + i % 200), std::string(997, char('a' + i % 26)));
    const std::string large = record(9, std::string(20 * size_t(DataConsumer::kReadAhead) + 5, 'L'));
    std::string tailStream;
    for (int i = 0; i < 4000; ++i) tailStream += record(2, std::string(300, 'z'));
    ChunkedSource src{stream + large + tailStream, 0, [] { return size_t(1499); }, {}};
    int32_t largest = 0;
    size_t largeEnds = stream.size() + large.size();
    bool sawLarge = false;
    while (src.pos < src.bytes.size()) {
        ASSERT_GT(c.receiveWith([&](uint8_t* b, size_t m) { return src.read(b, m); }, nullptr), 0);
        // Sampled only while the small records are still arriving, so the buffer that the large
        // record needs does not count towards this maximum.
        if (src.pos < stream.size()) largest = std::max(largest, c.capacity());
        if (src.pos >= largeEnds) sawLarge = true;
    }
    ASSERT_TRUE(sawLarge);
    EXPECT_EQ(c.records.size(), 8001u);
    // Index 4000 follows the 4000 leading records, and 4000 more come after it, which makes 8001.
    // Comparing the content shows that growing the buffer kept the bytes in order.
    EXPECT_EQ(c.records[4000], large);
    EXPECT_LE(largest, 4 * DataConsumer::kReadAhead) << "the buffer grew with the stream";
    // The large record alone is over 20 read-aheads long, so a capacity of at most four shows its
    // buffer was released while the short records came in.
    EXPECT_LE(c.capacity(), 4 * DataConsumer::kReadAhead) << "the large record's buffer was kept";
}

TEST(DataConsumer, DeclaredLengthThatNeverArrivesCostsNoBuffer) {
    FakeHost host;
    RecordConsumer c(&host);
    host.root = &c;
    c.start();
    // Keeps the header, which declares a body of 4 MiB, and just 16 bytes of that body. The reads
    // bring 7, 7 and 6 bytes.
    std::string head = record(1, std::string(size_t(1) << 22, 'x')).substr(0, 20);
    ChunkedSource src{head, 0, [] { return size_t(7); }, {}};
    while (src.pos < head.size()) ASSERT_GT(c.receiveWith([&](uint8_t* b, size_t m) { return src.read(b, m); }, nullptr), 0);
    EXPECT_EQ(c.expectedLength(), 4 + (1 << 22));
    EXPECT_LE(c.capacity(), 2 * DataConsumer::kReadAhead);
    // Less than one read-ahead has arrived, so the doubling rule for large parts must not lift a
    // request above kReadAhead, whatever length was declared.
    for (size_t asked : src.asked) EXPECT_LE(asked, size_t(DataConsumer::kReadAhead));
}

TEST(DataConsumer, PausedConsumerWithItsBytesBufferedStillReads) {
    FakeHost host;
    RecordConsumer c(&host);
    host.root = &c;
    c.start();
    // Set after start() and before any read, so the header is already complete in the buffer but
    // must not be handed to consumeBytes.
    c.setNeedToWaitForUserInput(true);
    const std::string stream = record(1, "abcdefgh") + record(2, "ij");
    ChunkedSource src{stream, 0, [] { return size_t(100000); }, {}};
    auto readOnce = [&] { return c.receiveWith([&](uint8_t* b, size_t m) { return src.read(b, m); }, nullptr); };
    EXPECT_EQ(readOnce(), int32_t(stream.size()));
    EXPECT_EQ(src.asked.back(), size_t(DataConsumer::kReadAhead));
    EXPECT_TRUE(c.records.empty());
    // Resuming consumes where it stopped.
    c.setNeedToWaitForUserInput(false);
    // Works on the 18 bytes already buffered. No further read is needed, which matters when the
    // peer has nothing more to send.
    c.consumeData();
    EXPECT_EQ(c.records, (std::vector<std::string>{record(1, "abcdefgh"), record(2, "ij")}));
}

TEST(DataConsumer, ZeroLengthStepRunsWithoutInput) {
    struct Stepper : DataConsumer {
        using DataConsumer::DataConsumer;
        std::vector<int> seen;
        bool consumeBytes(const uint8_t*, int32_t len) override {
            seen.push_back(len);
            // Calls in states 0, 1 and 2 each ask for another empty step. The fourth, in state 3,
            // finishes, which gives the four zeros expected in seen.
            if (state() < 3) {
                setState(state() + 1);
                setExpectedLength(0);
            } else {
                setState(kStateDone);
                // Asking for one byte ends the loop, because the buffer is empty. Leaving the
                // length at 0 would make another step due straight away.
                setExpectedLength(1);
            }
            return true;
        }
    };
    FakeHost host;
    Stepper s(&host);
    host.root = &s;
    s.consumeData();  // nothing buffered, but the first step needs nothing
    EXPECT_EQ(s.seen, (std::vector<int>{0, 0, 0, 0}));
    EXPECT_EQ(s.state(), DataConsumer::kStateDone);
}

TEST(DataConsumer, OversizedAskFailsTheSessionWithoutAllocating) {
    FakeHost host;
    RecordConsumer c(&host);
    host.root = &c;
    c.start();
    std::string bad = record(1, "ok");
    // The explicit length is needed because the three zero bytes would otherwise end the literal
    // after its first character.
    bad += std::string("\xFE\0\0\0", 4);
    bad += record(2, "never");
    c.receiveBytes(reinterpret_cast<const uint8_t*>(bad.data()), bad.size());
    EXPECT_EQ(c.records, (std::vector<std::string>{record(1, "ok")}));
    EXPECT_EQ(c.state(), DataConsumer::kStateFailed);
    ASSERT_EQ(host.alerts.size(), 1u);
    EXPECT_EQ(host.alerts[0].first, "STREAM_ERROR");
    EXPECT_TRUE(host.expectingDisconnection);
    EXPECT_TRUE(c.needToWaitForUserInput());
    // Only 19 bytes were fed in, so a capacity under 1024 shows that the refused length was never
    // reserved.
    EXPECT_LT(c.capacity(), 1024);
    // A failed consumer consumes nothing more.
    EXPECT_EQ(c.receiveWith([](uint8_t*, size_t) -> long { return 0; }, nullptr), 0);
    EXPECT_EQ(c.records.size(), 1u);

    // The limit itself is allowed; one past it, or a negative length, is not.
    FakeHost h2;
    DataConsumer d(&h2);
    h2.root = &d;
    d.setExpectedLength(DataConsumer::kMaxExpectedLength);
    EXPECT_EQ(d.state(), 0);
    EXPECT_EQ(d.expectedLength(), DataConsumer::kMaxExpectedLength);
    // 1 << 40 has zeros in its low 32 bits, so narrowing it to int32_t before the check would turn
    // it into an acceptable length of 0.
    for (int64_t bad : {int64_t(DataConsumer::kMaxExpectedLength) + 1, int64_t(-1), int64_t(1) << 40}) {
        FakeHost h;
        DataConsumer e(&h);
        h.root = &e;
        e.setExpectedLength(bad);
        EXPECT_EQ(e.state(), DataConsumer::kStateFailed) << bad;
        EXPECT_EQ(h.alerts.size(), 1u) << bad;
    }
}

TEST(DataConsumer, FloodWhilePausedIsBoundedAndFailsOnce) {
    FakeHost host;
    RecordConsumer c(&host);
    host.root = &c;
    c.start();
    // While paused, nothing leaves the buffer, so each read adds to it until the limit is met.
    c.setNeedToWaitForUserInput(true);
    int32_t r = 0;
    int reads = 0;
    while ((r = c.receiveWith(
                [](uint8_t* b, size_t m) -> long {
                    std::memset(b, 1, m);
                    return long(m);
                },
                nullptr)) > 0)
        ++reads;
    // The loop would also stop on 0, so this tells a refusal apart from a source that merely had
    // nothing to give.
    EXPECT_EQ(r, -1);
    EXPECT_GT(reads, 1000);
    EXPECT_LE(c.buffered(), DataConsumer::kMaxBuffered);
    EXPECT_LE(c.capacity(), DataConsumer::kMaxBuffered);
    EXPECT_EQ(c.state(), DataConsumer::kStateFailed);
    // The alert belongs to the change into the failed state and not to each refused read;
    // otherwise a caller that keeps polling would pile up alerts.
    EXPECT_EQ(host.alerts.size(), 1u);
    // Further reads keep failing, without another alert.
    EXPECT_EQ(c.receiveWith([](uint8_t*, size_t m) -> long { return long(m); }, nullptr), -1);
    EXPECT_EQ(host.alerts.size(), 1u);
}

TEST(DataConsumer, ProgressStaysBetweenZeroAndHundred) {
    struct Big : DataConsumer {
        using DataConsumer::DataConsumer;
        bool consumeBytes(const uint8_t*, int32_t) override {
            // Replaces the length of 1000 as soon as the part is complete. The final 100 expected
            // below therefore has to be computed before the part is consumed.
            setExpectedLength(1);
            setState(kStateDone);
            return true;
        }
    };
    FakeHost host;
    host.firstUpdate = true;
    Big b(&host);
    host.root = &b;
    b.setExpectedLength(1000);
    std::string src(1000, 'q');
    size_t pos = 0;
    while (pos < src.size())
        pos += size_t(b.receiveWith(
            [&](uint8_t* d, size_t m) -> long {
                size_t n = std::min<size_t>(m, 250);
                std::memcpy(d, src.data() + pos, n);
                return long(n);
            },
            nullptr));
    // Each read brings 250 of the 1000 bytes, so the share held rises by a quarter each time.
    EXPECT_EQ(host.percents, (std::vector<int>{25, 50, 75, 100}));

    // More bytes than asked for (a 4096-byte read over an already complete part), and a
    // zero-length need: never above 100, never a division by zero.
    FakeHost h2;
    h2.firstUpdate = true;
    RecordConsumer c(&h2);
    h2.root = &c;
    c.start();
    // Pausing keeps the 4-byte need in place while three reads pile up far more than that, so a
    // plain ratio would go well over 100.
    c.setNeedToWaitForUserInput(true);
    for (int i = 0; i < 3; ++i)
        c.receiveWith([](uint8_t* d, size_t m) -> long { return std::memset(d, 0, m), long(m); }, nullptr);
    FakeHost h3;
    h3.firstUpdate = true;
    DataConsumer z(&h3);
    h3.root = &z;
    // This consumer never had a length set, so its need is still zero when bytes arrive.
    z.setNeedToWaitForUserInput(true);
    z.receiveWith([](uint8_t* d, size_t m) -> long { return std::memset(d, 0, m), long(m); }, nullptr);
    std::vector<int> all = h2.percents;
    all.insert(all.end(), h3.percents.begin(), h3.percents.end());
    // Without this, the range checks below would pass even if no progress had been reported.
    ASSERT_FALSE(all.empty());
    for (int p : all) {
        EXPECT_GE(p, 0);
        EXPECT_LE(p, 100);
    }
}

// A root that forwards to one part, in the manner of the session's root consumer.
class Root : public DataConsumer {
public:
    // Copies the part's length on construction, so the part must already have been started. The
    // part is not owned and has to outlive this object.
    Root(ConsumerHost* h, DataConsumer* part) : DataConsumer(h), part_(part) { setExpectedLength(part->expectedLength()); }
    bool consumeBytes(const uint8_t* b, int32_t len) override {
        bool r = part_->consumeBytes(b, len);
        // Checked before the length is copied: a failed part has no next step to ask for, and the
        // failure must become the root's own state to stop its loop.
        if (part_->state() == kStateFailed) {
            setState(kStateFailed);
            return true;
        }
        // Done after each step, because the part sets its next length on itself while the root's
        // loop goes by the root's length. Returning r unchanged passes the part's NO on, so the
        // header is offered again.
        setExpectedLength(part_->expectedLength());
        return r;
    }

private:
    DataConsumer* part_;
};

TEST(DataConsumer, FailingPartPausesTheWholeSession) {
    FakeHost host;
    RecordConsumer part(&host);
    part.start();
    Root root(&host, &part);
    host.root = &root;
    std::string s = record(1, "a") + std::string("\xFF\0\0\0", 4) + record(2, "b");
    root.receiveBytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    EXPECT_EQ(part.records, (std::vector<std::string>{record(1, "a")}));
    EXPECT_EQ(part.state(), DataConsumer::kStateFailed);
    EXPECT_EQ(root.state(), DataConsumer::kStateFailed);
    // Root does not set this flag itself, and the part knows only its host. The pause therefore
    // has to reach the root through host.consumer().
    EXPECT_TRUE(root.needToWaitForUserInput());
    ASSERT_EQ(host.alerts.size(), 1u);
    EXPECT_EQ(host.alerts[0], (std::pair<std::string, std::string>{"STREAM_ERROR", "bad record"}));
    // The failing header and everything after it stay buffered and unconsumed.
    EXPECT_EQ(root.buffered(), int32_t(4 + record(2, "b").size()));
    std::string more = record(3, "c");
    root.receiveBytes(reinterpret_cast<const uint8_t*>(more.data()), more.size());
    EXPECT_EQ(part.records.size(), 1u);
}

TEST(DataConsumer, NothingHappensWhileDisconnected) {
    FakeHost host;
    host.isConnected = false;
    RecordConsumer c(&host);
    host.root = &c;
    c.start();
    std::string s = record(1, "x");
    c.receiveData(std::vector<uint8_t>(s.begin(), s.end()));
    // Bytes that arrive while disconnected are dropped, not kept for a later connection.
    EXPECT_EQ(c.buffered(), 0);
    bool called = false;
    EXPECT_EQ(c.receiveWith(
                  [&](uint8_t*, size_t) -> long {
                      called = true;
                      return 1;
                  },
                  nullptr),
              -1);
    // The connection is checked before the read callback runs, so a source that is no longer
    // connected is not touched.
    EXPECT_FALSE(called);
    // A consumer without a host counts as disconnected: it returns -1 although its callback would
    // supply a byte.
    DataConsumer orphan(nullptr);
    EXPECT_EQ(orphan.receiveWith([](uint8_t*, size_t) -> long { return 1; }, nullptr), -1);
}

TEST(DataConsumer, DecryptorSeesOnlyTheBytesRead) {
    struct Xor : StreamDecryptor {
        size_t total = 0;
        void decryptBytes(const uint8_t* s, size_t n, uint8_t* d) override {
            // Goes byte by byte and reads each one before writing it, so source and destination
            // may be the same memory.
            for (size_t i = 0; i < n; ++i) d[i] = s[i] ^ 0x5A;
            total += n;
        }
    };
    std::vector<std::string> expected;
    std::string plain = sampleStream(&expected);
    std::string cipher = plain;
    for (auto& ch : cipher) ch = char(ch ^ 0x5A);
    FakeHost host;
    RecordConsumer c(&host);
    host.root = &c;
    c.start();
    Xor x;
    // At most 777 bytes come back however many were requested. Decrypting the requested size would
    // push the total past the stream's 5301 bytes, and decrypting leftovers twice would garble the
    // records.
    ChunkedSource src{cipher, 0, [] { return size_t(777); }, {}};
    while (src.pos < cipher.size())
        ASSERT_GE(c.receiveWith([&](uint8_t* b, size_t m) { return src.read(b, m); }, &x), 0);
    EXPECT_EQ(c.records, expected);
    EXPECT_EQ(x.total, cipher.size());
}

}  // namespace
}  // namespace ql
