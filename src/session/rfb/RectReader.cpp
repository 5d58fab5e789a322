/*
 * Holds the steps that rectangle decoders share: header parsing, the check of the target, drawing
 * and completion. A decoder calls refreshTarget before it draws, which loads the current layout
 * into px_; fillRect and getRectFromBuffer then write through that layout without checking bounds
 * again. A rectangle ends through finish, or through fail with a stream error.
 */
#include "session/rfb/RectReader.h"

namespace ql {

_rfbFramebufferUpdateRectHeader _rfbFramebufferUpdateRectHeader::read(const uint8_t* p) {
    _rfbFramebufferUpdateRectHeader h;
    h.r.x = rfbwire::get16(p);
    h.r.y = rfbwire::get16(p + 2);
    h.r.w = rfbwire::get16(p + 4);
    h.r.h = rfbwire::get16(p + 6);
    h.encoding = int32_t(rfbwire::get32(p + 8));
    return h;
}

RectReader* RectReader::initReader(const _rfbFramebufferUpdateRectHeader& h, int32_t encoding) {
    fburh_ = h;
    fburh_.encoding = encoding;
    setState(0);
    noted_ = false;
    // Forgetting the buffer forces a full bounds check for the new rectangle, even when the frame
    // buffer is unchanged.
    targetFb_ = nullptr;
    return this;
}

bool RectReader::consumeBytes(const uint8_t*, int32_t) {
    finish();
    return true;
}

bool RectReader::refreshTarget() {
    FrameBuffer* fb = host_ ? host_->frameBuffer() : nullptr;
    if (!fb) return fail("No frame buffer");
    // The layout changes only with the frame buffer's size (its memory is replaced then);
    // while it stays, the rectangle checked at the first step still fits.
    if (fb == targetFb_ && fb->buffer() == px_.fb && fb->width() == px_.width && fb->height() == px_.height) return true;
    // Cleared first, so that a failed check leaves nothing remembered and the next step checks
    // again.
    targetFb_ = nullptr;
    px_ = px::targetOf(*fb);
    if (writesPixels() && !px_.contains(x(), y(), w(), h())) return fail("Rectangle outside the frame buffer");
    targetFb_ = fb;
    return true;
}

void RectReader::finish() {
    setState(kStateDone);
    setExpectedLength(0);
}

void RectReader::noteFirstGraphicUpdate() {
    if (noted_) return;  // once per rectangle is enough
    noted_ = true;
    if (host_ && !host_->firstFullRectDecoded() && !host_->getFirstGrapicUpdateBeingReceived())
        host_->setFirstGraphicUpdateBeingReceived(true);
}

bool RectReader::fail(const char* text) {
    streamError(text);
    return false;
}

void RectReader::fillRect(int fx, int fy, int fw, int fh, uint32_t v) {
    px::withKind(px_.kind, [&](auto P) {
        using PX = decltype(P);
        // The wire value is resolved once, so a colour table is consulted once for the whole
        // rectangle.
        PX::fill(px_.at(fx, fy), px_.stride, fw, fh, PX::resolve(v, px_));
    });
}

void RectReader::getRectFromBuffer(const uint8_t* src, int fx, int fy, int fw, int fh) {
    px::withKind(px_.kind, [&](auto P) {
        using PX = decltype(P);
        uint8_t* d = px_.at(fx, fy);
        const size_t srcRow = size_t(fw) * PX::kWire;
        for (int r = 0; r < fh; ++r, d += px_.stride, src += srcRow) PX::copyRow(d, src, fw, px_);
    });
}

}  // namespace ql
