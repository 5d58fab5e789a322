// Incremental parser of one XMPP stream direction: the stream header, then each
// top-level child as a complete element tree. Bytes from the network are hostile:
// a stanza is bounded in size and depth, and document type declarations (and with them
// entity definitions) are refused.
#pragma once

#include <expat.h>

#include <functional>
#include <memory>
#include <string>

#include "account/xmpp/XmlElement.h"

namespace ql::buzz {

class XmlStreamParser {
public:
    struct Handler {
        virtual ~Handler() = default;
        virtual void StreamStart(const XmlElement& header) = 0;
        virtual void Stanza(std::unique_ptr<XmlElement> stanza) = 0;
        virtual void StreamEnd() = 0;
        virtual void ParseError(const std::string& what) = 0;
    };

    static constexpr size_t kMaxStanzaBytes = 1 << 20;  // text and attributes of one stanza
    // What each element and attribute counts beyond its text: a tree node costs far more
    // memory than the few bytes of "<a/>" that make it.
    static constexpr size_t kNodeCost = 32;
    static constexpr int kMaxDepth = 48;                 // nesting below the stream root
    // Bytes that may arrive while no stanza completes (the stanza plus markup slack).
    static constexpr size_t kMaxUnfinishedBytes = 2 * kMaxStanzaBytes;

    explicit XmlStreamParser(Handler* handler);
    ~XmlStreamParser();
    XmlStreamParser(const XmlStreamParser&) = delete;
    XmlStreamParser& operator=(const XmlStreamParser&) = delete;

    // Feeds bytes. Returns false once the stream is unusable (a parse error was
    // reported). When a handler asks for a reset (see Reset) the rest of the chunk is
    // discarded: after a STARTTLS proceed or a SASL success a new stream starts and
    // nothing that came in the old one may leak into it.
    bool Parse(const char* data, size_t len);
    // Starts a new document. Safe from inside a handler: it takes effect when the
    // current Parse call returns, and the remaining bytes of that call are dropped.
    void Reset();
    bool failed() const { return failed_; }

private:
    static void XMLCALL onStart(void* ud, const XML_Char* name, const XML_Char** atts);
    static void XMLCALL onEnd(void* ud, const XML_Char* name);
    static void XMLCALL onText(void* ud, const XML_Char* s, int len);
    static void XMLCALL onDoctype(void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int);
    static void XMLCALL onEntityDecl(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                     const XML_Char*, const XML_Char*, const XML_Char*);
    void install();
    void fail(const std::string& what);

    Handler* handler_;
    XML_Parser parser_ = nullptr;
    bool inParse_ = false;
    bool resetPending_ = false;
    bool failed_ = false;
    int depth_ = 0;  // 0 outside the root, 1 inside the stream, 2+ inside a stanza
    size_t stanzaBytes_ = 0;
    size_t unfinishedBytes_ = 0;
    std::unique_ptr<XmlElement> stanza_;
    std::vector<XmlElement*> stack_;
};

// Splits expat's "namespace<sep>local" form.
QName QNameFromExpat(const char* name);

}  // namespace ql::buzz
