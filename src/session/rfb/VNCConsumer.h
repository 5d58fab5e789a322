// The root of one VNC session's consumer tree: receives the server's bytes, feeds them to
// the Handshaker and, once the handshake is done, to the frame-buffer updater; and turns the
// input side's key and pointer records into RFB client messages.
#pragma once

#include <memory>

#include "session/rfb/DataConsumer.h"
#include "session/rfb/Handshaker.h"
#include "session/rfb/RfbTypes.h"

namespace ql {

class VNCConsumer : public DataConsumer {
public:
    // `fbupdater` receives every byte after the handshake; it may also be given later with
    // setFrameBufferUpdater(), but before the handshake completes.
    explicit VNCConsumer(HandshakeHost* cc, std::unique_ptr<DataConsumer> fbupdater = nullptr);
    ~VNCConsumer() override;

    void setFrameBufferUpdater(std::unique_ptr<DataConsumer> fbupdater);

    Handshaker* handshaker() const { return handshaker_.get(); }
    DataConsumer* fbupdater() const { return fbupdater_.get(); }
    // The part that receives bytes now: the handshaker, later the updater.
    DataConsumer* consumer() const { return consumer_; }
    // The handshake is complete and the session has not failed: input may go out now.
    bool isReadyForInput() const { return handshaker_->state() == kStateDone && state() != kStateFailed; }

    bool consumeBytes(const uint8_t* bytes, int32_t len) override;
    void reportReceivedBytes(int32_t count) override;

    // RFB KeyEvent (8 bytes). Keys 0x100..0x7FFE go out as Unicode keysyms (| 0x01000000).
    void sendKeyEvent(const QuenloKeyEvent& event);
    // RFB PointerEvent: the record's 6 bytes unchanged.
    void sendPointerEvent(const _rfbPointerEventMsg& event);

    static uint32_t keysymForKey(uint32_t key);

private:
    std::unique_ptr<Handshaker> handshaker_;
    std::unique_ptr<DataConsumer> fbupdater_;
    DataConsumer* consumer_ = nullptr;
};

}  // namespace ql
