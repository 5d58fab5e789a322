/*
 * Moves peers through two sets, connecting and connected, as their events arrive, and holds a
 * shared reference to each peer while it is in one. connectToServer starts the open and becomes
 * the peer's delegate; the connect event then shifts the peer to the second set, which sendData
 * insists on, and the disconnect event takes it out of both. Events go on to the client's own
 * delegate only for operations in its mask.
 */
#include "session/transport/GameClient.h"

#include <cstdio>

#include "session/transport/NetUtilities.h"

namespace ql {

GameClient::GameClient(const std::string& name, Value infoPlist)
    : name_(name.empty() ? NetCopyDeviceName() : name), plist_(std::move(infoPlist)) {}

GameClient::~GameClient() {
    stopDiscoveringServers();
    // Peers still tracked must not call back into a client that is gone.
    for (auto* set : {&connecting_, &connected_})
        for (auto& p : *set) p->setDelegate(nullptr);
}

void GameClient::setDelegate(GameClientDelegate* delegate) {
    // The mask is read once here, so a delegate whose answer changes must be set again.
    delegate_ = delegate;
    delegateMethods_ = delegate ? delegate->implementedClientOperations() : 0;
}

GameClient::PeerRef GameClient::serverWithName(const std::string& name, const std::string& connectingAddress,
                                               int connectingPort) {
    auto address = NetAddressFromString(connectingAddress + ":" + std::to_string(connectingPort));
    if (!address) return nullptr;
    return GamePeer::withNameAndAddress(name, &*address);
}

// Callers have only a reference, so the set is scanned for the shared pointer that owns the same
// object.
GameClient::PeerRef GameClient::find(const std::set<PeerRef>& set, const GamePeer& peer) {
    for (auto& p : set)
        if (p.get() == &peer) return p;
    return nullptr;
}

bool GameClient::isConnecting(const GamePeer& peer) const { return find(connecting_, peer) != nullptr; }
bool GameClient::isConnected(const GamePeer& peer) const { return find(connected_, peer) != nullptr; }

bool GameClient::connectToServer(const PeerRef& peer, bool useEncryption, double connectTimeout) {
    if (!peer || peer->isConnected() || peer->isConnecting()) return false;
    if (!peer->connectUsingEncryption(useEncryption, connectTimeout)) return false;
    peer->setDelegate(this);
    connecting_.insert(peer);
    return true;
}

bool GameClient::sendData(const Bytes& data, GamePeer& peer, bool immediate) {
    if (!isConnected(peer)) return false;
    return peer.sendData(data, immediate);
}

void GameClient::disconnectFromServer(GamePeer& peer) {
    if (isConnecting(peer) || isConnected(peer)) peer.disconnect();
}

void GameClient::gamePeerDidConnect(GamePeer& peer) {
    PeerRef p = find(connecting_, peer);
    if (!p) p = peer.shared_from_this();
    // Both sets are updated before the delegate hears of it, so sendData's membership test already
    // passes inside the callback.
    connecting_.erase(p);
    connected_.insert(p);
    if (implements(GameClientDelegate::kDidConnectToServer)) delegate_->gameClientDidConnectToServer(*this, *p);
}

void GameClient::gamePeerDidDisconnect(GamePeer& peer) {
    // Erasing from the sets may drop the last other reference; this one keeps the peer alive
    // through the callback and the final setDelegate.
    PeerRef keep = peer.shared_from_this();
    // A peer that never opened leaves the connecting set quietly.
    connecting_.erase(keep);
    if (connected_.erase(keep) && implements(GameClientDelegate::kDidDisconnectFromServer))
        delegate_->gameClientDidDisconnectFromServer(*this, *keep);
    keep->setDelegate(nullptr);
}

void GameClient::gamePeerDidReceiveData(GamePeer& peer, const Bytes& data, bool /*immediate*/) {
    if (implements(GameClientDelegate::kDidReceiveData))
        delegate_->gameClientDidReceiveData(*this, data, peer, false);
}

std::string GameClient::description() const {
    char buf[128];
    // The pointer is cut to 32 bits, so a 64-bit address shows only its low eight hex digits.
    std::snprintf(buf, sizeof buf, "<GameClient = 0x%08X | discovering = %i | connected servers = %i>",
                  unsigned(reinterpret_cast<uintptr_t>(this)), int(discovering_), int(connected_.size()));
    return buf;
}

}  // namespace ql
