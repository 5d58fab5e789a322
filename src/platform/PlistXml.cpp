/*
 * Reads and writes XML property lists directly from and to Value. Reading is one forward pass: the
 * methods of Parser share a cursor into the caller's text, each consumes what it recognises, and
 * the first failure ends the whole read, so nobody restores the cursor after an error. parse()
 * reads a complete value, while parseTopLevel() first measures each large container and then
 * either keeps its text as a slice or goes back and reads it. Writing only appends to the caller's
 * string, and the pieces must come in order: document start, one value, document end, as
 * document() does.
 */
#include "platform/PlistXml.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "platform/Utf8.h"

namespace ql::plistxml {

namespace {

// Seconds between 1970-01-01 and the property-list epoch 2001-01-01.
constexpr double kPlistEpoch = 978307200.0;

// The four blanks of XML. std::isspace would also take vertical tab and form feed, and depends on
// the locale.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Gives 0 to 63, or -1 for a character outside the alphabet. '=' gives -1 too, so the decoder must
// handle padding before it asks.
int base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Collects six bits per character and emits a byte whenever eight are there. "TQ==" gives 19, then
// 19 * 64 + 16 = 1232 with 12 bits; 1232 >> 4 is 77, the byte 'M', and the 4 bits left over are
// dropped. Blanks may stand anywhere. The number of '=' is not checked, but a data character after
// one is refused.
bool decodeBase64(std::string_view s, Bytes& out) {
    out.clear();
    // Four characters carry three bytes, so this is enough room; blanks and padding only make it
    // larger than needed.
    out.reserve(s.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    bool padding = false;
    for (unsigned char c : s) {
        if (isSpace(char(c))) continue;
        if (c == '=') {
            padding = true;
            continue;
        }
        int v = base64Value(c);
        if (v < 0 || padding) return false;
        // Bits already emitted are not masked off: they move up and out of the 32-bit accumulator,
        // and the cast to uint8_t below keeps just the newest byte.
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(uint8_t(acc >> bits));
        }
    }
    return true;
}

// Each full group of three bytes becomes four characters; a rest of one or two bytes is padded
// with '='. The single byte 77 is shifted to the top of 24 bits, giving the indexes 19 and 16, so
// "TQ==".
void appendBase64(std::string& out, const Bytes& b) {
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    size_t i = 0;
    for (; i + 3 <= b.size(); i += 3) {
        // Only the low 24 bits are used, so v >> 18 is at most 63 and needs no mask.
        uint32_t v = uint32_t(b[i]) << 16 | uint32_t(b[i + 1]) << 8 | b[i + 2];
        out += k[v >> 18];
        out += k[(v >> 12) & 63];
        out += k[(v >> 6) & 63];
        out += k[v & 63];
    }
    if (i + 1 == b.size()) {
        uint32_t v = uint32_t(b[i]) << 16;
        out += k[v >> 18];
        out += k[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == b.size()) {
        uint32_t v = uint32_t(b[i]) << 16 | uint32_t(b[i + 1]) << 8;
        out += k[v >> 18];
        out += k[(v >> 12) & 63];
        out += k[(v >> 6) & 63];
        out += '=';
    }
}

// Keeps pointers to the text and the transform without copying them, so both must outlive the
// parser. Nothing resets the cursor after a read, so one object serves for one call of document()
// or topLevel().
class Parser {
public:
    Parser(std::string_view text, const ElementTransform* transform)
        : b_(text.data()), p_(text.data()), e_(text.data() + text.size()), transform_(transform) {}

    // Takes a value with or without the plist element around it. With the wrapper, an empty plist
    // is refused and its end tag is required; t is then reused for the start tag of the value
    // itself.
    std::optional<Value> document() {
        skipByteOrderMark();
        if (!misc()) return std::nullopt;
        Tag t;
        if (!tag(t) || t.closing) return std::nullopt;
        bool wrapped = t.name == "plist";
        if (wrapped) {
            if (t.empty) return std::nullopt;
            if (!misc() || !tag(t) || t.closing) return std::nullopt;
        }
        Value v;
        // Depth 0 is the outermost value, the one level that receives the transform.
        if (!value(t, v, 0, transform_)) return std::nullopt;
        if (wrapped) {
            Tag end;
            if (!misc() || !tag(end) || !end.closing || end.name != "plist") return std::nullopt;
        }
        // After the value only blanks, comments and the like may follow; a second element makes
        // the whole text invalid.
        if (!misc() || p_ != e_) return std::nullopt;
        return v;
    }

    // Unlike document(), this insists on both the plist wrapper and a dictionary inside it. A
    // container is skipped once to learn its length, and a short one is then read again from its
    // start tag, so the double scan is confined to texts below deferFrom.
    std::optional<Value::Dict> topLevel(size_t deferFrom, std::vector<DeferredValue>& deferred) {
        skipByteOrderMark();
        if (!misc()) return std::nullopt;
        Tag t;
        if (!tag(t) || t.closing || t.name != "plist" || t.empty) return std::nullopt;
        if (!misc() || !tag(t) || t.closing || t.name != "dict") return std::nullopt;
        Value::Dict d;
        if (!t.empty) {
            for (;;) {
                Tag k;
                if (!misc() || !tag(k)) return std::nullopt;
                if (k.closing && k.name == "dict") break;
                std::string key;
                if (!keyText(k, key) || !misc()) return std::nullopt;
                // misc() has just run, so this is the '<' of the value and the slice carries no
                // leading blanks.
                const char* start = p_;
                Tag vt;
                if (!tag(vt) || vt.closing) return std::nullopt;
                if (!vt.empty && (vt.name == "dict" || vt.name == "array")) {
                    if (!skipElement(vt.name)) return std::nullopt;
                    // The length runs from the start tag through the end tag, and a text of
                    // exactly deferFrom bytes is deferred as well. Skipping checks little of the
                    // content, so a fault inside a deferred value shows only when that text is
                    // parsed. Long strings and data do not come this way and are read at once.
                    if (size_t(p_ - start) >= deferFrom) {
                        deferred.push_back({validUtf8(key), std::string_view(start, size_t(p_ - start))});
                        continue;
                    }
                    // Back to the start tag, which must be read again so that the cursor stands
                    // just behind it, where value() expects it.
                    p_ = start;
                    if (!tag(vt)) return std::nullopt;
                }
                Value v;
                // Depth 1, as the top-level dictionary counts as 0: the nesting limit is the same
                // as in document().
                if (!value(vt, v, 1, nullptr)) return std::nullopt;
                d[validUtf8(key)] = std::move(v);
            }
        }
        Tag end;
        if (!misc() || !tag(end) || !end.closing || end.name != "plist") return std::nullopt;
        if (!misc() || p_ != e_) return std::nullopt;
        return d;
    }

private:
    // The name is a view into the text, so a Tag stays usable after the cursor moves on. When
    // tag() succeeds, closing and empty are not both set.
    struct Tag {
        std::string_view name;
        const char* start = nullptr;  // its '<'
        bool closing = false, empty = false;
    };

    // A UTF-8 document may begin with a byte-order mark (editors on some systems add one).
    void skipByteOrderMark() {
        if (startsWith("\xEF\xBB\xBF")) p_ += 3;
    }

    // The length is compared first, so memcmp never reads beyond the end of the text.
    bool startsWith(const char* s) const {
        size_t n = std::strlen(s);
        return size_t(e_ - p_) >= n && std::memcmp(p_, s, n) == 0;
    }
    // Jumps to each occurrence of the first character of s and compares from there. After a
    // mismatch it advances by one character only, so "-->" is still found inside "--->".
    bool skipPast(const char* s) {
        size_t n = std::strlen(s);
        while (p_ < e_) {
            const char* hit = static_cast<const char*>(std::memchr(p_, s[0], size_t(e_ - p_)));
            if (!hit || size_t(e_ - hit) < n) return false;
            if (std::memcmp(hit, s, n) == 0) {
                p_ = hit + n;
                return true;
            }
            p_ = hit + 1;
        }
        return false;
    }

    // Blanks, comments, processing instructions (the XML declaration) and the doctype.
    bool misc() {
        // These may follow one another in any order and number. On true the cursor stands at the
        // first character that is none of them, or at the end; false means one of them was never
        // closed.
        for (;;) {
            while (p_ < e_ && isSpace(*p_)) ++p_;
            if (startsWith("<!--")) {
                if (!skipPast("-->")) return false;
            } else if (startsWith("<?")) {
                if (!skipPast("?>")) return false;
            } else if (startsWith("<!DOCTYPE")) {
                // No internal subset in a property list's doctype.
                if (!skipPast(">")) return false;
            } else {
                return true;
            }
        }
    }

    // The cursor must stand on '<'; on success it is just past '>'. On false it may be left inside
    // the tag, so callers give up rather than try something else.
    bool tag(Tag& t) {
        if (p_ >= e_ || *p_ != '<') return false;
        // Callers reuse one Tag for several reads, so flags of the previous tag must not survive.
        t = Tag{};
        t.start = p_;
        ++p_;
        if (p_ < e_ && *p_ == '/') {
            t.closing = true;
            ++p_;
        }
        const char* n = p_;
        while (p_ < e_ && (std::isalnum(static_cast<unsigned char>(*p_)) || *p_ == '_' || *p_ == '-' || *p_ == ':')) ++p_;
        t.name = std::string_view(n, size_t(p_ - n));
        // "<!" and "<?" end here, as neither is followed by a name character. That is how text()
        // and skipElement() refuse markup they do not handle themselves.
        if (t.name.empty()) return false;
        // Attributes (only <plist version="1.0"> has any) are passed over.
        char quote = 0;
        while (p_ < e_) {
            char c = *p_;
            // Inside quotes '>', '<' and '/' are ordinary characters; only the same kind of quote
            // ends the attribute value.
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                ++p_;
                return true;
            } else if (c == '/' && p_ + 1 < e_ && p_[1] == '>') {
                if (t.closing) return false;
                t.empty = true;
                p_ += 2;
                return true;
            } else if (c == '<') {
                return false;
            }
            ++p_;
        }
        return false;
    }

    // Character data up to the closing tag of `name`: entities, character references and
    // CDATA sections decoded, comments dropped; any other markup is refused. A NUL
    // character (raw, or as "&#0;") is left out: no text of a property list can hold one,
    // and a save leaves it out the same way.
    bool text(std::string_view name, std::string& out) {
        // The result is built from pieces, one per pass: an 'a', a comment, then a 'b' give "ab".
        // On success the cursor is past the closing tag.
        out.clear();
        for (;;) {
            const char* lt = static_cast<const char*>(std::memchr(p_, '<', size_t(e_ - p_)));
            if (!lt) return false;
            if (!chars(p_, lt, out)) return false;
            p_ = lt;
            if (startsWith("<![CDATA[")) {
                // 9 is the length of the CDATA opener, and the 3 below takes off "]]>". The
                // content bypasses chars(), so an ampersand in it stays as written.
                const char* s = p_ + 9;
                if (!skipPast("]]>")) return false;
                appendWithoutNul(out, s, p_ - 3);
            } else if (startsWith("<!--")) {
                if (!skipPast("-->")) return false;
            } else {
                Tag t;
                // A start tag, or an end tag of another name, makes this false: a text element
                // holds no child elements.
                return tag(t) && t.closing && t.name == name;
            }
        }
    }
    // Copies whole runs between NULs instead of single characters: 'a', NUL, 'b' gives "ab".
    static void appendWithoutNul(std::string& out, const char* s, const char* end) {
        while (s < end) {
            const char* nul = static_cast<const char*>(std::memchr(s, '\0', size_t(end - s)));
            const char* stop = nul ? nul : end;
            out.append(s, size_t(stop - s));
            s = nul ? nul + 1 : end;
        }
    }
    // Works on the stretch before the next '<', so an entity interrupted by a comment finds no ';'
    // in its range and is refused. An unknown entity name is refused too.
    static bool chars(const char* s, const char* end, std::string& out) {
        while (s < end) {
            const char* amp = static_cast<const char*>(std::memchr(s, '&', size_t(end - s)));
            if (!amp) {
                appendWithoutNul(out, s, end);
                return true;
            }
            appendWithoutNul(out, s, amp);
            const char* semi = static_cast<const char*>(std::memchr(amp, ';', size_t(end - amp)));
            if (!semi) return false;
            std::string_view ent(amp + 1, size_t(semi - amp - 1));
            if (ent == "lt") out += '<';
            else if (ent == "gt") out += '>';
            else if (ent == "amp") out += '&';
            else if (ent == "quot") out += '"';
            else if (ent == "apos") out += '\'';
            else if (ent.size() > 1 && ent[0] == '#') {
                // "&#65;" and "&#x41;" both give 'A'. from_chars does not accept a base prefix, so
                // the 'x' is stepped over by hand.
                uint32_t cp = 0;
                bool hex = ent[1] == 'x' || ent[1] == 'X';
                const char* d = ent.data() + (hex ? 2 : 1);
                const char* de = ent.data() + ent.size();
                auto r = std::from_chars(d, de, cp, hex ? 16 : 10);
                // All digits must be used: "&#12a;" stops at 'a' and is refused, and so are a
                // number beyond 32 bits and an empty one.
                if (r.ec != std::errc() || r.ptr != de || d == de) return false;
                if (cp != 0) appendUtf8(out, char32_t(cp));
            } else {
                return false;
            }
            s = semi + 1;
        }
        return true;
    }

    // Expects k to have been read already and consumes the rest of the key element. An empty key
    // element is a valid key, the empty string.
    bool keyText(const Tag& k, std::string& key) {
        if (k.closing || k.name != "key") return false;
        if (k.empty) {
            key.clear();
            return true;
        }
        return text("key", key);
    }

    // Moves past the end of an element of `name` whose start tag was just read.
    bool skipElement(std::string_view name) {
        // Counts only tags of the same name: a dict inside a dict takes the level from 1 to 2, and
        // two end tags bring it to 0. Other elements pass without a check of their nesting.
        // Comments and CDATA are jumped over whole, since a tag spelled inside them must not
        // count.
        int level = 1;
        while (level > 0) {
            const char* lt = static_cast<const char*>(std::memchr(p_, '<', size_t(e_ - p_)));
            if (!lt) return false;
            p_ = lt;
            if (startsWith("<![CDATA[")) {
                if (!skipPast("]]>")) return false;
            } else if (startsWith("<!--")) {
                if (!skipPast("-->")) return false;
            } else {
                Tag t;
                if (!tag(t)) return false;
                if (t.name != name || t.empty) continue;
                level += t.closing ? -1 : 1;
            }
        }
        return true;
    }

    // Values this reader leaves to libplist: the element's text, parsed alone.
    bool viaLibrary(const Tag& t, Value& out) {
        // An empty element is already consumed by tag(); otherwise this moves to its end, so that
        // t.start up to the cursor is the complete element.
        if (!t.empty && !skipElement(t.name)) return false;
        std::string doc = "<plist version=\"1.0\"><array>";
        doc.append(t.start, size_t(p_ - t.start));
        doc += "</array></plist>";
        auto v = Value::fromPlist(doc);
        // One element went in, so anything but an array of exactly one value means it was not
        // understood.
        if (!v || !v->isArray() || v->array().size() != 1) return false;
        out = v->array()[0];
        return true;
    }

    // Expects the start tag in t and, on success, leaves the cursor just past the element. The
    // depth test bounds the recursion, with kMaxDepth itself still allowed. The test for a closing
    // tag catches a key directly followed by the end of its dictionary.
    bool value(const Tag& t, Value& out, int depth, const ElementTransform* transform) {
        if (t.closing || depth > Value::kMaxDepth) return false;
        const std::string_view n = t.name;
        if (n == "dict") {
            Value::Dict d;
            if (!t.empty) {
                for (;;) {
                    Tag k;
                    if (!misc() || !tag(k)) return false;
                    if (k.closing && k.name == "dict") break;
                    std::string key;
                    if (!keyText(k, key)) return false;
                    Tag vt;
                    if (!misc() || !tag(vt)) return false;
                    Value v;
                    // The transform is not passed down: it sees the elements of the outermost
                    // dictionary, not those nested in them.
                    if (!value(vt, v, depth + 1, nullptr)) return false;
                    // Repaired before the transform runs, so the transform sees the very key the
                    // result is stored under.
                    key = validUtf8(key);
                    if (transform && *transform) v = (*transform)(key, std::move(v));
                    // When a key occurs twice, the later value replaces the earlier one.
                    d[std::move(key)] = std::move(v);
                }
            }
            // An XML keyed archive writes object references as {"CF$UID": n}.
            if (d.size() == 1 && d.begin()->first == "CF$UID" && d.begin()->second.isInteger()) {
                // appendValue() writes a UID as this same one-key dictionary, so it comes back as
                // a UID. With a second key, or a value that is no integer, it stays a dictionary.
                out = Value(Uid{uint64_t(d.begin()->second.asInt())});
                return true;
            }
            out = Value(std::move(d));
            return true;
        }
        if (n == "array") {
            Value::Array a;
            if (!t.empty) {
                for (;;) {
                    Tag et;
                    if (!misc() || !tag(et)) return false;
                    if (et.closing && et.name == "array") break;
                    Value v;
                    if (!value(et, v, depth + 1, nullptr)) return false;
                    a.push_back(std::move(v));
                }
            }
            out = Value(std::move(a));
            return true;
        }
        if (n == "string") {
            std::string s;
            // Blanks in a string belong to it and are kept, unlike those around an integer or
            // within data.
            if (!t.empty && !text("string", s)) return false;
            out = Value(validUtf8(s));
            return true;
        }
        if (n == "true" || n == "false") {
            if (!t.empty) {
                std::string s;
                // A start and end tag with nothing between them is accepted; even a single blank
                // there is refused.
                if (!text(n, s) || !s.empty()) return false;
            }
            out = Value(n == "true");
            return true;
        }
        if (n == "integer") {
            std::string s;
            if (t.empty || !text("integer", s)) return false;
            size_t i = 0, j = s.size();
            while (i < j && isSpace(s[i])) ++i;
            while (j > i && isSpace(s[j - 1])) --j;
            // from_chars takes a leading '-' for a signed type but never a '+'.
            if (i < j && s[i] == '+') ++i;
            const char* b = s.data() + i;
            const char* e = s.data() + j;
            // Only blanks, or a lone '+', were there; this also guards the read of the first
            // character below.
            if (b == e) return false;
            if (*b == '-') {
                int64_t v = 0;
                auto r = std::from_chars(b, e, v);
                if (r.ec != std::errc() || r.ptr != e) return false;
                out = Value(v);
            } else {
                // Past INT64_MAX: the two's-complement value, as the library gives it.
                uint64_t v = 0;
                auto r = std::from_chars(b, e, v);
                if (r.ec != std::errc() || r.ptr != e) return false;
                // 18446744073709551615 becomes -1. A larger number does not fit in 64 bits and has
                // already been refused above.
                out = Value(int64_t(v));
            }
            return true;
        }
        if (n == "data") {
            std::string s;
            if (!t.empty && !text("data", s)) return false;
            Bytes bytes;
            if (!decodeBase64(s, bytes)) return false;
            out = Value(std::move(bytes));
            return true;
        }
        if (n == "real" || n == "date") return viaLibrary(t, out);
        // An unknown element name fails the whole read; it is not skipped.
        return false;
    }

    const char* b_;
    // Next unread character. It never passes e_, and only topLevel() moves it backwards.
    const char* p_;
    const char* e_;
    const ElementTransform* transform_;
};

// The depth must not be negative: converted to size_t it would ask for an enormous run of tabs.
void indent(std::string& out, int depth) { out.append(size_t(depth), '\t'); }

// Markup characters become entities; CR becomes a character reference, since a reader
// turns a bare CR (and CR LF) into LF.
void appendEscaped(std::string& out, std::string_view s) {
    // Start of the stretch not yet copied. For "a<b" the 'a' is copied at i = 1, the entity
    // follows, and from becomes 2; the last append brings the 'b'. Quotes need no entity, because
    // this text goes into element content, not into attributes.
    size_t from = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        const char* rep = nullptr;
        switch (s[i]) {
            case '<': rep = "&lt;"; break;
            case '>': rep = "&gt;"; break;
            case '&': rep = "&amp;"; break;
            case '\r': rep = "&#13;"; break;
            default: break;
        }
        if (!rep) continue;
        out.append(s.data() + from, i - from);
        out += rep;
        from = i + 1;
    }
    out.append(s.data() + from, s.size() - from);
}

// Text is written as XML can hold it: ill-formed UTF-8 becomes U+FFFD, and NUL, the other
// C0 controls but TAB, LF and CR, U+FFFE and U+FFFF are left out (no XML reader, this one
// included, takes them back).
void appendText(std::string& out, std::string_view s) {
    // Text that passes the test is escaped straight from the caller's buffer; xmlText() is called
    // just for the rest.
    if (isXmlText(s)) appendEscaped(out, s);
    else appendEscaped(out, xmlText(s));
}

}  // namespace

// An empty function is turned into a null pointer here. The parser ends with this call, so
// pointing at the caller's transform is enough.
std::optional<Value> parse(std::string_view text, const ElementTransform& transform) {
    Parser p(text, transform ? &transform : nullptr);
    return p.document();
}

std::optional<Value::Dict> parseTopLevel(std::string_view text, size_t deferFrom, std::vector<DeferredValue>& deferred) {
    deferred.clear();
    Parser p(text, nullptr);
    auto d = p.topLevel(deferFrom, deferred);
    // Entries are added while reading, before the rest of the text is known to be valid, so a
    // failure has to drop them.
    if (!d) deferred.clear();
    return d;
}

void appendDocumentStart(std::string& out) {
    out +=
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n";
}

void appendDocumentEnd(std::string& out) { out += "</plist>\n"; }

// Writes the key alone. The caller must follow it with a value that is not null, at the same
// depth, or the dictionary cannot be read back.
void appendKey(std::string& out, std::string_view key, int depth) {
    indent(out, depth);
    out += "<key>";
    appendText(out, key);
    out += "</key>\n";
}

// Containers call this again with depth + 1. The limit is the one value() applies, so nesting that
// can be written from depth 0 can also be read.
bool appendValue(std::string& out, const Value& v, int depth) {
    if (depth > Value::kMaxDepth) return false;
    switch (v.type()) {
        // In an array a null therefore disappears and the later elements move up: 1, null, 2 is
        // written as two elements.
        case Value::Type::Null: return true;
        case Value::Type::Bool:
            indent(out, depth);
            out += v.asBool() ? "<true/>\n" : "<false/>\n";
            return true;
        case Value::Type::Integer: {
            indent(out, depth);
            // The longest 64-bit integer takes 20 characters with its sign, so to_chars cannot run
            // out of room.
            char buf[32];
            auto r = std::to_chars(buf, buf + sizeof buf, v.asInt());
            out += "<integer>";
            out.append(buf, r.ptr);
            out += "</integer>\n";
            return true;
        }
        case Value::Type::Real: {
            indent(out, depth);
            double d = v.asDouble();
            out += "<real>";
            // NaN and the infinities are spelled out here, as to_chars would write an infinity as
            // "inf".
            if (std::isnan(d)) {
                out += "nan";
            } else if (std::isinf(d)) {
                out += d > 0 ? "+infinity" : "-infinity";
            } else {
                char buf[64];
                // Gives the shortest digits that read back as the same double, whatever the
                // locale: 0.1 is written as 0.1.
                auto r = std::to_chars(buf, buf + sizeof buf, d);
                out.append(buf, r.ptr);
            }
            out += "</real>\n";
            return true;
        }
        case Value::Type::String:
            indent(out, depth);
            out += "<string>";
            appendText(out, v.asString());
            out += "</string>\n";
            return true;
        case Value::Type::Data:
            indent(out, depth);
            out += "<data>";
            appendBase64(out, v.data());
            out += "</data>\n";
            return true;
        case Value::Type::Date: {
            // Whole seconds, as the property-list library keeps them in XML.
            double s = v.date().secondsSince1970;
            // Converting NaN to an integer is undefined, so it is written as 2001-01-01T00:00:00Z
            // instead.
            if (std::isnan(s)) s = kPlistEpoch;
            // floor rounds towards the past before 1970 too: -0.5 becomes -1, which is
            // 1969-12-31T23:59:59Z. The clamp keeps the conversion in range: 1e16 seconds are some
            // 317 million years, which still fits the int year of tm.
            auto t = std::time_t(std::floor(std::clamp(s, -1e16, 1e16)));
            std::tm tm{};
            gmtime_r(&t, &tm);
            char buf[64];
            std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
            indent(out, depth);
            out += "<date>";
            out += buf;
            out += "</date>\n";
            return true;
        }
        case Value::Type::Uid: {
            indent(out, depth);
            out += "<dict>\n";
            appendKey(out, "CF$UID", depth + 1);
            // The number sits one level deeper than the UID, so a UID exactly at kMaxDepth cannot
            // be written.
            if (!appendValue(out, Value(int64_t(v.uid().value)), depth + 1)) return false;
            indent(out, depth);
            out += "</dict>\n";
            return true;
        }
        case Value::Type::Array: {
            indent(out, depth);
            if (v.array().empty()) {
                out += "<array/>\n";
                return true;
            }
            out += "<array>\n";
            for (const Value& e : v.array())
                if (!appendValue(out, e, depth + 1)) return false;
            indent(out, depth);
            out += "</array>\n";
            return true;
        }
        case Value::Type::Dict: {
            indent(out, depth);
            bool any = false;
            // Counts only what will be written: a dictionary holding nothing but nulls comes out
            // as an empty one.
            for (const auto& [k, e] : v.dict()) any = any || !e.isNull();
            if (!any) {
                out += "<dict/>\n";
                return true;
            }
            out += "<dict>\n";
            for (const auto& [k, e] : v.dict()) {
                // The key is left out with its null. A key alone would make the reader take the
                // next tag for its value, and value() refuses that.
                if (e.isNull()) continue;
                appendKey(out, k, depth + 1);
                if (!appendValue(out, e, depth + 1)) return false;
            }
            indent(out, depth);
            out += "</dict>\n";
            return true;
        }
    }
    // Every case above returns, so only a type without a case gets here; it counts as not
    // writable.
    return false;
}

std::string document(const Value& v) {
    if (v.isNull()) return "";
    std::string out;
    appendDocumentStart(out);
    // On failure the partly written text is dropped with out, so the caller never receives a cut
    // document.
    if (!appendValue(out, v, 0)) return "";
    appendDocumentEnd(out);
    return out;
}

}  // namespace ql::plistxml
