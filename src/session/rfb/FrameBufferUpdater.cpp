/*
 * Turns the server's byte stream into messages and rectangles with a state machine: each state
 * sets how many bytes it needs, and consumeBytes gets them and picks the next state. A return of
 * true means the bytes are used up; false leaves them to be read again by the next state, which is
 * how a header is read from its type byte on. Rectangle data goes through startRect, the reader of
 * the encoding and finishRect, which counts rectangles down and tells the host. The current
 * rectangle header, the rectangle count and the active reader are shared between these steps.
 */
#include "session/rfb/FrameBufferUpdater.h"

#include <algorithm>

#include "session/rfb/CopyRectReader.h"
#include "session/rfb/HextileReader.h"
#include "session/rfb/MacContinuousUpdatesReader.h"
#include "session/rfb/MacMultiMonitorReader.h"
#include "session/rfb/RawReader.h"
#include "session/rfb/RichCursorReader.h"
#include "session/rfb/RreReader.h"
#include "session/rfb/TightReader.h"
#include "session/rfb/ZlibHexReader.h"
#include "session/rfb/ZlibReader.h"
#include "session/rfb/ZrleReader.h"

namespace ql {

namespace {
// ISO 8859-1 (the RFB text encoding) to UTF-8.
std::string latin1ToUtf8(const uint8_t* p, size_t n) {
    // Each byte is a code point up to U+00FF, so it becomes one or two UTF-8 bytes: 0xE9 gives
    // 0xC3 0xA9. The reserved size is exact for plain ASCII, and other text may double it.
    std::string s;
    s.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        if (p[i] < 0x80) {
            s.push_back(char(p[i]));
        } else {
            s.push_back(char(0xC0 | (p[i] >> 6)));
            s.push_back(char(0x80 | (p[i] & 0x3F)));
        }
    }
    return s;
}
constexpr uint32_t kSkipChunk = 64 * 1024;
}  // namespace

// Encodings registered here must also be listed in readsEncoding, which answers without an
// instance. The last call leaves the object waiting for the first message type.
FrameBufferUpdater::FrameBufferUpdater(UpdaterHost* host) : DataConsumer(host), host_(host) {
    using namespace rfb;
    addReader(std::make_unique<RawReader>(host), {kEncodingRaw});
    addReader(std::make_unique<CopyRectReader>(host), {kEncodingCopyRect});
    addReader(std::make_unique<RreReader>(host), {kEncodingRRE});
    addReader(std::make_unique<HextileReader>(host), {kEncodingHextile});
    addReader(std::make_unique<ZlibReader>(host), {kEncodingZlib});
    addReader(std::make_unique<ZlibHexReader>(host), {kEncodingZlibHex});
    addReader(std::make_unique<ZrleReader>(host), {kEncodingZRLE});
    addReader(std::make_unique<TightReader>(host), {kEncodingTight});
    // One reader serves both cursor encodings; startRect passes the encoding to initReader, so the
    // reader can tell them apart.
    addReader(std::make_unique<RichCursorReader>(host), {kEncodingRichCursor, kEncodingXCursor});
    addReader(std::make_unique<MacContinuousUpdatesReader>(host), {kEncodingMacContinuousUpdates});
    addReader(std::make_unique<MacMultiMonitorReader>(host), {kEncodingMacMultiMonitor});
    expectMessage();
}

FrameBufferUpdater::~FrameBufferUpdater() = default;

// Replacing an encoding's reader only changes the lookup: the old reader stays owned in readers_,
// so pointers to it remain valid, and it still hears of resizes. The returned pointer is not an
// owning one.
RectReader* FrameBufferUpdater::addReader(std::unique_ptr<RectReader> reader, std::initializer_list<int32_t> encodings) {
    RectReader* r = reader.get();
    for (int32_t e : encodings) {
        auto it = std::find_if(byEncoding_.begin(), byEncoding_.end(), [&](auto& p) { return p.first == e; });
        if (it != byEncoding_.end()) it->second = r;
        else byEncoding_.emplace_back(e, r);
    }
    readers_.push_back(std::move(reader));
    return r;
}

// Returns null for an encoding without a reader, pseudo-encodings included; startRect handles
// those before it looks here.
RectReader* FrameBufferUpdater::readerFor(int32_t encoding) const {
    for (auto& [e, r] : byEncoding_)
        if (e == encoding) return r;
    return nullptr;
}

// Keep this list in step with the constructor's readers and the cases of startRect. Readers added
// later to one instance do not show here.
bool FrameBufferUpdater::readsEncoding(int32_t encoding) {
    using namespace rfb;
    switch (encoding) {
        case kEncodingRaw:
        case kEncodingCopyRect:
        case kEncodingRRE:
        case kEncodingHextile:
        case kEncodingZlib:
        case kEncodingTight:
        case kEncodingZlibHex:
        case kEncodingZRLE:
        case kEncodingRichCursor:
        case kEncodingXCursor:
        case kEncodingMacContinuousUpdates:
        case kEncodingMacMultiMonitor:
        // pseudo-encodings without data (see startRect)
        case kEncodingPointerPos:
        case kEncodingMacCursorPos:
        case kEncodingLastRect:
        case kEncodingNewFBSize:
        case kEncodingMediaKeys: return true;
        default: return false;
    }
}

void FrameBufferUpdater::expectMessage() {
    setState(kMessageType);
    setExpectedLength(1);
}

bool FrameBufferUpdater::consumeBytes(const uint8_t* b, int32_t len) {
    switch (state()) {
        case kMessageType:
            type_ = b[0];
            switch (type_) {
                case rfb::kFramebufferUpdate:
                    setState(kUpdateHeader);
                    setExpectedLength(4);
                    // The type byte is not used up, so the four bytes asked for include it and the
                    // rectangle count sits at offset 2.
                    return false;
                case rfb::kSetColourMapEntries:
                    setState(kColourMapHeader);
                    setExpectedLength(6);
                    return false;
                // A bell is one byte long, so the state and the expected length already fit the
                // next message.
                case rfb::kBell: return true;
                case rfb::kServerCutText:
                    setState(kCutTextHeader);
                    setExpectedLength(8);
                    return false;
                default:
                    // The length of an unknown message cannot be known, so there is no way to find
                    // where the next one starts.
                    streamError(kUnknownMessageText);
                    if (host_) host_->disableCursorEncodings();
                    return true;
            }
        case kUpdateHeader:
            fbum_.type = b[0];
            fbum_.pad = b[1];
            fbum_.nRects = rfbwire::get16(b + 2);
            rectsLeft_ = fbum_.nRects;
            if (host_) host_->startedReceivingUpdate();
            if (rectsLeft_ > 0) {
                setState(kRectHeader);
                setExpectedLength(12);
            } else {
                // An update without rectangles never reaches finishRect, so its end is reported
                // here. It does not count as the first update.
                expectMessage();
                if (host_) host_->finishedReceivingUpdate();
            }
            return true;
        case kRectHeader: return startRect(b);
        case kRectData: {
            // No reader means a pseudo-encoding without data, and a reader may already be done
            // after initReader. Either way no byte belongs to this rectangle, so false is
            // returned.
            if (!rectReader_ || rectReader_->state() == kStateDone) return finishRect(false);
            const bool used = rectReader_->consumeBytes(b, len);
            // The reader's failure is copied to this object, whose own state would otherwise still
            // say that rectangle data is awaited.
            if (rectReader_->state() == kStateFailed) {
                setState(kStateFailed);
                return used;
            }
            if (rectReader_->state() != kStateDone) {
                // The active reader gets its bytes through this object, so its wish for the next
                // length has to be passed on after each step.
                setExpectedLength(rectReader_->expectedLength());
                return used;
            }
            return finishRect(used);
        }
        case kCutTextHeader: {
            const uint32_t n = rfbwire::get32(b + 4);
            // A text of exactly kMaxCutText bytes is still accepted. A longer one is dropped in
            // chunks, so the whole of it never has to be held: 16777217 bytes go as 256 chunks of
            // 65536 and a last one of 1.
            if (n > kMaxCutText) {
                cutTextLeft_ = n;
                setState(kCutTextSkip);
                setExpectedLength(std::min(cutTextLeft_, kSkipChunk));
            } else {
                setState(kCutText);
                setExpectedLength(n);
            }
            return true;
        }
        case kCutText:
            if (host_) host_->copyText(latin1ToUtf8(b, size_t(len)));
            expectMessage();
            return true;
        case kCutTextSkip:
            // The length asked for is never more than what is left, so this unsigned count ends at
            // exactly zero.
            cutTextLeft_ -= uint32_t(len);
            if (cutTextLeft_ == 0) expectMessage();
            else setExpectedLength(std::min(cutTextLeft_, kSkipChunk));
            return true;
        case kColourMapHeader:
            cme_.type = b[0];
            cme_.pad = b[1];
            cme_.firstColour = rfbwire::get16(b + 2);
            cme_.nColours = rfbwire::get16(b + 4);
            // The table has 256 entries: first colour 250 with 6 colours just fits, with 7 it is
            // refused. handleColorMapEntryData relies on this check and has none of its own.
            if (uint32_t(cme_.firstColour) + cme_.nColours > 256) {
                streamError("Colour map index out of range");
                return true;
            }
            setState(kColourMapData);
            setExpectedLength(int64_t(6) * cme_.nColours);
            return true;
        case kColourMapData:
            handleColorMapEntryData(b);
            expectMessage();
            return true;
        default: streamError("Bad decoder state"); return true;
    }
}

bool FrameBufferUpdater::startRect(const uint8_t* b) {
    using namespace rfb;
    fburh_ = _rfbFramebufferUpdateRectHeader::read(b);
    setState(kRectData);
    // A null reader tells the kRectData step that the rectangle has no data; the pseudo-encoding
    // cases below leave it so.
    rectReader_ = nullptr;
    const _rfbRectangle& r = fburh_.r;
    switch (fburh_.encoding) {
        case kEncodingPointerPos:
        case kEncodingMacCursorPos:
            if (host_) host_->setCursorLocation(r.x, r.y);
            break;
        // finishRect takes one off the count, so 1 here makes this rectangle the last, whatever
        // number the update header announced.
        case kEncodingLastRect: rectsLeft_ = 1; break;
        case kEncodingNewFBSize:
            // The new size must be in place before the views are reset and the readers are told,
            // and before any later rectangle is checked against the frame buffer.
            if (!host_ || !host_->setFrameBufferSize(r.w, r.h)) {
                streamError("Bad desktop size");
                return true;
            }
            host_->resetView();
            for (auto& rd : readers_) rd->frameBufferResized();
            break;
        case kEncodingMediaKeys:
            if (host_) host_->setSupportsMediaKeys();
            break;
        default: {
            RectReader* reader = readerFor(fburh_.encoding);
            if (!reader) {
                streamError("Unknown encoding");
                return true;
            }
            // Only readers that write pixels are held to the frame buffer's bounds. In a buffer
            // 1920 wide, x 1900 with width 20 passes and width 21 is refused. The sums are made in
            // int, so they do not wrap at 16 bits.
            if (reader->writesPixels()) {
                FrameBuffer* fb = host_ ? host_->frameBuffer() : nullptr;
                if (!fb || int(r.x) + r.w > fb->width() || int(r.y) + r.h > fb->height()) {
                    streamError("Rectangle outside the frame buffer");
                    return true;
                }
            }
            rectReader_ = reader->initReader(fburh_, fburh_.encoding);
            if (rectReader_->state() == kStateFailed) {
                setState(kStateFailed);
                return true;
            }
            setExpectedLength(rectReader_->expectedLength());
            return true;
        }
    }
    // Zero bytes are asked for so that the kRectData step still runs and finishRect counts this
    // rectangle.
    setExpectedLength(0);
    return true;
}

// The result is passed through unchanged: it says whether the reader used the bytes just given.
// The next state is set before the host is called.
bool FrameBufferUpdater::finishRect(bool result) {
    --rectsLeft_;
    if (rectsLeft_ > 0) {
        setState(kRectHeader);
        setExpectedLength(12);
    } else {
        expectMessage();
    }
    if (host_ && host_->connected()) {
        if (FrameBuffer* fb = host_->frameBuffer()) {
            // Clipped to the frame buffer: pseudo-rectangles (cursor shapes, positions) carry
            // places and sizes of their own.
            const int x0 = std::min<int>(fburh_.r.x, fb->width()), y0 = std::min<int>(fburh_.r.y, fb->height());
            // In a buffer 800 wide, x 790 with width 32 is cut to 10, and x 900 becomes 800 with
            // width 0. Adding 0 makes the field an int, since std::min needs both arguments of one
            // type.
            const FbRect r{x0, y0, std::min(fburh_.r.w + 0, fb->width() - x0), std::min(fburh_.r.h + 0, fb->height() - y0)};
            // The copy comes before the report because the views draw from it when it is in use.
            if (fb->didAllocateCompatibleBuffer()) fb->copyRectToCompatibleBuffer(r);
            host_->updateScreenViewsWithRect(r);
        }
    }
    if (rectsLeft_ <= 0 && host_) {
        host_->finishedReceivingUpdate();
        if (!gotFirstUpdate_) {
            gotFirstUpdate_ = true;
            host_->gotFirstUpdate();
        }
    }
    return result;
}

void FrameBufferUpdater::handleColorMapEntryData(const uint8_t* b) {
    FrameBuffer* fb = host_ ? host_->frameBuffer() : nullptr;
    if (!fb) return;
    const int c = fb->clientBitsPerComponent();
    uint32_t* table = fb->colorMapTable();
    for (int i = 0; i < cme_.nColours; ++i, b += 6) {
        const uint32_t r = b[0], g = b[2], bl = b[4];  // high byte of each 16-bit component
        // With 8 bits per component red moves up by 16 and green by 8, so 0x12, 0x34, 0x56 become
        // 0x123456.
        table[cme_.firstColour + i] = r << (2 * c) | g << c | bl;
    }
}

}  // namespace ql
