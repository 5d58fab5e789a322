// Reads a test peer's address from $QUENLO_PEER_DIR/<name>.env (written by its
// tests/peers script when the CTest fixture starts it).
#pragma once

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace ql::test {

class Peer {
public:
    explicit Peer(const std::string& name) : name_(name) {
        const char* dir = std::getenv("QUENLO_PEER_DIR");
        std::string base = dir ? dir : (std::string(QUENLO_BINARY_DIR) + "/peers");
        std::ifstream in(base + "/" + name + ".env");
        std::string line;
        while (std::getline(in, line)) {
            auto eq = line.find('=');
            if (eq != std::string::npos) values_[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    bool available() const { return !values_.empty(); }
    std::string get(const std::string& key, const std::string& def = "") const {
        auto it = values_.find(key);
        return it == values_.end() ? def : it->second;
    }
    std::string host() const { return get("HOST", "127.0.0.1"); }
    int port() const { return std::atoi(get("PORT", "0").c_str()); }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    std::map<std::string, std::string> values_;
};

}  // namespace ql::test

// Skips (with a message) when the peer's fixture did not run, e.g. a test started by
// hand outside ctest.
#define QL_REQUIRE_PEER(peer)                                                                   \
    do {                                                                                        \
        if (!(peer).available()) GTEST_SKIP() << "peer " << (peer).name() << " is not running"; \
    } while (0)
