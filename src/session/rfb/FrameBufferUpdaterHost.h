// What the server-message reader and the rectangle readers need of the session controller.
// The session controller implements it; tests use a fake.
#pragma once

#include <string>

#include "session/rfb/DataConsumer.h"
#include "session/rfb/FrameBuffer.h"

namespace ql {

struct _rfbMacMultiMonitorDetails;
struct _rfbMacMonitor;

class UpdaterHost : public ConsumerHost {
public:
    // The session's frame buffer (none before the handshake completes).
    virtual FrameBuffer* frameBuffer() = 0;
    // When a FramebufferUpdate's header has arrived, before its rectangles (connection thread).
    virtual void startedReceivingUpdate() {}
    // After the last rectangle of every FramebufferUpdate (connection thread).
    virtual void finishedReceivingUpdate() = 0;
    // Once per session, after the first complete update; the controller moves it to the
    // main thread without waiting.
    virtual void gotFirstUpdate() {}
    // ServerCutText, already converted to UTF-8.
    virtual void copyText(const std::string& /*utf8*/) {}
    // A rectangle is decoded and its 32-bit copy is up to date: queue it for the tiles.
    // Called on the connection thread.
    virtual void updateScreenViewsWithRect(const FbRect& /*r*/) {}
    // Cursor-position pseudo-rectangles (main thread, without waiting).
    virtual void setCursorLocation(int /*x*/, int /*y*/) {}
    // After a desktop-size change (main thread, without waiting).
    virtual void resetView() {}
    // Resizes the frame buffer; the controller runs it on the main thread and waits.
    // Returns false when the size is refused.
    virtual bool setFrameBufferSize(int w, int h) {
        FrameBuffer* fb = frameBuffer();
        return fb && fb->setFrameBufferSize(w, h);
    }
    // The server announced media-key support.
    virtual void setSupportsMediaKeys() {}
    // The server sent a message type that no RFB version defines, often a cursor message
    // of its own: the record stops asking for the cursor encodings and is saved.
    virtual void disableCursorEncodings() {}
    // First-update progress (see the readers).
    virtual bool firstFullRectDecoded() const { return false; }
    virtual void setFirstGraphicUpdateBeingReceived(bool) {}

    // Apple display records (multi-monitor and continuous-updates readers).
    virtual void initializeDisplayDetails(const _rfbMacMultiMonitorDetails&) {}
    virtual void initializeMonitor(const _rfbMacMonitor&) {}
    virtual void enableContinuousUpdates(bool) {}
    virtual void sendUpdateRequestWithIncremental(bool) {}
    // The server record's encodings and server type.
    virtual bool isEnabledEncoding(int32_t) const { return false; }
    virtual int serverType() const { return 0; }
};

}  // namespace ql
