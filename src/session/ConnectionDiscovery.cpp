// The session controller's part in Bonjour discovery: starting and stopping it for the
// Bonjour tab and handing the online servers to the catalogue, coalesced.
#include "catalogue/ServerManager.h"
#include "session/ConnectionController.h"

namespace ql {

void ConnectionController::startLookingForBonjourServers() {
    if (isLookingForServers_) return;
    isLookingForServers_ = true;
    if (!bonjourClient_) {
        bonjourClient_ = std::make_unique<GameClient>();
        bonjourClient_->setDelegate(this);
    }
    bonjourClient_->startDiscoveringServersWithIdentifier("rfb");
}

void ConnectionController::stopLookingForBonjourServers() {
    if (!isLookingForServers_) return;
    isLookingForServers_ = false;
    if (bonjourClient_) bonjourClient_->stopDiscoveringServers();
    if (bonjourUpdateTimer_) bonjourUpdateTimer_->invalidate();
    bonjourUpdateTimer_.reset();
}

void ConnectionController::gameClientDidUpdateOnlineServers(GameClient& client) {
    if (&client != bonjourClient_.get() || bonjourUpdateTimer_) return;
    bonjourUpdateTimer_ = RunLoop::main().addTimer(kBonjourUpdateDelay, false, [this](Timer&) { updateOnlineServers(); });
}

void ConnectionController::updateOnlineServers() {
    bonjourUpdateTimer_.reset();
    // During a session discovery results are dropped.
    if (!bonjourClient_ || !bonjourClient_->isDiscoveringServers() || connected_) return;
    ServerManager::List records;
    for (const auto& peer : bonjourClient_->onlineServers())
        if (peer->serverInfo()) records.push_back(peer->serverInfo());
    ServerManager::sharedManager().serversDiscovered(records);
}

}  // namespace ql
