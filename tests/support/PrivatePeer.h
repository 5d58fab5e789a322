// A test peer that a test starts and stops itself (to end a session from the server's side,
// say) from its tests/peers script, in a state folder of its own; stopped with the object.
#pragma once

#include <string>

#include "support/Command.h"
#include "support/Peer.h"

namespace ql::test {

class PrivatePeer {
public:
    PrivatePeer(const std::string& script, const std::string& dir) : script_(script), dir_(dir) {
        ok_ = succeeds("bash '" + path() + "' start '" + dir_ + "' >'" + dir_ + ".log' 2>&1", 300);
    }
    ~PrivatePeer() { stop(); }
    PrivatePeer(const PrivatePeer&) = delete;
    PrivatePeer& operator=(const PrivatePeer&) = delete;
    bool ok() const { return ok_; }
    Peer env() const { return Peer::fromFile(dir_ + ".env"); }
    void stop() {
        if (!ok_) return;
        ok_ = false;
        succeeds("bash '" + path() + "' stop '" + dir_ + "' >>'" + dir_ + ".log' 2>&1", 300);
    }

private:
    std::string path() const { return std::string(QUENLO_SOURCE_DIR) + "/tests/peers/" + script_ + ".sh"; }
    std::string script_, dir_;
    bool ok_ = false;
};

}  // namespace ql::test
