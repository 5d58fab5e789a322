// A readable trace of the account's XMPP traffic: each direction's bytes are parsed as
// one continuous document and rebuilt as lines beginning "In: " or "Out: ". Elements
// that name someone else's address are written without attributes and marked
// removed="true", with everything inside them reduced to bare element names. The
// contents of SASL elements (auth, response, challenge, success) and the values of
// "password" and "pwd" attributes (relay credentials, ICE passwords) are never written. A
// document type declaration (entity definitions could forge or inflate lines) silences
// its direction until the next sign-in.
#pragma once

#include <expat.h>

#include <functional>
#include <string>

namespace ql::buzz {

class StanzaLog {
public:
    using Sink = std::function<void(const std::string& line)>;

    static constexpr int kFlushDepth = 3;
    // The longest line: what an element holds beyond this is left out, marked kCut.
    static constexpr size_t kMaxPendingBytes = 64 * 1024;
    static inline const std::string kCut = "[...]";
    static inline const std::string kOwnResourceMarker = "/Quenlo";
    static inline const std::string kRedacted = "[redacted]";

    explicit StanzaLog(Sink sink = nullptr) : sink_(std::move(sink)) {}
    ~StanzaLog() { Free(); }
    StanzaLog(const StanzaLog&) = delete;
    StanzaLog& operator=(const StanzaLog&) = delete;

    void setSink(Sink sink) { sink_ = std::move(sink); }
    // The account's bare JID; attribute values holding it followed by the own-resource
    // marker are the only addresses written out.
    void setOwnJid(const std::string& bareJid) { ownJid_ = bareJid; }

    // At each sign-in: empty state, parsers reset (or made).
    void Reset();
    // Bytes read from / written to the server.
    void FeedIn(const char* data, size_t len) { feed(in_, data, len); }
    void FeedOut(const char* data, size_t len) { feed(out_, data, len); }
    // At sign-out: the parsers are freed; bytes fed until the next Reset are logged raw.
    void Free();

private:
    struct Direction {
        XML_Parser parser = nullptr;
        std::string pending;
        bool pendingCut = false;  // pending reached kMaxPendingBytes: the rest of the line is left out
        std::string carry;        // the end of the last chunk, held until the next completes it
        int depth = 0;
        int hiddenLevel = 0;
        int secretLevel = -1;  // depth of an open SASL element, or -1
        bool secretWritten = false;
        bool started = false;
        const char* prefix;
        const char* rawPrefix;
        bool rawSecretOpen = false;  // unparsed bytes: the last chunk ended inside a SASL element
    };

    void feed(Direction& d, const char* data, size_t len);
    void append(Direction& d, const char* text, size_t len);
    void append(Direction& d, const std::string& text) { append(d, text.data(), text.size()); }
    static bool isSecretAttribute(const char* name);
    void setup(Direction& d);
    static void XMLCALL onStart(void* parser, const XML_Char* name, const XML_Char** atts);
    static void XMLCALL onEnd(void* parser, const XML_Char* name);
    static void XMLCALL onText(void* parser, const XML_Char* s, int len);
    static void XMLCALL onDoctype(void* parser, const XML_Char*, const XML_Char*, const XML_Char*, int);
    Direction& directionOf(XML_Parser p) { return p == in_.parser ? in_ : out_; }
    void emit(const std::string& line) {
        if (sink_) sink_(line);
    }

    Sink sink_;
    std::string ownJid_;
    Direction in_{nullptr, {}, false, {}, 0, 0, -1, false, false, "In: ", "In* "};
    Direction out_{nullptr, {}, false, {}, 0, 0, -1, false, false, "Out: ", "Out* "};
};

}  // namespace ql::buzz
