// The account engine against a real prosody and the companion peer: presence both ways,
// the companion's requests and ours, a stranger's requests refused, and the sign-in
// state machine (both connection methods, a refused password, a silent server, a
// dropped connection).
#include <gtest/gtest.h>
#include <poll.h>

#include "account/engine/JingleClient.h"
#include "integration/account/EngineHarness.h"
#include "platform/RunLoop.h"
#include "integration/xmpp/XmppHarness.h"
#include "support/TestDeadline.h"

using namespace ql;
using namespace ql::test;

namespace {

// Returns the first presence whose full jid, resource included, equals the text, or null when
// there is none. The pointer goes into the recorder's own vector, so it holds only until the next
// presence is added.
const buzz::Status* find(Recorder& r, const std::string& jid) {
    for (auto& s : r.presences)
        if (s.jid.Str() == jid) return &s;
    return nullptr;
}

TEST(AccountPresence, CompanionAndDeviceSeeEachOther) {
    Peer p("prosody"), c("companion");
    QL_REQUIRE_PEER(p);
    QL_REQUIRE_PEER(c);
    Account a;
    ASSERT_TRUE(a.signIn(p));
    ASSERT_EQ(a.engine.getLoginState(), JingleEngine::LOGIN_STATE_SIGNED_IN);
    EXPECT_EQ(a.rec.states.front().first, JingleEngine::LOGIN_STATE_SIGNING_IN);
    const std::string me = a.engine.getJid();
    // rfind with position 0 can match only at the start, so this is a prefix test. What follows
    // the last dot may differ from one sign-in to the next without failing it.
    ASSERT_EQ(me.rfind(p.get("USER_JID") + "/Quenlo.linux.", 0), 0u) << me;

    const std::string jid = a.companion(c);
    // Held for as long as s is read: s points into a.rec.presences, and an append that made the
    // vector grow would leave it dangling.
    std::lock_guard<std::mutex> lk(a.rec.m);
    const buzz::Status* s = find(a.rec, jid);
    ASSERT_TRUE(s) << "no presence from " << jid;
    EXPECT_TRUE(s->available);
    EXPECT_TRUE(s->isServer);
    EXPECT_FALSE(s->oldServer);
    EXPECT_EQ(s->nickname, c.get("NICK"));
    EXPECT_EQ(s->ostype, c.get("OSTYPE"));
    EXPECT_EQ(s->serviceName, c.get("SERVICES"));
    EXPECT_EQ(s->appName, c.get("APPNAME"));
    EXPECT_TRUE(s->sshEnabled);
    EXPECT_EQ(s->sshUsername, c.get("SSH_USERNAME"));
    EXPECT_EQ(s->sshTunnelPort, "22");
    EXPECT_EQ(s->rdpUsername, c.get("RDP_USERNAME"));
    EXPECT_TRUE(s->encryptionEnabled);
    EXPECT_FALSE(s->autoManageVNCPwd);
    EXPECT_FALSE(s->supportsDHAuthentication);
    EXPECT_EQ(s->vncVersion, "5.3");
    EXPECT_EQ(s->osVersion, "6.1");
    EXPECT_EQ(s->colorSettings, "full");
    EXPECT_EQ(s->hostMacAddress, c.get("HOST_MAC"));
    EXPECT_EQ(s->routerMacAddress, c.get("ROUTER_MAC"));
    EXPECT_EQ(s->hostId, c.get("HOST_ID"));
    EXPECT_EQ(s->hostIPs.Join(), c.get("HOST_IPS"));
    // The device's own presence comes back too; no other account's ever does.
    for (auto& st : a.rec.presences) EXPECT_TRUE(st.jid.BareEquals(buzz::Jid(p.get("USER_JID")))) << st.jid.Str();

    // The companion saw both of our presences: the broadcast without the private
    // elements, the copy for the account's own resources with them.
    bool sawPublic = false, sawPrivate = false;
    // The two flags live outside the lambda, so the copies may turn up in different polls. A line
    // still in the list is checked again on each poll, so one bad line can be reported many times.
    ASSERT_TRUE(waitUntil([&] {
        for (auto& line : companionEvents(c, "presence")) {
            if (line.find(me) == std::string::npos || line.find("<client") == std::string::npos) continue;
            // The host-ips element is what tells the copies apart: a line with it counts as the
            // private copy, one without it as the broadcast. Only the broadcast is then checked
            // for a leaked MAC address.
            bool hasIps = line.find("host-ips") != std::string::npos;
            (hasIps ? sawPrivate : sawPublic) = true;
            if (!hasIps) {
                EXPECT_EQ(line.find("host-mac-address"), std::string::npos) << line;
            }
            EXPECT_NE(line.find("Test Tablet"), std::string::npos) << line;
            EXPECT_NE(line.find("<encryption-enabled>true"), std::string::npos) << line;
        }
        return sawPublic && sawPrivate;
    }));
}

TEST(AccountRequests, CompanionListsWakesAndIsAnswered) {
    Peer p("prosody"), c("companion");
    QL_REQUIRE_PEER(p);
    QL_REQUIRE_PEER(c);
    Account a;
    ASSERT_TRUE(a.signIn(p));
    const std::string jid = a.companion(c);
    // What the companion sends a client that shows up.
    ASSERT_TRUE(a.rec.waitFor([&] {
        // All three are waited for together, so their order of arrival does not matter and each
        // front() below has an element to return.
        return !a.rec.appLists.empty() && !a.rec.currentApps.empty() && !a.rec.wols.empty();
    })) << [&] {
        // The streamed part of an assertion is evaluated only when it fails, so the log is joined
        // just for the failure message.
        std::string all;
        for (auto& l : a.rec.log) all += l + "\n";
        return all;
    }();
    {
        std::lock_guard<std::mutex> lk(a.rec.m);
        const auto& l = a.rec.appLists.front();
        EXPECT_EQ(l.jid.Str(), jid);
        ASSERT_EQ(l.apps.size(), 2u);
        EXPECT_EQ(l.apps[0].name, "xterm");
        EXPECT_EQ(l.apps[0].displayName, "Terminal");
        EXPECT_EQ(a.rec.currentApps.front().name, "Terminal");
        EXPECT_EQ(a.rec.currentApps.front().title, "~ - bash");
        EXPECT_EQ(a.rec.wols.front().macAddress, "02:00:00:00:00:aa");
        EXPECT_EQ(a.rec.wols.front().ips, "192.0.2.20");
        EXPECT_EQ(a.rec.wols.front().jid.Str(), jid);
    }
    EXPECT_TRUE(a.rec.waitFor([&] { return a.rec.logHas("Received WOL request for device: 02:00:00:00:00:aa"); }));

    // Ours to the companion: taken and answered there.
    const std::string mac = "02:00:00:00:" + std::to_string(10 + ::getpid() % 80) + ":01";
    // The fifth octet of mac comes from the process id and always has two digits, 10 to 89:
    // process 1234 gives 1234 % 80 = 34, plus 10 is 44, so 02:00:00:00:44:01. An event left by
    // another run is thus unlikely to be taken for ours.
    buzz::Wol w;
    w.jid = buzz::Jid(jid);
    w.macAddress = mac;
    w.ips = "192.0.2.30;192.0.2.31";
    a.engine.sendWolRequest(w);
    buzz::ExecuteRequest r;
    r.jid = buzz::Jid(jid);
    // The MAC address is added only as a marker, so that the search below finds this request and
    // not another run's Calculator.
    r.request = "Calculator " + mac;
    a.engine.sendExecuteRequest(r);
    // Both flags start at false on each poll, so a single pass over the companion's events has to
    // find the wake request and the execute request together.
    EXPECT_TRUE(waitUntil([&] {
        bool wol = false, exec = false;
        for (auto& l : companionEvents(c, "wol"))
            wol = wol || (l.find(mac) != std::string::npos && l.find("192.0.2.30;192.0.2.31") != std::string::npos);
        for (auto& l : companionEvents(c, "execute")) exec = exec || l.find("Calculator " + mac) != std::string::npos;
        return wol && exec;
    }));
    EXPECT_TRUE(a.rec.logHas("Sending WOL request to: " + jid + " for device: " + mac));
}

TEST(AccountRequests, StrangersAreRefusedAndTheirTunnelsDeclined) {
    Peer p("prosody");
    QL_REQUIRE_PEER(p);
    Account a;
    ASSERT_TRUE(a.signIn(p));
    const std::string me = a.engine.getJid();
    XmppSession stranger;
    stranger.signIn(XmppSession::settingsFor(p, p.get("OUTSIDER"), p.get("OUTSIDER_PASSWORD"), false));
    ASSERT_EQ(stranger.state(), buzz::XmppEngine::STATE_OPEN);
    // The stranger poses as a server with a nickname, to show that the form of a presence is not
    // enough to have it recorded.
    stranger.send("<presence to='" + me + "'><server xmlns=''/><nick xmlns='http://jabber.org/protocol/nick'>X</nick></presence>");
    stranger.send("<iq type='set' to='" + me + "' id='w1'><host-mac-address xmlns=''>02:00:00:00:00:66</host-mac-address></iq>");
    stranger.send("<iq type='set' to='" + me + "' id='x1'><execute-request xmlns=''>rm -rf</execute-request></iq>");
    stranger.send("<iq type='set' to='" + me + "' id='j1'><jingle xmlns='urn:xmpp:jingle:1' action='session-initiate' sid='s1'>"
                  "<content creator='initiator' name='tunnel'><description xmlns='http://www.google.com/talk/tunnel'>"
                  "<type>cindralTunnel</type></description></content></jingle></iq>");
    // A get with the same element is not a request either.
    stranger.send("<iq type='get' to='" + me + "' id='g1'><host-mac-address xmlns=''/></iq>");
    // The replies to all four requests must be in before anything is counted. The checks that
    // nothing was recorded would otherwise pass simply because the requests had not been handled
    // yet.
    ASSERT_TRUE(stranger.waitFor([&] {
        std::string in = stranger.received();
        return in.find("id='g1'") != std::string::npos && in.find("decline") != std::string::npos &&
               in.find("id='x1'") != std::string::npos && in.find("id='w1'") != std::string::npos;
    })) << stranger.received();
    const std::string in = stranger.received();
    // The counts run over all the stranger received: the two set requests, w1 and x1, make the two
    // forbidden errors, and the get, g1, the one service-unavailable. The tunnel offer adds to
    // neither, as it is turned down with a session-terminate.
    EXPECT_EQ(countOf(in, "<forbidden"), 2u) << in;
    EXPECT_EQ(countOf(in, "<service-unavailable"), 1u) << in;
    EXPECT_NE(in.find("session-terminate"), std::string::npos) << in;
    std::lock_guard<std::mutex> lk(a.rec.m);
    EXPECT_TRUE(a.rec.executes.empty());
    // The list is not required to be empty, because a companion signed in to the same account may
    // send wake requests of its own. Only the stranger's address must be missing.
    for (auto& w : a.rec.wols) EXPECT_NE(w.macAddress, "02:00:00:00:00:66");
    for (auto& s : a.rec.presences) EXPECT_NE(s.jid.node(), p.get("OUTSIDER"));
}

TEST(AccountSignIn, TheOtherMethodTooAndSignOut) {
    Peer p("prosody");
    QL_REQUIRE_PEER(p);
    Account a;
    ASSERT_TRUE(a.signIn(p, "JingleConnectionHTTPS"));
    ASSERT_EQ(a.engine.getLoginState(), JingleEngine::LOGIN_STATE_SIGNED_IN);
    EXPECT_TRUE(a.rec.logHas("Logging in using JingleConnectionHTTPS"));
    a.engine.setLoginTarget(JingleEngine::LOGIN_TARGET_NONE);
    // The states are pairs of login state and error. Signing out on request must end in state 0
    // with error 0, unlike the failures below, which reach state 0 with an error number.
    ASSERT_TRUE(a.rec.waitFor([&] { return a.rec.states.back().first == 0; }));
    EXPECT_EQ(a.rec.states.back().second, 0);
    // A tunnel asked for while signed out gets no port, and nothing else happens.
    a.engine.listenOnLocalLoopbackAndConnectToRemoteJID(p.get("USER_JID") + "/prc-x", 0, 7);
    // The 7 passed in the call is the key its answer is found by. The wait ends on any port from 0
    // up, so a wrongly opened port fails the next line at once instead of running into the
    // timeout.
    ASSERT_TRUE(a.rec.waitFor([&] { return a.rec.portFor(7) >= 0; }));
    EXPECT_EQ(a.rec.portFor(7), 0);
}

TEST(AccountSignIn, RefusedPasswordIsErrorThirteenAndNotRetried) {
    Peer p("prosody");
    QL_REQUIRE_PEER(p);
    Account a;
    // The wrong password contains the right one, so the search through the log at the end catches
    // either of them being written out.
    configure(a.engine, p, "wrong-" + p.get("USER_PASSWORD"), "JingleConnectionXMPP");
    a.engine.setLoginTarget(JingleEngine::LOGIN_TARGET_KEEP);
    ASSERT_TRUE(a.rec.waitFor([&] { return a.rec.states.size() >= 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // a retry would show by now
    std::lock_guard<std::mutex> lk(a.rec.m);
    // Exactly two states, signing in and then the failure, show that no second attempt began
    // during the sleep. The assertion also guards the indexing below.
    ASSERT_EQ(a.rec.states.size(), 2u);
    EXPECT_EQ(a.rec.states[0].first, JingleEngine::LOGIN_STATE_SIGNING_IN);
    EXPECT_EQ(a.rec.states[1], std::make_pair(0, 13));
    for (auto& l : a.rec.log) EXPECT_EQ(l.find(p.get("USER_PASSWORD")), std::string::npos) << l;
}

TEST(AccountSignIn, DroppedConnectionSignsInAgain) {
    Peer p("prosody");
    QL_REQUIRE_PEER(p);
    // The engine connects through this proxy, so the test can cut or freeze the connection while
    // the real server keeps running.
    Proxy proxy(p.getInt("PORT"));
    Account a;
    configure(a.engine, p, p.get("USER_PASSWORD"), "JingleConnectionXMPP");
    buzz::XmppServerSettings s;
    s.host = "127.0.0.1";
    s.portXMPP = proxy.port();
    s.caFile = p.get("CA_FILE");
    s.mailDomains = {"localhost"};
    // Comes after configure, so that the proxy's address is the one the engine is left with.
    a.engine.setServerSettings(s);
    a.engine.setLoginTarget(JingleEngine::LOGIN_TARGET_ONCE);
    ASSERT_TRUE(a.rec.waitFor([&] { return a.engine.getLoginState() == 1; }));
    proxy.cut();
    // This wait has to come before the next one: right after the cut the last recorded state is
    // still the 1 of the first sign-in, and a check of back() alone could pass before the drop was
    // noticed.
    ASSERT_TRUE(a.rec.waitFor([&] { return a.rec.hasState(JingleEngine::LOGIN_STATE_RETRY_WAIT); }));
    ASSERT_TRUE(a.rec.waitFor([&] { return a.rec.states.back().first == 1; }));
    // One connection for the first sign-in and one for the retry; a third would mean an extra
    // attempt.
    EXPECT_EQ(proxy.connections(), 2);
    {
        std::lock_guard<std::mutex> lk(a.rec.m);
        bool sawDrop = false;
        // The whole history is searched, since by now the engine has moved on to state 1 and the
        // drop is no longer the last entry.
        for (auto& st : a.rec.states) sawDrop = sawDrop || (st.first == 4 && st.second == 17);
        EXPECT_TRUE(sawDrop);
    }
    // A frozen connection: the ping after a network change goes unanswered (error 15),
    // and the engine signs in again.
    proxy.freeze(true);
    // The freeze comes first, so that the ping this sets off can get no answer.
    a.engine.networkChanged();
    ASSERT_TRUE(a.rec.waitFor([&] {
        for (auto& st : a.rec.states)
            if (st.first == 4 && st.second == 15) return true;
        return false;
    }));
    // Traffic must flow again before the new sign-in can succeed, and the cut gets rid of the
    // stalled connection. The last state cannot be a stale 1 here, as the entry with error 15 was
    // recorded after it.
    proxy.freeze(false);
    proxy.cut();
    ASSERT_TRUE(a.rec.waitFor([&] { return a.rec.states.back().first == 1; }));
}

TEST(AccountSignIn, SilentServerTimesOutWithErrorFourteen) {
    Peer p("prosody");
    QL_REQUIRE_PEER(p);
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(lfd, 4), 0);  // accepts (in the kernel) and never says a word
    // The bind asked for port 0, which lets the system choose a free one; getsockname then puts
    // the chosen port into addr for the settings below.
    socklen_t len = sizeof addr;
    ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
    Account a;
    configure(a.engine, p, "x", "JingleConnectionXMPP");
    buzz::XmppServerSettings s;
    s.host = "127.0.0.1";
    s.portXMPP = ntohs(addr.sin_port);
    a.engine.setServerSettings(s);
    // One second keeps the test short, since it has to sit out the whole timeout.
    a.engine.setLoginTimeoutMs(1000);
    a.engine.setLoginTarget(JingleEngine::LOGIN_TARGET_ONCE);
    ASSERT_TRUE(a.rec.waitFor([&] { return a.rec.states.size() >= 2; }));
    EXPECT_EQ(a.rec.states[1], std::make_pair(0, 14));
    ::close(lfd);
}

// The bridge: every event on the thread that made the client, presences as
// dictionaries, and the login state as of each change.
struct BridgeDelegate : JingleClientDelegate {
    // Must be set before the first login event, which reads the state through it.
    JingleClient* client = nullptr;
    // Taken when the delegate is constructed, so the delegate has to be made on the same thread as
    // the client for the comparison to mean anything.
    std::thread::id thread = std::this_thread::get_id();
    bool offThread = false;
    std::vector<std::pair<int, int>> states;
    std::vector<Value> presences, listening, appLists;
    std::vector<std::string> lines;
    // Once set, offThread stays set, so one event on a wrong thread is still seen at the end of
    // the test.
    void check() { offThread = offThread || std::this_thread::get_id() != thread; }
    void OnLoginStateChange() override {
        check();
        // The event carries no arguments, so the state and error are read from the client during
        // the call; read later, they could belong to another change.
        states.emplace_back(client->getLoginState(), client->getError());
    }
    void OnRemoteStatusChange(const Value& p) override { check(), presences.push_back(p); }
    void OnJingleListenerStopped() override { check(); }
    void OnLocalListening(const Value& v) override { check(), listening.push_back(v); }
    void OnTunnelAccepted(const Value&) override { check(); }
    void OnTunnelClosed(int) override { check(); }
    void OnExecuteRequest(const std::string&) override { check(); }
    void OnAppListUpdate(const Value& v) override { check(), appLists.push_back(v); }
    void OnCurrentAppUpdate(const std::string&) override { check(); }
    bool implementsOnLog() const override { return true; }
    void OnLog(const std::string& l) override { check(), lines.push_back(l); }
};

TEST(Bridge, EventsArriveOnTheCreatingThreadAsValues) {
    Peer p("prosody"), c("companion");
    QL_REQUIRE_PEER(p);
    QL_REQUIRE_PEER(c);
    RunLoop& loop = RunLoop::current();
    // Declared outside the block, so that it outlives the client that holds a pointer to it.
    BridgeDelegate d;
    {
        JingleClient client;
        d.client = &client;
        client.setDelegate(&d);
        EXPECT_EQ(client.getJIDStr(), "");
        configure(client.engine(), p, p.get("USER_PASSWORD"), "JingleConnectionXMPP");
        client.setValue(nullptr, "JingleKVHostname");  // ignored, not a crash
        client.setValue("x", nullptr);
        client.setLoginTarget(1);
        // The events are recorded while this thread runs its loop, so each step waits by running
        // the loop rather than by sleeping.
        ASSERT_TRUE(test::runUntil([&] { return !d.states.empty() && d.states.back().first == 1; }, loop));
        EXPECT_EQ(d.states.front().first, 2);
        EXPECT_EQ(client.getBareJIDStr(), p.get("USER_JID"));
        ASSERT_TRUE(test::runUntil([&] {
            for (auto& v : d.presences)
                if (v["jid"].asString() == c.get("JID")) return !d.appLists.empty();
            return false;
        }, loop));
        for (auto& v : d.presences) {
            if (v["jid"].asString() != c.get("JID")) continue;
            // Pins the number of keys in the dictionary: a field added to or dropped from the
            // bridge's presence has to be matched here.
            EXPECT_EQ(v.dict().size(), 23u);
            EXPECT_TRUE(v["isServer"].asBool());
            EXPECT_EQ(v["hostIPs"].array().size(), 2u);
        }
        EXPECT_EQ(d.appLists.front()["apps"].array().size(), 2u);
        client.listenOnLocalLoopbackAndConnectToRemoteJID(c.get("JID"), 0, 5);
        ASSERT_TRUE(test::runUntil([&] { return !d.listening.empty(); }, loop));
        // The 5 given as the last argument comes back as delegateID, which ties the answer to its
        // request. Signed in, the port is a real one, where the signed-out case above gets 0.
        EXPECT_EQ(d.listening.front()["delegateID"].asInt(), 5);
        EXPECT_GT(d.listening.front()["port"].asInt(), 0);
        client.setLoginTarget(0);
        ASSERT_TRUE(test::runUntil([&] { return d.states.back().first == 0; }, loop));
    }
    // Checked after the block, so that events delivered while the client is being destroyed count
    // too.
    EXPECT_FALSE(d.offThread);
    EXPECT_FALSE(d.lines.empty());
}

}  // namespace
