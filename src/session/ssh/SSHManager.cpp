#include "session/ssh/SSHManager.h"

#include <limits>

#include "platform/RunLoop.h"
#include "platform/SysLog.h"

namespace ql {

SSHManager& SSHManager::sharedManager() {
    static SSHManager* instance = new SSHManager();  // lives for the process
    return *instance;
}

std::shared_ptr<SSHTunnel> SSHManager::theTunnel() const {
    std::lock_guard<std::mutex> l(m_);
    return theTunnel_;
}

void SSHManager::setTheTunnel(std::shared_ptr<SSHTunnel> t) {
    std::lock_guard<std::mutex> l(m_);
    theTunnel_ = std::move(t);
}

void SSHManager::connectWithConnectionController(SSHTunnelHost& cc, SSHTunnelSettings settings,
                                                 const std::atomic<bool>& stop) {
    RunLoop& loop = RunLoop::current();
    cc.didUpdateExternalConnectionInfo();
    auto tunnel = std::make_shared<SSHTunnel>(cc, std::move(settings));
    setTheTunnel(tunnel);
    tunnel->setStopFlag(&stop);
    tunnel->start();
    // The loop sleeps until a socket, a timer or a post needs it: whoever raises `stop` or
    // changes the session's state wakes it, so a tunnel at rest costs no wake-up.
    while (!stop && (cc.connecting() || cc.connected() || !cc.wasExpectingDisconnection()) && tunnel->running()) {
        try {
            loop.runOnce(std::numeric_limits<double>::infinity());
        } catch (const std::exception& e) {
            sysLog(LogLevel::Error, std::string("SSH tunnel: ") + e.what());
            cc.connectionErrorWithText("The encryption server closed the connection.");
        } catch (...) {
            cc.connectionErrorWithText("The encryption server closed the connection.");
        }
    }
    tunnel->cleanup();
    {
        std::lock_guard<std::mutex> l(m_);
        if (theTunnel_ == tunnel) theTunnel_.reset();
    }
    // Releasing the tunnel stops the listener and closes its connections.
    tunnel.reset();
}

}  // namespace ql
