/*
 * Feeds stream bytes to expat and turns its callbacks into handler events. The root's start tag
 * becomes StreamStart, each child of the root grows as a tree and is handed over at its end tag,
 * and the root's end tag becomes StreamEnd. depth_ tells the callbacks which case applies, while
 * stack_ holds the open elements as raw pointers into the tree that stanza_ owns. A failure is
 * sticky: it drops the tree, and Parse refuses further bytes until Reset.
 */
#include "account/xmpp/XmlStreamParser.h"

#include <cstring>

#include "account/xmpp/ExpatReads.h"

namespace ql::buzz {

namespace {
constexpr char kSep = ' ';
}

QName QNameFromExpat(const char* name) {
    // A local name cannot hold a space, so the last one is the separator: "jabber:client iq"
    // splits into jabber:client and iq.
    const char* sep = std::strrchr(name, kSep);
    if (!sep) return QName("", name);
    return QName(std::string(name, sep - name), std::string(sep + 1));
}

XmlStreamParser::XmlStreamParser(Handler* handler) : handler_(handler) {
    parser_ = XML_ParserCreateNS(nullptr, kSep);
    install();
}

XmlStreamParser::~XmlStreamParser() {
    if (parser_) XML_ParserFree(parser_);
}

// Needed again after each XML_ParserReset, which clears the handlers and the user data.
void XmlStreamParser::install() {
    // A stanza is handled when its last byte arrives, not when more data follows.
    parseEachReadAtOnce(parser_);
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &onStart, &onEnd);
    XML_SetCharacterDataHandler(parser_, &onText);
    XML_SetStartDoctypeDeclHandler(parser_, &onDoctype);
    XML_SetEntityDeclHandler(parser_, &onEntityDecl);
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
}

void XmlStreamParser::Reset() {
    if (inParse_) {
        resetPending_ = true;
        // expat must not be reset from inside its own callback, so this only stops it; Parse does
        // the reset once XML_Parse has returned.
        XML_StopParser(parser_, XML_FALSE);
        return;
    }
    XML_ParserReset(parser_, nullptr);
    install();
    depth_ = 0;
    stanzaBytes_ = 0;
    stanza_.reset();
    stack_.clear();
    failed_ = false;
    resetPending_ = false;
    unfinishedBytes_ = 0;
}

bool XmlStreamParser::Parse(const char* data, size_t len) {
    if (failed_) return false;
    // expat keeps an unfinished token (an endless attribute value, say) in memory: bound
    // what may arrive without completing a stanza.
    unfinishedBytes_ += len;
    // The whole chunk counts before it is parsed: with 16384-byte chunks and nothing completing,
    // 128 of them make exactly 2097152 and pass, and the 129th fails.
    if (unfinishedBytes_ > kMaxUnfinishedBytes) {
        fail("stanza too large");
        return false;
    }
    while (len > 0) {
        // expat takes an int length.
        int n = len > (1u << 30) ? (1 << 30) : int(len);
        inParse_ = true;
        XML_Status st = XML_Parse(parser_, data, n, XML_FALSE);
        inParse_ = false;
        // Tested before the status, because XML_StopParser makes XML_Parse report an error that is
        // no failure here.
        if (resetPending_) {
            resetPending_ = false;
            Reset();
            return true;  // the rest of the chunk belongs to the old stream and is dropped
        }
        if (failed_) return false;
        if (st == XML_STATUS_ERROR) {
            fail(XML_ErrorString(XML_GetErrorCode(parser_)));
            return false;
        }
        data += n;
        len -= size_t(n);
    }
    return !failed_;
}

void XmlStreamParser::fail(const std::string& what) {
    if (failed_) return;
    failed_ = true;
    if (inParse_) XML_StopParser(parser_, XML_FALSE);
    stanza_.reset();
    stack_.clear();
    handler_->ParseError(what);
}

void XMLCALL XmlStreamParser::onStart(void* ud, const XML_Char* name, const XML_Char** atts) {
    auto* self = static_cast<XmlStreamParser*>(ud);
    // expat can still deliver some callbacks after XML_StopParser.
    if (self->failed_ || self->resetPending_) return;
    auto el = std::make_unique<XmlElement>(QNameFromExpat(name));
    size_t bytes = kNodeCost + std::strlen(name);
    const size_t before = self->depth_ == 1 ? 0 : self->stanzaBytes_;  // a stanza starts afresh
    for (int i = 0; atts[i] && atts[i + 1]; i += 2) {
        // In jabber:client, an element a with b="c" costs 32 + 15 for its expanded name and 32 + 1
        // + 1 for the attribute, 81 in all.
        bytes += kNodeCost + std::strlen(atts[i]) + std::strlen(atts[i + 1]);
        if (self->depth_ > 0 && before + bytes > kMaxStanzaBytes) break;  // refused below
        // expat has refused duplicate names already.
        el->AddAttr(QNameFromExpat(atts[i]), atts[i + 1]);
    }
    if (self->depth_ == 0) {
        self->depth_ = 1;
        self->unfinishedBytes_ = 0;
        self->handler_->StreamStart(*el);
        return;
    }
    // depth_ - 1 is the number of stanza elements already open, so 48 may nest and the 49th is
    // refused.
    if (self->depth_ - 1 >= kMaxDepth) {
        self->fail("stanza nested too deeply");
        return;
    }
    if (self->depth_ == 1) {
        self->stanzaBytes_ = 0;
        self->stanza_ = std::move(el);
        self->stack_.assign(1, self->stanza_.get());
    } else {
        self->stack_.push_back(self->stack_.back()->AddElement(std::move(el)));
    }
    self->stanzaBytes_ += bytes;
    if (self->stanzaBytes_ > kMaxStanzaBytes) {
        self->fail("stanza too large");
        return;
    }
    self->depth_++;
}

void XMLCALL XmlStreamParser::onEnd(void* ud, const XML_Char*) {
    auto* self = static_cast<XmlStreamParser*>(ud);
    if (self->failed_ || self->resetPending_) return;
    if (self->depth_ == 1) {
        self->depth_ = 0;
        self->handler_->StreamEnd();
        return;
    }
    self->depth_--;
    self->stack_.pop_back();
    if (self->depth_ == 1) {
        self->unfinishedBytes_ = 0;
        // Moved out first, so that stanza_ is already empty while the handler runs.
        auto done = std::move(self->stanza_);
        self->handler_->Stanza(std::move(done));
    }
}

void XMLCALL XmlStreamParser::onText(void* ud, const XML_Char* s, int len) {
    auto* self = static_cast<XmlStreamParser*>(ud);
    // Without this, keep-alive whitespace on an idle stream would add up until Parse refused it.
    if (self->depth_ == 1) self->unfinishedBytes_ = 0;  // whitespace between stanzas
    if (self->failed_ || self->resetPending_ || self->depth_ < 2 || self->stack_.empty()) return;
    self->stanzaBytes_ += size_t(len);
    if (self->stanzaBytes_ > kMaxStanzaBytes) {
        self->fail("stanza too large");
        return;
    }
    // expat may split one run of text over several calls, and s has no terminating zero.
    self->stack_.back()->AddText(std::string(s, size_t(len)));
}

void XMLCALL XmlStreamParser::onDoctype(void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<XmlStreamParser*>(ud)->fail("document type declaration in stream");
}

void XMLCALL XmlStreamParser::onEntityDecl(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                           const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<XmlStreamParser*>(ud)->fail("entity declaration in stream");
}

}  // namespace ql::buzz
