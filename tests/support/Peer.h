// Reads a test peer's address from $QUENLO_PEER_DIR/<name>.env (written by its
// tests/peers script when the CTest fixture starts it). Every VNC peer also gives
// DISPLAY (its X display, e.g. ":3", for `xwd -root -display`), WIDTH, HEIGHT, DEPTH and
// PICTURE, a binary PPM of the fixed test picture it shows (see picture()).
#pragma once

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "support/Picture.h"

namespace ql::test {

class Peer {
public:
    explicit Peer(const std::string& name) : name_(name) {
        const char* dir = std::getenv("QUENLO_PEER_DIR");
        std::string base = dir ? dir : (std::string(QUENLO_BINARY_DIR) + "/peers");
        read(base + "/" + name + ".env");
    }
    // A peer a test started itself, from its env file.
    static Peer fromFile(const std::string& envPath) {
        Peer p;
        p.name_ = envPath;
        p.read(envPath);
        return p;
    }
    bool available() const { return !values_.empty(); }
    std::string get(const std::string& key, const std::string& def = "") const {
        auto it = values_.find(key);
        return it == values_.end() ? def : it->second;
    }
    std::string host() const { return get("HOST", "127.0.0.1"); }
    int port() const { return std::atoi(get("PORT", "0").c_str()); }
    int getInt(const std::string& key, int def = 0) const {
        auto v = get(key);
        return v.empty() ? def : std::atoi(v.c_str());
    }
    const std::string& name() const { return name_; }
    // The picture the peer's screen shows (empty if it has none).
    Picture picture() const { return Picture::load(get("PICTURE")); }

private:
    Peer() = default;
    void read(const std::string& path) {
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            auto eq = line.find('=');
            if (eq != std::string::npos) values_[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }

    std::string name_;
    std::map<std::string, std::string> values_;
};

}  // namespace ql::test

// Under ctest (QUENLO_PEER_DIR set) a missing peer is a failure: the test forgot to name
// it in PEERS, or its fixture did not start. A test started by hand outside ctest skips
// instead, with a message.
#define QL_REQUIRE_PEER(peer)                                                                \
    do {                                                                                     \
        if (!(peer).available()) {                                                           \
            if (std::getenv("QUENLO_PEER_DIR"))                                              \
                GTEST_FAIL() << "peer " << (peer).name() << " is not running (is it in PEERS?)"; \
            GTEST_SKIP() << "peer " << (peer).name() << " is not running";                   \
        }                                                                                    \
    } while (0)
