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

// Unparsed bytes are logged as they are, except the contents of SASL elements.
std::string redactRaw(std::string s) {
    for (const char* name : {"auth", "response", "challenge", "success"}) {
        std::string open = std::string("<") + name;
        size_t pos = 0;
        while ((pos = s.find(open, pos)) != std::string::npos) {
            size_t after = pos + open.size();
            if (after < s.size() && s[after] != '>' && s[after] != ' ' && s[after] != '/' && s[after] != '\t' &&
                s[after] != '\n' && s[after] != '\r') {
                pos = after;
                continue;
            }
            size_t gt = s.find('>', after);
            if (gt == std::string::npos) break;
            if (s[gt - 1] == '/') {
                pos = gt;
                continue;
            }
            size_t close = s.find('<', gt + 1);
            size_t end = close == std::string::npos ? s.size() : close;
            if (end > gt + 1) s.replace(gt + 1, end - gt - 1, StanzaLog::kRedacted);
            pos = gt + 1;
        }
    }
    return s;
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
    if (!d.parser) return;
    XML_SetUserData(d.parser, this);
    XML_UseParserAsHandlerArg(d.parser);
    XML_SetElementHandler(d.parser, &onStart, &onEnd);
    XML_SetCharacterDataHandler(d.parser, &onText);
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
    }
}

void StanzaLog::feed(Direction& d, const char* data, size_t len) {
    if (!d.parser) {
        emit(std::string(d.rawPrefix) + redactRaw(std::string(data, len)));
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

}  // namespace ql::buzz
