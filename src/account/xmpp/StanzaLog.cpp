#include "account/xmpp/StanzaLog.h"

#include <algorithm>
#include <cstring>

#include "account/xmpp/ExpatReads.h"

namespace ql::buzz {

namespace {

bool isSaslSecret(const char* name) {
    const char* colon = std::strrchr(name, ':');
    const char* local = colon ? colon + 1 : name;
    return !std::strcmp(local, "auth") || !std::strcmp(local, "response") || !std::strcmp(local, "challenge") ||
           !std::strcmp(local, "success");
}

// A server repeats the XML declaration with every new stream header (after STARTTLS
// and after authentication). Inside the one document this log parses, a declaration
// would be an error that silences the direction for the rest of the connection, so
// declarations other than the one at the very start of the direction are left out. A
// declaration (or the beginning of one) cut by the end of a read waits in `carry` for
// the rest, up to kMaxHeldBytes; beyond that the bytes go on as they are.
constexpr size_t kMaxHeldBytes = 512;
const std::string kDeclarationStart = "<?xml";

std::string withoutDeclarations(const std::string& s, bool atDocumentStart, std::string& carry) {
    std::string out;
    carry.clear();
    size_t i = 0;
    for (;;) {
        size_t pos = s.find(kDeclarationStart, i);
        if (pos == std::string::npos) {
            // The end may be the beginning of one: "<", "<?", "<?x" or "<?xm".
            size_t keep = 0;
            for (size_t k = std::min(kDeclarationStart.size() - 1, s.size() - i); k > 0 && !keep; --k)
                if (s.compare(s.size() - k, k, kDeclarationStart, 0, k) == 0) keep = k;
            out.append(s, i, s.size() - i - keep);
            carry = s.substr(s.size() - keep);
            return out;
        }
        size_t end = s.find("?>", pos + kDeclarationStart.size());
        if (end == std::string::npos) {
            out.append(s, i, pos - i);
            if (s.size() - pos <= kMaxHeldBytes)
                carry = s.substr(pos);
            else
                out.append(s, pos, std::string::npos);
            return out;
        }
        if (atDocumentStart && pos == 0)
            out.append(s, 0, end + 2);  // the document's own declaration
        else
            out.append(s, i, pos - i);
        i = end + 2;
    }
}

// Unparsed bytes are logged as they are, except the contents of SASL elements (with or
// without a namespace prefix). `open` carries a SASL element left open at the end of one
// chunk over to the next, so a payload split across writes is still hidden. A tag whose
// name is cut by the end of the chunk ("<au" | "th>...") waits in `carry` until its name
// is whole; a name longer than kMaxHeldBytes is taken to be secret.
std::string redactRaw(const std::string& s, bool& open, std::string& carry) {
    std::string out;
    carry.clear();
    size_t i = 0;
    if (open) {
        size_t lt = s.find('<');
        if (lt != 0) out += StanzaLog::kRedacted;
        if (lt == std::string::npos) return out;
        open = false;
        i = lt;
    }
    while (i < s.size()) {
        size_t lt = s.find('<', i);
        if (lt == std::string::npos) {
            out.append(s, i, std::string::npos);
            break;
        }
        out.append(s, i, lt - i);
        // The tag's name: up to the first character that cannot be part of one.
        size_t k = lt + 1;
        while (k < s.size() && !std::strchr("<>/=\"' \t\r\n", s[k])) ++k;
        if (k == s.size()) {  // the name may go on in the next chunk
            if (s.size() - lt <= kMaxHeldBytes) {
                carry = s.substr(lt);
            } else {
                out.append(s, lt, std::string::npos);
                open = true;
            }
            break;
        }
        if (k == lt + 1 || !isSaslSecret(s.substr(lt + 1, k - lt - 1).c_str())) {
            out += '<';
            i = lt + 1;
            continue;
        }
        size_t gt = s.find('>', k);
        if (gt == std::string::npos) {  // the tag goes on in the next chunk, and its payload
            out.append(s, lt, std::string::npos);
            open = true;
            break;
        }
        out.append(s, lt, gt + 1 - lt);
        i = gt + 1;
        if (s[gt - 1] == '/') continue;  // empty element
        size_t close = s.find('<', i);
        if (close != i) out += StanzaLog::kRedacted;
        if (close == std::string::npos) {
            open = true;
            break;
        }
        i = close;
    }
    return out;
}

}  // namespace

bool StanzaLog::isSecretAttribute(const char* name) {
    return std::strcmp(name, "password") == 0 || std::strcmp(name, "pwd") == 0;
}

void StanzaLog::setup(Direction& d) {
    if (d.parser)
        XML_ParserReset(d.parser, nullptr);
    else
        d.parser = XML_ParserCreate(nullptr);
    d.pending.clear();
    d.pendingCut = false;
    d.carry.clear();
    d.depth = 0;
    d.hiddenLevel = 0;
    d.secretLevel = -1;
    d.secretWritten = false;
    d.started = false;
    d.rawSecretOpen = false;
    if (!d.parser) return;
    XML_SetUserData(d.parser, this);
    XML_UseParserAsHandlerArg(d.parser);
    XML_SetElementHandler(d.parser, &onStart, &onEnd);
    XML_SetCharacterDataHandler(d.parser, &onText);
    XML_SetStartDoctypeDeclHandler(d.parser, &onDoctype);
    XML_SetParamEntityParsing(d.parser, XML_PARAM_ENTITY_PARSING_NEVER);
    // Each read is logged as it comes: expat must not hold back its end for the next one.
    parseEachReadAtOnce(d.parser);
}

void StanzaLog::Reset() {
    setup(in_);
    setup(out_);
}

void StanzaLog::Free() {
    for (Direction* d : {&in_, &out_}) {
        if (d->parser) XML_ParserFree(d->parser);
        d->parser = nullptr;
        d->rawSecretOpen = false;
        d->carry.clear();
    }
}

void StanzaLog::feed(Direction& d, const char* data, size_t len) {
    std::string s = std::move(d.carry);
    s.append(data, len);
    if (!d.parser) {
        std::string line = redactRaw(s, d.rawSecretOpen, d.carry);
        if (!line.empty()) emit(std::string(d.rawPrefix) + line);
        return;
    }
    std::string passed = withoutDeclarations(s, !d.started, d.carry);
    if (passed.empty()) return;
    d.started = true;
    // Chunks beyond INT_MAX do not occur (reads are far smaller); feed in slices anyway.
    for (size_t off = 0; off < passed.size();) {
        size_t n = std::min<size_t>(passed.size() - off, 1 << 30);
        if (XML_Parse(d.parser, passed.data() + off, int(n), XML_FALSE) != XML_STATUS_OK) return;
        off += n;
    }
}

void StanzaLog::append(Direction& d, const char* text, size_t len) {
    if (d.pendingCut) return;
    if (d.pending.size() + len > kMaxPendingBytes) {
        d.pending.append(text, kMaxPendingBytes - std::min(kMaxPendingBytes, d.pending.size()));
        d.pending += kCut;
        d.pendingCut = true;
        return;
    }
    d.pending.append(text, len);
}

void XMLCALL StanzaLog::onStart(void* parser, const XML_Char* name, const XML_Char** atts) {
    auto p = static_cast<XML_Parser>(parser);
    auto* self = static_cast<StanzaLog*>(XML_GetUserData(p));
    Direction& d = self->directionOf(p);
    std::string line = std::string("<") + name;
    std::string own = self->ownJid_ + kOwnResourceMarker;
    bool flag = false;
    for (int i = 0; atts[i] && atts[i + 1]; i += 2) {
        if (d.hiddenLevel != 0 && flag) break;
        const char* value = atts[i + 1];
        if (std::strchr(value, '@') && !std::strstr(value, own.c_str())) {
            flag = true;
            continue;
        }
        line += " ";
        line += atts[i];
        line += "=\"";
        // Relay credentials and ICE passwords are secrets too.
        line += isSecretAttribute(atts[i]) ? kRedacted : value;
        line += "\"";
    }
    line += ">";
    if (d.hiddenLevel > 0 || flag) line = std::string("<") + name + " removed=\"true\">";
    if (flag) d.hiddenLevel = d.depth;
    if (d.secretLevel < 0 && isSaslSecret(name)) {
        d.secretLevel = d.depth;
        d.secretWritten = false;
    }
    self->append(d, line);
    d.depth++;
}

void XMLCALL StanzaLog::onText(void* parser, const XML_Char* s, int len) {
    auto p = static_cast<XML_Parser>(parser);
    auto* self = static_cast<StanzaLog*>(XML_GetUserData(p));
    Direction& d = self->directionOf(p);
    if (d.hiddenLevel != 0) return;
    if (d.secretLevel >= 0) {
        if (!d.secretWritten) {
            self->append(d, kRedacted);
            d.secretWritten = true;
        }
        return;
    }
    self->append(d, s, size_t(len));
}

void XMLCALL StanzaLog::onEnd(void* parser, const XML_Char* name) {
    auto p = static_cast<XML_Parser>(parser);
    auto* self = static_cast<StanzaLog*>(XML_GetUserData(p));
    Direction& d = self->directionOf(p);
    std::string closing = std::string("</") + name + ">";
    d.depth--;
    if (d.hiddenLevel >= d.depth) d.hiddenLevel = 0;
    if (d.secretLevel >= d.depth) d.secretLevel = -1;
    if (d.depth > kFlushDepth) {
        self->append(d, closing);
        return;
    }
    self->emit(d.prefix + d.pending + closing);
    d.pending.clear();
    d.pendingCut = false;
}

void XMLCALL StanzaLog::onDoctype(void* parser, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    // XMPP streams carry no document type; one from the network could define entities.
    XML_StopParser(static_cast<XML_Parser>(parser), XML_FALSE);
}

}  // namespace ql::buzz
