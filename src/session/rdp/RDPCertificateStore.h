// The RDP server certificates the user has accepted, by host and port (trust on first
// use). One line per server in $XDG_CONFIG_HOME/quenlo/rdp-certificates:
//   HOST PORT SHA-256-FINGERPRINT
// written atomically. Main thread only.
#pragma once

#include <optional>
#include <string>

namespace ql::rdp {

class CertificateStore {
public:
    // The store of the application (configDir()/rdp-certificates).
    CertificateStore();
    explicit CertificateStore(std::string path) : path_(std::move(path)) {}

    // The accepted fingerprint of a server, if any.
    std::optional<std::string> fingerprintFor(const std::string& host, int port) const;
    // Remembers a fingerprint for the server (replacing an older one). False when the
    // file cannot be written or the host cannot be stored (blanks, control characters).
    bool remember(const std::string& host, int port, const std::string& fingerprint);

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace ql::rdp
