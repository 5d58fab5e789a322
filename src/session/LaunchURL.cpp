/*
 * Turns a launch URL into a new server record and decides whether its session may start at once.
 * parseLaunchURL has splitLaunchURL cut the text into parts, reads the query keys through
 * ServerManager, and runs its length, text and port checks before it creates the record, so a
 * refused URL never yields a half-filled one. The number and boolean readers are lenient and never
 * report bad text, so strict checks such as the port's come before them. decideLaunch is a
 * separate step, because the caller has to supply whether the catalogue knows the computer.
 */
#include "session/LaunchURL.h"

#include <algorithm>
#include <cctype>
#include <climits>

#include "catalogue/ServerManager.h"
#include "platform/Strings.h"
#include "platform/TextScan.h"
#include "platform/Utf8.h"

namespace ql {

namespace {

// The empty string is refused explicitly, since all_of is true for an empty range.
bool allDigits(const std::string& s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Skips blanks, takes one optional sign and stops at the first non-digit, so " -12ab" gives -12
// and "abc" gives 0.
int textIntValue(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool neg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
    long long v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        v = v * 10 + (text[i] - '0');
        // Checked after each digit, so v is at most INT_MAX before the next multiplication and the
        // long long cannot overflow. Too large a number is clamped: "-2147483648" leaves here as
        // INT_MIN.
        if (v > INT_MAX) return neg ? INT_MIN : INT_MAX;
    }
    return int(neg ? -v : v);
}

bool textBoolValue(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    // One sign is skipped and has no effect on the result: "-1" is true, and so is "007", while
    // "000" runs out of text and is false.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    while (i < text.size() && text[i] == '0') ++i;
    if (i >= text.size()) return false;
    char c = text[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

// Cuts from the outside in: fragment, query, path, then user info, host and port. The order
// matters, because an '@', ':' or '/' inside the query must be gone before the authority is
// searched for them.
std::optional<LaunchURLParts> splitLaunchURL(const std::string& url) {
    LaunchURLParts p;
    size_t colon = url.find("://");
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    p.scheme = url.substr(0, colon);
    std::string rest = url.substr(colon + 3);
    // The fragment is not part of anything we read.
    if (size_t hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
    if (size_t q = rest.find('?'); q != std::string::npos) {
        p.query = rest.substr(q + 1);
        rest.resize(q);
    }
    if (size_t slash = rest.find('/'); slash != std::string::npos) rest.resize(slash);
    std::string authority = rest;
    // The last '@' ends the user info and the first ':' within it ends the user name, so a
    // password may contain both: "joe:a:b@c@host" gives user "joe", password "a:b@c" and host
    // "host".
    if (size_t at = authority.rfind('@'); at != std::string::npos) {
        std::string userinfo = authority.substr(0, at);
        authority = authority.substr(at + 1);
        if (size_t c = userinfo.find(':'); c != std::string::npos) {
            p.user = userinfo.substr(0, c);
            p.password = userinfo.substr(c + 1);
        } else {
            p.user = userinfo;
        }
    }
    // An IPv6 address needs brackets, as its own colons would otherwise be taken for the port
    // separator. "[::1]:5901" gives host "::1" and port "5901"; anything but a colon after the
    // bracket fails the split.
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos) return std::nullopt;
        p.host = authority.substr(1, close - 1);
        std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return std::nullopt;
            p.port = after.substr(1);
            p.hasPort = true;
        }
    } else {
        size_t c = authority.find(':');
        if (c != std::string::npos) {
            p.host = authority.substr(0, c);
            p.port = authority.substr(c + 1);
            // Set even when nothing follows the colon, so "host:" has hasPort true and an empty
            // port.
            p.hasPort = true;
        } else {
            p.host = authority;
        }
    }
    return p;
}

namespace {

// Characters of a UTF-8 text (continuation bytes do not count).
size_t characters(const std::string& s) {
    // Continuation bytes have the top bits 10, so "é" (C3 A9) counts once, by its first byte.
    return size_t(std::count_if(s.begin(), s.end(), [](char c) { return (uint8_t(c) & 0xC0) != 0x80; }));
}

// A port as the URL gives it: "" when absent, a number from 1 to 65535, else refused.
bool readPort(const std::string& text, int& port) {
    if (text.empty()) return true;
    // textIntValue alone would accept "+80" or "80abc". Leading zeros count towards the five
    // digits: "00080" is port 80, "000080" is refused.
    if (!allDigits(text) || text.size() > 5) return false;
    int v = textIntValue(text);
    if (v < 1 || v > 65535) return false;
    port = v;
    return true;
}

}  // namespace

// Each refusal goes through `refuse`, which fills `why` only if the caller passed one. The checks
// run from cheap and general to specific, so the first problem found is the one reported.
std::optional<LaunchRequest> parseLaunchURL(const std::string& url, std::string* why) {
    auto refuse = [why](std::string text) -> std::optional<LaunchRequest> {
        if (why) *why = std::move(text);
        return std::nullopt;
    };
    if (characters(url) > kMaxLaunchURLLength)
        return refuse(formatString(L("LAUNCH_URL_TOO_LONG"), {std::to_string(kMaxLaunchURLLength)}));
    auto parts = splitLaunchURL(url);
    if (!parts || asciiLowercase(parts->scheme) != kLaunchURLScheme || parts->host.empty())
        return refuse(L("LAUNCH_URL_NOT_OURS"));
    // The host limit is in bytes, unlike the character limits on the URL and the values.
    if (parts->host.size() > kMaxLaunchURLHostLength)
        return refuse(formatString(L("LAUNCH_URL_VALUE_TOO_LONG"), {"host", std::to_string(kMaxLaunchURLHostLength)}));

    const std::string& q = parts->query;
    auto value = [&q](const char* key) { return ServerManager::getValueFromQuery(q, key); };
    // The keys double as the names shown in refusal messages. A new query key that the record
    // takes over belongs here as well, or it would skip the length and text checks.
    const std::pair<const char*, std::string> values[] = {
        {"user", parts->user},
        {"password", parts->password},
        {"vncPassword", value("vncPassword")},
        {"computerType", value("computerType")},
        {"port", value("port")},
        {"bonjourID", value("bonjourID")},
        {"name", value("name")},
        {"sshUsername", value("sshUsername")},
        {"sshPassword", value("sshPassword")},
        {"sshHost", value("sshHost")},
        {"sshEnabled", value("sshEnabled")},
        {"temporary", value("temporary")},
        {"savePassword", value("savePassword")},
        {"forceConnection", value("forceConnection")},
    };
    for (const auto& [key, v] : values)
        if (characters(v) > kMaxLaunchURLValueLength)
            return refuse(formatString(L("LAUNCH_URL_VALUE_TOO_LONG"), {key, std::to_string(kMaxLaunchURLValueLength)}));
    // Control characters (a NUL above all) have no place in any of them, and the catalogue
    // that saves the record could not keep them; nor bytes that are no UTF-8, which the
    // record would keep only as replacement characters (three bytes each, past the limits).
    auto unfit = [&](const char* key, const std::string& v) -> std::optional<std::string> {
        if (!isValidUtf8(v)) return formatString(L("LAUNCH_URL_NOT_TEXT"), {key});
        if (hasControlCharacter(v)) return formatString(L("LAUNCH_URL_CONTROL_CHARACTER"), {key});
        return std::nullopt;
    };
    if (auto message = unfit("host", parts->host)) return refuse(*message);
    for (const auto& [key, v] : values)
        if (auto message = unfit(key, v)) return refuse(*message);

    // A port that is given must be one: 0, negative or too large numbers never fall back
    // to the default port or wrap round to another.
    int port = 0;
    // Both ports must be valid if given, and the query's is read last, so it wins:
    // "host:5900?port=5901" gives 5901. An empty text leaves `port` as it was.
    for (const std::string& text : {parts->hasPort ? parts->port : std::string(), value("port")})
        if (!readPort(text, port)) return refuse(formatString(L("LAUNCH_URL_BAD_PORT"), {text}));

    auto s = ServerInfo::create();
    s->setAddress(parts->host);
    // The host stands in as the name until a non-empty "name" value replaces it below.
    s->setName(parts->host);
    s->setUsername(parts->user);
    s->setPassword(parts->password);
    // A non-empty vncPassword takes precedence over the password in the user info.
    if (auto v = value("vncPassword"); !v.empty()) s->setPassword(v);
    if (auto v = value("computerType"); !v.empty()) s->setComputerType(textIntValue(v));
    // Zero here means that neither place gave a port, and the record keeps the one it was created
    // with.
    if (port >= 1) s->setPort(port);
    s->setSoulname(value("bonjourID"));
    if (auto v = value("name"); !v.empty()) s->setName(v);
    s->setSshUsername(value("sshUsername"));
    s->setSshPassword(value("sshPassword"));
    s->setSshHost(value("sshHost"));
    // Set only when the key has a value, so that leaving it out keeps the new record's own
    // setting; savePassword is handled the same way.
    if (auto v = value("sshEnabled"); !v.empty()) s->setSshEnabled(textBoolValue(v));
    s->setIsTemporaryServer(ServerManager::getBoolFromQuery(q, "temporary"));
    if (auto v = value("savePassword"); !v.empty()) s->setShouldSavePassword(ServerManager::getBoolFromQuery(q, "savePassword"));

    LaunchRequest r;
    r.server = s;
    r.forceConnection = ServerManager::getBoolFromQuery(q, "forceConnection");
    if (r.forceConnection) s->setHasSeenPasswordPage(true);
    return r;
}

LaunchDecision decideLaunch(const LaunchRequest& request, bool knownToCatalogue) {
    return request.forceConnection || knownToCatalogue ? LaunchDecision::Connect : LaunchDecision::ShowDetailPage;
}

}  // namespace ql
