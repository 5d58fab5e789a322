// The process-wide owner of the current SSH tunnel, and the body of a session's SSH
// thread: it makes the tunnel, turns the thread's run loop while the session wants the
// tunnel (asleep until a socket, a timer or a post needs it), and tears the tunnel down
// when it is over.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "session/ssh/SSHTunnel.h"

namespace ql {

class SSHManager {
public:
    static SSHManager& sharedManager();

    // The SSH thread's body: returns once the session no longer wants the tunnel (it
    // neither connects nor is connected and expects the disconnection), the tunnel has
    // stopped on an error, or `stop` is raised. Whoever raises `stop` or changes what `cc`
    // answers wakes the thread's loop (RunLoop::wakeUp, or a post to it).
    void connectWithConnectionController(SSHTunnelHost& cc, SSHTunnelSettings settings, const std::atomic<bool>& stop);

    // The current tunnel (none outside an SSH session). Use it on the SSH thread only.
    std::shared_ptr<SSHTunnel> theTunnel() const;
    void setTheTunnel(std::shared_ptr<SSHTunnel> t);

private:
    SSHManager() = default;
    mutable std::mutex m_;
    std::shared_ptr<SSHTunnel> theTunnel_;
};

}  // namespace ql
