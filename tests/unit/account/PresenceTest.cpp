// The device's presence (what a contact outside the account sees, what the account's own
// resources see) and a peer's presence read into a record, and the bridge's dictionary
// of it.
#include <gtest/gtest.h>

#include "account/engine/JingleClient.h"
#include "account/tasks/StatusTasks.h"
#include "account/xmpp/XmlStreamParser.h"

using namespace ql;
using namespace ql::buzz;

namespace {

// Fills the fields behind the names the broadcast test looks for, so that a name missing from the
// public stanza comes from the audience flag and not from an empty field. The router address stays
// unset, yet its element is expected in the full stanza too.
Status own() {
    Status s;
    s.available = true;
    s.nickname = "Tablet";
    s.ostype = "linux";
    s.serviceName = "vnc,rdp";
    s.isClient = true;
    s.sshEnabled = true;
    s.sshUsername = "me";
    s.sshTunnelPort = "22";
    s.supportsDHAuthentication = true;
    s.macUsername = "macme";
    s.rdpUsername = "DOM\\me";
    s.hostId = "h1";
    s.hostMacAddress = "02:00:00:00:00:01";
    s.hostIPs.Split("10.0.0.2;fd00::2");
    return s;
}

TEST(OwnPresence, TheBroadcastLeavesOutWhatOnlyTheAccountSees) {
    const std::string pub = StatusOutTask::MakePresence(own(), false)->Str("jabber:client");
    const std::string all = StatusOutTask::MakePresence(own(), true)->Str("jabber:client");
    // Checking both stanzas keeps a misspelt name from passing just because it appears in neither.
    // The last entry is a value, not an element name, so it also catches the address turning up
    // under some other element.
    for (const char* e : {"host-ips", "host-mac-address", "router-mac-address", "ssh-username", "ssh-tunnelport",
                          "mac-username", "rdp-username", "host-id", "10.0.0.2"}) {
        EXPECT_EQ(pub.find(e), std::string::npos) << e << " in " << pub;
        EXPECT_NE(all.find(e), std::string::npos) << e << " not in " << all;
    }
    EXPECT_NE(pub.find("<client xmlns=\"\"/>"), std::string::npos) << pub;
    EXPECT_NE(all.find("<host-ips xmlns=\"\">10.0.0.2;fd00::2</host-ips>"), std::string::npos) << all;
    // A default Status is not available. Even with the account's own view asked for, the whole
    // stanza shrinks to the type attribute, with no child elements.
    Status gone;
    EXPECT_EQ(StatusOutTask::MakePresence(gone, true)->Str("jabber:client"), "<presence type=\"unavailable\"/>");
}

// Wraps the fragment in an opening stream tag, left unclosed, so that the parser hands it over as
// a stanza. The result is null if no stanza completes, and the last one if there are several. The
// default namespace set here applies to any child that does not write xmlns=''.
std::unique_ptr<XmlElement> parse(const std::string& xml) {
    struct H : XmlStreamParser::Handler {
        std::unique_ptr<XmlElement> got;
        void StreamStart(const XmlElement&) override {}
        void Stanza(std::unique_ptr<XmlElement> s) override { got = std::move(s); }
        void StreamEnd() override {}
        void ParseError(const std::string&) override {}
    } h;
    XmlStreamParser p(&h);
    std::string doc = "<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>" + xml;
    p.Parse(doc.data(), doc.size());
    return std::move(h.got);
}

TEST(PeerPresence, ServersAreKnownByTheirResourceOnly) {
    struct Case {
        const char* from;
        bool server, old;
    } cases[] = {
        {"user@example.com/prc-desk", true, false},
        {"user@example.com/srv_vnc.1", true, true},
        {"prcuser@example.com/Quenlo.ios.x", false, false},  // the user name says nothing
        {"user@prc.example.com/laptop", false, false},       // nor does the domain
    };
    for (auto& c : cases) {
        // The id child is the same in each case, so the outcome can only depend on the address.
        auto p = parse(std::string("<presence from='") + c.from + "'><id xmlns=''>vnc</id></presence>");
        ASSERT_TRUE(p);
        Status s = StatusInTask::ParseStatus(*p);
        EXPECT_EQ(s.isServer, c.server) << c.from;
        EXPECT_EQ(s.oldServer, c.old) << c.from;
    }
}

TEST(PeerPresence, FlagsAndGatedFields) {
    // The spelling True does not switch ssh on, while true does set supports-dh. The port then
    // reads 0 instead of the 99 that was sent, and rdp-username comes back empty.
    auto p = parse("<presence from='u@d/prc'><ssh-enabled xmlns=''>True</ssh-enabled><ssh-tunnelport xmlns=''>99"
                   "</ssh-tunnelport><supports-dh xmlns=''>true</supports-dh><id xmlns=''>vnc</id>"
                   "<rdp-username xmlns=''>x</rdp-username><host-ips xmlns=''>a;b</host-ips>"
                   "<encryption-enabled>true</encryption-enabled></presence>");
    Status s = StatusInTask::ParseStatus(*p);
    EXPECT_FALSE(s.sshEnabled);
    EXPECT_EQ(s.sshTunnelPort, "0");
    EXPECT_TRUE(s.supportsDHAuthentication);
    EXPECT_EQ(s.macUsername, "");
    EXPECT_EQ(s.rdpUsername, "");
    EXPECT_EQ(s.hostIPs.items.size(), 2u);
    EXPECT_FALSE(s.encryptionEnabled);  // written without the empty namespace: not ours
    // The resource prc would mark an available peer as a server, and there is a server element as
    // well; being unavailable overrides both.
    auto gone = parse("<presence from='u@d/prc' type='unavailable'><server xmlns=''/></presence>");
    Status g = StatusInTask::ParseStatus(*gone);
    EXPECT_FALSE(g.available);
    EXPECT_FALSE(g.isServer);
}

TEST(BridgeDictionary, PresenceKeysAddressesAndText) {
    Status s;
    s.jid = Jid("u@d/srv_vnc");
    s.oldServer = true;
    s.nickname = "bad \xff\xfe name";
    Value d = JingleClient::presenceDictionary(s);
    // The count pins the set of keys: adding or dropping one in the dictionary means changing this
    // number.
    EXPECT_EQ(d.dict().size(), 23u);
    EXPECT_EQ(d["nickname"].asString(), "Upgrade Required");
    EXPECT_EQ(d["bareJID"].asString(), "u@d");
    EXPECT_TRUE(d["hostIPs"].isArray());
    EXPECT_TRUE(d["hostIPs"].array().empty());
    // A list holding one empty string must give an empty array, just as an empty list does.
    s.hostIPs.items = {""};
    EXPECT_TRUE(JingleClient::presenceDictionary(s)["hostIPs"].array().empty());
    s.hostIPs.items = {"a", "b"};
    EXPECT_EQ(JingleClient::presenceDictionary(s)["hostIPs"].array().size(), 2u);
    const std::string fixed = JingleClient::validText("bad \xff name");
    EXPECT_TRUE(g_utf8_validate(fixed.data(), gssize(fixed.size()), nullptr));
    // The single invalid byte becomes the three bytes of U+FFFD, so the text grows from 10 bytes
    // to 12 and the rest of it is kept.
    EXPECT_EQ(fixed, "bad \xef\xbf\xbd name");
}

}  // namespace
