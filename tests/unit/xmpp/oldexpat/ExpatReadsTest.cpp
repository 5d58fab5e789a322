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
// A stanza whose start tag is long (a candidate list, an avatar...): its reads end inside
// that one token several times before it is whole.
const std::string kStanza = "<iq type='set' id='1' data='" + std::string(3000, 'x') + "'/>";

// The header with the stanza's first bytes, two more reads of the tag that do not finish
// it, then its last `tail` bytes: the token held over is large against what comes last.
std::vector<std::string> reads(size_t tail) {
    const std::string doc = kHeader + kStanza;
    const size_t cut1 = kHeader.size() + 100, cut2 = cut1 + 1000, cut3 = doc.size() - tail;
    return {doc.substr(0, cut1), doc.substr(cut1, cut2 - cut1), doc.substr(cut2, cut3 - cut2), doc.substr(cut3)};
}

struct Stanzas : XmlStreamParser::Handler {
    std::vector<std::string> got;
    void StreamStart(const XmlElement&) override {}
    void Stanza(std::unique_ptr<XmlElement> s) override { got.push_back(s->Name().local); }
    void StreamEnd() override {}
    void ParseError(const std::string& w) override { got.push_back("error: " + w); }
};

// A parser of expat's own with its defaults: the elements ended after all the reads.
int endsWithExpatsDefaults(const std::vector<std::string>& chunks) {
    XML_Parser p = XML_ParserCreate(nullptr);
    int ends = 0;
    XML_SetUserData(p, &ends);
    XML_SetElementHandler(
        p, [](void*, const XML_Char*, const XML_Char**) {}, [](void* d, const XML_Char*) { ++*static_cast<int*>(d); });
    for (const auto& c : chunks) XML_Parse(p, c.data(), int(c.size()), XML_FALSE);
    XML_ParserFree(p);
    return ends;
}

}  // namespace

// What makes the rest worth its salt: the installed expat holds back such a last read.
TEST(ExpatReads, TheInstalledExpatDefersWhatTheParsersMustNotWaitFor) {
    ASSERT_TRUE(loadedExpatDefersReparsing())
        << "the installed expat cannot defer reparsing; scripts/setup.sh --tests installs the current one";
    EXPECT_EQ(endsWithExpatsDefaults(reads(3)), 0) << "expat handed on the stanza at once: this test shows nothing";
}

TEST(ExpatReads, AStanzaIsHandedOnAtItsLastByte) {
    for (size_t tail : {size_t(1), size_t(3), size_t(20)}) {
        Stanzas s;
        XmlStreamParser p(&s);
        const auto chunks = reads(tail);
        for (size_t i = 0; i + 1 < chunks.size(); ++i) ASSERT_TRUE(p.Parse(chunks[i].data(), chunks[i].size())) << tail;
        EXPECT_TRUE(s.got.empty()) << tail;
        ASSERT_TRUE(p.Parse(chunks.back().data(), chunks.back().size())) << tail;
        EXPECT_EQ(s.got, std::vector<std::string>{"iq"}) << "the last " << tail << " bytes came";
    }
}

TEST(ExpatReads, TheStanzaLogWritesAStanzaAtItsLastByte) {
    for (size_t tail : {size_t(1), size_t(3), size_t(20)}) {
        std::vector<std::string> lines;
        StanzaLog log([&](const std::string& line) { lines.push_back(line); });
        log.Reset();
        const auto chunks = reads(tail);
        for (size_t i = 0; i + 1 < chunks.size(); ++i) log.FeedIn(chunks[i].data(), chunks[i].size());
        EXPECT_TRUE(lines.empty()) << tail;
        log.FeedIn(chunks.back().data(), chunks.back().size());
        ASSERT_EQ(lines.size(), 1u) << "the last " << tail << " bytes came";
        EXPECT_NE(lines[0].find("<iq type=\"set\" id=\"1\""), std::string::npos) << lines[0].substr(0, 200);
    }
}
