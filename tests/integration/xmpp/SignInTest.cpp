// Sign-in against a real prosody over both connection methods, and the refusals: a wrong
// password, a server that offers no STARTTLS, a certificate for another name, and a
// certificate from an authority that is not trusted.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "XmppHarness.h"

using namespace ql;
using namespace ql::test;
using buzz::XmppEngine;

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Method {
    const char* name;
    bool directTls;
    size_t streamHeaders;  // headers the client sends before the stream is open
};

class SignIn : public ::testing::TestWithParam<Method> {};

TEST_P(SignIn, OpensAStreamWithTheBoundResource) {
    Peer p("prosody");
    QL_REQUIRE_PEER(p);
    XmppSession s;
    auto settings = XmppSession::settingsFor(p, p.get("USER"), p.get("USER_PASSWORD"), GetParam().directTls);
    s.signIn(settings);
    ASSERT_EQ(s.state(), XmppEngine::STATE_OPEN) << "error " << s.error() << ": " << s.errorText();
    EXPECT_EQ(s.jid(), p.get("USER_JID") + "/" + settings.resource());

    std::string sent = s.sent();
    // STARTTLS: plain header, STARTTLS, header inside TLS, header after SASL.
    // TLS from the first byte: header inside TLS, header after SASL, and no STARTTLS
    // although prosody offers it on that port too.
    EXPECT_EQ(countOf(sent, "<stream:stream"), GetParam().streamHeaders);
    EXPECT_EQ(countOf(sent, "<starttls"), GetParam().directTls ? 0u : 1u);
    EXPECT_EQ(sent.rfind("<stream:stream to=\"localhost\"", 0), 0u) << sent.substr(0, 80);
    EXPECT_EQ(countOf(sent, "mechanism=\"PLAIN\""), 1u);
    // The STARTTLS request comes before any credential.
    if (!GetParam().directTls) {
        EXPECT_LT(sent.find("<starttls"), sent.find("<auth"));
    }
}

INSTANTIATE_TEST_SUITE_P(Methods, SignIn,
                         ::testing::Values(Method{"starttls", false, 3}, Method{"direct_tls", true, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SignInRefused, WrongPasswordIsUnauthorizedOverBothMethods) {
    Peer p("prosody");
    QL_REQUIRE_PEER(p);
    for (bool direct : {false, true}) {
        XmppSession s;
        s.signIn(XmppSession::settingsFor(p, p.get("USER"), p.get("USER_PASSWORD") + "x", direct));
        EXPECT_EQ(s.state(), XmppEngine::STATE_CLOSED) << "direct " << direct;
        EXPECT_EQ(s.error(), XmppEngine::ERROR_UNAUTHORIZED) << "direct " << direct << ": " << s.errorText();
    }
}

TEST(SignInRefused, UntrustedAuthorityStopsBeforeAnyCredential) {
    // Without the test CA (the system store only) prosody's certificate cannot verify.
    Peer p("prosody");
    QL_REQUIRE_PEER(p);
    for (bool direct : {false, true}) {
        auto settings = XmppSession::settingsFor(p, p.get("USER"), p.get("USER_PASSWORD"), direct);
        settings.set_ca_file("");
        XmppSession s;
        s.signIn(settings);
        EXPECT_EQ(s.state(), XmppEngine::STATE_CLOSED);
        EXPECT_EQ(s.error(), XmppEngine::ERROR_TLS) << "direct " << direct << ": " << s.errorText();
        EXPECT_NE(s.errorText().find("certificate"), std::string::npos) << s.errorText();
        EXPECT_EQ(s.sent().find("<auth"), std::string::npos);
    }
}

TEST(SignInRefused, ServerWithoutStartTlsGetsNoCredential) {
    Peer f("xmpp-fake");
    QL_REQUIRE_PEER(f);
    buzz::XmppClientSettings settings;
    settings.set_user("quenlo");
    settings.set_host("localhost");
    settings.set_pass("do-not-send-me");
    settings.set_resource(XmppSession::uniqueResource());
    settings.set_server({f.host(), std::atoi(f.get("NOSTARTTLS_PORT").c_str())});
    settings.set_use_tls(buzz::TLS_ENABLED);
    settings.set_ca_file(f.get("CA_FILE"));
    XmppSession s;
    s.signIn(settings);
    EXPECT_EQ(s.state(), XmppEngine::STATE_CLOSED);
    EXPECT_EQ(s.error(), XmppEngine::ERROR_TLS) << s.errorText();
    EXPECT_EQ(s.sent().find("<auth"), std::string::npos);
    // What the server actually received: a stream header and nothing secret.
    s.close();
    std::string got = readFile(f.get("RECORD"));
    EXPECT_NE(got.find("<stream:stream"), std::string::npos);
    EXPECT_EQ(got.find("<auth"), std::string::npos);
    EXPECT_EQ(got.find("do-not-send-me"), std::string::npos);
    EXPECT_EQ(got.find(base64(std::string("\0quenlo\0do-not-send-me", 22))), std::string::npos);
}

TEST(SignInRefused, CertificateForAnotherNameOverBothMethods) {
    Peer f("xmpp-fake");
    QL_REQUIRE_PEER(f);
    for (const char* portKey : {"WRONGNAME_PORT", "WRONGNAME_TLS_PORT"}) {
        bool direct = std::string(portKey) == "WRONGNAME_TLS_PORT";
        buzz::XmppClientSettings settings;
        settings.set_user("quenlo");
        settings.set_host("localhost");
        settings.set_pass("do-not-send-me");
        settings.set_server({f.host(), std::atoi(f.get(portKey).c_str())});
        settings.set_use_tls(direct ? buzz::TLS_REQUIRED : buzz::TLS_ENABLED);
        settings.set_ca_file(f.get("CA_FILE"));  // the chain itself is trusted
        XmppSession s;
        s.signIn(settings);
        EXPECT_EQ(s.state(), XmppEngine::STATE_CLOSED) << portKey;
        EXPECT_EQ(s.error(), XmppEngine::ERROR_TLS) << portKey << ": " << s.errorText();
        EXPECT_NE(s.errorText().find("mismatch"), std::string::npos) << s.errorText();
        EXPECT_EQ(s.sent().find("<auth"), std::string::npos) << portKey;
    }
}

TEST(SignInRefused, NothingListeningIsASocketError) {
    // A port that was free a moment ago.
    int port;
    {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        ::close(fd);
    }
    buzz::XmppClientSettings settings;
    settings.set_user("quenlo");
    settings.set_host("localhost");
    settings.set_server({"127.0.0.1", port});
    XmppSession s;
    s.signIn(settings);
    EXPECT_EQ(s.state(), XmppEngine::STATE_CLOSED);
    EXPECT_EQ(s.error(), XmppEngine::ERROR_SOCKET);
    EXPECT_EQ(s.subcode(), ECONNREFUSED);
}

}  // namespace
