// Tunnels against an account server and a companion of the test's own: a VNC session
// through a tunnel outlives a restart of the XMPP server (the engine keeps signing in
// again until the server is back, and new tunnels open over the new connection).
#include <gtest/gtest.h>

#include <filesystem>

#include "integration/account/EngineHarness.h"
#include "integration/tight/ScreenMatch.h"
#include "integration/tight/TightConnection.h"
#include "support/Command.h"
#include "support/Picture.h"

using namespace ql;
using namespace ql::test;

namespace {

// The test's own prosody and companion (relaying VNC to the shared Xvnc peer), in a peer
// folder of their own.
class OwnServers : public ::testing::Test {
protected:
    static inline std::string dir;
    static inline bool started = false;

    static void SetUpTestSuite() {
        Peer x("xvnc-none");
        if (!x.available()) return;
        const char* peers = std::getenv("QUENLO_PEER_DIR");
        dir = std::string(peers ? peers : QUENLO_BINARY_DIR "/peers") + "/tunnel-survival";
        std::filesystem::create_directories(dir);
        std::filesystem::copy_file(std::string(peers ? peers : QUENLO_BINARY_DIR "/peers") + "/xvnc-none.env",
                                   dir + "/xvnc-none.env", std::filesystem::copy_options::overwrite_existing);
        started = script("prosody", "start") && script("companion", "start");
    }
    static void TearDownTestSuite() {
        if (!dir.empty()) {
            script("companion", "stop");
            script("prosody", "stop");
        }
    }
    static bool script(const std::string& peer, const std::string& cmd, const std::string& args = "") {
        const std::string line =
            "bash " QUENLO_SOURCE_DIR "/tests/peers/" + peer + ".sh " + cmd + " " + dir + "/" + peer + " " + args;
        return succeeds(line, 300);
    }
    void SetUp() override {
        Peer x("xvnc-none");
        QL_REQUIRE_PEER(x);
        ASSERT_TRUE(started) << "the test's own prosody or companion did not start";
    }
    static Peer prosody() { return Peer::fromFile(dir + "/prosody.env"); }
    static Peer companionPeer() { return Peer::fromFile(dir + "/companion.env"); }

    // Signs in to the test's own server and waits for its companion.
    bool signIn(Account& a, std::string& peer) {
        if (!a.signIn(prosody()) || a.engine.getLoginState() != JingleEngine::LOGIN_STATE_SIGNED_IN) return false;
        peer = a.companion(companionPeer());
        return !peer.empty();
    }
    static std::pair<int, int> listen(Account& a, const std::string& peer, int serviceType, int id) {
        a.engine.listenOnLocalLoopbackAndConnectToRemoteJID(peer, serviceType, id);
        a.rec.waitFor([&] { return a.rec.portFor(id) >= 0; });
        std::lock_guard<std::mutex> lk(a.rec.m);
        return {id, a.rec.portFor(id)};
    }
    static size_t companionPresences(Account& a, const std::string& jid) {
        size_t n = 0;
        for (auto& s : a.rec.presences) n += s.jid.Str() == jid && s.available;
        return n;
    }
    static std::string log(Account& a) {
        std::string all;
        for (auto& l : a.rec.log) all += l + "\n";
        return all;
    }
};

TEST_F(OwnServers, AVncSessionThroughATunnelOutlivesARestartOfTheAccountServer) {
    Peer x("xvnc-none");
    Picture pic = Picture::load(x.get("PICTURE"));
    ASSERT_FALSE(pic.empty());
    Account a;
    std::string peer;
    ASSERT_TRUE(signIn(a, peer));
    auto [id, port] = listen(a, peer, 0, 7);
    ASSERT_GT(port, 0);
    Connection conn(port, {0, -239}, 4);
    ASSERT_EQ(conn.waitForUpdates(1), "") << log(a);
    ASSERT_TRUE(conn.host().fb);
    long bad = 0;
    compareToPicture(4, *conn.host().fb, pic, bad);
    EXPECT_EQ(bad, 0);
    size_t statesBefore, presencesBefore;
    {
        std::lock_guard<std::mutex> lk(a.rec.m);
        statesBefore = a.rec.states.size();
        presencesBefore = companionPresences(a, peer);
    }

    // The account server goes away for a few seconds, long enough for the first attempts
    // to sign in again to fail, and comes back; the engine keeps trying and signs in.
    ASSERT_TRUE(script("prosody", "restart", "4"));
    ASSERT_TRUE(a.rec.waitFor([&] {
        int retries = 0;
        for (size_t i = statesBefore; i < a.rec.states.size(); ++i) {
            retries += a.rec.states[i].first == JingleEngine::LOGIN_STATE_RETRY_WAIT;
            if (retries > 0 && a.rec.states[i].first == JingleEngine::LOGIN_STATE_SIGNED_OUT) return true;
            if (retries > 0 && a.rec.states[i].first == JingleEngine::LOGIN_STATE_SIGNED_IN) return true;
        }
        return false;
    })) << log(a);
    {
        std::lock_guard<std::mutex> lk(a.rec.m);
        int retries = 0;
        for (size_t i = statesBefore; i < a.rec.states.size(); ++i)
            retries += a.rec.states[i].first == JingleEngine::LOGIN_STATE_RETRY_WAIT;
        EXPECT_GE(retries, 2) << "the server was away for more than one attempt";
        EXPECT_EQ(a.rec.states.back().first, JingleEngine::LOGIN_STATE_SIGNED_IN) << log(a);
    }

    // The session went on: its tunnel was never closed, and the screen still comes.
    {
        std::lock_guard<std::mutex> lk(a.rec.m);
        EXPECT_TRUE(std::find(a.rec.closed.begin(), a.rec.closed.end(), id) == a.rec.closed.end());
    }
    conn.requestFullUpdate();
    ASSERT_EQ(conn.waitForUpdates(2), "") << log(a);
    compareToPicture(4, *conn.host().fb, pic, bad);
    EXPECT_EQ(bad, 0);

    // Once the companion is back too, a new tunnel opens over the new connection.
    ASSERT_TRUE(a.rec.waitFor([&] { return companionPresences(a, peer) > presencesBefore; }));
    auto [id2, port2] = listen(a, peer, 0, 8);
    ASSERT_GT(port2, 0);
    Connection second(port2, {0, -239}, 4);
    ASSERT_EQ(second.waitForUpdates(1), "") << log(a);
    compareToPicture(4, *second.host().fb, pic, bad);
    EXPECT_EQ(bad, 0);
}

}  // namespace
