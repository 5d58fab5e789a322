/*
 * Keeps accepted fingerprints in a text file and nothing in memory: a lookup and a save both parse
 * the file afresh, so separate CertificateStore objects with the same path see one another's
 * changes. Saving rewrites the whole file from the parsed entries, leaving out the server's old
 * one and putting the new one last.
 */
#include "session/rdp/RDPCertificateStore.h"

#include <cctype>
#include <sstream>
#include <vector>

#include "platform/Paths.h"
#include "platform/SysLog.h"
#include "platform/UserDefaults.h"

namespace ql::rdp {

namespace {

struct Entry {
    std::string host;
    int port = 0;
    std::string fingerprint;
};

// A host name or fingerprint that fits in one field of a line.
bool storable(const std::string& s) {
    if (s.empty() || s.size() > 512) return false;
    // A blank would shift the fields on reading: "my host 3389 ab" gives the host "my", then fails
    // on "host" as the port. Bytes from 0x80 up pass, so UTF-8 names can be stored.
    for (unsigned char c : s)
        if (c <= 0x20 || c == 0x7F) return false;
    return true;
}

std::vector<Entry> load(const std::string& path) {
    std::vector<Entry> entries;
    Bytes bytes;
    if (!readFile(path, bytes)) return entries;
    std::istringstream in(std::string(bytes.begin(), bytes.end()));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Entry e;
        // A line with a missing field or a port that is no number is skipped; text after the third
        // field is ignored.
        if (fields >> e.host >> e.port >> e.fingerprint) entries.push_back(std::move(e));
    }
    return entries;
}

// Host names compare without regard to case.
bool sameHost(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

}  // namespace

CertificateStore::CertificateStore() : path_(configDir() + "/rdp-certificates") {}

std::optional<std::string> CertificateStore::fingerprintFor(const std::string& host, int port) const {
    for (const Entry& e : load(path_))
        if (e.port == port && sameHost(e.host, host)) return e.fingerprint;
    return std::nullopt;
}

bool CertificateStore::remember(const std::string& host, int port, const std::string& fingerprint) {
    if (!storable(host) || !storable(fingerprint) || port < 1 || port > 65535) return false;
    std::string text;
    for (const Entry& e : load(path_))
        if (!(e.port == port && sameHost(e.host, host)))
            text += e.host + " " + std::to_string(e.port) + " " + e.fingerprint + "\n";
    text += host + " " + std::to_string(port) + " " + fingerprint + "\n";
    std::string error;
    if (!writeFileAtomically(path_, Bytes(text.begin(), text.end()), 0600, &error)) {
        sysLog(LogLevel::Error, "RDP: cannot save the accepted certificate: " + error);
        // The session's certificate question ignores this result, so an accepted connection goes
        // on even when nothing was saved.
        return false;
    }
    return true;
}

}  // namespace ql::rdp
