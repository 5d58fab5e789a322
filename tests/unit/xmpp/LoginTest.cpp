// The client's sign-in and stanza routing over a scripted socket: what goes out, in which
// TLS state, and which server answers end the sign-in with which error.
#include <gtest/gtest.h>
#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "account/xmpp/Constants.h"
#include "account/xmpp/SignallingThread.h"
#include "account/xmpp/XmppLog.h"
#include "account/xmpp/XmppPump.h"
#include "account/xmpp/XmppTask.h"

using namespace ql::buzz;

namespace {

// Stands in for the network: bytes the client writes are recorded with the TLS state of that
// moment, and bytes from the server wait in a buffer until the client reads them. State changes
// and signals are driven by the test through open(), finishTls() and serverSends(), so each step
// of a sign-in happens at a chosen point.
class FakeSocket : public AsyncSocket {
public:
    // Keeps the socket state next to the bytes, so that a test can tell what went out in the clear
    // from what went out once TLS had begun.
    struct Write {
        State state;
        std::string bytes;
    };
    State st = STATE_CLOSED;
    std::vector<Write> writes;
    // Server bytes not yet read. They stay here across calls when the client's buffer is smaller
    // than what arrived.
    std::string inbox;
    // One entry per StartTls call, so its size is the number of handshakes and its contents are
    // the names the certificate was to be checked against.
    std::vector<std::string> tlsNames;
    bool connected = false;

    State state() override { return st; }
    Error error() override { return ERROR_NONE; }
    int GetError() override { return 0; }
    // Records the attempt and leaves the state alone; the connection counts as up when the test
    // calls open().
    bool Connect(const SocketAddress&) override {
        connected = true;
        return true;
    }
    // Returning false means nothing can be read now. That covers the handshake too: bytes that
    // arrive in STATE_TLS_CONNECTING stay in the inbox until finishTls() has run. With 10 bytes
    // waiting and len 4, successive calls give 4, 4 and 2 bytes, then false.
    bool Read(char* d, size_t len, size_t* n) override {
        if (inbox.empty() || (st != STATE_OPEN && st != STATE_TLS_OPEN)) return false;
        size_t k = std::min(len, inbox.size());
        inbox.copy(d, k);
        inbox.erase(0, k);
        *n = k;
        return true;
    }
    // Accepts data in any state, handshake included. Judging whether the state was right is left
    // to the tests, which look at the recorded entry.
    bool Write(const char* d, size_t len) override {
        writes.push_back({st, std::string(d, len)});
        return true;
    }
    bool Close() override {
        if (st != STATE_OPEN) return false;
        st = STATE_CLOSED;
        SignalClosed();
        return true;
    }
    // Stops at STATE_TLS_CONNECTING without completing, which lets a test look at, or break, the
    // time between the start and the end of the handshake.
    bool StartTls(const std::string& name) override {
        tlsNames.push_back(name);
        st = STATE_TLS_CONNECTING;
        return true;
    }

    // The state must change before the signal: a handler may write at once, and Write() stores the
    // state it finds. The same order matters in finishTls().
    void open() {
        st = STATE_OPEN;
        SignalConnected();
    }
    void finishTls() {
        st = STATE_TLS_OPEN;
        SignalSSLConnected();
    }
    // Appends before signalling, so the handler finds the new bytes together with any left from
    // earlier.
    void serverSends(const std::string& s) {
        inbox += s;
        SignalRead();
    }
    std::string all() const {
        std::string s;
        for (auto& w : writes) s += w.bytes;
        return s;
    }
    // Searches the joined output, so a tag split over two writes is still counted.
    size_t count(const std::string& needle) const {
        std::string a = all();
        size_t n = 0;
        for (size_t p = a.find(needle); p != std::string::npos; p = a.find(needle, p + 1)) ++n;
        return n;
    }
};

// The server's stream header. The stream element stays open, as later chunks are its children, and
// a fresh header is needed each time the client restarts the stream.
const std::string H =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' id='s1' from='example.com' version='1.0'>";
// Offers PLAIN next to STARTTLS, so a client that authenticated before TLS would be caught by the
// tests that look for an auth element.
const std::string F_TLS =
    "<stream:features><starttls xmlns='urn:ietf:params:xml:ns:xmpp-tls'><required/></starttls>"
    "<mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><mechanism>PLAIN</mechanism></mechanisms>"
    "</stream:features>";
const std::string PROCEED = "<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>";
const std::string F_SASL =
    "<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><mechanism>SCRAM-SHA-1</mechanism>"
    "<mechanism>PLAIN</mechanism></mechanisms></stream:features>";
const std::string SUCCESS = "<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>";
const std::string F_BIND =
    "<stream:features><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/>"
    "<session xmlns='urn:ietf:params:xml:ns:xmpp-session'/></stream:features>";
// The ids bind_0 here and sess_1 below have to equal the ids the client gives its own requests, or
// these would not count as answers to them.
const std::string BIND_OK =
    "<iq type='result' id='bind_0'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
    "<jid>user@example.com/Quenlo.linux.1</jid></bind></iq>";
const std::string SESSION_OK = "<iq type='result' id='sess_1'/>";

// Runs one sign-in for a fixed account over a FakeSocket. The constructor gets as far as the
// connection attempt; the test then calls open() and feeds server chunks through script().
struct Harness {
    std::unique_ptr<XmppPump> pump = std::make_unique<XmppPump>();
    // Not owned: the pump takes the socket in DoLogin, so this pointer must not be used after the
    // pump is gone.
    FakeSocket* sock = nullptr;
    std::vector<int> states;

    explicit Harness(TlsOptions tls, const std::string& pass = "s3cret") {
        XmppClientSettings s;
        s.set_user("user");
        s.set_host("example.com");
        s.set_pass(pass);
        s.set_resource("Quenlo.linux.1");
        s.set_server({"xmpp.example.net", 5222});
        s.set_use_tls(tls);
        auto fake = std::make_unique<FakeSocket>();
        sock = fake.get();
        // Connected before DoLogin, as the first state change comes from the login itself and
        // would otherwise be missing from the list.
        pump->client()->SignalStateChange.connect([this](int st) { states.push_back(st); });
        pump->DoLogin(s, std::move(fake));
        spin();
    }
    // The pump is destroyed here in the body, while the states vector still exists. Left to member
    // destruction, states would go first, being declared later, and a state change during the
    // pump's end would write to a dead vector. The last spin runs whatever the shutdown left on
    // the main context.
    ~Harness() {
        pump->DoDisconnect();
        pump.reset();
        spin();
    }
    // Runs the default context without blocking until a turn dispatches nothing. It does not
    // return while some source stays ready, which is why the tests with deadlines or endless input
    // run their own timed loops.
    static void spin() {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }
    XmppClient* client() const { return pump->client(); }
    // Sends the server's chunks in order; a TLS handshake that was started completes
    // before the next chunk arrives.
    void script(const std::vector<std::string>& chunks) {
        for (auto& c : chunks) {
            if (sock->st == AsyncSocket::STATE_TLS_CONNECTING) sock->finishTls();
            sock->serverSends(c);
            spin();
            // Once the client has closed, the remaining chunks have no reader that matters, so a
            // case may end its sign-in at any chunk.
            if (client()->GetState() == XmppEngine::STATE_CLOSED) return;
        }
        // Covers a handshake started by the last chunk, which the check at the top of the loop
        // would not reach.
        if (sock->st == AsyncSocket::STATE_TLS_CONNECTING) sock->finishTls();
    }
    int error() const { return client()->GetError(nullptr); }
};

}  // namespace

TEST(Login, StartTlsThenPlainInsideTlsThenBindAndSession) {
    Harness h(TLS_ENABLED);
    ASSERT_TRUE(h.sock->connected);
    h.sock->open();
    ASSERT_EQ(h.sock->writes.size(), 1u);
    EXPECT_EQ(h.sock->writes[0].state, AsyncSocket::STATE_OPEN);  // the first bytes are the plain header
    // rfind with position 0 can match only at the start, so this is a starts-with test.
    EXPECT_EQ(h.sock->writes[0].bytes.rfind("<stream:stream to=\"example.com\"", 0), 0u);
    // After the first chunk the client asks for STARTTLS, and PROCEED makes it call StartTls. The
    // third chunk then finds STATE_TLS_CONNECTING, so script() completes the handshake before
    // delivering it.
    h.script({H + F_TLS, PROCEED, H + F_SASL, SUCCESS, H + F_BIND, BIND_OK, SESSION_OK});
    EXPECT_EQ(h.client()->GetState(), XmppEngine::STATE_OPEN) << h.client()->GetErrorText();
    EXPECT_EQ(h.client()->jid().Str(), "user@example.com/Quenlo.linux.1");
    // STARTTLS expects the certificate to name the account's domain.
    EXPECT_EQ(h.sock->tlsNames, std::vector<std::string>{"example.com"});
    for (auto& w : h.sock->writes) {
        if (w.bytes.find("<auth") != std::string::npos) {
            EXPECT_NE(w.state, AsyncSocket::STATE_OPEN) << "credentials outside TLS";
            EXPECT_NE(w.bytes.find(">AHVzZXIAczNjcmV0<"), std::string::npos) << w.bytes;  // \0user\0s3cret
        }
    }
    EXPECT_EQ(h.sock->count("<starttls"), 1u);
    // One header on connecting, one after the TLS handshake and one after the SASL success.
    EXPECT_EQ(h.sock->count("<stream:stream"), 3u);
    EXPECT_EQ(h.states, (std::vector<int>{XmppEngine::STATE_START, XmppEngine::STATE_OPENING, XmppEngine::STATE_OPEN}));
}

TEST(Login, TlsFromTheFirstByteIgnoresStartTlsOffersAndRestartsWithoutASecondHandshake) {
    Harness h(TLS_REQUIRED);
    h.sock->open();
    // The handshake starts before anything is written, toward the server host.
    EXPECT_EQ(h.sock->tlsNames, std::vector<std::string>{"xmpp.example.net"});
    ASSERT_EQ(h.sock->writes.size(), 1u);
    EXPECT_EQ(h.sock->writes[0].state, AsyncSocket::STATE_TLS_CONNECTING);  // queued until TLS is up
    h.script({H + F_TLS, SUCCESS, H + F_BIND, BIND_OK, SESSION_OK});
    EXPECT_EQ(h.client()->GetState(), XmppEngine::STATE_OPEN) << h.client()->GetErrorText();
    EXPECT_EQ(h.sock->count("<starttls"), 0u);
    // One header at the start and one after the SASL success. With TLS from the first byte there
    // is no restart for STARTTLS, hence one fewer than in the test above.
    EXPECT_EQ(h.sock->count("<stream:stream"), 2u);
    EXPECT_EQ(h.sock->tlsNames.size(), 1u);
}

TEST(Login, ServerAnswersThatEndTheSignIn) {
    // Carries the id of the client's own bind request, so it is accepted as the answer and the
    // sign-in has to fail on the address inside it.
    const std::string bindOther =
        "<iq type='result' id='bind_0'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'>"
        "<jid>mallory@example.com/x</jid></bind></iq>";
    // Each row lists the server's chunks, the error expected and whether an auth element should
    // have gone out by then. Rows that fail before authentication expect false.
    struct Case {
        const char* name;
        TlsOptions tls;
        std::vector<std::string> server;
        XmppEngine::Error error;
        bool credentialsSent;
    } cases[] = {
        {"no STARTTLS offered", TLS_ENABLED, {H + F_SASL}, XmppEngine::ERROR_TLS, false},
        {"STARTTLS refused", TLS_ENABLED, {H + F_TLS, "<failure xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>"},
         XmppEngine::ERROR_TLS, false},
        {"no PLAIN", TLS_REQUIRED,
         {H + "<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>"
              "<mechanism>SCRAM-SHA-1</mechanism></mechanisms></stream:features>"},
         XmppEngine::ERROR_AUTH, false},
        {"wrong password", TLS_REQUIRED,
         {H + F_SASL, "<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><not-authorized/></failure>"},
         XmppEngine::ERROR_UNAUTHORIZED, true},
        {"bound to another account", TLS_REQUIRED, {H + F_SASL, SUCCESS, H + F_BIND, bindOther},
         XmppEngine::ERROR_BIND, true},
        {"no binding offered", TLS_REQUIRED, {H + F_SASL, SUCCESS, H + "<stream:features/>"}, XmppEngine::ERROR_BIND,
         true},
        {"stream error", TLS_ENABLED,
         {H + "<stream:error><host-unknown xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error>"},
         XmppEngine::ERROR_STREAM, false},
        {"not XMPP 1.0", TLS_ENABLED,
         {"<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>"},
         XmppEngine::ERROR_VERSION, false},
        {"stream ended", TLS_ENABLED, {H + "</stream:stream>"}, XmppEngine::ERROR_DOCUMENT_CLOSED, false},
        {"garbage", TLS_ENABLED, {"HTTP/1.1 400 Bad Request\r\n\r\n"}, XmppEngine::ERROR_XML, false},
        {"document type", TLS_ENABLED, {"<!DOCTYPE stream>"}, XmppEngine::ERROR_XML, false},
    };
    for (auto& c : cases) {
        Harness h(c.tls);
        h.sock->open();
        h.script(c.server);
        EXPECT_EQ(h.client()->GetState(), XmppEngine::STATE_CLOSED) << c.name;
        EXPECT_EQ(h.error(), c.error) << c.name << ": " << h.client()->GetErrorText();
        EXPECT_EQ(h.sock->count("<auth"), c.credentialsSent ? 1u : 0u) << c.name;
        // PLAIN sends the password in base64, so the raw text must not show up in the output even
        // in rows where credentials were sent.
        EXPECT_EQ(h.sock->all().find("s3cret"), std::string::npos) << c.name;
    }
}

TEST(Login, PlainTextAfterProceedIsNeverTakenAsTheNewStream) {
    // A man in the middle appends a fake stream (offering no TLS) to the proceed answer.
    Harness h(TLS_ENABLED);
    h.sock->open();
    h.sock->serverSends(H + F_TLS);
    Harness::spin();
    // Sent as one chunk, so the extra stream arrives while the socket is still in the clear and
    // can share a read with the proceed answer.
    h.sock->serverSends(PROCEED + H + F_SASL);
    Harness::spin();
    // The appended features offer PLAIN, so an auth element here would mean they had been
    // believed.
    EXPECT_EQ(h.sock->count("<auth"), 0u);
    ASSERT_EQ(h.sock->st, AsyncSocket::STATE_TLS_CONNECTING);
    // The first chunk completes the handshake and then brings the genuine stream, from which the
    // sign-in must still succeed.
    h.script({H + F_SASL, SUCCESS, H + F_BIND, BIND_OK, SESSION_OK});
    EXPECT_EQ(h.client()->GetState(), XmppEngine::STATE_OPEN) << h.client()->GetErrorText();
}

TEST(Login, ConnectionLostAndMissingUserAreReported) {
    {
        Harness h(TLS_ENABLED);
        h.sock->open();
        // The number given to the signal must come back unchanged as the sub-code of GetError.
        h.sock->SignalCloseEvent(104);  // ECONNRESET
        int sub = 0;
        EXPECT_EQ(h.client()->GetError(&sub), XmppEngine::ERROR_CONNECTION_CLOSED);
        EXPECT_EQ(sub, 104);
        EXPECT_EQ(h.client()->GetState(), XmppEngine::STATE_CLOSED);
    }
    {
        Harness h(TLS_ENABLED);
        h.sock->open();
        // Features and proceed arrive together, so the client has to send its STARTTLS request and
        // take the answer from the same input. It is then in the handshake when the close comes,
        // and the same signal that meant a closed connection above has to be reported as a TLS
        // error.
        h.sock->serverSends(H + F_TLS + PROCEED);
        Harness::spin();
        h.sock->SignalCloseEvent(71);  // the handshake failed
        EXPECT_EQ(h.error(), XmppEngine::ERROR_TLS);
    }
    XmppPump pump;
    XmppClientSettings s;  // no user
    s.set_server({"127.0.0.1", 1});
    pump.DoLogin(s, std::make_unique<FakeSocket>());
    // Checked without running the main context: the missing user must be noticed inside DoLogin
    // itself.
    EXPECT_EQ(pump.client()->GetError(nullptr), XmppEngine::ERROR_MISSING_USERNAME);
    EXPECT_EQ(pump.state(), XmppEngine::STATE_CLOSED);
    // A pump logs in once: a second DoLogin only records the start.
    pump.DoLogin(s, std::make_unique<FakeSocket>());
    EXPECT_EQ(pump.state(), XmppEngine::STATE_START);
    EXPECT_EQ(pump.client()->GetState(), XmppEngine::STATE_CLOSED);
}

TEST(Login, ASignInThatStallsEndsWithANetworkTimeOut) {
    // A server may accept the connection and then go silent, or stop half way through the
    // sign-in; the deadline covers every step up to the open stream, and no further.
    struct Case {
        const char* name;
        std::vector<std::string> server;  // what arrives before the server goes quiet
        bool opens;
    } cases[] = {
        {"silent after connect", {}, false},
        {"silent after the header", {H}, false},
        {"silent after authentication", {H + F_SASL, SUCCESS}, false},
        {"signed in in time", {H + F_SASL, SUCCESS, H + F_BIND, BIND_OK, SESSION_OK}, true},
    };
    for (auto& c : cases) {
        XmppPump pump;
        XmppClientSettings s;
        s.set_user("user");
        s.set_host("example.com");
        s.set_pass("s3cret");
        s.set_server({"xmpp.example.net", 5223});
        s.set_use_tls(TLS_REQUIRED);
        s.set_login_timeout_ms(100);
        auto fake = std::make_unique<FakeSocket>();
        FakeSocket* sock = fake.get();
        pump.DoLogin(s, std::move(fake));
        Harness::spin();
        sock->open();
        Harness::spin();
        // Like Harness::script(), but without completing a handshake after the last chunk. In the
        // first row no chunk arrives at all, so the client is left waiting in the handshake.
        for (auto& chunk : c.server) {
            if (sock->st == AsyncSocket::STATE_TLS_CONNECTING) sock->finishTls();
            sock->serverSends(chunk);
            Harness::spin();
        }
        gint64 end = g_get_monotonic_time() + 400 * 1000;  // well past the deadline
        // Runs the full 400 ms for all rows, four times the 100 ms limit. For the row that signs
        // in, this shows that the deadline no longer acts once the stream is open.
        while (g_get_monotonic_time() < end) {
            g_main_context_iteration(nullptr, FALSE);
            g_usleep(2000);
        }
        int sub = 0;
        if (c.opens) {
            EXPECT_EQ(pump.client()->GetState(), XmppEngine::STATE_OPEN) << c.name;
            EXPECT_EQ(pump.client()->GetError(&sub), XmppEngine::ERROR_NONE) << c.name;
        } else {
            EXPECT_EQ(pump.client()->GetState(), XmppEngine::STATE_CLOSED) << c.name;
            EXPECT_EQ(pump.client()->GetError(&sub), XmppEngine::ERROR_NETWORK_TIMEOUT) << c.name;
            EXPECT_EQ(sub, ETIMEDOUT) << c.name;
            EXPECT_EQ(MapXmppError(pump.client()->GetError(nullptr)), 14) << c.name;
        }
        pump.DoDisconnect();
    }
}

TEST(Login, AServerThatNeverStopsSendingCannotHoldTheThread) {
    // Endless white space between stanzas is well-formed, so nothing but the deadline can
    // end it; the deadline (and everything else on the thread) must still get its turn.
    struct EndlessSocket : FakeSocket {
        bool endless = false;
        size_t reads = 0;
        bool Read(char* d, size_t len, size_t* n) override {
            if (!endless) return FakeSocket::Read(d, len, n);
            ++reads;
            std::fill(d, d + len, ' ');
            *n = len;
            return true;
        }
    };
    XmppPump pump;
    XmppClientSettings s;
    s.set_user("user");
    s.set_host("example.com");
    s.set_pass("s3cret");
    s.set_server({"xmpp.example.net", 5222});
    s.set_login_timeout_ms(100);
    auto fake = std::make_unique<EndlessSocket>();
    EndlessSocket* sock = fake.get();
    pump.DoLogin(s, std::move(fake));
    Harness::spin();
    sock->open();
    Harness::spin();
    sock->serverSends(H);
    Harness::spin();
    sock->endless = true;
    bool otherWorkRan = false;
    // Posted before the flood begins, so it runs only if the read handler gives the context back.
    ql::contextPost(nullptr, [&] { otherWorkRan = true; });
    sock->SignalRead();  // returns after a bounded amount, leaving the rest for later turns
    EXPECT_GT(sock->reads, 0u);
    gint64 end = g_get_monotonic_time() + 400 * 1000;
    // A timed loop in place of spin(), which might not return while the socket keeps having data.
    // It ends early once the client closes; the 400 ms limit makes a missed deadline fail the test
    // and not hang it.
    while (g_get_monotonic_time() < end && pump.client()->GetState() != XmppEngine::STATE_CLOSED)
        g_main_context_iteration(nullptr, FALSE);
    EXPECT_TRUE(otherWorkRan);
    EXPECT_EQ(pump.client()->GetState(), XmppEngine::STATE_CLOSED);
    EXPECT_EQ(pump.client()->GetError(nullptr), XmppEngine::ERROR_NETWORK_TIMEOUT);
    sock->endless = false;  // lets the pump's clean-up finish
    pump.DoDisconnect();
    Harness::spin();
}

TEST(Login, ClientErrorsBecomeEngineCodes) {
    // Pairs of client error and engine code. Codes 4, 8, 9, 10 and 11 change and the others listed
    // keep their value. Both 8 and 10 become 17, so the mapping cannot be reversed.
    const int table[][2] = {{0, 0},   {1, 1},   {2, 2},   {3, 3},   {4, 13},  {5, 5},  {6, 6},
                            {7, 7},   {8, 17},  {9, 18},  {10, 17}, {11, 14}, {12, 12}};
    for (auto& row : table) EXPECT_EQ(MapXmppError(row[0]), row[1]) << row[0];
}

namespace {

// Notes each stanza offered to it and claims the one whose id equals take_. Claiming and handling
// are separate steps: HandleStanza queues the stanza, and ProcessStart takes it from the queue
// when the task runs.
class LevelTask : public XmppTask {
public:
    LevelTask(XmppClient* c, XmppHandlerLevel level, std::string take, std::vector<std::string>* seen)
        : XmppTask(c, level), take_(std::move(take)), seen_(seen), level_(level) {}
    bool HandleStanza(const XmlElement* s) override {
        // Noted before the decision, so stanzas that this task turns down appear in the list too.
        seen_->push_back(std::to_string(level_) + ":" + s->Attr(QN_ID));
        if (s->Attr(QN_ID) != take_) return false;
        // Returning true below claims the stanza, which keeps it from later levels and from the
        // automatic error reply.
        QueueStanza(s);
        return true;
    }
    int handled = 0;

protected:
    int ProcessStart() override {
        if (!NextStanza()) return STATE_BLOCKED;
        ++handled;
        // Goes round again so that the queue is emptied before the task blocks.
        return STATE_START;
    }

private:
    std::string take_;
    // Shared by all the tasks of a test, so one list shows the order across levels. Not owned, so
    // it must outlive them.
    std::vector<std::string>* seen_;
    int level_;
};

}  // namespace

TEST(Routing, HandlerLevelsInOrderAndUnclaimedRequestsAnswered) {
    Harness h(TLS_REQUIRED);
    h.sock->open();
    h.script({H + F_SASL, SUCCESS, H + F_BIND, BIND_OK, SESSION_OK});
    ASSERT_EQ(h.client()->GetState(), XmppEngine::STATE_OPEN);
    std::vector<std::string> seen;
    // Created in an order other than that of their levels, so the order in which they see stanzas
    // cannot simply be that of creation.
    auto* type = new LevelTask(h.client(), HL_TYPE, "a", &seen);
    auto* peek = new LevelTask(h.client(), HL_PEEK, "", &seen);
    auto* single = new LevelTask(h.client(), HL_SINGLE, "b", &seen);
    for (Task* t : std::initializer_list<Task*>{type, peek, single}) t->Start();
    Harness::spin();
    // The sign-in has already written several times, so the replies are counted from here.
    size_t before = h.sock->writes.size();
    h.sock->serverSends("<iq type='set' id='a' from='example.com'/><iq type='get' id='b'/>"
                        "<iq type='get' id='c' from='x@example.com/y'/><iq type='result' id='d'/>"
                        "<message id='e'/>");
    Harness::spin();
    // Entries are level:id. Peek is 1, single is 2 and type is 4. Stanza a passes all three and is
    // claimed by the last; b is claimed at level 2, so there is no 4:b; c, d and e are seen by all
    // and claimed by none.
    EXPECT_EQ(seen, (std::vector<std::string>{"1:a", "2:a", "4:a", "1:b", "2:b", "1:c", "2:c", "4:c", "1:d", "2:d",
                                              "4:d", "1:e", "2:e", "4:e"}));
    EXPECT_EQ(type->handled, 1);
    EXPECT_EQ(single->handled, 1);
    // Only the unclaimed get is answered, with an error; results and messages are not.
    ASSERT_EQ(h.sock->writes.size(), before + 1);
    EXPECT_EQ(h.sock->writes.back().bytes,
              "<iq to=\"x@example.com/y\" id=\"c\" type=\"error\"><error type=\"cancel\">"
              "<service-unavailable xmlns=\"urn:ietf:params:xml:ns:xmpp-stanzas\"/></error></iq>");
    // When the stream closes, the tasks below the client end.
    h.sock->SignalCloseEvent(0);
    Harness::spin();
    EXPECT_TRUE(h.client()->AllChildrenDone());
}

namespace {
// Makes the protected MatchResponseIq callable from a test. It is not started there, as the
// matching is called directly.
class Asker : public XmppTask {
public:
    explicit Asker(XmppClient* c) : XmppTask(c, HL_SINGLE) {}
    using XmppTask::MatchResponseIq;

protected:
    int ProcessStart() override { return STATE_BLOCKED; }
};

// A null from leaves the attribute out altogether, which is how an answer without a sender looks.
std::unique_ptr<XmlElement> answer(const char* type, const char* id, const char* from) {
    auto iq = std::make_unique<XmlElement>(QN_IQ);
    iq->SetAttr(QN_TYPE, type);
    iq->SetAttr(QN_ID, id);
    if (from) iq->SetAttr(QN_FROM, from);
    return iq;
}
}  // namespace

TEST(Routing, AnswersMatchOnlyFromWhomWeAsked) {
    Harness h(TLS_REQUIRED);
    h.sock->open();
    h.script({H + F_SASL, SUCCESS, H + F_BIND, BIND_OK, SESSION_OK});
    ASSERT_EQ(h.client()->GetState(), XmppEngine::STATE_OPEN);
    auto* t = new Asker(h.client());
    const Jid peer("user@example.com/desk");
    // A default Jid stands for the server. Its answers may come without a sender, from the
    // account's bare address or from the domain, whereas an answer from a peer has to name that
    // peer.
    const Jid server;  // a request to the server itself
    struct Case {
        const char* name;
        Jid to;
        std::unique_ptr<XmlElement> iq;
        bool match;
    };
    Case cases[] = {
        {"result from the peer", peer, answer("result", "7", "user@example.com/desk"), true},
        {"error from the peer", peer, answer("error", "7", "user@example.com/desk"), true},
        {"another id", peer, answer("result", "8", "user@example.com/desk"), false},
        {"someone else", peer, answer("result", "7", "mallory@example.com/desk"), false},
        {"no sender for a peer request", peer, answer("result", "7", nullptr), false},
        {"a request, not an answer", peer, answer("get", "7", "user@example.com/desk"), false},
        {"server without sender", server, answer("result", "7", nullptr), true},
        {"server as our bare address", server, answer("result", "7", "user@example.com"), true},
        {"server as the domain", server, answer("result", "7", "example.com"), true},
        {"server answered by a stranger", server, answer("result", "7", "mallory@example.com"), false},
    };
    // Taken by reference because each row owns its stanza through a unique_ptr and cannot be
    // copied.
    for (auto& c : cases) EXPECT_EQ(t->MatchResponseIq(c.iq.get(), c.to, "7"), c.match) << c.name;
    t->Abort();
}

TEST(Login, MangledServerStreamsNeverCrashTheClient) {
    // Deterministic mutations of a whole sign-in: bytes flipped, dropped or repeated. Each
    // run must end with the client open or closed with an error, never a crash or a hang
    // (the sanitizers watch memory).
    const std::vector<std::string> script{H + F_SASL, SUCCESS, H + F_BIND, BIND_OK, SESSION_OK,
                                          "<iq type='get' id='q'/><presence from='a@b/c'><x xmlns=''/></presence>"};
    // A fixed seed makes a failing run number repeatable. All 300 runs draw from the one sequence,
    // so adding or removing a draw changes the runs after it.
    uint32_t seed = 12345;
    auto next = [&] {
        // Unsigned arithmetic wraps modulo 2^32 by definition. The result uses bits 16 to 30, as
        // the low bits of such a generator repeat quickly. The first draw is 21468, and 21468 % 4
        // is 0, so the first chunk of run 0 stays unchanged.
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) & 0x7fff;
    };
    // Holds a zero byte in the middle, so its length must come from sizeof, not strlen.
    // Subtracting 1 drops the terminator and leaves 13 characters to choose from.
    const char alphabet[] = "<>/='\"&;:x \x00\xff";
    SetXmppLogSink([](LoggingSeverity, const std::string&) {});
    for (int run = 0; run < 300; ++run) {
        // A fresh copy for each run, so edits do not build up from one run to the next.
        std::vector<std::string> chunks = script;
        for (auto& c : chunks) {
            int edits = int(next() % 4);
            // An erase can empty the chunk, and the position below is taken modulo its size, so
            // the loop must stop then to avoid dividing by zero.
            for (int e = 0; e < edits && !c.empty(); ++e) {
                size_t at = next() % c.size();
                switch (next() % 3) {
                    case 0: c[at] = alphabet[next() % (sizeof alphabet - 1)]; break;
                    // Asks for 1 to 8 bytes; erase stops at the end of the string, so running past
                    // it is harmless. The substr in the next case is cut short in the same way.
                    case 1: c.erase(at, 1 + next() % 8); break;
                    default: c.insert(at, c.substr(at, 1 + next() % 16)); break;
                }
            }
        }
        Harness h(TLS_REQUIRED);
        h.sock->open();
        h.script(chunks);
        auto st = h.client()->GetState();
        // Still opening is a valid end: an edit may destroy a tag the client is waiting for, and
        // no further input comes.
        EXPECT_TRUE(st == XmppEngine::STATE_OPENING || st == XmppEngine::STATE_OPEN || st == XmppEngine::STATE_CLOSED);
        if (st == XmppEngine::STATE_CLOSED) {
            EXPECT_NE(h.error(), XmppEngine::ERROR_NONE) << "run " << run;
        }
    }
    SetXmppLogSink(nullptr);
}
