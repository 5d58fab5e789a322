#include "session/rfb/VNCConsumer.h"

namespace ql {

VNCConsumer::VNCConsumer(HandshakeHost* cc, std::unique_ptr<DataConsumer> fbupdater)
    : DataConsumer(cc), handshaker_(std::make_unique<Handshaker>(cc)), fbupdater_(std::move(fbupdater)) {
    consumer_ = handshaker_.get();
    setExpectedLength(handshaker_->expectedLength());
}

VNCConsumer::~VNCConsumer() = default;

void VNCConsumer::setFrameBufferUpdater(std::unique_ptr<DataConsumer> fbupdater) {
    if (consumer_ == fbupdater_.get() && fbupdater_) return;  // already receiving: keep it
    fbupdater_ = std::move(fbupdater);
    if (!consumer_ && fbupdater_ && handshaker_->state() == kStateDone) {
        // The handshake finished while no updater was there: it takes over now; the caller
        // resumes with setNeedToWaitForUserInput(false) and consumeData().
        consumer_ = fbupdater_.get();
        setExpectedLength(consumer_->expectedLength());
    }
}

bool VNCConsumer::consumeBytes(const uint8_t* bytes, int32_t len) {
    if (!consumer_) {
        // Resumed before an updater was given: stay paused rather than spin on bytes
        // nobody can take.
        setNeedToWaitForUserInput(true);
        return false;
    }
    bool used = consumer_->consumeBytes(bytes, len);
    if (consumer_->state() == kStateFailed) {
        setState(kStateFailed);
        setExpectedLength(0);
        return true;
    }
    if (consumer_ == handshaker_.get() && handshaker_->state() == kStateDone) {
        if (!fbupdater_) {
            // Nothing to hand over to: hold the bytes until an updater is given and the
            // consume loop is resumed.
            setNeedToWaitForUserInput(true);
            setExpectedLength(0);
            consumer_ = nullptr;
            return used;
        }
        consumer_ = fbupdater_.get();
    }
    setExpectedLength(consumer_->expectedLength());
    return used;
}

void VNCConsumer::reportReceivedBytes(int32_t count) {
    if (consumer_) consumer_->reportReceivedBytes(count);
}

uint32_t VNCConsumer::keysymForKey(uint32_t key) {
    return key >= 0x100 && key <= 0x7FFE ? key | 0x01000000u : key;
}

void VNCConsumer::sendKeyEvent(const QuenloKeyEvent& event) {
    if (!cc_) return;
    uint8_t msg[8] = {rfb::kKeyEvent, event.down, 0, 0};
    rfbwire::put32(msg + 4, keysymForKey(event.key));
    cc_->sendData(msg, sizeof msg);
}

void VNCConsumer::sendPointerEvent(const _rfbPointerEventMsg& event) {
    if (!cc_) return;
    uint8_t msg[_rfbPointerEventMsg::kWireSize];
    event.write(msg);
    cc_->sendData(msg, sizeof msg);
}

}  // namespace ql
