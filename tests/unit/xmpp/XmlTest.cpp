// Addresses, element trees and the incremental stream parser.
#include <gtest/gtest.h>

#include <vector>

#include "account/xmpp/Constants.h"
#include "account/xmpp/Jid.h"
#include "account/xmpp/XmlStreamParser.h"

using namespace ql::buzz;

// The first "/" ends the address proper, so the "@" in user@host/a@b belongs to the resource,
// while a@b@c is refused. Node and domain are lowercased; the resource keeps its case. An empty
// part next to a separator, a space or a line break makes the address invalid.
TEST(Jid, ParsesAndRefuses) {
    struct Case {
        const char* text;
        const char* node;
        const char* domain;
        const char* resource;
        bool valid;
    } cases[] = {
        {"user@example.com/Quenlo.linux.1", "user", "example.com", "Quenlo.linux.1", true},
        {"User@Example.COM", "user", "example.com", "", true},
        {"example.com", "", "example.com", "", true},
        {"example.com/res/with/slashes", "", "example.com", "res/with/slashes", true},
        {"user@host/a@b", "user", "host", "a@b", true},
        {"", "", "", "", false},
        {"@example.com", "", "", "", false},
        {"user@", "", "", "", false},
        {"user@example.com/", "", "", "", false},
        {"a@b@c", "", "", "", false},
        {"us er@example.com", "", "", "", false},
        {"user@exa\nmple.com", "", "", "", false},
    };
    for (auto& c : cases) {
        Jid j(c.text);
        // A refused address must also leave its three parts empty, so no half-parsed piece can be
        // used by mistake.
        EXPECT_EQ(j.IsValid(), c.valid) << c.text;
        EXPECT_EQ(j.node(), c.node) << c.text;
        EXPECT_EQ(j.domain(), c.domain) << c.text;
        EXPECT_EQ(j.resource(), c.resource) << c.text;
    }
    Jid full("user@example.com/r");
    EXPECT_EQ(full.Str(), "user@example.com/r");
    EXPECT_EQ(full.BareJid().Str(), "user@example.com");
    EXPECT_TRUE(full.BareEquals(Jid("USER@example.com/other")));
    // All the characters are plain letters, so only the length can be the reason for this refusal.
    EXPECT_EQ(Jid(std::string(1100, 'a') + "@example.com").IsValid(), false);
}

// Passing true to AddElement makes the child carry its own xmlns attribute. Without it the printer
// adds one where the child's namespace differs from its surroundings, so both ways print xmlns=""
// for an empty namespace.
TEST(XmlElement, EmptyNamespaceChildrenDeclareThemselvesInsideAClientStanza) {
    XmlElement presence(QN_PRESENCE);
    presence.AddElement(QN_NICKNAME, true)->SetBodyText("Desk & <Co>");
    presence.AddElement(QName("", "server"), true);
    presence.AddElement(QName("", "type"))->SetBodyText("linux");  // declared by the printer
    presence.AddElement(QN_SHOW)->SetBodyText("offline");
    presence.AddElement(QName(NS_CLIENT, "invisible"))->SetAttr(QN_VALUE, "true");
    // The argument names the namespace already in force around the stanza, which is why
    // <presence>, <show> and <invisible> print no xmlns.
    EXPECT_EQ(presence.Str(NS_CLIENT),
              "<presence><nick xmlns=\"http://jabber.org/protocol/nick\">Desk &amp; &lt;Co&gt;</nick>"
              "<server xmlns=\"\"/><type xmlns=\"\">linux</type><show>offline</show>"
              "<invisible value=\"true\"/></presence>");
    // Outside a stream the stanza declares its own namespace.
    EXPECT_EQ(XmlElement(QN_IQ).Str(), "<iq xmlns=\"jabber:client\"/>");
}

TEST(XmlElement, EscapesAttributesAndDropsCharactersXmlCannotCarry) {
    XmlElement e(QName("", "x"));
    // The line break must become &#10;, because an XML reader turns a raw one inside an attribute
    // value into a space.
    e.SetAttr(QName("", "a"), "q\"'<&>\n");
    // XML 1.0 has no way to write \x01 or \x1f, even escaped, so they are dropped; the tab is
    // legal and stays.
    e.AddText(std::string("ok\x01\x1f\tend"));
    e.SetAttr(QN_XML_LANG, "en");
    EXPECT_EQ(e.Str(), "<x a=\"q&quot;&apos;&lt;&amp;&gt;&#10;\" xml:lang=\"en\">ok\tend</x>");
}

TEST(XmlElement, CopiesAreDeepAndBodyTextIsOnlyASingleText) {
    XmlElement a(QName("", "a"));
    a.AddElement(QName("", "b"))->SetBodyText("one");
    // The copy's child is changed and the original's read back: a shared child would show "two" in
    // both.
    XmlElement copy(a);
    copy.FirstNamed(QName("", "b"))->SetBodyText("two");
    EXPECT_EQ(a.FirstNamed(QName("", "b"))->BodyText(), "one");
    XmlElement mixed(QName("", "m"));
    mixed.AddText("t");
    mixed.AddElement(QName("", "c"));
    // One child element beside the text is enough to make BodyText() empty; AllText() still
    // returns the text.
    EXPECT_EQ(mixed.BodyText(), "");
    EXPECT_EQ(mixed.AllText(), "t");
}

namespace {
// Turns each callback into one string, so that a test can check order and count together. `parser`
// must be set whenever `resetOn` is, since Stanza() then calls Reset() through it, from inside the
// Parse() that is delivering the stanza.
struct Recorder : XmlStreamParser::Handler {
    std::vector<std::string> events;
    XmlStreamParser* parser = nullptr;
    std::string resetOn;
    void StreamStart(const XmlElement& h) override { events.push_back("start:" + h.Name().Merged()); }
    void Stanza(std::unique_ptr<XmlElement> s) override {
        events.push_back("stanza:" + s->Str(NS_CLIENT));
        if (!resetOn.empty() && s->Name().local == resetOn) parser->Reset();
    }
    void StreamEnd() override { events.push_back("end"); }
    void ParseError(const std::string& w) override { events.push_back("error:" + w); }
};

// Starts with an XML declaration, so it is accepted only at the start of a document: feeding it
// again needs a Reset() first.
const std::string kHeader =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>";
}  // namespace

TEST(XmlStreamParser, DeliversWholeStanzasWhateverTheChunking) {
    std::string doc = kHeader + "<message to='a@b' id='1'><body>h&amp;i</body><x xmlns=''/></message>" +
                      "<iq type='get' id='2'/></stream:stream>";
    // One byte at a time cuts every token, "&amp;" included; seven gives uneven cuts; the last
    // size feeds the document whole. All three must yield the same four events.
    for (size_t chunk : {size_t(1), size_t(7), doc.size()}) {
        Recorder r;
        XmlStreamParser p(&r);
        for (size_t i = 0; i < doc.size(); i += chunk) p.Parse(doc.data() + i, std::min(chunk, doc.size() - i));
        ASSERT_EQ(r.events.size(), 4u) << chunk;
        EXPECT_EQ(r.events[0], "start:http://etherx.jabber.org/streams:stream");
        EXPECT_EQ(r.events[1], "stanza:<message to=\"a@b\" id=\"1\"><body>h&amp;i</body><x xmlns=\"\"/></message>");
        EXPECT_EQ(r.events[2], "stanza:<iq type=\"get\" id=\"2\"/>");
        EXPECT_EQ(r.events[3], "end");
    }
}

TEST(XmlStreamParser, RefusesHostileInput) {
    std::string deep = kHeader;
    // Five levels beyond the limit, with nothing closed, so depth alone must cause the refusal.
    for (int i = 0; i < XmlStreamParser::kMaxDepth + 5; ++i) deep += "<a>";
    // Few bytes, but a tree node each: well under the byte bounds, far over in memory.
    std::string tiny = kHeader + "<message xmlns=''>";
    for (int i = 0; i < 400000; ++i) tiny += "<a/>";
    std::string manyAttrs = kHeader + "<message xmlns=''><a";
    // The names differ (a0, a1, ...) because XML itself forbids a repeated attribute, which would
    // fail the input for another reason.
    for (int i = 0; i < 100000; ++i) manyAttrs += " a" + std::to_string(i) + "=''";
    struct Case {
        const char* name;
        std::string input;
    } cases[] = {
        {"doctype", "<?xml version='1.0'?><!DOCTYPE x [<!ENTITY a 'aaaa'>]><stream:stream/>"},
        {"too deep", deep},
        {"too large", kHeader + "<message><body>" + std::string(XmlStreamParser::kMaxStanzaBytes + 10, 'x')},
        {"endless attribute", kHeader + "<message a='" + std::string(3 * XmlStreamParser::kMaxStanzaBytes, 'x')},
        {"many tiny elements", tiny},
        {"many attributes", manyAttrs + "/>"},
        {"not xml", kHeader + "<message><<</message>"},
        {"unbound prefix", kHeader + "<foo:bar/>"},
    };
    for (auto& c : cases) {
        Recorder r;
        XmlStreamParser p(&r);
        EXPECT_FALSE(p.Parse(c.input.data(), c.input.size())) << c.name;
        ASSERT_FALSE(r.events.empty()) << c.name;
        // Only the last event has to be the error, since most of the inputs open a valid stream
        // and record its start first.
        EXPECT_EQ(r.events.back().rfind("error:", 0), 0u) << c.name << ": " << r.events.back();
        EXPECT_FALSE(p.Parse("<x/>", 4)) << c.name << ": a failed stream stays failed";
    }
}

// An attribute value that never ends gives the parser no complete tag to report, so limits on
// finished elements cannot catch it; the bytes held for the unfinished token need a bound of their
// own.
TEST(XmlStreamParser, AnUnfinishedTokenCannotGrowWithoutBound) {
    Recorder r;
    XmlStreamParser p(&r);
    std::string start = kHeader + "<message a='";
    ASSERT_TRUE(p.Parse(start.data(), start.size()));
    std::string chunk(64 * 1024, 'x');
    size_t fed = 0;
    while (p.Parse(chunk.data(), chunk.size()) && fed < 4 * XmlStreamParser::kMaxUnfinishedBytes) fed += chunk.size();
    EXPECT_TRUE(p.failed());
    // `fed` grows only after a chunk is accepted, so the refused one is not counted. The factor of
    // four in the loop merely ends the test if no refusal comes.
    EXPECT_LE(fed, XmlStreamParser::kMaxUnfinishedBytes);
}

TEST(XmlStreamParser, ResetInsideAStanzaDropsTheRestOfTheChunk) {
    // After <proceed/> the next bytes belong to TLS; plain text that follows in the same
    // read must never be taken as the new stream.
    Recorder r;
    XmlStreamParser p(&r);
    // The parser needs its handler when it is built, so the pointer back to it can be set only
    // afterwards.
    r.parser = &p;
    r.resetOn = "proceed";
    std::string chunk = kHeader + "<proceed xmlns='urn:ietf:params:xml:ns:xmpp-tls'/>" + kHeader +
                        "<stream:features><mechanisms/></stream:features>";
    // Parse() reports success even though Reset() discarded the rest of the chunk: a reset is not
    // a failure.
    EXPECT_TRUE(p.Parse(chunk.data(), chunk.size()));
    ASSERT_EQ(r.events.size(), 2u);
    EXPECT_EQ(r.events[1].rfind("stanza:<proceed", 0), 0u);
    // The next stream starts cleanly, XML declaration included.
    std::string next = kHeader + "<a/>";
    EXPECT_TRUE(p.Parse(next.data(), next.size()));
    // Two events from before the reset and two after it, the new stream's start and <a/>; nothing
    // from the dropped bytes turns up late.
    ASSERT_EQ(r.events.size(), 4u);
    EXPECT_EQ(r.events[2], "start:http://etherx.jabber.org/streams:stream");
}
