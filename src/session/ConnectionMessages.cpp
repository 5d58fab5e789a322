// The client messages of a session: the single exit for client bytes, update requests and
// their pacing, the Apple continuous-updates and monitor messages, the keep-alive, and key
// and pointer events (plain, or encrypted after the Apple login).
#include <cstring>

#include "session/ConnectionController.h"
#include "session/rfb/AppleAuth.h"
#include "session/ssh/SSHManager.h"

namespace ql {

void ConnectionController::sendData(const uint8_t* bytes, size_t len) {
    if (!bytes || !len) return;
    Bytes copy(bytes, bytes + len);
    if (sshInUse_) {
        // Through a tunnel every client message goes straight into the SSH channel.
        onSSHThread([copy = std::move(copy)] {
            if (auto t = SSHManager::sharedManager().theTunnel()) t->receiveHotwiredData(copy);
        });
        return;
    }
    onConnectionThread([this, copy = std::move(copy)] {
        if (client_ && peer_) client_->sendData(copy, *peer_, false);
    });
}

std::array<uint8_t, 10> ConnectionController::updateRequestBytes(bool incremental, bool wholeScreen, int w, int h) {
    std::array<uint8_t, 10> m{};
    m[0] = rfb::kFramebufferUpdateRequest;
    m[1] = incremental ? 1 : 0;
    int x = 0, y = 0, rw = w, rh = h;
    if (!wholeScreen) {
        x = w / 2;
        y = h / 2;
        rw = 2;
        rh = 2;
    }
    rfbwire::put16(&m[2], uint16_t(x));
    rfbwire::put16(&m[4], uint16_t(y));
    rfbwire::put16(&m[6], uint16_t(rw));
    rfbwire::put16(&m[8], uint16_t(rh));
    return m;
}

std::array<uint8_t, 10> ConnectionController::currentUpdateRequest(bool incremental) {
    auto fb = frameBufferRef();
    int w = fb ? fb->width() : 0, h = fb ? fb->height() : 0;
    // (Also on the connection thread: the setting's copy, never the record.)
    bool whole = screenViewOn_ || !didGetFirstUpdate_;
    auto m = updateRequestBytes(incremental, whole, w, h);
    if (!fb) m.fill(0), m[0] = rfb::kFramebufferUpdateRequest, m[1] = incremental ? 1 : 0;
    return m;
}

void ConnectionController::sendUpdateRequestWithIncremental(bool incremental) {
    if (!connected_) return;
    auto m = currentUpdateRequest(incremental);
    sendData(m.data(), m.size());
}

bool ConnectionController::requestsBackToBack() const {
    const ServerInfo& r = threadRecord();
    return r.refreshRate() == 1 && r.screenView() && !continuousUpdatesEnabled_ && connected_;
}

void ConnectionController::sendNextUpdateRequestNow() {
    // At most one request a display refresh: what changes meanwhile comes in one update.
    double now = RunLoop::current().now();
    double due = lastRequestSent_ + kFastRequestInterval;
    if (now < due) {
        if (!pacedRequest_ || !pacedRequest_->isValid())
            pacedRequest_ = RunLoop::current().addTimer(due - now, false, [this](Timer&) {
                if (connected_ && !wasExpectingDisconnection_) sendNextUpdateRequestNow();
            });
        return;
    }
    lastRequestSent_ = now;
    std::shared_ptr<ScreenUpdateQueue> queue;
    {
        std::lock_guard<std::mutex> l(m_);
        queue = queue_;
    }
    bool full = queue && queue->fullUpdateNeeded();
    if (full) queue->setFullUpdateNeeded(false);
    auto m = currentUpdateRequest(!full);
    if (sshInUse_ || !client_ || !peer_) sendData(m.data(), m.size());
    else client_->sendData(Bytes(m.begin(), m.end()), *peer_, false);
}

void ConnectionController::startedReceivingUpdate() {
    screenComingIn_ = true;
    // At the fast refresh rate the next update is asked for as this one starts, as
    // TigerVNC's viewer does: the server prepares it while this one is read and drawn,
    // instead of waiting idle for the request after it.
    if (wasExpectingDisconnection_ || !didGetFirstUpdate_ || !requestsBackToBack()) return;
    sendNextUpdateRequestNow();
    requestedAhead_ = true;
}

void ConnectionController::finishedReceivingUpdate() {
    // The update's rectangles reach the screen together.
    screenUpdateFinished();
    servePendingScreenshots(true);
    bool askedAlready = requestedAhead_;
    requestedAhead_ = false;
    if (wasExpectingDisconnection_) return;
    // At the fast refresh rate the next request has left as the update started, or leaves
    // at once, from here: through the main thread (busy drawing this very update, or
    // asleep in the window system's wait) it would leave the server idle for a turn of
    // that thread. The other rates pace their requests with the main thread's timer.
    if (requestsBackToBack()) {
        if (!askedAlready) sendNextUpdateRequestNow();
        return;
    }
    onMain([this] { requestDelayedUpdate(); });
}

void ConnectionController::requestDelayedUpdate() {
    if (!serverInfo_ || serverInfo_->isRDP() || !connected_) return;
    if (updateTimer_ && updateTimer_->isValid()) {
        std::shared_ptr<ScreenUpdateQueue> q;
        {
            std::lock_guard<std::mutex> l(m_);
            q = queue_;
        }
        if (!q || !q->fullUpdateNeeded()) return;
    }
    double interval = !serverInfo_->screenView() ? 0.5 : serverInfo_->refreshRate() == 1 ? 0.0 : 0.4;
    uint64_t gen = generation_.load();
    updateTimer_ = RunLoop::main().addTimer(interval, false, [this, gen](Timer&) {
        if (generation_.load() == gen) requestUpdate();
    });
}

void ConnectionController::requestUpdate() {
    updateTimer_.reset();
    if (!connected_) return;
    std::shared_ptr<ScreenUpdateQueue> q;
    {
        std::lock_guard<std::mutex> l(m_);
        q = queue_;
    }
    if (q && q->fullUpdateNeeded()) {
        q->setFullUpdateNeeded(false);
        sendUpdateRequestWithIncremental(false);
    } else if (!continuousUpdatesEnabled_) {
        sendUpdateRequestWithIncremental(true);
    }
}

std::array<uint8_t, 16> ConnectionController::continuousUpdatesBytes(bool enable, int w, int h) {
    std::array<uint8_t, 16> m{};
    m[0] = 9;
    m[3] = 1;
    if (!enable) m[4] = m[5] = m[6] = m[7] = 0xFF;
    rfbwire::put16(&m[12], uint16_t(w));
    rfbwire::put16(&m[14], uint16_t(h));
    return m;
}

void ConnectionController::enableContinuousUpdates(bool enable) {
    continuousUpdatesEnabled_ = enable;
    auto fb = frameBufferRef();
    auto m = continuousUpdatesBytes(enable, fb ? fb->width() : 0, fb ? fb->height() : 0);
    sendData(m.data(), m.size());
}

std::array<uint8_t, 8> ConnectionController::selectMonitorBytes(bool allDisplays, int32_t id) {
    std::array<uint8_t, 8> m{};
    m[0] = 13;
    m[1] = allDisplays ? 1 : 0;
    // The id goes back in the device's memory order, exactly as it arrived.
    std::memcpy(&m[4], &id, 4);
    return m;
}

void ConnectionController::selectMonitor(bool allDisplays, int32_t id) {
    auto m = selectMonitorBytes(allDisplays, id);
    sendData(m.data(), m.size());
}

void ConnectionController::doNoOpForEverdesk() {
    // Connection thread: one byte every 10 s while connected.
    if (!connected_) return;
    uint8_t b = 10;
    sendData(&b, 1);
    keepAliveTimer_ = RunLoop::current().addTimer(10.0, false, [this](Timer&) { doNoOpForEverdesk(); });
}

std::array<uint8_t, 16> ConnectionController::appleKeyBlock(const QuenloKeyEvent& e) {
    std::array<uint8_t, 16> b{};
    b[0] = 0xFF;
    b[1] = e.down;
    rfbwire::put16(&b[12], e.mappingMarker);
    rfbwire::put16(&b[14], e.scancode);
    return b;
}

std::array<uint8_t, 16> ConnectionController::applePointerBlock(const _rfbPointerEventMsg& e) {
    std::array<uint8_t, 16> b{};
    b[10] = 0xFF;
    uint8_t m = e.buttonMask;
    // Middle and right change places; everything else stays.
    uint8_t swapped = uint8_t((m & ~0x06) | ((m & 0x02) << 1) | ((m & 0x04) >> 1));
    b[11] = swapped;
    std::memcpy(&b[12], &e.x, 2);  // already in network byte order
    std::memcpy(&b[14], &e.y, 2);
    return b;
}

// Every input event takes the same road: one hop to the connection thread, which owns the
// consumer and the Apple session key, and from there through sendData like every other
// client message. So events leave in the order they were made, encrypted or not, and none
// leaves before the handshake is done (they would be read as part of it).
void ConnectionController::sendInput(std::function<void(VNCConsumer&, MacAesKey*)> build) {
    onConnectionThread([this, build = std::move(build)] {
        if (!connected_ || !consumer_ || !consumer_->isReadyForInput()) return;
        MacAesKey* key = macAesKey_ && macAesKey_->hasKey() ? macAesKey_.get() : nullptr;
        build(*consumer_, key);
    });
}

void ConnectionController::sendKeyInput(const QuenloKeyEvent& event) {
    sendInput([this, event](VNCConsumer& consumer, MacAesKey* key) {
        // On an Apple session only keys that carry a layout scancode go encrypted.
        if (event.mappingMarker == 0 || !key) return consumer.sendKeyEvent(event);
        auto block = appleKeyBlock(event);
        if (!key->encryptBlock(block.data())) return;
        uint8_t m[18] = {0x10, 0x01};
        std::memcpy(m + 2, block.data(), 16);
        sendData(m, sizeof m);
    });
}

void ConnectionController::sendPointerInput(const _rfbPointerEventMsg& event) {
    sendInput([this, event](VNCConsumer& consumer, MacAesKey* key) {
        if (!key) return consumer.sendPointerEvent(event);
        auto block = applePointerBlock(event);
        if (!key->encryptBlock(block.data())) return;
        uint8_t m[18] = {0x10, 0x00};
        std::memcpy(m + 2, block.data(), 16);
        sendData(m, sizeof m);
    });
}

}  // namespace ql
