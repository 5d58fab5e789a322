// An open stream against prosody: the companion stand-in's presence arrives with the
// application's elements; an outsider's message is delivered; the stanza log of the whole
// connection holds no secret and hides the outsider's address.
#include <gtest/gtest.h>

#include "XmppHarness.h"

using namespace ql;
using namespace ql::test;
using buzz::QName;
using buzz::XmppEngine;

namespace {

std::string childText(const buzz::XmlElement& e, const std::string& local) {
    const buzz::XmlElement* c = e.FirstNamed(QName("", local));
    return c ? c->BodyText() : "<absent>";
}

TEST(Stream, CompanionPresenceCarriesTheApplicationElements) {
    Peer p("prosody");
    Peer c("companion");
    QL_REQUIRE_PEER(p);
    QL_REQUIRE_PEER(c);
    XmppSession s;
    s.signIn(XmppSession::settingsFor(p, p.get("USER"), p.get("USER_PASSWORD"), false));
    ASSERT_EQ(s.state(), XmppEngine::STATE_OPEN) << s.errorText();
    s.send("<presence/>");  // available: the server now tells us about the other resources

    const std::string from = c.get("JID");
    ASSERT_TRUE(s.waitFor(
        [&] {
            for (auto& pr : s.presences())
                if (pr.Attr(buzz::QN_FROM) == from) return true;
            return false;
        }))
        << "no presence from " << from;
    buzz::XmlElement pr(QName("", "x"));
    for (auto& e : s.presences())
        if (e.Attr(buzz::QN_FROM) == from) pr = e;

    EXPECT_FALSE(pr.HasAttr(buzz::QN_TYPE));
    EXPECT_NE(pr.FirstNamed(QName("", "server")), nullptr);
    // Elements in no namespace are told apart from jabber:client ones.
    EXPECT_EQ(pr.FirstNamed(QName(buzz::NS_CLIENT, "server")), nullptr);
    const buzz::XmlElement* nick = pr.FirstNamed(buzz::QN_NICKNAME);
    ASSERT_NE(nick, nullptr);
    EXPECT_EQ(nick->BodyText(), c.get("NICK"));
    struct {
        const char* element;
        std::string want;
    } cases[] = {
        {"type", c.get("OSTYPE")},
        {"id", c.get("SERVICES")},
        {"name", c.get("APPNAME")},
        {"ssh-enabled", "true"},
        {"ssh-username", c.get("SSH_USERNAME")},
        {"supports-dh", "false"},
        {"rdp-username", c.get("RDP_USERNAME")},
        {"encryption-enabled", "true"},
        {"host-mac-address", c.get("HOST_MAC")},
        {"router-mac-address", c.get("ROUTER_MAC")},
        {"host-id", c.get("HOST_ID")},
        {"host-ips", c.get("HOST_IPS")},
    };
    for (auto& k : cases) EXPECT_EQ(childText(pr, k.element), k.want) << k.element;
    buzz::IPList ips;
    ips.Split(childText(pr, "host-ips"));
    EXPECT_EQ(ips.items.size(), 2u);
}

TEST(Stream, StanzaLogHoldsNoSecretAndHidesOtherPeople) {
    Peer p("prosody");
    QL_REQUIRE_PEER(p);
    XmppSession user;
    user.signIn(XmppSession::settingsFor(p, p.get("USER"), p.get("USER_PASSWORD"), false));
    ASSERT_EQ(user.state(), XmppEngine::STATE_OPEN) << user.errorText();
    XmppSession outsider;
    outsider.signIn(XmppSession::settingsFor(p, p.get("OUTSIDER"), p.get("OUTSIDER_PASSWORD"), true,
                                               XmppSession::uniqueResource("elsewhere")));
    ASSERT_EQ(outsider.state(), XmppEngine::STATE_OPEN) << outsider.errorText();

    const std::string userJid = user.jid();
    outsider.send("<message to=\"" + userJid + "\" type=\"chat\" id=\"m1\"><body>hello there</body></message>");
    ASSERT_TRUE(user.waitFor([&] { return !user.messages().empty(); }));
    EXPECT_EQ(user.messages()[0].Attr(buzz::QN_FROM).rfind(p.get("OUTSIDER_JID") + "/elsewhere", 0), 0u);
    user.close();

    std::string all;
    for (auto& l : user.logLines()) {
        EXPECT_TRUE(l.rfind("In: ", 0) == 0 || l.rfind("Out: ", 0) == 0) << l;
        all += l + "\n";
    }
    const std::string pass = p.get("USER_PASSWORD");
    const std::string payload = base64(std::string(1, '\0') + p.get("USER") + std::string(1, '\0') + pass);
    EXPECT_EQ(all.find(pass), std::string::npos);
    EXPECT_EQ(all.find(payload), std::string::npos);
    EXPECT_NE(all.find("[redacted]"), std::string::npos);
    // The raw bytes did carry the credential, so the check above means something.
    EXPECT_NE(user.sent().find(payload), std::string::npos);
    // The outsider's message is logged without its addresses or its text.
    EXPECT_NE(all.find("<message removed=\"true\">"), std::string::npos) << all;
    EXPECT_EQ(all.find(p.get("OUTSIDER_JID")), std::string::npos);
    EXPECT_EQ(all.find("hello there"), std::string::npos);
    // Both directions keep logging after the stream restarts (STARTTLS and SASL), although
    // the server repeats its XML declaration with every new stream header.
    bool bindAnswerLogged = false;  // prosody's attribute order varies
    for (auto& l : user.logLines())
        bindAnswerLogged = bindAnswerLogged || (l.rfind("In: <iq", 0) == 0 && l.find("id=\"bind_") != std::string::npos &&
                                                l.find("type=\"result\"") != std::string::npos);
    EXPECT_TRUE(bindAnswerLogged) << all;
    EXPECT_NE(all.find("<iq type=\"set\" id=\"bind_"), std::string::npos) << all;
    EXPECT_NE(user.received().find("<?xml"), std::string::npos);
}

}  // namespace
