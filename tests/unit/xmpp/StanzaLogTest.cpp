// The readable trace of the XMPP traffic: line breaks by depth, hidden addresses,
// redacted SASL payloads, and how each direction survives stream restarts and errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "account/xmpp/StanzaLog.h"

using ql::buzz::StanzaLog;

namespace {

const std::string kOwn = "me@example.com";
// Three stream headers deep, as after STARTTLS and SASL.
const std::string kThreeHeaders = "<stream:stream to=\"example.com\"><stream:stream><stream:stream>";

// The log's callback captures `this`, so a Trace must stay where it was built: a copy would go on
// writing to the first one's lines. `lines` is declared before `log` so that it exists before the
// callback can run and outlives it.
struct Trace {
    std::vector<std::string> lines;
    StanzaLog log{[this](const std::string& l) { lines.push_back(l); }};
    Trace() {
        log.setOwnJid(kOwn);
        // Without a Reset() the log writes raw bytes under "In* " and "Out* ". This call is what
        // gives the tests built on Trace the parsed "In: " and "Out: " lines.
        log.Reset();
    }
    void in(const std::string& s) { log.FeedIn(s.data(), s.size()); }
    void out(const std::string& s) { log.FeedOut(s.data(), s.size()); }
};

}  // namespace

// Each stanza here is the fourth open element, so its close leaves three open and ends the line;
// closes further inside, such as that of <show>, do not. One hidden address strips attributes and
// text from the whole stanza and leaves only the element names.
TEST(StanzaLog, OneLinePerStanzaOnceThreeStreamsDeep) {
    struct Case {
        const char* name;
        std::string stanza;
        std::string line;
    } cases[] = {
        {"own full address kept", "<iq to=\"me@example.com/Quenlo.linux.1\" type=\"result\" id=\"7\"/>",
         "In: <iq to=\"me@example.com/Quenlo.linux.1\" type=\"result\" id=\"7\"></iq>"},
        {"other address hidden, with everything inside",
         "<iq from=\"other@example.com/x\" to=\"me@example.com/Quenlo.a\" type=\"result\">"
         "<query xmlns=\"q\"><item jid=\"x@y\" name=\"n\">secret text</item></query></iq>",
         "In: <iq removed=\"true\"><query removed=\"true\"><item removed=\"true\"></item></query></iq>"},
        {"own bare address counts as someone else's", "<iq to=\"me@example.com\" id=\"ss-1\"/>",
         "In: <iq removed=\"true\"></iq>"},
        {"text and children without addresses", "<presence><show>away</show><x a=\"1\">t</x></presence>",
         "In: <presence><show>away</show><x a=\"1\">t</x></presence>"},
        {"values are not escaped again", "<message id=\"a&amp;b\"><body>1 &lt; 2</body></message>",
         "In: <message id=\"a&b\"><body>1 < 2</body></message>"},
    };
    // Each case needs a Trace of its own, because the headers are printed once, with the first
    // line of a direction.
    for (auto& c : cases) {
        Trace t;
        t.in(kThreeHeaders);
        t.in(c.stanza);
        ASSERT_EQ(t.lines.size(), 1u) << c.name;
        // The first line of a direction also carries the open stream headers.
        std::string line = t.lines[0];
        std::string headers = "<stream:stream to=\"example.com\"><stream:stream><stream:stream>";
        // "In: " is four characters, so the headers must start at index 4. The ASSERT stops the
        // test before erase() could cut other text out of the line.
        ASSERT_EQ(line.find(headers), 4u) << c.name << ": " << line;
        line.erase(4, headers.size());
        EXPECT_EQ(line, c.line) << c.name;
        // A second stanza is a line of its own.
        t.in(c.stanza);
        // The total is two: the second stanza neither joins the first line nor repeats the
        // headers.
        ASSERT_EQ(t.lines.size(), 2u);
        EXPECT_EQ(t.lines[1], c.line) << c.name;
    }
}

// With one header, <message> is at depth two and <body> at depth three. Closing <body> leaves two
// elements open and ends the first line; closing <message> leaves one and ends the second, which
// therefore holds nothing but the end tag.
TEST(StanzaLog, ShallowStreamsBreakLinesAtEveryCloseUpToDepthThree) {
    Trace t;
    t.out("<stream:stream to=\"example.com\"><message><body>x</body></message>");
    ASSERT_EQ(t.lines.size(), 2u);
    EXPECT_EQ(t.lines[0], "Out: <stream:stream to=\"example.com\"><message><body>x</body>");
    EXPECT_EQ(t.lines[1], "Out: </message>");
}

// Attributes such as the mechanism stay readable and only the text gives way to "[redacted]". The
// last case has no text, so no marker appears and an empty <success/> can be told from one that
// carried data.
TEST(StanzaLog, SaslPayloadsAreRedactedInBothDirections) {
    const std::string secret = "AHLeUIJJxYEsi5tsvnG=";
    struct Case {
        bool out;
        std::string element;
        std::string line;
    } cases[] = {
        {true, "<auth xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\" mechanism=\"PLAIN\">" + secret + "</auth>",
         "Out: <auth xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\" mechanism=\"PLAIN\">[redacted]</auth>"},
        {true, "<response xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\">" + secret + "</response>",
         "Out: <response xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\">[redacted]</response>"},
        {false, "<challenge xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\">" + secret + "</challenge>",
         "In: <challenge xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\">[redacted]</challenge>"},
        {false, "<success xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\">" + secret + "</success>",
         "In: <success xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\">[redacted]</success>"},
        {false, "<success xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"/>",
         "In: <success xmlns=\"urn:ietf:params:xml:ns:xmpp-sasl\"></success>"},
    };
    for (auto& c : cases) {
        Trace t;
        std::string chunk = kThreeHeaders;
        // Split the payload across feeds: text arrives in pieces.
        std::string first = c.element.substr(0, c.element.size() / 2);
        std::string second = c.element.substr(c.element.size() / 2);
        if (c.out) {
            t.out(chunk + first);
            t.out(second);
        } else {
            t.in(chunk + first);
            t.in(second);
        }
        ASSERT_EQ(t.lines.size(), 1u);
        std::string line = t.lines[0];
        // The headers are printed exactly as they were fed, so erasing kThreeHeaders.size()
        // characters removes them and nothing more.
        line.erase(line.find("<stream:stream"), kThreeHeaders.size());
        EXPECT_EQ(line, c.line);
        // Looks for eight characters from the middle of the payload, so that a fragment of it
        // fails as well as the whole.
        EXPECT_EQ(t.lines[0].find(secret.substr(4, 8)), std::string::npos);
    }
}

// XML allows a declaration only at the very start of a document, so a parser kept across stream
// restarts would fail on the second one and its direction would go quiet.
TEST(StanzaLog, RepeatedXmlDeclarationsDoNotSilenceADirection) {
    Trace t;
    t.in("<?xml version='1.0'?><stream:stream from=\"example.com\"><proceed/>");
    t.in("<?xml version='1.0'?><stream:stream from=\"example.com\">");
    t.in("<?xml version='1.0'?><stream:stream from=\"example.com\"><iq id=\"b\" type=\"result\"/>");
    // The second feed opens a stream and closes nothing, so it writes no line; its header waits
    // and comes out in front of the third feed's <iq>.
    ASSERT_EQ(t.lines.size(), 2u);
    EXPECT_EQ(t.lines[0], "In: <stream:stream from=\"example.com\"><proceed></proceed>");
    EXPECT_EQ(t.lines[1],
              "In: <stream:stream from=\"example.com\"><stream:stream from=\"example.com\">"
              "<iq id=\"b\" type=\"result\"></iq>");
}

// However the reads cut the stream, a repeated declaration is left out whole.
TEST(StanzaLog, AnXmlDeclarationSplitAcrossReadsDoesNotSilenceADirection) {
    const std::string first = "<?xml version='1.0'?><stream:stream from=\"example.com\"><proceed/>";
    const std::string second =
        "<?xml version='1.0'?><stream:stream from=\"example.com\"><iq id=\"b\" type=\"result\"/>";
    const std::vector<std::string> expected = {
        "In: <stream:stream from=\"example.com\"><proceed></proceed>",
        "In: <stream:stream from=\"example.com\"><iq id=\"b\" type=\"result\"></iq>"};
    // Tries each cut that leaves both parts non-empty, among them cuts inside "<?xml", between "?"
    // and ">", and just after the declaration.
    for (size_t cut = 1; cut < second.size(); ++cut) {
        SCOPED_TRACE(cut);
        Trace t;
        t.in(first);
        t.in(second.substr(0, cut));
        t.in(second.substr(cut));
        // Comparing the whole vector also catches a stray extra line made from a piece of the
        // declaration.
        EXPECT_EQ(t.lines, expected);
    }
    // The document's own declaration may be cut as well.
    for (size_t cut = 1; cut < first.size(); ++cut) {
        SCOPED_TRACE(cut);
        Trace t;
        t.in(first.substr(0, cut));
        t.in(first.substr(cut));
        t.in(second);
        EXPECT_EQ(t.lines, expected);
    }
}

// One element's line has a bound of its own, whatever the server sends inside it.
TEST(StanzaLog, ALineHasABoundOfItsOwn) {
    Trace t;
    t.in(kThreeHeaders);
    t.in("<message><body>");
    const std::string chunk(64 * 1024, 'x');
    // Sixteen chunks of 64 KiB put 1 MiB of text into one <body>, with no close in between that
    // could end the line.
    for (int i = 0; i < 16; ++i) t.in(chunk);
    t.in("</body></message><iq id=\"after\"/>");
    ASSERT_EQ(t.lines.size(), 2u);
    // The 64 bytes over the bound allow for what is still written after the cut, such as the end
    // tags.
    EXPECT_LE(t.lines[0].size(), StanzaLog::kMaxPendingBytes + 64);
    EXPECT_NE(t.lines[0].find(StanzaLog::kCut), std::string::npos);
    // "</message>" is ten characters: the cut drops text, yet the line still closes its element.
    EXPECT_EQ(t.lines[0].substr(t.lines[0].size() - 10), "</message>");
    EXPECT_EQ(t.lines[1], "In: <iq id=\"after\"></iq>");
}

// A parse failure lasts until Reset() and stays within its direction. The mismatched </b> ends no
// line, so the inbound headers waiting at that moment are never written either.
TEST(StanzaLog, MalformedBytesSilenceTheirDirectionUntilTheNextSignIn) {
    Trace t;
    t.in(kThreeHeaders + "<a></b>");
    t.in("<iq id=\"1\"/>");
    t.out(kThreeHeaders + "<iq id=\"2\"/>");
    ASSERT_EQ(t.lines.size(), 1u);  // the other direction goes on
    EXPECT_EQ(t.lines[0].rfind("Out: ", 0), 0u);
    // Reset() starts both directions afresh, so the headers have to be fed again to bring the next
    // <iq> to the depth where it makes one line.
    t.log.Reset();
    t.in(kThreeHeaders + "<iq id=\"3\"/>");
    ASSERT_EQ(t.lines.size(), 2u);
    // Uses find() because this is the first line after the Reset() and so carries the headers too.
    EXPECT_NE(t.lines[1].find("<iq id=\"3\"></iq>"), std::string::npos);
}

// Covers both states without parsers: before the first Reset() and after Free(). In either, the
// bytes are written as they came, quotes and self-closing tags unchanged, apart from SASL text.
TEST(StanzaLog, WithoutParsersBytesAreLoggedRawWithTheFallbackPrefix) {
    std::vector<std::string> lines;
    StanzaLog log([&](const std::string& l) { lines.push_back(l); });
    log.FeedIn("<x/>", 4);
    log.Reset();
    log.Free();
    log.FeedOut("<y/>", 4);
    std::string auth = "<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>AHUAcGFzcw==</auth><iq/>";
    log.FeedOut(auth.data(), auth.size());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "In* <x/>");
    EXPECT_EQ(lines[1], "Out* <y/>");
    // Even unparsed, a SASL payload never reaches the log.
    EXPECT_EQ(lines[2], "Out* <auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>[redacted]</auth><iq/>");
}

// No Reset() is called, so each case takes the raw path. State has to last between writes: a tag
// cut short is held back and produces no line until its rest arrives, and once a secret element is
// open, text is replaced until the next "<". With the 600-character name, even the "x>" that ends
// the tag is swallowed by "[redacted]".
TEST(StanzaLog, UnparsedSaslPayloadsStayHiddenWhateverThePrefixOrChunking) {
    const std::string secret = "AHLeUIJJxYEsi5tsvnG=";
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
    } cases[] = {
        {"prefixed element",
         {"<sasl:auth xmlns:sasl='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>" + secret + "</sasl:auth>"},
         {"Out* <sasl:auth xmlns:sasl='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>[redacted]</sasl:auth>"}},
        {"payload split across writes",
         {"<auth mechanism='PLAIN'>" + secret.substr(0, 8), secret.substr(8), "</auth><iq/>"},
         {"Out* <auth mechanism='PLAIN'>[redacted]", "Out* [redacted]", "Out* </auth><iq/>"}},
        {"tag split across writes",
         {"<response", " xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>" + secret + "</response>"},
         {"Out* <response xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>[redacted]</response>"}},
        {"tag name split across writes",
         {"<iq/><au", "th mechanism='PLAIN'>" + secret + "</auth>"},
         {"Out* <iq/>", "Out* <auth mechanism='PLAIN'>[redacted]</auth>"}},
        {"a bracket inside a cut name starts a new tag", {"<au<auth mechanism='PLAIN'>" + secret + "</auth>"},
         {"Out* <au<auth mechanism='PLAIN'>[redacted]</auth>"}},
        {"tag split right after its opening bracket", {"<", "success>" + secret + "</success>"},
         {"Out* <success>[redacted]</success>"}},
        {"prefixed tag name split across writes", {"<sasl:chall", "enge>" + secret + "</sasl:challenge>"},
         {"Out* <sasl:challenge>[redacted]</sasl:challenge>"}},
        {"a name too long to wait for is taken to be secret",
         {"<" + std::string(600, 'n'), "x>" + secret + "</x>"},
         {"Out* <" + std::string(600, 'n'), "Out* [redacted]</x>"}},
        {"similar names are not secret", {"<authority>x</authority><successor/>"},
         {"Out* <authority>x</authority><successor/>"}},
    };
    for (auto& c : cases) {
        std::vector<std::string> lines;
        StanzaLog log([&](const std::string& l) { lines.push_back(l); });
        for (auto& chunk : c.chunks) log.FeedOut(chunk.data(), chunk.size());
        EXPECT_EQ(lines, c.lines) << c.name;
        // These six characters start at offset 8, just where the split-payload case cuts the
        // secret, so they lie wholly in its second write.
        for (auto& l : lines) EXPECT_EQ(l.find(secret.substr(8, 6)), std::string::npos) << c.name;
    }
}

TEST(StanzaLog, ADocumentTypeFromTheNetworkSilencesItsDirection) {
    // Entities defined by the server must never shape what the log says.
    Trace t;
    // The declaration comes in a feed of its own, before any element, so the silence must carry
    // over to the well-formed stream that follows.
    t.in("<!DOCTYPE s [<!ENTITY forged \"a line nobody sent\">]>");
    t.in(kThreeHeaders + "<x>&forged;</x><iq id=\"1\"/>");
    t.out(kThreeHeaders + "<iq id=\"2\"/>");
    // Were the inbound side still parsed, <x> and <iq> would each end a line and the count would
    // be three.
    ASSERT_EQ(t.lines.size(), 1u);
    EXPECT_EQ(t.lines[0].rfind("Out: ", 0), 0u);
}
