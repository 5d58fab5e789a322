// The RFB handshake against scripted server bytes: versions, the choice of security type,
// each authentication, failure reasons, ServerInit and what the client sends after it.
#include <gtest/gtest.h>

#include <set>

#include "platform/Strings.h"
#include "session/rfb/VncDes.h"
#include "unit/rfb/AppleTestServer.h"
#include "unit/rfb/RfbTestUtil.h"

using namespace ql;
using namespace ql::test;

namespace {

// The handshaker and the consumer that owns it report failure with the same number, so the tests
// compare kFailed with both t.state() and t.vnc->state().
constexpr int kFailed = DataConsumer::kStateFailed;
constexpr int kDone = DataConsumer::kStateDone;

// One message as it went over the wire. The bytes include the type byte, so offsets into them are
// the protocol's own offsets.
struct ClientMsg {
    uint8_t type;
    Bytes bytes;
};

// Splits what the client sent after ServerInit into messages.
std::vector<ClientMsg> parseClientMessages(const Bytes& b) {
    std::vector<ClientMsg> out;
    size_t i = 0;
    while (i < b.size()) {
        size_t len = 0;
        switch (b[i]) {
        // SetPixelFormat has a fixed size: the type, three bytes of padding and the 16-byte pixel
        // format.
        case 0: len = 20; break;
        // SetEncodings is the one message here of variable length. The 16-bit count at offset 2
        // gives the number of 4-byte entries behind the 4-byte header, so 16 encodings make 4 + 4
        // * 16 = 68 bytes.
        case 2: len = 4 + 4 * size_t(rfbwire::get16(&b[i + 2])); break;
        // FramebufferUpdateRequest: the type, the incremental flag and four 16-bit values for x,
        // y, width and height.
        case 3: len = 10; break;
        // Without a known type there is no length, and so no way to find the next message.
        // ADD_FAILURE does not leave the function by itself, hence the return with what was split
        // so far.
        default: ADD_FAILURE() << "unexpected client message " << int(b[i]); return out;
        }
        out.push_back({b[i], Bytes(b.begin() + i, b.begin() + i + len)});
        i += len;
    }
    return out;
}

// Reads the list behind the 4-byte header of a SetEncodings message. The cast to a signed number
// matters because pseudo-encodings are negative: 0xFFFFFF11 on the wire is compared as -239.
std::vector<int32_t> encodingsOf(const ClientMsg& m) {
    std::vector<int32_t> e;
    for (size_t i = 4; i + 4 <= m.bytes.size(); i += 4) e.push_back(int32_t(rfbwire::get32(&m.bytes[i])));
    return e;
}

// Turns bytes into text, so that a failed comparison prints a readable greeting instead of a row
// of numbers.
std::string s(const Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

// --- versions

TEST(Handshaker, AnswersEachGreeting) {
    // The reply and the recorded version are separate results: 003.005 is answered with 003.003
    // but kept as 35, and 003.009 is answered with 003.008 but kept as 40 with the leopard flag
    // set. The last field is the number of bytes awaited next: 4 for the 32-bit type an RFB 3.3
    // server chooses, 1 for the count that opens a list of types.
    struct Case {
        const char* greeting;
        const char* reply;
        bool leopard;
        int version;
        int nextState;
        int expected;
    } cases[] = {
        {"RFB 003.003\n", "RFB 003.003\n", false, 33, Handshaker::kSecurityTypes, 4},
        {"RFB 003.005\n", "RFB 003.003\n", false, 35, Handshaker::kSecurityTypes, 4},
        {"RFB 003.007\n", "RFB 003.007\n", false, 37, Handshaker::kSecurityCount, 1},
        {"RFB 003.008\n", "RFB 003.008\n", false, 38, Handshaker::kSecurityCount, 1},
        {"RFB 003.889\n", "RFB 003.889\n", true, 40, Handshaker::kSecurityCount, 1},
        {"RFB 003.009\n", "RFB 003.008\n", true, 40, Handshaker::kSecurityCount, 1},
        {"RFB 004.001\n", "RFB 003.008\n", false, 41, Handshaker::kSecurityCount, 1},
    };
    for (const auto& c : cases) {
        Session t;
        t.feed(str(c.greeting));
        EXPECT_EQ(s(t.sent()), c.reply) << c.greeting;
        EXPECT_EQ(t.host.leopard_, c.leopard) << c.greeting;
        EXPECT_EQ(t.hs().version(), c.version) << c.greeting;
        EXPECT_EQ(t.state(), c.nextState) << c.greeting;
        EXPECT_EQ(t.vnc->expectedLength(), c.expected) << c.greeting;
        EXPECT_EQ(t.host.progressStages, 1);
        EXPECT_TRUE(t.host.alerts.empty());
    }
}

TEST(Handshaker, RefusesPeersThatAreNoVncServer) {
    // Each greeting is exactly 12 bytes long, the length of a real one, so the refusal comes from
    // the content and not from waiting for more. The last two start like RFB but break the digits
    // or the place of the line feed.
    struct Case {
        const char* greeting;
        const char* title;
        const char* text;
    } cases[] = {
        {"SSH-2.0-Open", "ENCRYPTION_REQUIRED", "YOU_ARE_ATTEMPTING_TO_CONNECT_TO_A_SECURE_SERVER"},
        {"HTTP/1.1 400", "CONNECTION_FAILED", "NOT_A_VALID_VNC_SERVER"},
        {"RFB 0x3.008\n", "CONNECTION_FAILED", "NOT_A_VALID_VNC_SERVER"},
        {"RFB 003.00\n\n", "CONNECTION_FAILED", "NOT_A_VALID_VNC_SERVER"},
    };
    for (const auto& c : cases) {
        Session t;
        // More bytes follow: the failed handshake must neither read them nor alert again.
        t.feed(cat({str(c.greeting), Bytes(100, 'x')}));
        EXPECT_EQ(t.state(), kFailed) << c.greeting;
        EXPECT_EQ(t.vnc->state(), kFailed) << c.greeting;
        EXPECT_TRUE(t.host.invalidServer) << c.greeting;
        // This must be a fatal check, since the lines below index alerts[0].
        ASSERT_EQ(t.host.alerts.size(), 1u) << c.greeting;
        EXPECT_EQ(t.host.alerts[0].title, c.title);
        EXPECT_EQ(t.host.alerts[0].text, c.text);
        // A refused peer does not even get the version reply.
        EXPECT_TRUE(t.sent().empty()) << c.greeting;
    }
}

// --- choice of security type

TEST(Handshaker, ChoosesOnlyAnOfferedSecurityType) {
    // The tables use authType 0 for the VNC password and 1 for the Mac login, and computerType 0
    // for a Mac, 1 for another computer and 5 for a hosted one. The rows fix the order of choice:
    // None is taken when offered, even against a wish for the Mac login; type 16 counts only for a
    // hosted computer, where it goes before 2 and 30; otherwise the wanted login must be in the
    // list.
    struct Case {
        const char* name;
        Bytes types;
        int authType;
        int computerType;
        int sentType;  // -1: none sent
        int nextState;
        const char* alertTitle;  // nullptr: no alert
    } cases[] = {
        {"None before password", u8({1, 2}), 0, 1, 1, Handshaker::kSecurityResult, nullptr},
        {"VNC password", u8({2}), 0, 1, 2, Handshaker::kVncChallenge, nullptr},
        {"VeNCrypt skipped", u8({19, 2}), 0, 1, 2, Handshaker::kVncChallenge, nullptr},
        {"Apple offered, VNC wanted", u8({30, 2}), 0, 0, 2, Handshaker::kVncChallenge, nullptr},
        {"Apple wanted", u8({2, 30}), 1, 0, 30, Handshaker::kAppleHeader, nullptr},
        {"only Apple", u8({30}), 1, 0, 30, Handshaker::kAppleHeader, nullptr},
        {"only Apple, VNC wanted", u8({30}), 0, 0, -1, kFailed, "VNC_AUTHENTICATION_NOT_FOUND"},
        {"Apple wanted, not offered", u8({2}), 1, 0, -1, kFailed, "MAC_AUTHENTICATION_NOT_FOUND"},
        {"None wins over Apple wish", u8({1}), 1, 0, 1, Handshaker::kSecurityResult, nullptr},
        {"nothing usable, Mac", u8({5, 6, 19}), 0, 0, -1, kFailed, "CONNECTION_FAILED"},
        {"nothing usable, other", u8({5, 6, 19}), 0, 1, -1, kFailed, "CONNECTION_FAILED"},
        {"hosted login", u8({16}), 0, 5, 16, Handshaker::kEverdeskChallenge, nullptr},
        {"hosted login beside 2", u8({2, 16}), 0, 5, 16, Handshaker::kEverdeskChallenge, nullptr},
        {"hosted computer, 16 not offered", u8({2}), 0, 5, 2, Handshaker::kVncChallenge, nullptr},
        {"hosted computer, Apple and 16", u8({30, 16}), 0, 5, 16, Handshaker::kEverdeskChallenge, nullptr},
        {"16 means nothing elsewhere", u8({16}), 0, 1, -1, kFailed, "CONNECTION_FAILED"},
    };
    for (const auto& c : cases) {
        Session t;
        t.host.authType = c.authType;
        t.host.compType = c.computerType;
        t.host.pass = "pw";
        t.feed(str("RFB 003.008\n"));
        // Takes the version reply out of the record, so that the next sent() holds nothing but the
        // answer to the list of types.
        t.sent();
        // A list of types is one count byte followed by that many type bytes, so {1, 2} goes in as
        // 2, 1, 2.
        t.feed(cat({u8({int(c.types.size())}), c.types}));
        Bytes sent = t.sent();
        if (c.sentType < 0) {
            EXPECT_TRUE(sent.empty()) << c.name;
        } else {
            ASSERT_EQ(sent.size(), 1u) << c.name;
            EXPECT_EQ(sent[0], c.sentType) << c.name;
            // Checked against the offer itself and not just the table, so a wrong row cannot let a
            // type through that the server never listed.
            EXPECT_NE(std::find(c.types.begin(), c.types.end(), sent[0]), c.types.end()) << c.name;
        }
        EXPECT_EQ(t.state(), c.nextState) << c.name;
        if (c.alertTitle) {
            ASSERT_EQ(t.host.alerts.size(), 1u) << c.name;
            EXPECT_EQ(t.host.alerts[0].title, c.alertTitle) << c.name;
        } else {
            EXPECT_TRUE(t.host.alerts.empty()) << c.name;
        }
    }
}

TEST(Handshaker, TypeChoiceFailuresAdjustTheRecord) {
    {
        Session t;  // Apple only, VNC password wanted: switch to the Mac login next time
        t.host.authType = 0;
        t.host.pass = "old";
        // The greeting and the list arrive in one block: the handshaker has to go on with the rest
        // of the block after it has answered the version.
        t.feed(cat({str("RFB 003.889\n"), u8({1, 30})}));
        EXPECT_EQ(t.host.alerts[0].text, "PLEASE_LOG_IN_WITH_YOUR_MAC_USERNAME_AND_PASSWORD");
        EXPECT_EQ(t.host.authType, 1);
        // The stored password belonged to the other kind of login, so it must not be tried again
        // with the new one.
        EXPECT_EQ(t.host.pass, "");
        EXPECT_TRUE(t.host.incorrectPassword);
    }
    {
        Session t;  // Mac login wanted, not offered: back to the VNC password
        t.host.authType = 1;
        t.host.pass = "old";
        t.feed(cat({str("RFB 003.008\n"), u8({1, 2})}));
        EXPECT_EQ(t.host.alerts[0].text, "PLEASE_LOG_IN_WITH_YOUR_VNC_PASSWORD");
        EXPECT_EQ(t.host.authType, 0);
        EXPECT_EQ(t.host.pass, "");
        EXPECT_TRUE(t.host.incorrectPassword);
    }
    for (int ct : {0, 1}) {
        Session t;  // nothing usable: the text depends on the computer type
        t.host.compType = ct;
        t.feed(cat({str("RFB 003.008\n"), u8({1, 19})}));
        EXPECT_TRUE(t.host.wasExpectingDisconnection);
        // Five characters are enough to tell the two keys apart: the one for a Mac begins with
        // TTHE_, the other with THE_S.
        EXPECT_EQ(t.host.alerts[0].text.substr(0, 5), ct == 0 ? "TTHE_" : "THE_S");
        EXPECT_EQ(t.state(), kFailed);
    }
}

TEST(Handshaker, Rfb33ServerChoosesTheType) {
    // An RFB 3.3 server names one type as a 32-bit number and the client does not echo it, so most
    // rows expect nothing sent. For None there is no security result either, which is why the
    // single byte is already ClientInit. The value 0x101 guards against a cut to 8 bits: its low
    // byte is 1 and would pass for None.
    struct Case {
        const char* name;
        uint32_t type;
        int authType;
        int computerType;
        Bytes sent;
        int nextState;
    } cases[] = {
        {"None", 1, 0, 1, u8({1}), Handshaker::kServerInit},  // ClientInit at once
        {"VNC", 2, 0, 1, {}, Handshaker::kVncChallenge},
        {"hosted", 2, 0, 5, {}, Handshaker::kEverdeskChallenge},
        {"VNC but Mac wanted", 2, 1, 0, {}, kFailed},
        {"Apple is no 3.3 type", 30, 1, 0, {}, kFailed},
        {"only the full value counts", 0x101, 0, 1, {}, kFailed},
        {"failure", 0, 0, 1, {}, Handshaker::kReasonLength},
    };
    for (const auto& c : cases) {
        Session t;
        t.host.authType = c.authType;
        t.host.compType = c.computerType;
        t.feed(str("RFB 003.003\n"));
        t.sent();
        t.feed(be32(c.type));
        EXPECT_EQ(t.sent(), c.sent) << c.name;
        EXPECT_EQ(t.state(), c.nextState) << c.name;
    }
}

// Where the client has said all it has to and waits for an answer that the server may be
// holding while it asks the person at the computer: the security types after the version
// (the one type an RFB 3.3 server chooses), the security result, and the ServerInit; never
// before the greeting, nor in the login's other steps.
TEST(Handshaker, KnowsWhereTheServerMayBeAskingItsUser) {
    // One portion of server bytes and the answer expected right after it. An empty portion looks
    // at the state before the server has said anything.
    struct Step {
        Bytes server;  // fed before the look
        bool asking;
    };
    // The first row, step by step: seven bytes of the greeting are not enough, the remaining five
    // bring the version reply and a wait for the types. A lone count byte of 2 ends that wait,
    // because the list is now on its way. Types 2 and 1 make the client choose None and wait for
    // the result, and the result 0 makes it send ClientInit and wait for ServerInit.
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"3.8, None",
         {{{}, false}, {str("RFB 003"), false}, {str(".008\n"), true}, {u8({2}), false}, {u8({2, 1}), true}, {be32(0), true}}},
        {"3.8, VNC password", {{str("RFB 003.008\n"), true}, {u8({1, 2}), false}, {Bytes(16, 7), true}}},
        {"3.7, None", {{str("RFB 003.007\n"), true}, {u8({1, 1}), true}}},
        {"3.3, None", {{str("RFB 003.003\n"), true}, {be32(1), true}}},
        {"3.3, VNC password", {{str("RFB 003.003\n"), true}, {be32(2), false}, {Bytes(16, 7), true}}},
    };
    for (const auto& c : cases) {
        Session t;
        t.host.pass = "secret";
        int n = 0;
        for (const auto& step : c.steps) {
            t.feed(step.server);
            EXPECT_EQ(t.hs().awaitsServersDecision(), step.asking) << c.name << ", step " << n++;
        }
        EXPECT_TRUE(t.host.alerts.empty()) << c.name;
    }
}

// --- whole handshakes

TEST(Handshaker, CompletesWithoutPasswordInEachVersion) {
    // With None, the versions differ in what surrounds the choice. RFB 3.3 sends a 32-bit type,
    // 3.7 a list without a security result, 3.8 a list and a result. The client bytes differ to
    // match: 3.3 expects 12 + 1 bytes, the others 12 + 1 + 1 because the chosen type comes before
    // ClientInit.
    struct Case {
        const char* name;
        Bytes server;
        Bytes expectedBeforeInit;  // client bytes up to ClientInit
        int quality;               // effective quality afterwards
    } cases[] = {
        {"3.3", cat({str("RFB 003.003\n"), be32(1)}), cat({str("RFB 003.003\n"), u8({1})}), 5},
        {"3.7", cat({str("RFB 003.007\n"), u8({1, 1})}), cat({str("RFB 003.007\n"), u8({1, 1})}), 4},
        {"3.8", cat({str("RFB 003.008\n"), u8({2, 2, 1}), be32(0)}), cat({str("RFB 003.008\n"), u8({1, 1})}), 4},
    };
    for (const auto& c : cases) {
        // Both ways of delivery must give the same outcome, which shows that the parser keeps its
        // place when a field is split between two reads.
        for (bool slow : {false, true}) {
            Session t;
            t.host.quality = 4;
            Bytes all = cat({c.server, serverInit(1024, 768, "desk:1"), u8({0, 0, 0, 0})});
            if (slow)
                t.trickle(all);
            else
                t.feed(all);
            ASSERT_EQ(t.state(), kDone) << c.name;
            // Once done, the connection routes its input to the updater, so the handshaker sees no
            // further bytes.
            EXPECT_EQ(t.vnc->consumer(), t.vnc->fbupdater());
            EXPECT_TRUE(t.host.alerts.empty());
            Bytes sent = t.sent();
            // Guards the iterator ranges below, which would run past the end if the client had
            // sent less.
            ASSERT_GE(sent.size(), c.expectedBeforeInit.size());
            EXPECT_EQ(Bytes(sent.begin(), sent.begin() + c.expectedBeforeInit.size()), c.expectedBeforeInit) << c.name;
            auto msgs = parseClientMessages(Bytes(sent.begin() + c.expectedBeforeInit.size(), sent.end()));
            // The order counts: the pixel format and the encodings have to be set before the first
            // request, since the server answers that request with pixels in that form.
            ASSERT_EQ(msgs.size(), 3u) << c.name;
            EXPECT_EQ(msgs[0].type, 0);
            EXPECT_EQ(msgs[1].type, 2);
            EXPECT_EQ(msgs[2].type, 3);
            // The second byte is the incremental flag, 0 here. The size is big-endian: 4, 0 is 4 *
            // 256 = 1024 and 3, 0 is 3 * 256 = 768.
            EXPECT_EQ(msgs[2].bytes, u8({3, 0, 0, 0, 0, 0, 4, 0, 3, 0}));  // full update of 1024 x 768
            EXPECT_EQ(t.host.quality, c.quality) << c.name;
            ASSERT_EQ(t.host.completedNames, std::vector<std::string>{"desk:1"});
            EXPECT_EQ(t.host.completedSim.framebufferWidth, 1024);
            EXPECT_EQ(t.host.completedSim.framebufferHeight, 768);
            // The bytes after the name belong to the updater.
            EXPECT_EQ(t.updater->received, u8({0, 0, 0, 0})) << c.name;
            EXPECT_EQ(t.host.progressStages, 2);  // greeting and ServerInit
        }
    }
}

TEST(Handshaker, VncPasswordResponse) {
    // With savePass the stored password is used, without it the one typed for this session, even
    // if the other is filled in too. The last row shows the limit of VNC authentication: only the
    // first eight characters form the DES key.
    struct Case {
        bool save;
        const char* password;
        const char* temp;
        const char* used;
    } cases[] = {
        {true, "saved-pw", "typed", "saved-pw"},
        {false, "saved-pw", "typed", "typed"},
        {true, "", "", ""},
        {true, "longer-than-eight", "", "longer-t"},
    };
    Bytes challenge = u8({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    for (const auto& c : cases) {
        Session t;
        t.host.savePass = c.save;
        t.host.pass = c.password;
        t.host.temp = c.temp;
        t.feed(cat({str("RFB 003.008\n"), u8({1, 2})}));
        t.sent();
        t.feed(challenge);
        // The challenge is copied because vncAuthEncrypt works in place: the 16 bytes are replaced
        // by the response the client should send.
        Bytes expected = challenge;
        vncAuthEncrypt(expected.data(), c.used);
        EXPECT_EQ(t.sent(), expected) << c.password;
        EXPECT_EQ(t.host.temp, "");  // the typed password is not kept
        EXPECT_EQ(t.state(), Handshaker::kSecurityResult);
        // A security result of 0 accepts the login. The rest of the handshake then shows that the
        // response left the handshaker ready to go on.
        t.feed(cat({be32(0), serverInit(640, 480, "x")}));
        EXPECT_EQ(t.state(), kDone);
    }
}

TEST(Handshaker, HostedProviderLogin) {
    Session t;
    t.host.compType = 5;
    t.host.sshUser = "user@example.org";
    // The typed password takes effect only when saving is off, as with the VNC password. The
    // second session below uses sshPass instead.
    t.host.saveSshPass = false;
    t.host.tempSshPass = "p\xC3\xA4ss";  // non-ASCII goes out as '?'
    t.feed(cat({str("RFB 003.008\n"), u8({1, 16})}));
    t.sent();
    Bytes challenge(24, 0);
    // These three bytes give the challenge the form the client accepts. The all-zero challenge
    // sent to the third session lacks them and is refused.
    challenge[11] = 3;
    challenge[12] = 'S';
    challenge[15] = 'V';
    t.feed(challenge);
    Bytes sent = t.sent();
    ASSERT_EQ(sent.size(), 4u + 528u);
    EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 4), be32(3));
    // Skips the 32-bit number in front of the 528-byte block. Within the block the user name
    // starts at 0 and the password at 255.
    const uint8_t* blk = sent.data() + 4;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(blk)), "user@example.org");
    // One question mark stands for the whole character, although it takes two bytes in UTF-8. The
    // desktop name in ServerInitBounds is treated per byte and gives two.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(blk + 255)), "p?ss");
    EXPECT_EQ(blk[512], 0x10);
    EXPECT_EQ(blk[513], 0x00);
    // Only the kind of character is checked here, not which digits are sent.
    for (int i = 516; i < 524; ++i) EXPECT_TRUE(blk[i] >= '0' && blk[i] <= '9');
    for (int i = 524; i < 528; ++i) EXPECT_EQ(blk[i], 0);
    EXPECT_EQ(t.state(), Handshaker::kSecurityResult);

    // A user name longer than its field is cut, never overflows into the password.
    Session u;
    u.host.compType = 5;
    u.host.sshUser = std::string(400, 'n');
    u.host.sshPass = "pw";
    u.feed(cat({str("RFB 003.008\n"), u8({1, 16})}));
    u.sent();
    u.feed(challenge);
    sent = u.sent();
    ASSERT_EQ(sent.size(), 532u);
    // The length is given explicitly because a cut name fills all 255 bytes of its field and has
    // no terminating zero. Read as a C string, it would run on into the password.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sent.data() + 4), 255), std::string(255, 'n'));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sent.data() + 4 + 255)), "pw");

    // A challenge of the wrong form fails the login once, with nothing sent.
    Session w;
    w.host.compType = 5;
    w.feed(cat({str("RFB 003.008\n"), u8({1, 16})}));
    w.sent();
    // The second block of 24 bytes would raise another alert if the handshaker still took input
    // after failing.
    w.feed(cat({Bytes(24, 0), Bytes(24, 0)}));
    EXPECT_EQ(w.state(), kFailed);
    ASSERT_EQ(w.host.alerts.size(), 1u);
    EXPECT_EQ(w.host.alerts[0].text, "THE_SERVER_DID_NOT_SUPPORT_EVERDESK_AUTHENTICATION");
    EXPECT_TRUE(w.sent().empty());
}

// --- security result and failure reasons

TEST(Handshaker, SecurityFailureReasons) {
    // After a failed result, RFB 3.8 sends a 32-bit length and a text, while the 3.7 and 3.889
    // rows end at the result itself. Known wordings, in any case, and an empty reason count as a
    // wrong password; another text is shown as the server sent it, with a question mark for each
    // byte that is not printable ASCII. A length of 2^31 fails at once instead of waiting for that
    // much text.
    struct Case {
        const char* name;
        const char* greeting;
        Bytes afterResult;  // what the server sends after SecurityResult 1
        Alert::Kind kind;
        const char* text;
    } cases[] = {
        {"auth failure", "RFB 003.008\n", cat({be32(22), str("Authentication failure")}), Alert::IncorrectPassword, ""},
        {"any case", "RFB 003.008\n", cat({be32(21), str("AUTHENTICATION FAILED")}), Alert::IncorrectPassword, ""},
        {"incorrect password", "RFB 003.008\n", cat({be32(18), str("Incorrect Password")}), Alert::IncorrectPassword,
         ""},
        {"empty reason", "RFB 003.008\n", be32(0), Alert::IncorrectPassword, ""},
        {"server's own reason", "RFB 003.008\n", cat({be32(26), str("Too many security failures")}), Alert::Text,
         "Too many security failures"},
        {"control bytes shown safely", "RFB 003.008\n", cat({be32(4), u8({'a', 0, 0x1b, 0xff})}), Alert::Text,
         "a???"},
        {"3.7 sends no reason", "RFB 003.007\n", {}, Alert::IncorrectPassword, ""},
        {"Apple sends no reason", "RFB 003.889\n", {}, Alert::IncorrectPassword, ""},
        {"reason too long", "RFB 003.008\n", be32(0x80000000u), Alert::Titled, "THE_SERVER_SENT_AN_INVALID_MESSAGE"},
    };
    for (const auto& c : cases) {
        Session t;
        t.host.pass = "wrong";
        // Offers the VNC password and sends its challenge, so each row reaches the security result
        // after a real password response.
        t.feed(cat({str(c.greeting), u8({1, 2}), Bytes(16, 7)}));
        ASSERT_EQ(t.state(), Handshaker::kSecurityResult) << c.name;
        t.feed(cat({be32(1), c.afterResult}));
        EXPECT_EQ(t.state(), kFailed) << c.name;
        EXPECT_EQ(t.vnc->state(), kFailed) << c.name;
        EXPECT_TRUE(t.host.wasExpectingDisconnection) << c.name;
        ASSERT_EQ(t.host.alerts.size(), 1u) << c.name;
        EXPECT_EQ(t.host.alerts[0].kind, c.kind) << c.name;
        EXPECT_EQ(t.host.alerts[0].text, c.text) << c.name;
    }
}

TEST(Handshaker, ServerRefusesBeforeAnyType) {
    // A refusal is a count of 0 in RFB 3.8 and a type of 0 in 3.3, each followed by a reason with
    // its length. The two differ in how the text is shown: 3.8 gives a titled alert, 3.3 a plain
    // one under CONNECTION_ERROR. An oversized length gives the same titled alert for both.
    struct Case {
        const char* name;
        Bytes server;
        Alert::Kind kind;
        const char* title;
        const char* text;
    } cases[] = {
        {"3.8 no types", cat({str("RFB 003.008\n"), u8({0}), be32(13), str("Access denied")}), Alert::Titled,
         "CONNECTION_FAILED", "Access denied"},
        {"3.8 no types, huge reason", cat({str("RFB 003.008\n"), u8({0}), be32(0x80000000u)}), Alert::Titled,
         "CONNECTION_FAILED", "THE_SERVER_SENT_AN_INVALID_MESSAGE"},
        {"3.8 no types, 4 GiB reason", cat({str("RFB 003.008\n"), u8({0}), be32(0xFFFFFFFFu)}), Alert::Titled,
         "CONNECTION_FAILED", "THE_SERVER_SENT_AN_INVALID_MESSAGE"},
        {"3.3 type 0", cat({str("RFB 003.003\n"), be32(0), be32(26), str("Too many security failures")}),
         Alert::Text, "CONNECTION_ERROR", "Too many security failures"},
        {"3.3 type 0, huge reason", cat({str("RFB 003.003\n"), be32(0), be32(0x80000000u)}), Alert::Titled,
         "CONNECTION_FAILED", "THE_SERVER_SENT_AN_INVALID_MESSAGE"},
    };
    for (const auto& c : cases) {
        Session t;
        t.feed(c.server);
        EXPECT_EQ(t.state(), kFailed) << c.name;
        EXPECT_TRUE(t.host.wasExpectingDisconnection) << c.name;
        ASSERT_EQ(t.host.alerts.size(), 1u) << c.name;
        EXPECT_EQ(t.host.alerts[0].kind, c.kind) << c.name;
        EXPECT_EQ(t.host.alerts[0].title, c.title) << c.name;
        EXPECT_EQ(t.host.alerts[0].text, c.text) << c.name;
        // Nothing beyond the version reply was sent.
        EXPECT_EQ(t.sent().size(), 12u) << c.name;
    }
}

// --- Apple Diffie-Hellman

TEST(Handshaker, AppleLoginEndToEnd) {
    AppleTestServer server;
    Session t;
    t.host.authType = 1;
    t.host.compType = 0;
    t.host.user = "alice";
    t.host.savePass = false;
    t.host.temp = "wonderland";
    t.host.quality = 1;
    // The offer holds types 2 and 30, so the reply of 30 follows from authType and not from a lack
    // of choice.
    t.feed(cat({str("RFB 003.889\n"), u8({2, 2, 30})}));
    EXPECT_EQ(t.sent(), cat({str("RFB 003.889\n"), u8({30})}));
    t.trickle(server.message());  // also checks that the header is read again in full
    Bytes reply = t.sent();
    // The test server takes the reply apart with its own side of the key exchange, so the name and
    // password only come out right if both sides reached the same shared secret.
    auto a = server.check(reply);
    EXPECT_TRUE(a.wellFormed);
    EXPECT_EQ(a.username, "alice");
    EXPECT_EQ(a.password, "wonderland");
    EXPECT_TRUE(t.host.isLion);
    ASSERT_TRUE(t.host.aesKey);
    // The controller keeps the session key for the encrypted input events.
    uint8_t block[16] = {}, expected[16] = {};
    // Compares two keys without reading either: the same block of zeros is encrypted with the
    // controller's key and with the one the server derived, and equal results mean equal keys.
    ASSERT_TRUE(t.host.aesKey->encryptBlock(block));
    MacAesKey ref;
    ref.setKey(a.key);
    ref.encryptBlock(expected);
    EXPECT_EQ(std::memcmp(block, expected, 16), 0);
    EXPECT_EQ(t.state(), Handshaker::kSecurityResult);

    t.feed(cat({be32(0), serverInit(1280, 800, "Mac")}));
    EXPECT_EQ(t.state(), kDone);
    EXPECT_EQ(t.host.quality, 3);  // an Apple server gets at least thousands of colours
    EXPECT_EQ(t.host.completedSim.format.bitsPerPixel, 16);
}

TEST(Handshaker, AppleKeyIsAllocatedOnceAndReused) {
    // The host stands outside the loop because it keeps the key object from one connection to the
    // next. Each pass has a new server and a new connection, yet the second login has to set its
    // key in the object that is already there.
    FakeHandshakeHost host;
    for (int i = 0; i < 2; ++i) {
        AppleTestServer server;
        auto u = std::make_unique<RecordingConsumer>(&host);
        VNCConsumer vnc(&host, std::move(u));
        host.root = &vnc;
        host.authType = 1;
        Bytes in = cat({str("RFB 003.889\n"), u8({1, 30}), server.message()});
        vnc.receiveBytes(in.data(), in.size());
        EXPECT_EQ(vnc.handshaker()->state(), Handshaker::kSecurityResult);
    }
    EXPECT_EQ(host.macAesKeyAllocations, 1);
}

TEST(Handshaker, AppleHeaderAndKeyFailures) {
    AppleTestServer server;
    const size_t n = server.keyLength();
    auto header = [](uint16_t gen, uint16_t len) { return cat({be16(gen), be16(len)}); };
    // The number 1 as a big-endian public key of full length. It has to be refused because 1 to
    // any power is 1, which would make the shared secret the same for every private key.
    Bytes badKey(n, 0);
    badKey.back() = 1;
    // The lengths 0, 8, 1025 and 65535 fail on the header's length field. The small modulus passes
    // that check, since 23 is padded to 16 bytes, and is stopped later, when the key is generated.
    struct Case {
        const char* name;
        Bytes message;
        const char* text;
    } cases[] = {
        {"key length 0", header(2, 0), "ERROR_DURING_MAC_AUTHENTICATION_KEYLENGTH"},
        {"key length 8", cat({header(2, 8), Bytes(16, 1)}), "ERROR_DURING_MAC_AUTHENTICATION_KEYLENGTH"},
        {"key length 1025", header(2, 1025), "ERROR_DURING_MAC_AUTHENTICATION_KEYLENGTH"},
        {"key length 65535", header(2, 65535), "ERROR_DURING_MAC_AUTHENTICATION_KEYLENGTH"},
        {"public key 1", server.message(&badKey), "Error during Mac authentication: pubkeycheck"},
        {"generator 0", cat({header(0, uint16_t(n)), server.prime(), server.publicKey()}),
         "ERROR_DURING_MAC_AUTHENTICATION_KEYGEN"},
        {"small modulus", cat({header(2, 16), Bytes(15, 0), u8({23}), Bytes(15, 0), u8({5})}),
         "ERROR_DURING_MAC_AUTHENTICATION_KEYGEN"},
    };
    for (const auto& c : cases) {
        Session t;
        t.host.authType = 1;
        t.feed(cat({str("RFB 003.889\n"), u8({1, 30})}));
        t.sent();
        t.feed(c.message);
        EXPECT_EQ(t.state(), kFailed) << c.name;
        EXPECT_EQ(t.vnc->state(), kFailed) << c.name;
        ASSERT_EQ(t.host.alerts.size(), 1u) << c.name;
        EXPECT_EQ(t.host.alerts[0].kind, Alert::Text) << c.name;
        EXPECT_EQ(t.host.alerts[0].text, c.text) << c.name;
        // Neither the user name nor the password leaves the client in any form once the server's
        // values are refused, and no session key is left behind.
        EXPECT_TRUE(t.sent().empty()) << c.name;
        EXPECT_FALSE(t.host.aesKey) << c.name;
    }
}

TEST(Handshaker, AppleKeyLengthIsReadAsSixteenBits) {
    // A 2048-bit group (256 bytes): a length whose low byte alone would read 0.
    const char* modp2048 =
        "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
        "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
        "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE45B3DC2007CB8A163BF0598DA48361C55D39A69163FA8FD24CF5F"
        "83655D23DCA3AD961C62F356208552BB9ED529077096966D670C354E4ABC9804F1746C08CA18217C32905E462E36CE3B"
        "E39E772C180E86039B2783A2EC07A28FB5C55DF06F4C52C9DE2BCBF6955817183995497CEA956AE515D2261898FA0510"
        "15728E5A8AACAA68FFFFFFFFFFFFFFFF";
    AppleTestServer server(modp2048);
    // Makes sure the group really has the length the test is about: 256 is 0x0100, sent as the
    // bytes 1 and 0.
    ASSERT_EQ(server.keyLength(), 256u);
    Session t;
    t.host.authType = 1;
    t.host.user = "bob";
    t.host.pass = "pw";
    t.feed(cat({str("RFB 003.889\n"), u8({1, 30})}));
    t.sent();
    t.feed(server.message());
    auto a = server.check(t.sent());
    EXPECT_TRUE(a.wellFormed);
    EXPECT_EQ(a.username, "bob");
    EXPECT_EQ(a.password, "pw");
}

// --- ServerInit, pixel format and encodings

TEST(Handshaker, Rfb33ServersGetTheQualityFiveFormat) {
    // The format keeps the server's depth, whatever quality was set before. The red maximum
    // follows from that depth: 255 at 32 bits, 31 at 16 bits, and just 1 at 8 bits.
    struct Case {
        uint8_t serverBpp;
        uint8_t bpp;
        uint16_t max;
    } cases[] = {{32, 32, 255}, {16, 16, 31}, {8, 8, 1}};
    for (const auto& c : cases) {
        Session t;
        t.host.quality = 1;  // replaced by 5 for RFB 3.3
        t.feed(cat({str("RFB 003.003\n"), be32(1), serverInit(800, 600, "", serverFormat(c.serverBpp))}));
        ASSERT_EQ(t.state(), kDone);
        EXPECT_EQ(t.host.quality, 5);
        const auto& f = t.host.completedSim.format;
        EXPECT_EQ(f.bitsPerPixel, c.bpp);
        EXPECT_EQ(f.redMax, c.max);
        EXPECT_EQ(f.bigEndian, 0);
        EXPECT_EQ(f.pad1, 0xAA);  // the server's padding is kept
        // SetPixelFormat carries the same format, with zero padding before it.
        auto msgs = parseClientMessages(Bytes(t.host.sent.begin() + 13, t.host.sent.end()));
        ASSERT_FALSE(msgs.empty());
        EXPECT_EQ(Bytes(msgs[0].bytes.begin(), msgs[0].bytes.begin() + 4), u8({0, 0, 0, 0}));
        // The format told to the server must equal the one handed to the host, or the pixels would
        // be decoded in a form they were not sent in.
        EXPECT_EQ(_rfbPixelFormat::read(msgs[0].bytes.data() + 4), f);
    }
}

TEST(Handshaker, ServerInitBounds) {
    // The qualities 7 and 9 take over the server's own pixel format, so a depth of 24 or 0 bits
    // cannot be replaced by a usable one and ends the handshake.
    struct Case {
        const char* name;
        int quality;
        Bytes init;
        int state;
        const char* alert;
    } cases[] = {
        {"empty name", 4, serverInit(800, 600, ""), kDone, nullptr},
        {"name is shown as ASCII", 4, serverInit(8, 6, "d\xC3\xA9sk"), kDone, nullptr},
        {"name of 2^31 bytes", 4,
         [] {
             Bytes b = serverInit(800, 600, "");
             // The name length sits at offset 20, behind 2 bytes of width, 2 of height and 16 of
             // pixel format.
             rfbwire::put32(b.data() + 20, 0x80000000u);
             return b;
         }(),
         kFailed, "THE_SERVER_SENT_AN_INVALID_MESSAGE"},
        {"server's own 24-bit format", 7, serverInit(800, 600, "", serverFormat(24)), kFailed,
         "THE_SERVER_SENT_AN_UNSUPPORTED_PIXEL_FORMAT"},
        {"server's own 0-bit format", 9, serverInit(800, 600, "", serverFormat(0)), kFailed,
         "THE_SERVER_SENT_AN_UNSUPPORTED_PIXEL_FORMAT"},
    };
    for (const auto& c : cases) {
        Session t;
        t.host.quality = c.quality;
        t.feed(cat({str("RFB 003.007\n"), u8({1, 1}), c.init}));
        EXPECT_EQ(t.state(), c.state) << c.name;
        if (c.alert) {
            ASSERT_EQ(t.host.alerts.size(), 1u) << c.name;
            EXPECT_EQ(t.host.alerts[0].text, c.alert) << c.name;
            // The host must not be told of a finished handshake when ServerInit was refused.
            EXPECT_TRUE(t.host.completedNames.empty()) << c.name;
        } else {
            EXPECT_TRUE(t.host.alerts.empty()) << c.name;
        }
    }
    Session t;
    t.feed(cat({str("RFB 003.007\n"), u8({1, 1}), serverInit(8, 6, "d\xC3\xA9sk\n")}));
    // Each of the two bytes of the accented letter becomes a question mark, while the line feed is
    // kept.
    EXPECT_EQ(t.host.completedNames.at(0), "d??sk\n");
}

TEST(Handshaker, RefusedScreenEndsTheHandshakeWithoutFurtherMessages) {
    Session t;
    t.host.refuseScreen = true;
    // The four bytes after the name would be the updater's first input. They must not reach it, as
    // a refused screen means that control is never handed over.
    t.feed(cat({str("RFB 003.007\n"), u8({1, 1}), serverInit(800, 600, "desk"), u8({0, 0, 0, 0})}));
    EXPECT_EQ(t.state(), kFailed);
    EXPECT_EQ(t.vnc->state(), kFailed);
    EXPECT_EQ(t.sent(), cat({str("RFB 003.007\n"), u8({1, 1})}));  // no pixel format, encodings or request
    EXPECT_TRUE(t.host.updateRequests.empty());
    EXPECT_TRUE(t.updater->received.empty());
    ASSERT_EQ(t.host.alerts.size(), 1u);
    EXPECT_EQ(t.host.alerts[0].text, "no screen");
}

TEST(Handshaker, AppleContinuousUpdatesChangeTheOrderOfMessages) {
    // The host's list is not sent in its own order: -27 moves ahead of -251 and 16 ahead of 6,
    // while 0 stays last even though 1101 and 1105 are appended behind it.
    const std::vector<int32_t> base = {7, -251, -27, 6, 16, 5, 2, -239, 1100, 1, -208, -223, -224, 0};
    struct Case {
        const char* name;
        const char* greeting;
        // Shorthand for the two optional encodings: cu adds 1101 to the host's list and mm adds
        // 1105. With 3.889 and mm alone, 1101 is still sent, in second place, though the host did
        // not enable it. With cu it moves near the end, the encodings go out before the pixel
        // format, and no update is requested.
        bool cu, mm;
        std::vector<uint8_t> order;  // client message types after ClientInit
        std::vector<int32_t> encodings;
    } cases[] = {
        {"3.889, multi-monitor only", "RFB 003.889\n", false, true, {0, 2, 3},
         {7, 1101, -27, -251, 16, 6, 5, 2, -239, 1100, 1, -208, -223, -224, 1105, 0}},
        {"3.889, continuous updates", "RFB 003.889\n", true, true, {2, 0},
         {7, -27, -251, 16, 6, 5, 2, -239, 1100, 1, -208, -223, -224, 1101, 1105, 0}},
        {"3.8 ignores the Apple flags", "RFB 003.008\n", false, true, {0, 2, 3},
         {7, -27, -251, 16, 6, 5, 2, -239, 1100, 1, -208, -223, -224, 1105, 0}},
    };
    for (const auto& c : cases) {
        Session t;
        t.host.enabled = base;
        if (c.cu) t.host.enabled.push_back(1101);
        if (c.mm) t.host.enabled.push_back(1105);
        t.feed(cat({str(c.greeting), u8({1, 1}), be32(0)}));
        t.sent();
        t.feed(serverInit(800, 600, "m"));
        ASSERT_EQ(t.state(), kDone) << c.name;
        auto msgs = parseClientMessages(t.sent());
        std::vector<uint8_t> types;
        for (const auto& m : msgs) types.push_back(m.type);
        EXPECT_EQ(types, c.order) << c.name;
        for (const auto& m : msgs) {
            if (m.type == 2) {
                EXPECT_EQ(encodingsOf(m), c.encodings) << c.name;
            }
        }
        EXPECT_EQ(t.host.updateRequests.size(), c.cu ? 0u : 1u) << c.name;
    }
}

// Random server bytes after each kind of opening: the handshake must end in a known state,
// raise at most one alert, never send a type the server did not offer, and never crash.
TEST(Handshaker, SurvivesRandomServerBytes) {
    // Each opening brings the handshaker to a different step, so the random bytes hit the
    // greeting, the type fields, the challenges, the security result and ServerInit in turn.
    const Bytes openings[] = {
        {},
        str("RFB 003.003\n"),
        str("RFB 003.007\n"),
        cat({str("RFB 003.008\n"), u8({2, 1, 2})}),
        cat({str("RFB 003.008\n"), u8({1, 2}), Bytes(16, 1)}),
        cat({str("RFB 003.889\n"), u8({1, 30})}),
        cat({str("RFB 003.008\n"), u8({1, 1}), be32(0)}),
        cat({str("RFB 003.008\n"), u8({1, 16})}),
    };
    // A fixed seed makes every failure repeatable. The generator runs on across all runs, so each
    // one gets other bytes, and it returns bits 16 to 23 because the low bits of such a generator
    // repeat after short periods.
    uint32_t seed = 12345;
    auto rnd = [&] {
        seed = seed * 1103515245u + 12345u;
        return uint8_t(seed >> 16);
    };
    const std::set<int> known = {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13, 14, kDone, kFailed};
    for (const auto& opening : openings) {
        for (int run = 0; run < 300; ++run) {
            Session t;
            // The divisors 3, 5 and 7 here and 2 below share no factor, so every mix of login,
            // computer type, quality and delivery comes up within 2 * 3 * 5 * 7 = 210 of the 300
            // runs.
            t.host.authType = run % 3 == 0 ? 1 : 0;
            t.host.compType = run % 5 == 0 ? 5 : 1;
            t.host.quality = run % 7;
            Bytes in = opening;
            size_t n = rnd() % 200;
            for (size_t i = 0; i < n; ++i) in.push_back(rnd());
            if (run % 2)
                t.trickle(in);
            else
                t.feed(in);
            EXPECT_TRUE(known.count(t.state())) << t.state();
            EXPECT_LE(t.host.alerts.size(), 1u);
            if (opening.size() > 13 && opening[12] > 0) {  // a list of types was offered
                Bytes sent = t.sent();
                // The version reply fills the first 12 bytes, so sent[12] is the type the client
                // chose. If nothing follows the reply, it chose none.
                if (sent.size() > 12) {
                    // The count is at offset 12 of the opening and the types start at 13: for the
                    // list 2, 1, 2 this takes the two bytes 1 and 2.
                    Bytes offered(opening.begin() + 13, opening.begin() + 13 + opening[12]);
                    EXPECT_NE(std::find(offered.begin(), offered.end(), sent[12]), offered.end());
                }
            }
        }
    }
}

// Every alert the handshake raises by key has a text in the string table.
TEST(Handshaker, EveryAlertKeyHasAText) {
    loadStringTables(std::string(QUENLO_RESOURCE_DIR) + "/strings/en");
    AppleTestServer server;
    Bytes badKey(server.keyLength(), 0);
    badKey.back() = 1;
    // The three key exchange failures share this start: the greeting and a list with type 30
    // alone.
    const Bytes apple = cat({str("RFB 003.889\n"), u8({1, 30})});
    // One row for each way to an alert. Type 19 alone appears twice because the text depends on
    // the computer type.
    struct Case {
        int authType, computerType, quality;
        Bytes server;
    } cases[] = {
        {0, 1, 4, str("SSH-2.0-Open")},
        {0, 1, 4, str("HTTP/1.1 400")},
        {0, 0, 4, cat({str("RFB 003.008\n"), u8({1, 19})})},
        {0, 1, 4, cat({str("RFB 003.008\n"), u8({1, 19})})},
        {0, 0, 4, cat({str("RFB 003.008\n"), u8({1, 30})})},
        {1, 0, 4, cat({str("RFB 003.008\n"), u8({1, 2})})},
        {0, 5, 4, cat({str("RFB 003.008\n"), u8({1, 16}), Bytes(24, 0)})},
        {1, 0, 4, cat({apple, be16(2), be16(0)})},
        {1, 0, 4, cat({apple, server.message(&badKey)})},
        {1, 0, 4, cat({apple, be16(0), be16(uint16_t(server.keyLength())), server.prime(), server.publicKey()})},
        {0, 1, 4, cat({str("RFB 003.008\n"), u8({0}), be32(0x80000000u)})},
        {0, 1, 9, cat({str("RFB 003.007\n"), u8({1, 1}), serverInit(8, 8, "", serverFormat(24))})},
    };
    int checked = 0;
    for (const auto& c : cases) {
        Session t;
        t.host.authType = c.authType;
        t.host.compType = c.computerType;
        t.host.quality = c.quality;  // 9: the server's own format
        t.feed(c.server);
        ASSERT_EQ(t.host.alerts.size(), 1u);
        for (const std::string& key : {t.host.alerts[0].title, t.host.alerts[0].text}) {
            if (key == "CONNECTION_ERROR") continue;  // the session view's own title
            // A key without an entry comes back unchanged, so getting the key itself means that
            // its text is missing.
            EXPECT_NE(localizedString(key), key) << "no text for " << key;
            ++checked;
        }
    }
    // Twelve rows with a title and a text each give at most 24 checks. The lower bound keeps the
    // test from passing with most keys skipped.
    EXPECT_GE(checked, 20);
}
