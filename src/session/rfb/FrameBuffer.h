// The remote screen's pixels of one session, in the client pixel format the handshake
// asked the server for, plus a 32-bit copy (blue, green, red, 0 in memory) only for the
// formats the drawing cannot read directly. Decoders write on the session's worker thread; the
// tiles read on the main thread without a lock (a half-updated rectangle is redrawn by its
// next update). Resizes run on the main thread while the worker waits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "session/rfb/RfbTypes.h"

namespace ql {

// A rectangle in frame-buffer pixels.
struct FbRect {
    int x = 0;
    int y = 0;
    int w = 0;
    int h = 0;
    bool empty() const { return w <= 0 || h <= 0; }
    bool operator==(const FbRect&) const = default;
};

// How a pixel travels on the wire and how it is stored.
enum class PixelKind : uint8_t {
    P32,     // 4 bytes on the wire, stored as they are
    P16,     // 2 bytes on the wire, stored as they are (5-5-5), 32-bit copy kept
    P8True,  // 1 byte on the wire, stored as 1 byte through the low-colour table, 32-bit copy kept
    P8Map,   // 1 byte on the wire, a colour-map index, stored as the 32-bit map entry
};

// A screenshot: width x height pixels, each 0x00RRGGBB.
struct FrameBufferImage {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;
};

class FrameBuffer {
public:
    // Largest frame buffer accepted from a server (covers an 8K screen).
    static constexpr int kMaxDimension = 16384;
    static constexpr int64_t kMaxPixels = int64_t(1) << 25;

    // Components of a 16-bit 5-5-5 pixel widened to 8 bits.
    struct Rgb {
        uint64_t red = 0, green = 0, blue = 0;
    };

    // True when the format and size can be held (8, 16 or 32 bits per pixel, the size
    // within the limits); otherwise `why` says what is wrong.
    static bool isSupported(const _rfbServerInitMsg& sim, std::string* why = nullptr);
    static bool sizeIsSane(int w, int h);

    // Throws std::invalid_argument when !isSupported(sim).
    FrameBuffer(std::string name, const _rfbServerInitMsg& sim);
    FrameBuffer(const FrameBuffer&) = delete;
    FrameBuffer& operator=(const FrameBuffer&) = delete;

    // (Re)creates zero-filled pixel memory of w x h (and the 32-bit copy when the format
    // needs one). Returns false, changing nothing, when the size is beyond the limits.
    bool setFrameBufferSize(int w, int h);
    bool resetFrameBuffer(int w, int h);

    // Brings the 32-bit copy up to date for a rectangle (clipped to the frame buffer).
    void copyRectToCompatibleBuffer(const FbRect& r);
    bool didAllocateCompatibleBuffer() const { return allocatedCompatibleBuffer_; }

    static Rgb rgb16_to_rgb32(uint16_t v);

    // The whole screen as the drawing shows it.
    FrameBufferImage takeScreenshot() const;

    const std::string& name() const { return name_; }
    void setName(std::string n) { name_ = std::move(n); }
    const _rfbServerInitMsg& sim() const { return sim_; }
    const _rfbPixelFormat& format() const { return sim_.format; }
    int width() const { return sim_.framebufferWidth; }
    int height() const { return sim_.framebufferHeight; }

    int serverBytesPerPixel() const { return serverBpp_; }
    int clientBytesPerPixel() const { return clientBpp_; }
    int clientBitsPerPixel() const { return clientBpp_ * 8; }
    int clientBitsPerComponent() const { return clientBitsPerComponent_; }
    void setClientBitsPerComponent(int b) { clientBitsPerComponent_ = b; }
    PixelKind pixelKind() const { return kind_; }
    size_t bytesPerRow() const { return size_t(width()) * size_t(clientBpp_); }

    uint8_t* buffer() { return buffer_.data(); }
    const uint8_t* buffer() const { return buffer_.data(); }
    size_t bufferLength() const { return buffer_.size(); }
    uint8_t* buffer_src() { return bufferSrc_.data(); }
    const uint8_t* buffer_src() const { return bufferSrc_.data(); }
    // What the tiles draw from: the 32-bit copy when in use, else the client buffer.
    const uint8_t* drawingPixels() const { return allocatedCompatibleBuffer_ ? bufferSrc_.data() : buffer_.data(); }

    // 256 entries each: the colour map (red << 16 | green << 8 | blue for the colour-map
    // format) and the translation of 8-bit true-colour wire pixels.
    uint32_t* colorMapTable() { return colorMap_.data(); }
    const uint32_t* colorMapTable() const { return colorMap_.data(); }
    uint16_t* lowColorMapTable() { return lowColorMap_.data(); }
    const uint16_t* lowColorMapTable() const { return lowColorMap_.data(); }

    void initLowColorMap();

private:
    void initBuffer();
    uint32_t widen(const uint8_t* p) const;

    std::string name_;
    _rfbServerInitMsg sim_;
    std::vector<uint8_t> buffer_;
    std::vector<uint8_t> bufferSrc_;
    std::array<uint32_t, 256> colorMap_{};
    std::array<uint16_t, 256> lowColorMap_{};
    std::array<uint32_t, 256> lowTo32_{};  // stored 8-bit true-colour byte -> 0x00RRGGBB
    bool allocatedCompatibleBuffer_ = false;
    bool didAllocateBuffer_ = false;
    int serverBpp_ = 4;
    int clientBpp_ = 4;
    int clientBitsPerComponent_ = 8;
    PixelKind kind_ = PixelKind::P32;
};

}  // namespace ql
