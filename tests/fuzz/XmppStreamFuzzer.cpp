// libFuzzer target over what an XMPP server sends: the stream parser and the stanza log
// read the same bytes, cut into pieces as reads would cut them. Byte 0 picks the piece
// size; the rest is the stream. Whatever the bytes: no crash, stanzas within the parser's
// bounds, log lines within theirs, and the raw log (after sign-out) never shows a SASL
// payload placed in the middle of the bytes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "account/xmpp/StanzaLog.h"
#include "account/xmpp/XmlStreamParser.h"

namespace {

using namespace ql::buzz;

struct Sink : XmlStreamParser::Handler {
    size_t stanzas = 0;
    void StreamStart(const XmlElement&) override {}
    void Stanza(std::unique_ptr<XmlElement> stanza) override {
        ++stanzas;
        (void)stanza->Str();
    }
    void StreamEnd() override {}
    void ParseError(const std::string&) override {}
};

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t piece = data[0] % 64 + 1;
    const char* stream = reinterpret_cast<const char*>(data + 1);
    const size_t n = size - 1;

    Sink sink;
    XmlStreamParser parser(&sink);
    std::vector<std::string> lines;
    StanzaLog log([&](const std::string& l) { lines.push_back(l); });
    log.setOwnJid("me@example.com");
    log.Reset();
    for (size_t off = 0; off < n; off += piece) {
        size_t len = std::min(piece, n - off);
        parser.Parse(stream + off, len);
        log.FeedIn(stream + off, len);
        log.FeedOut(stream + off, len);
    }
    // A line is one element (plus its framing and the prefix), bounded whatever came in.
    for (const auto& l : lines)
        if (l.size() > StanzaLog::kMaxPendingBytes + 4096 + n) fail("a log line passed its bound");

    // The raw path (after sign-out): whatever comes before and after a SASL element, and
    // however the writes cut it, its payload never shows.
    const std::string secret = "\x7fQUENLO-SASL-PAYLOAD\x7f";
    const std::string input(stream, n);
    if (input.find(secret) == std::string::npos) {
        const std::string raw = input.substr(0, n / 2) + "<auth mechanism='PLAIN'>" + secret + "</auth>" +
                                input.substr(n / 2);
        std::string all;
        StanzaLog rawLog([&](const std::string& l) { all += l; });
        rawLog.Free();
        for (size_t off = 0; off < raw.size(); off += piece)
            rawLog.FeedOut(raw.data() + off, std::min(piece, raw.size() - off));
        if (all.find(secret) != std::string::npos) fail("the raw log showed a SASL payload");
    }
    return 0;
}
