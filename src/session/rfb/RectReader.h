// Base of the rectangle readers: each decodes the data of one rectangle of a
// FramebufferUpdate into the frame buffer, asking for exactly the bytes its next step
// needs (DataConsumer contract). One reader per encoding lives for the whole connection
// so that zlib streams and scratch buffers carry over between rectangles.
#pragma once

#include <cstdint>

#include "session/rfb/DataConsumer.h"
#include "session/rfb/FrameBufferUpdaterHost.h"
#include "session/rfb/RectReaderPixels.h"

namespace ql {

struct _rfbRectangle {
    uint16_t x = 0, y = 0, w = 0, h = 0;
};

// Rectangle header of a FramebufferUpdate, host byte order.
struct _rfbFramebufferUpdateRectHeader {
    _rfbRectangle r;
    int32_t encoding = 0;

    static constexpr size_t kWireSize = 12;
    static _rfbFramebufferUpdateRectHeader read(const uint8_t* p);
};

class RectReader : public DataConsumer {
public:
    explicit RectReader(UpdaterHost* host) : DataConsumer(host), host_(host) {}

    // Prepares the reader for one rectangle; subclasses set their first state and
    // expectedLength. Returns the receiver.
    virtual RectReader* initReader(const _rfbFramebufferUpdateRectHeader& h, int32_t encoding);
    // The base reader has no data.
    bool consumeBytes(const uint8_t* bytes, int32_t len) override;

    // True for readers that draw into the frame buffer: the updater then refuses a
    // rectangle that does not lie inside it before the reader sees any data.
    virtual bool writesPixels() const { return true; }
    // The frame buffer was resized (desktop size); readers that cache its layout redo it.
    virtual void frameBufferResized() {}

    const _rfbFramebufferUpdateRectHeader& fburh() const { return fburh_; }

protected:
    UpdaterHost* host() const { return host_; }
    // Takes the frame buffer's current layout into px_; on a missing frame buffer or a
    // rectangle that no longer fits, reports a stream error and returns false.
    bool refreshTarget();
    // Marks the rectangle finished.
    void finish();
    // Starts the first-update progress display for a rectangle's pixel data.
    void noteFirstGraphicUpdate();
    // Stream error helper: reports and returns false so that a step can `return fail(..)`.
    bool fail(const char* text);

    // Pixel operations on the current rectangle's frame buffer (rectangles relative to
    // the frame buffer, already checked).
    void fillRect(int x, int y, int w, int h, uint32_t wirePixel);
    // Copies w x h packed wire pixels to (x, y).
    void getRectFromBuffer(const uint8_t* src, int x, int y, int w, int h);

    int x() const { return fburh_.r.x; }
    int y() const { return fburh_.r.y; }
    int w() const { return fburh_.r.w; }
    int h() const { return fburh_.r.h; }

    UpdaterHost* host_;
    _rfbFramebufferUpdateRectHeader fburh_;
    px::Target px_;

private:
    const FrameBuffer* targetFb_ = nullptr;  // the frame buffer px_ was taken from and checked against
    bool noted_ = false;                     // the first-update progress was noted for this rectangle
};

}  // namespace ql
