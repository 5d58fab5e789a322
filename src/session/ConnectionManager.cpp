#include "session/ConnectionManager.h"

#include "catalogue/ServerManager.h"
#include "platform/Strings.h"
#include "platform/ui/Alert.h"
#include "session/RdpModule.h"
#include "session/transport/TCPConnection.h"

namespace ql {

ConnectionManager& ConnectionManager::sharedManager() {
    static ConnectionManager* instance = new ConnectionManager();  // never destroyed
    return *instance;
}

ConnectionManager::ConnectionManager() {
    vnc_ = std::make_shared<VNCConnectionController>();
    current_ = vnc_;
    TransportSessionHooks hooks;
    hooks.fastRefresh = [this] {
        // (Asked on the connection thread: the controller's own copy, never the record.)
        auto cc = connectionController();
        return cc && cc->effectiveRefreshRate() == 1;
    };
    hooks.showConnectionError = [this](const std::string& text) {
        if (auto cc = connectionController()) cc->connectionFailedWithText(text);
    };
    setTransportSessionHooks(std::move(hooks));
}

std::shared_ptr<ConnectionController> ConnectionManager::connectionController() const {
    std::lock_guard<std::mutex> l(m_);
    return current_;
}

void ConnectionManager::setConnectionController(std::shared_ptr<ConnectionController> cc) {
    std::lock_guard<std::mutex> l(m_);
    current_ = std::move(cc);
}

void ConnectionManager::connectToServer(const ServerInfoRef& server) {
    if (!server) return;
    const uint64_t ticket = ++connectTicket_;
    auto go = [this, server, ticket] {
        if (ticket == connectTicket_) startConnecting(server);
    };
    const bool takesAccountPassword =
        server->autoManageVNCPwd() && server->serverType() == 2 && server->authenticationType() == 0;
    if (!server->hasLockedPasswords() && !takesAccountPassword) {
        go();
        return;
    }
    // The keychain is read on its own thread; the window goes on drawing meanwhile.
    ServerManager::sharedManager().whenPasswordsReadable(server, [go, takesAccountPassword] {
        if (takesAccountPassword) ServerManager::sharedManager().whenAccountPasswordReadable(go);
        else go();
    });
}

void ConnectionManager::startConnecting(const ServerInfoRef& server) {
    // Every RDP session has a controller of its own; VNC sessions share the one.
    std::shared_ptr<ConnectionController> next;
    if (server->isRDP()) {
        // The RDP client is loaded with the first RDP session.
        RdpModule& rdp = RdpModule::shared();
        next = rdp.makeController();
        if (!next) {
            AlertView::make(L("RDP_MODULE_MISSING_TITLE"), formatString(L("RDP_MODULE_MISSING"), {rdp.error()}), nullptr,
                            L("OK"))
                ->show();
            return;
        }
    } else {
        next = vnc_;
    }
    auto previous = connectionController();
    // A session of another controller still on screen ends first.
    if (previous && previous != next && previous->sessionIsLive()) previous->closeSession();
    setConnectionController(next);
    next->connectToServer(server);
}

void ConnectionManager::shutdown() {
    auto cc = connectionController();
    if (!cc) return;
    if (cc->vncView() || cc->isConnectionThreadRunning() || cc->isSSHThreadRunning()) cc->hideScreenView();
    cc->stopConnectionThread();
    cc->stopSSHThread();
}

}  // namespace ql
