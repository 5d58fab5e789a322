// The peer client's session road against real sockets: connect, send, the server's
// close, disconnects, refusals.
#include <gtest/gtest.h>

#include <filesystem>

#include "SocketHelpers.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "session/transport/GameClient.h"
#include "support/TestDeadline.h"

namespace ql {
namespace {

using test::ScriptedPeer;

// Runs GameClient sessions over loopback sockets and checks which reports reach its delegate, in
// what order and how often. ClientRecorder turns connects, failures and disconnects into words in
// one list, so a missing, repeated or misplaced report shows up as an unequal vector. The tests
// turn the current run loop between steps with runUntil or runFor, while ScriptedPeer plays the
// server on a thread of its own. A global environment points the user defaults at a temporary
// folder before the first test runs.
struct ClientRecorder : GameClientDelegate {
    uint64_t ops = kDidFailConnectingToServer | kDidConnectToServer | kDidReceiveData | kDidDisconnectFromServer;
    std::vector<std::string> events;
    Bytes received;
    uint64_t implementedClientOperations() const override { return ops; }
    void gameClientDidFailConnectingToServer(GameClient&, GamePeer&) override { events.push_back("fail"); }
    void gameClientDidConnectToServer(GameClient&, GamePeer&) override { events.push_back("connect"); }
    // Adds to the bytes but not to the events, so the event count stays the same however many
    // pieces the stream arrives in.
    void gameClientDidReceiveData(GameClient&, const Bytes& d, GamePeer&, bool immediate) override {
        EXPECT_FALSE(immediate);
        received.insert(received.end(), d.begin(), d.end());
    }
    void gameClientDidDisconnectFromServer(GameClient&, GamePeer&) override { events.push_back("disconnect"); }
};

bool runUntil(const std::function<bool()>& pred) { return test::runUntil(pred, RunLoop::current()); }

// The encrypted stream reads its key setting: keep the defaults in a temporary folder.
class TempDefaults : public ::testing::Environment {
public:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so the template has to be a writable array.
        char tmpl[] = "/tmp/ql-gameclient-XXXXXX";
        dir_ = mkdtemp(tmpl);
        UserDefaults::setStandardPath(dir_ + "/defaults.plist");
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload reports a failed removal through ec instead of throwing out of
        // the teardown.
        std::filesystem::remove_all(dir_, ec);
    }

private:
    std::string dir_;
};
// Runs during static initialisation, ahead of the tests; googletest takes ownership of the
// environment and deletes it.
const auto* const kTempDefaults = ::testing::AddGlobalTestEnvironment(new TempDefaults);

TEST(GameClient, SessionRoadUntilTheServerCloses) {
    Bytes got;
    ScriptedPeer server([&](int fd) {
        test::sendAll(fd, "RFB 003.008\n", 12);
        // Returns once the five bytes of "hello" are in; the script then ends and ScriptedPeer
        // closes the socket, which is the server's close this test waits for.
        got = test::recvSome(fd, 5);
    });
    GameClient client("tester");
    ClientRecorder d;
    client.setDelegate(&d);
    auto peer = GameClient::serverWithName("uid:Desk", "127.0.0.1", server.port());
    ASSERT_TRUE(peer);
    EXPECT_FALSE(client.sendData(Bytes{1}, *peer, false));  // not connected yet
    ASSERT_TRUE(client.connectToServer(peer, false));
    EXPECT_TRUE(client.isConnecting(*peer));
    EXPECT_FALSE(client.connectToServer(peer, false));  // already has a connection
    EXPECT_FALSE(peer->connection()->useEncryption());
    ASSERT_TRUE(runUntil([&] { return !d.events.empty(); }));
    EXPECT_EQ(d.events, (std::vector<std::string>{"connect"}));
    EXPECT_TRUE(client.isConnected(*peer));
    EXPECT_FALSE(client.isConnecting(*peer));
    EXPECT_EQ(client.connectedServerCount(), 1u);
    EXPECT_NE(client.description().find("connected servers = 1"), std::string::npos);
    EXPECT_TRUE(client.sendData(Bytes{'h', 'e', 'l', 'l', 'o'}, *peer, false));
    // Two events mean connect plus disconnect, as data adds none. The script fills got before its
    // socket is closed, so got is complete once the disconnect has been seen.
    ASSERT_TRUE(runUntil([&] { return d.events.size() == 2; }));
    EXPECT_EQ(std::string(d.received.begin(), d.received.end()), "RFB 003.008\n");
    EXPECT_EQ(std::string(got.begin(), got.end()), "hello");
    EXPECT_EQ(d.events, (std::vector<std::string>{"connect", "disconnect"}));
    EXPECT_EQ(peer->delegate(), nullptr);
    EXPECT_EQ(peer->connection(), nullptr);
    EXPECT_FALSE(client.sendData(Bytes{1}, *peer, false));  // after the disconnect report
}

TEST(GameClient, DisconnectingTwiceReportsOnce) {
    // Sends nothing and waits for a byte that never comes, so the connection stays open until the
    // client ends it; that close also ends the wait and lets the peer's thread be joined.
    ScriptedPeer server([](int fd) { test::recvSome(fd, 1, 60000); });
    GameClient client("tester");
    ClientRecorder d;
    client.setDelegate(&d);
    auto peer = GameClient::serverWithName("Desk", "127.0.0.1", server.port());
    ASSERT_TRUE(client.connectToServer(peer, true));
    EXPECT_TRUE(peer->connection()->useEncryption());
    ASSERT_TRUE(runUntil([&] { return client.isConnected(*peer); }));
    client.disconnectFromServer(*peer);
    client.disconnectFromServer(*peer);
    peer->disconnect();
    // Gives a second, late disconnect report time to turn up before the events are compared.
    RunLoop::current().runFor(0.1);
    EXPECT_EQ(d.events, (std::vector<std::string>{"connect", "disconnect"}));
    EXPECT_EQ(client.connectedServerCount(), 0u);
}

TEST(GameClient, RefusedConnectionLeavesTheDelegateUninformed) {
    std::vector<std::string> shown;
    setTransportSessionHooks({nullptr, [&](const std::string& t) { shown.push_back(t); }});
    GameClient client("tester");
    ClientRecorder d;
    client.setDelegate(&d);
    auto peer = GameClient::serverWithName("Desk", "127.0.0.1", test::closedPort());
    // True only means that the attempt has begun: the refusal shows up later, while the loop
    // turns.
    ASSERT_TRUE(client.connectToServer(peer, false));
    // The shown text is the signal to wait for, since the delegate hears nothing of a refusal.
    ASSERT_TRUE(runUntil([&] { return !shown.empty(); }));
    RunLoop::current().runFor(0.1);
    EXPECT_TRUE(d.events.empty());
    EXPECT_EQ(shown.size(), 1u);
    EXPECT_FALSE(client.isConnecting(*peer));
    EXPECT_FALSE(client.isConnected(*peer));
    EXPECT_EQ(peer->connection(), nullptr);
    client.disconnectFromServer(*peer);  // nothing left to do
    EXPECT_TRUE(d.events.empty());
    // The hook refers to the local vector shown, so it is taken out before that vector goes away.
    setTransportSessionHooks({});
}

TEST(GameClient, DisconnectWhileStillConnecting) {
    // Nothing answers this connect until the client gives up on it.
    uint16_t port = 0;
    // With backlog 0 the filler's connection alone fills the accept queue, since nobody accepts
    // it.
    int full = test::listenLoopback(0, port);
    // Non-blocking, so that the connect below returns at once instead of holding up the test.
    int filler = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a);
    GameClient client("tester");
    ClientRecorder d;
    client.setDelegate(&d);
    auto peer = GameClient::serverWithName("Desk", "127.0.0.1", port);
    ASSERT_TRUE(client.connectToServer(peer, false));
    // Lets the attempt get under way, so the disconnect meets a connection that is still pending.
    RunLoop::current().runFor(0.1);
    client.disconnectFromServer(*peer);
    EXPECT_FALSE(client.isConnecting(*peer));
    EXPECT_TRUE(d.events.empty());  // a peer that never opened is not reported
    close(filler);
    close(full);
}

}  // namespace
}  // namespace ql
