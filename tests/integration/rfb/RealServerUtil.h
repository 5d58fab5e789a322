// One handshake attempt against a real server, for the real-server tests.
#pragma once

#include <gtest/gtest.h>

#include "integration/rfb/SocketDriver.h"
#include "support/Peer.h"

namespace ql::test {

struct Attempt {
    DriveResult result;
    std::vector<Alert> alerts;
    std::vector<uint8_t> clientTypeBytes;  // what the client sent right after its version
    _rfbServerInitMsg sim;
};

// The client answers the version the (rewritten) greeting names; "" keeps the server's.
inline Attempt attempt(const Peer& peer, const std::string& greeting, const std::string& password, int quality = 4) {
    SocketDriver d;
    d.greetingOverride = greeting;
    d.host.pass = password;
    d.host.quality = quality;
    Attempt a;
    if (!d.connect(peer.port())) {
        ADD_FAILURE() << "cannot connect to " << peer.name();
        return a;
    }
    a.result = d.run();
    a.alerts = d.host.alerts;
    a.sim = d.host.completedSim;
    if (d.host.sent.size() > 12) a.clientTypeBytes.assign(d.host.sent.begin() + 12, d.host.sent.end());
    return a;
}

inline const char* kVersions[] = {"RFB 003.003\n", "RFB 003.007\n", "RFB 003.008\n"};

}  // namespace ql::test
