// Tight (7): solid fills, zlib data on four server-selected streams with the copy,
// palette and gradient filters, short uncompressed data, and JPEG blocks.
//
// TightDecoder is a self-contained state machine: every state is handed exactly the bytes
// it asked for and returns how many it needs next, so it fits the DataConsumer contract
// without buffering of its own. It writes straight into the frame buffer through the
// pixel helpers (8-bit pixels through the low-colour table or the colour map).
// TightReader is the rectangle reader around it; the decoder and its four zlib streams
// live as long as the reader (the server keeps its compressors across desktop-size
// changes, so the streams survive them too).
#pragma once

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "session/rfb/RectReader.h"
#include "session/rfb/RectReaderInflater.h"

namespace ql {

// The decoder's view of the client pixel format (host order).
struct _RFB_PIXEL_FORMAT {
    uint32_t bpp = 0;
    uint32_t depth = 0;
    uint32_t max_r = 0, max_g = 0, max_b = 0;
    uint32_t shift_r = 0, shift_g = 0, shift_b = 0;
};

class TightDecoder {
public:
    // Control-byte forms (high four bits).
    static constexpr uint8_t kFill = 0x08;
    static constexpr uint8_t kJpeg = 0x09;
    static constexpr uint8_t kMaxSubencoding = 0x09;
    static constexpr uint8_t kExplicitFilter = 0x04;
    // Filters.
    enum Filter : uint8_t { kCopy = 0, kPalette = 1, kGradient = 2 };
    // Data shorter than this travels uncompressed.
    static constexpr uint32_t kMinToCompress = 12;
    // Largest JPEG block accepted (the compact length can say at most 4 MB).
    static constexpr uint32_t kMaxCompactLength = (1u << 22) - 1;

    TightDecoder();
    ~TightDecoder();
    TightDecoder(const TightDecoder&) = delete;
    TightDecoder& operator=(const TightDecoder&) = delete;

    // Destination of the next steps. The frame buffer's memory may move between calls
    // (desktop-size change), so the reader sets it before every step. False (with
    // error()) for a layout or format the decoder cannot write.
    bool setFramebuffer(const px::Target& target, const _RFB_PIXEL_FORMAT& pf);

    // Starts a rectangle: the bytes needed next (1, the control byte), or -1 when the
    // rectangle is not inside the frame buffer.
    int64_t beginRect(int x, int y, int w, int h);
    // Hands the bytes the previous step asked for to the current state. Returns the bytes
    // needed next, 0 when the rectangle is complete, -1 on error (see error()).
    int64_t feed(const uint8_t* bytes, size_t len);

    const std::string& error() const { return error_; }
    bool streamActive(int i) const { return zstream_[i] != nullptr; }
    bool packedPixels() const { return packed_; }
    int bytesPerPixel() const { return bytesPerPixel_; }
    bool inRect() const { return state_ != State::None; }

private:
    enum class State { None, Control, FillColour, FilterId, PaletteSize, Palette, Length1, Length2, Length3, Data, RawData };

    int64_t fail(std::string text);
    int64_t controlByte(uint8_t b);
    int64_t filterId(uint8_t b);
    int64_t dataSizeRule();
    int64_t expectLength();
    int64_t zlibData(const uint8_t* b, size_t n);
    int64_t jpegData(const uint8_t* b, size_t n);
    uint32_t readPixel(const uint8_t* p) const;
    // Runs the current filter over uncompressed data of uncompressed_ bytes.
    bool applyFilter(const uint8_t* data);
    template <class PX> bool filterFor(const uint8_t* data);
    template <class PX> void copyRows(const uint8_t* data);
    template <class PX> bool paletteRows(const uint8_t* data);
    template <class PX> void gradientRows(const uint8_t* data);
    void fillRect(uint32_t wirePixel);
    bool decodeJpeg(const uint8_t* data, size_t len);
    // After a JPEG block decoded straight into 32-bit pixels: the byte libjpeg filled in
    // each pixel is cleared, as the other encodings leave it.
    void clearFillerBytes();
    void storeJpegRow(const uint8_t* rgb, int row);

    State state_ = State::None;
    std::unique_ptr<RectReaderInflater> zstream_[4];
    int zlibStreamId_ = -1;
    bool jpegExpected_ = false;

    px::Target t_;
    _RFB_PIXEL_FORMAT pf_;
    bool packed_ = false;
    int bytesPerPixel_ = 4;

    int rx_ = 0, ry_ = 0, rw_ = 0, rh_ = 0;
    uint8_t filterId_ = kCopy;
    int numColors_ = 0;
    uint32_t palette_[256] = {};
    uint32_t compressedSize_ = 0;
    uint32_t uncompressedSize_ = 0;
    std::string error_ = "No error";
    std::vector<uint8_t> scratch_;  // inflated data; grows, reused
    std::vector<uint8_t> rgb_;      // one JPEG row
    std::vector<JSAMPROW> jpegRows_;  // frame-buffer rows a JPEG block is decoded into

    // JPEG decompressor; errors come back through a longjmp, never an exit.
    struct JpegError {
        jpeg_error_mgr mgr;
        std::jmp_buf jump;
        char message[JMSG_LENGTH_MAX];
    };
    jpeg_decompress_struct cinfo_{};
    JpegError jerr_{};
    bool jpegCreated_ = false;
    J_COLOR_SPACE jpegDirect_ = JCS_UNKNOWN;
};

class TightReader : public RectReader {
public:
    using RectReader::RectReader;

    RectReader* initReader(const _rfbFramebufferUpdateRectHeader& h, int32_t encoding) override;
    bool consumeBytes(const uint8_t* bytes, int32_t len) override;
    // The frame buffer was resized: its layout is taken afresh at the next step; the zlib
    // streams are kept, since the server goes on using its compressors.
    void frameBufferResized() override {}

    const TightDecoder& decoder() const { return decoder_; }

    // The decoder's pixel format for a client pixel format.
    static _RFB_PIXEL_FORMAT formatOf(const _rfbPixelFormat& f);

private:
    bool step(int64_t need);

    TightDecoder decoder_;
};

}  // namespace ql
