#include "account/xmpp/StanzaLog.h"

#include <cstring>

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
// declarations after the first bytes are left out.
std::string withoutDeclarations(const char* data, size_t len) {
    std::string s(data, len);
    size_t pos;
    while ((pos = s.find("<?xml")) != std::string::npos) {
        size_t end = s.find("?>", pos);
        if (end == std::string::npos) break;
        s.erase(pos, end + 2 - pos);
    }
    return s;
}

// Unparsed bytes are logged as they are, except the contents of SASL elements (with or
// without a namespace prefix). `open` carries a SASL element left open at the end of one
// chunk over to the next, so a payload split across writes is still hidden.
std::string redactRaw(const std::string& s, bool& open) {
    std::string out;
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
        size_t k = lt + 1;
        while (k < s.size() && s[k] != '>' && s[k] != '/' && s[k] != ' ' && s[k] != '\t' && s[k] != '\n' &&
               s[k] != '\r')
            ++k;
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

void StanzaLog::setup(Direction& d) {
    if (d.parser)
        XML_ParserReset(d.parser, nullptr);
    else
        d.parser = XML_ParserCreate(nullptr);
    d.pending.clear();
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
#ifdef QUENLO_EXPAT_HAS_REPARSE_DEFERRAL
    XML_SetReparseDeferralEnabled(d.parser, XML_FALSE);  // lines as soon as their bytes are in
#endif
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
    }
}

void StanzaLog::feed(Direction& d, const char* data, size_t len) {
    if (!d.parser) {
        emit(std::string(d.rawPrefix) + redactRaw(std::string(data, len), d.rawSecretOpen));
        return;
    }
    if (d.started) {
        std::string s = withoutDeclarations(data, len);
        XML_Parse(d.parser, s.data(), int(s.size()), XML_FALSE);
    } else {
        d.started = true;
        XML_Parse(d.parser, data, int(len), XML_FALSE);
    }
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
        line += value;
        line += "\"";
    }
    line += ">";
    if (d.hiddenLevel > 0 || flag) line = std::string("<") + name + " removed=\"true\">";
    if (flag) d.hiddenLevel = d.depth;
    if (d.secretLevel < 0 && isSaslSecret(name)) {
        d.secretLevel = d.depth;
        d.secretWritten = false;
    }
    d.pending += line;
    d.depth++;
}

void XMLCALL StanzaLog::onText(void* parser, const XML_Char* s, int len) {
    auto p = static_cast<XML_Parser>(parser);
    auto* self = static_cast<StanzaLog*>(XML_GetUserData(p));
    Direction& d = self->directionOf(p);
    if (d.hiddenLevel != 0) return;
    if (d.secretLevel >= 0) {
        if (!d.secretWritten) {
            d.pending += kRedacted;
            d.secretWritten = true;
        }
        return;
    }
    d.pending.append(s, size_t(len));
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
        d.pending += closing;
        return;
    }
    self->emit(d.prefix + d.pending + closing);
    d.pending.clear();
}

void XMLCALL StanzaLog::onDoctype(void* parser, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    // XMPP streams carry no document type; one from the network could define entities.
    XML_StopParser(static_cast<XML_Parser>(parser), XML_FALSE);
}

}  // namespace ql::buzz
