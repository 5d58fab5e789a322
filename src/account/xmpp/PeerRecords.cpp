/*
 * Converts addresses between binary and numeric text, and address lists to and from one joined
 * line. List items are plain strings that are not checked to be addresses.
 */
#include "account/xmpp/PeerRecords.h"

#include <arpa/inet.h>

namespace ql::buzz {

IPAddress IPAddress::FromString(const std::string& text) {
    in_addr a4;
    // inet_pton returns 1 only when the whole text is a numeric address, so a host name falls
    // through both attempts.
    if (inet_pton(AF_INET, text.c_str(), &a4) == 1) return IPAddress(a4);
    in6_addr a6;
    if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) return IPAddress(a6);
    return IPAddress();
}

std::string IPAddress::ToString() const {
    char buf[INET6_ADDRSTRLEN] = {0};
    if (family_ == AF_INET) return inet_ntop(AF_INET, &v4_, buf, sizeof buf) ? buf : "";
    if (family_ == AF_INET6) return inet_ntop(AF_INET6, &v6_, buf, sizeof buf) ? buf : "";
    return "";
}

std::string IPList::Join() const {
    std::string out;
    // A flag rather than a test for empty output, so a leading empty item still gets its
    // separator.
    bool first = true;
    for (auto& s : items) {
        if (!first) out += ';';
        out += s;
        first = false;
    }
    return out;
}

// For example, "a;;b" gives three items, the middle one empty.
bool IPList::Split(const std::string& text) {
    items.clear();
    if (text.empty()) return true;
    size_t start = 0;
    for (;;) {
        size_t semi = text.find(';', start);
        if (semi == std::string::npos) {
            items.push_back(text.substr(start));
            break;
        }
        items.push_back(text.substr(start, semi - start));
        start = semi + 1;
    }
    return true;
}

bool IPList::SetFromAddresses(const std::vector<IPAddress>& addresses) {
    items.clear();
    for (auto& a : addresses) items.push_back(a.ToString());
    return true;
}

}  // namespace ql::buzz
