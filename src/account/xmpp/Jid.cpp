/*
 * Builds addresses from one text or from separate parts, and writes them back as text. Both
 * constructors check every part before assigning any, so refused input leaves the whole object
 * empty and IsValid false.
 */
#include "account/xmpp/Jid.h"

#include <algorithm>
#include <cctype>

#include "platform/TextScan.h"

namespace ql::buzz {

namespace {

constexpr size_t kMaxPart = 1023;

bool partOk(const std::string& s, bool allowEmpty) {
    if (s.empty()) return allowEmpty;
    if (s.size() > kMaxPart) return false;
    // Unsigned, so that UTF-8 bytes from 0x80 up pass; as negative chars they would compare below
    // 0x20 and be refused.
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

bool nodeOk(const std::string& n) {
    if (!partOk(n, true)) return false;
    for (char c : n) {
        if (c == '"' || c == '&' || c == '\'' || c == '/' || c == ':' || c == '<' || c == '>' || c == '@' ||
            c == ' ')
            return false;
    }
    return true;
}

bool domainOk(const std::string& d) {
    if (!partOk(d, false)) return false;
    for (char c : d) {
        if (c == '@' || c == '/' || c == ' ' || c == '"' || c == '<' || c == '>' || c == '&' || c == '\'')
            return false;
    }
    return true;
}

}  // namespace

Jid::Jid(const std::string& text) {
    std::string rest = text;
    std::string node, domain, resource;
    // The first slash is cut before the @ is sought, because a resource may hold both: a@b/c@d/e
    // gives node a, domain b and resource c@d/e.
    auto slash = rest.find('/');
    if (slash != std::string::npos) {
        resource = rest.substr(slash + 1);
        rest = rest.substr(0, slash);
        if (resource.empty()) return;
    }
    auto at = rest.find('@');
    if (at != std::string::npos) {
        node = rest.substr(0, at);
        domain = rest.substr(at + 1);
        if (node.empty()) return;
    } else {
        domain = rest;
    }
    if (!nodeOk(node) || !domainOk(domain) || !partOk(resource, true)) return;
    // Lower-casing here lets the equality operators compare plain strings; the resource keeps its
    // case, which is significant.
    node_ = asciiLowercase(node);
    domain_ = asciiLowercase(domain);
    resource_ = resource;
}

Jid::Jid(const std::string& node, const std::string& domain, const std::string& resource) {
    // An empty node or resource simply means that part is absent here, whereas the parser refuses
    // a separator with nothing beside it.
    if (!nodeOk(node) || !domainOk(domain) || !partOk(resource, true)) return;
    node_ = asciiLowercase(node);
    domain_ = asciiLowercase(domain);
    resource_ = resource;
}

std::string Jid::Str() const {
    if (!IsValid()) return "";
    std::string s;
    if (!node_.empty()) s = node_ + "@";
    s += domain_;
    if (!resource_.empty()) s += "/" + resource_;
    return s;
}

}  // namespace ql::buzz
