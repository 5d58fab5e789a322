// The process-wide holder of the current session controller. Every other part reaches the
// running session through connectionController().
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "session/ConnectionController.h"

namespace ql {

// The VNC session controller (one for the whole run).
class VNCConnectionController : public ConnectionController {};

class ConnectionManager {
public:
    // Made on first use (under a lock); lives for the whole process. Making it makes the
    // VNC controller and makes it current, and installs the transports' session hooks.
    static ConnectionManager& sharedManager();

    std::shared_ptr<ConnectionController> connectionController() const;
    void setConnectionController(std::shared_ptr<ConnectionController> cc);
    const std::shared_ptr<ConnectionController>& vncConnectionController() const { return vnc_; }

    // Main thread. An RDP record gets a new RDP controller, any other the VNC controller;
    // it becomes the current one (a replaced RDP controller goes once its session ended).
    // A record whose saved passwords are still sealed (or that takes the account's
    // password) connects once the keychain has given them; a later call replaces a
    // connection still waiting for them.
    void connectToServer(const ServerInfoRef& server);

    // Ends any running session and joins its thread (application shutdown, tests).
    void shutdown();

private:
    ConnectionManager();
    void startConnecting(const ServerInfoRef& server);
    uint64_t connectTicket_ = 0;
    mutable std::mutex m_;
    std::shared_ptr<ConnectionController> current_;
    std::shared_ptr<ConnectionController> vnc_;
};

}  // namespace ql
