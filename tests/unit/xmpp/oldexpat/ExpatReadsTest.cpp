// The parsers built as on a Debian 12 whose expat header predates reparse deferral: this
// test and the parsers' sources are compiled with that function's name taken out of the
// header (see CMakeLists.txt), so a call to it would not build. They run with the expat
// installed now, which defers: a stanza must still be handed on at its last byte.
#include <gtest/gtest.h>

#include <expat.h>

#include <string>
#include <vector>

#include "account/xmpp/ExpatReads.h"
#include "account/xmpp/StanzaLog.h"
#include "account/xmpp/XmlStreamParser.h"

using namespace ql::buzz;

namespace {

const std::string kHeader =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' version='1.0'>";
const std::string kStanza = "<message to='a@b' id='1'><body>hello</body></message>";

struct Stanzas : XmlStreamParser::Handler {
    std::vector<std::string> got;
    void StreamStart(const XmlElement&) override {}
    void Stanza(std::unique_ptr<XmlElement> s) override { got.push_back(s->Name().local); }
    void StreamEnd() override {}
    void ParseError(const std::string& w) override { got.push_back("error: " + w); }
};

// A parser of expat's own, as set up before: element ends counted.
int endsSeenWithoutTurningDeferralOff(const std::string& first, const std::string& last) {
    XML_Parser p = XML_ParserCreate(nullptr);
    int ends = 0;
    XML_SetUserData(p, &ends);
    XML_SetElementHandler(
        p, [](void*, const XML_Char*, const XML_Char**) {}, [](void* d, const XML_Char*) { ++*static_cast<int*>(d); });
    XML_Parse(p, first.data(), int(first.size()), XML_FALSE);
    XML_Parse(p, last.data(), int(last.size()), XML_FALSE);
    XML_ParserFree(p);
    return ends;
}

}  // namespace

// What makes the rest of this test worth its salt: today's expat holds back a read that
// completes a cut token when it is small against that token.
TEST(ExpatReads, TheInstalledExpatDefersWhatTheParsersMustNotWaitFor) {
    ASSERT_TRUE(loadedExpatDefersReparsing())
        << "the installed expat cannot defer reparsing; scripts/setup.sh --tests installs the current one";
    const std::string doc = "<stream>" + kStanza;
    // Everything but the stanza's last byte, then that byte: the end tag is cut and its
    // rest is much shorter than what is held.
    EXPECT_EQ(endsSeenWithoutTurningDeferralOff(doc.substr(0, doc.size() - 1), doc.substr(doc.size() - 1)), 1)
        << "the body's end only: the message's end waits for more bytes";
}

TEST(ExpatReads, AStanzaIsHandedOnAtItsLastByte) {
    const std::string doc = kHeader + kStanza;
    // Cut in the end tag, in the last attribute and at the last byte.
    for (size_t tail : {size_t(1), size_t(3), size_t(9), size_t(40)}) {
        Stanzas s;
        XmlStreamParser p(&s);
        ASSERT_TRUE(p.Parse(doc.data(), doc.size() - tail)) << tail;
        EXPECT_TRUE(s.got.empty()) << tail;
        ASSERT_TRUE(p.Parse(doc.data() + doc.size() - tail, tail)) << tail;
        ASSERT_EQ(s.got, std::vector<std::string>{"message"}) << "cut " << tail << " bytes before the end";
    }
}

TEST(ExpatReads, TheStanzaLogWritesAStanzaAtItsLastByte) {
    const std::string doc = kHeader + kStanza;
    StanzaLog log;
    std::vector<std::string> lines;
    log.setSink([&](const std::string& line) { lines.push_back(line); });
    log.FeedIn(doc.data(), doc.size() - 1);
    const size_t before = lines.size();
    log.FeedIn(doc.data() + doc.size() - 1, 1);
    ASSERT_GT(lines.size(), before) << "the last byte wrote nothing";
    EXPECT_NE(lines.back().find("</message>"), std::string::npos) << lines.back();
}
