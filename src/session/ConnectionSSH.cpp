// A session through an SSH tunnel: the SSH thread, which opens the tunnel and then starts
// the connection thread to the tunnel's local listener; the host-key decision on the main
// thread; and the hand-offs onto the SSH thread.
#include "session/ConnectionController.h"
#include "session/ssh/SSHManager.h"

namespace ql {

bool ConnectionController::onSSHThread(std::function<void()> fn) {
    std::lock_guard<std::mutex> l(m_);
    if (!sshLoop_) return false;
    sshLoop_->perform(std::move(fn));
    return true;
}

void ConnectionController::launchConnectThread() {
    stopConnectionThread();
    stopping_ = false;
    connectThread_ = std::thread([this] { doConnectToServer(); });
}

void ConnectionController::startSSHThread() {
    stopSSHThread();
    ServerInfo& s = *serverInfo_;
    s.setSshListenPort(0);
    auto settings = std::make_shared<SSHTunnelSettings>(SSHTunnelSettings::fromServer(s));
    sshStopping_ = false;
    sshInUse_ = true;
    sshThread_ = std::thread([this, settings] {
        useConnectionClock();
        {
            std::lock_guard<std::mutex> l(m_);
            sshLoop_ = &RunLoop::current();
        }
        sshLoopId_ = RunLoop::current().id();
        SSHManager::sharedManager().connectWithConnectionController(*this, std::move(*settings), sshStopping_);
        sshLoopId_ = 0;
        std::lock_guard<std::mutex> l(m_);
        sshLoop_ = nullptr;
    });
}

void ConnectionController::wakeSSHThread() const {
    // (A loop that is gone meanwhile takes nothing: its thread has ended.)
    if (uint64_t id = sshLoopId_.load()) RunLoop::performOn(id, [] {});
}

void ConnectionController::stopSSHThread() {
    if (!sshThread_.joinable()) return;
    if (sshThread_.get_id() == std::this_thread::get_id()) return;
    sshStopping_ = true;
    {
        std::lock_guard<std::mutex> l(m_);
        if (sshLoop_) sshLoop_->wakeUp();
    }
    sshThread_.join();
}

void ConnectionController::sshTunnelDidStartListening(uint16_t port) {
    onMain([this, port] {
        if (!connecting_ || !serverInfo_) return;
        // The session's transport connects to the tunnel's listener.
        serverInfo_->setSshListenPort(port);
        if (threadRecord_) threadRecord_->setSshListenPort(port);
        launchConnectThread();
    });
}

void ConnectionController::sshChannelDidOpen() {
    // The greeting is awaited from now on, not from the connection to the local port.
    onConnectionThread([this] { watchForAnswer(); });
}

void ConnectionController::sshHostKeyReceived(const Bytes& sha256, const Bytes& md5) {
    onMain([this, sha256, md5] {
        ServerInfoRef s = serverInfo_;
        if (!s || !connecting_) return;
        s->setSshNewFingerPrint(sha256);
        const Bytes& pin = s->sshOldFingerPrint();
        bool known = pin == sha256;
        if (!known && pin.size() == 16 && pin == md5) {
            // A pin from the days of MD5 fingerprints that matches: keep the key's
            // SHA-256 fingerprint from now on.
            s->setSshOldFingerPrint(sha256);
            s->save();
            known = true;
        }
        if (known)
            acceptSSHHostKey();
        else if (vncView_)
            vncView_->connectionWarningSSHKeyChanged();
    });
}

void ConnectionController::acceptSSHHostKey() {
    onSSHThread([] {
        if (auto t = SSHManager::sharedManager().theTunnel()) t->handshakeSSH();
    });
}

}  // namespace ql
