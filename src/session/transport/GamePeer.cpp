/*
 * Stands for one server in a session: it keeps the address and the parsed name, owns at most one
 * TCPConnection and turns that connection's events into delegate calls. The factory fills in the
 * identity, connectUsingEncryption() makes the connection with this peer as its delegate, and a
 * failed open, a close and an explicit call all end in disconnect(). An empty connection_ is what
 * allows the next connect.
 */
#include "session/transport/GamePeer.h"

#include <cstdio>

#include "session/transport/NetUtilities.h"

namespace ql {

std::shared_ptr<GamePeer> GamePeer::withNameAndAddress(const std::string& name, const SocketAddress* address) {
    if (!address || address->empty()) return nullptr;
    std::shared_ptr<GamePeer> p(new GamePeer());
    p->address_ = *address;
    p->server_ = true;
    p->local_ = NetIsLocalIPv4Address(address);
    // The first colon splits, so later ones stay in the name: "ab:My:Mac" gives the id "ab" and
    // the name "My:Mac".
    size_t colon = name.find(':');
    if (colon != std::string::npos) {
        p->uniqueID_ = name.substr(0, colon);
        p->name_ = name.substr(colon + 1);
    } else {
        p->uniqueID_ = "random";
        p->name_ = name;
    }
    return p;
}

GamePeer::~GamePeer() {
    // Released while connected: close quietly, the owner is gone.
    if (connection_) {
        connection_->setDelegate(nullptr);
        connection_->invalidate();
    }
}

bool GamePeer::connectUsingEncryption(bool useEncryption, double connectTimeout) {
    if (connection_) return false;
    auto c = TCPConnection::withRemoteAddress(&address_, connectTimeout);
    if (!c) return false;
    c->setUseEncryption(useEncryption);
    c->setDelegate(this);
    connection_ = std::move(c);
    return true;
}

bool GamePeer::sendData(const Bytes& data, bool /*immediate*/) { return connection_ && connection_->sendData(data); }

void GamePeer::disconnect() {
    if (disconnecting_) return;
    disconnecting_ = true;
    // The delegate may drop the last outside reference to this peer during its callback; this one
    // keeps the object alive until the flag is reset at the end.
    auto keep = weak_from_this().lock();
    // Emptied before anything is called, so the delegate already sees a peer without a connection.
    std::shared_ptr<TCPConnection> c = std::move(connection_);
    connection_.reset();
    if (c) {
        c->invalidate();  // reports back to us; ignored while disconnecting
        c->setDelegate(nullptr);
    }
    if (c && delegate_) delegate_->gamePeerDidDisconnect(*this);
    disconnecting_ = false;
}

std::string GamePeer::address() const {
    auto s = NetStringFromAddress(&address_, true, false);
    return s ? *s : "";
}

std::string GamePeer::description() const {
    char head[64];
    std::snprintf(head, sizeof head, "<GamePeer = 0x%08X | ID = ", unsigned(reinterpret_cast<uintptr_t>(this)));
    return std::string(head) + uniqueID_ + " | address = " + address() + " | local = " + std::to_string(int(local_)) +
           " | name = \"" + name_ + "\" | connected = " + std::to_string(int(isConnected())) + ">";
}

void GamePeer::connectionDidFailOpening(TCPConnection&) { disconnect(); }

void GamePeer::connectionDidOpen(TCPConnection&) {
    if (delegate_) delegate_->gamePeerDidConnect(*this);
}

void GamePeer::connectionDidClose(TCPConnection&) { disconnect(); }

void GamePeer::connectionDidReceiveData(TCPConnection&, const Bytes* data) {
    if (data && delegate_) delegate_->gamePeerDidReceiveData(*this, *data, false);
}

}  // namespace ql
