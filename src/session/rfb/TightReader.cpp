/*
 * Decodes Tight rectangles, whose data is a solid colour, a JPEG image or filtered pixels, raw or
 * zlib-compressed. TightReader hands the current frame buffer to TightDecoder before each step and
 * turns its answer into an expected length, a finish or a stream error. The decoder is a state
 * machine: feed takes exactly the bytes asked for last and returns the next count, 0 when the
 * rectangle is done, or -1 with the text in error_. Its zlib streams carry over between rectangles
 * until a control byte resets them.
 */
#include "session/rfb/TightReader.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cstring>

#include "platform/SysLog.h"

namespace ql {

namespace {
// The three colour bytes of a 32-bit pixel in memory, the fourth cleared.
constexpr uint8_t kLowThreeBytes[4] = {0xFF, 0xFF, 0xFF, 0x00};
}  // namespace

// The error manager sits at the start of TightDecoder::JpegError, so the library's error
// pointer leads back to the jump buffer and the message space.
struct TightJpegHooks {
    template <class E>
    static void install(E& e) {
        jpeg_std_error(&e.mgr);
        e.mgr.error_exit = [](j_common_ptr cinfo) {
            E* self = reinterpret_cast<E*>(cinfo->err);
            (*cinfo->err->format_message)(cinfo, self->message);
            // The library requires that error_exit does not return, so control jumps to the setjmp
            // set last in decodeJpeg, which must still be running.
            std::longjmp(self->jump, 1);
        };
        // Warnings (corrupt data the library can recover from) are not printed.
        e.mgr.output_message = [](j_common_ptr) {};
        e.message[0] = 0;
    }
};

TightDecoder::TightDecoder() {
    TightJpegHooks::install(jerr_);
}

TightDecoder::~TightDecoder() {
    if (jpegCreated_) jpeg_destroy_decompress(&cinfo_);
}

// Keeps the text for the reader and returns the -1 that feed passes on. With the state at None,
// further feeding fails until beginRect starts a new rectangle.
int64_t TightDecoder::fail(std::string text) {
    error_ = std::move(text);
    state_ = State::None;
    return -1;
}

// On success this touches only the target, the format and values derived from it, so it can run
// between the steps of a rectangle without losing progress.
bool TightDecoder::setFramebuffer(const px::Target& target, const _RFB_PIXEL_FORMAT& pf) {
    if (!target.fb && target.width > 0 && target.height > 0) {
        fail("Incorrect framebuffer attributes");
        return false;
    }
    if (pf.bpp != 8 && pf.bpp != 16 && pf.bpp != 32) {
        fail("Invalid bits-per-pixel value in pixel format");
        return false;
    }
    if (pf.depth < 1 || pf.depth > pf.bpp) {
        fail("Invalid color depth in pixel format");
        return false;
    }
    // A shift below bpp is also below 32, which keeps the 32-bit shifts in readPixel and the
    // filters defined.
    if (pf.shift_r >= pf.bpp || pf.shift_g >= pf.bpp || pf.shift_b >= pf.bpp) {
        fail("Invalid colour shift in pixel format");
        return false;
    }
    t_ = target;
    pf_ = pf;
    // Here the fourth byte of a pixel carries no colour, so pixels travel as 3 bytes in the order
    // red, green, blue, whatever the shifts are.
    packed_ = pf.bpp == 32 && pf.depth == 24 && pf.max_r == 255 && pf.max_g == 255 && pf.max_b == 255;
    bytesPerPixel_ = packed_ ? 3 : int(pf.bpp / 8);
    return true;
}

// The drawing methods rely on this bounds check and do not repeat it; the 64-bit sums cannot wrap.
// The answer 1 asks for the control byte.
int64_t TightDecoder::beginRect(int x, int y, int w, int h) {
    rx_ = x;
    ry_ = y;
    rw_ = w;
    rh_ = h;
    if (x < 0 || y < 0 || w < 0 || h < 0 || int64_t(x) + w > t_.width || int64_t(y) + h > t_.height)
        return fail("Rectangle out of the framebuffer bounds (" + std::to_string(x) + "," + std::to_string(y) + " " +
                    std::to_string(w) + "x" + std::to_string(h) + ")");
    state_ = State::Control;
    return 1;
}

uint32_t TightDecoder::readPixel(const uint8_t* p) const {
    switch (bytesPerPixel_) {
        case 3: return uint32_t(p[0]) << pf_.shift_r | uint32_t(p[1]) << pf_.shift_g | uint32_t(p[2]) << pf_.shift_b;
        case 4: return px::loadLE<uint32_t>(p);
        case 2: return px::loadLE<uint16_t>(p);
        default: return *p;
    }
}

// The caller must pass the count that the previous step returned: the cases for small fields index
// b without looking at n.
int64_t TightDecoder::feed(const uint8_t* b, size_t n) {
    switch (state_) {
        case State::None: return fail("Invalid decoder state");
        case State::Control: return controlByte(b[0]);
        case State::FillColour:
            fillRect(readPixel(b));
            state_ = State::None;
            return 0;
        case State::FilterId: return filterId(b[0]);
        case State::PaletteSize:
            // The byte holds the count less one, so 0 to 255 stands for 1 to 256 colours.
            numColors_ = int(b[0]) + 1;
            state_ = State::Palette;
            return int64_t(numColors_) * bytesPerPixel_;
        case State::Palette:
            for (int i = 0; i < numColors_; ++i) palette_[i] = readPixel(b + size_t(i) * bytesPerPixel_);
            return dataSizeRule();
        case State::Length1:
            // The length comes lowest bits first, as 7, 7 and 8 bits, with bit 7 of the first two
            // bytes announcing another. For example 0x90 0x4E gives 16 + (78 << 7) = 10000.
            compressedSize_ = b[0] & 0x7F;
            if (b[0] & 0x80) {
                state_ = State::Length2;
                return 1;
            }
            return expectLength();
        case State::Length2:
            compressedSize_ |= uint32_t(b[0] & 0x7F) << 7;
            if (b[0] & 0x80) {
                state_ = State::Length3;
                return 1;
            }
            return expectLength();
        case State::Length3:
            compressedSize_ |= uint32_t(b[0]) << 14;
            return expectLength();
        case State::Data: return jpegExpected_ ? jpegData(b, n) : zlibData(b, n);
        case State::RawData:
            state_ = State::None;
            if (!applyFilter(b)) return -1;
            return 0;
    }
    return fail("Invalid decoder state");
}

// The low four bits reset zlib streams, even when the rectangle itself is a fill or a JPEG; the
// high four bits choose how the data is coded.
int64_t TightDecoder::controlByte(uint8_t b) {
    for (int i = 0; i < 4; ++i)
        if (b & (1 << i)) zstream_[i].reset();
    jpegExpected_ = false;
    compressedSize_ = 0;
    zlibStreamId_ = -1;
    const uint8_t sub = b >> 4;
    if (sub == kFill) {
        numColors_ = 1;
        state_ = State::FillColour;
        return bytesPerPixel_;
    }
    if (sub == kJpeg) {
        jpegExpected_ = true;
        numColors_ = -2;
        state_ = State::Length1;
        return 1;
    }
    if (sub > kMaxSubencoding) return fail("Invalid sub-encoding in Tight-encoded data");
    zlibStreamId_ = sub & 3;
    if (sub & kExplicitFilter) {
        state_ = State::FilterId;
        return 1;
    }
    // Set here because no filter byte follows; otherwise the filter of an earlier rectangle would
    // still apply.
    filterId_ = kCopy;
    numColors_ = 0;
    return dataSizeRule();
}

int64_t TightDecoder::filterId(uint8_t b) {
    switch (b) {
        case kPalette:
            filterId_ = kPalette;
            state_ = State::PaletteSize;
            return 1;
        case kCopy:
            filterId_ = kCopy;
            numColors_ = 0;
            return dataSizeRule();
        case kGradient:
            filterId_ = kGradient;
            numColors_ = -1;
            return dataSizeRule();
        default: return fail("Unrecognized filter ID");
    }
}

// Derives the decoded size and from it the form of the data: nothing when empty, plain bytes below
// kMinToCompress, otherwise a length and a zlib block. For example 20 x 10 pixels with a 2-colour
// palette take 3 bytes a row, 30 in all; with 3 colours they take 200.
int64_t TightDecoder::dataSizeRule() {
    const uint64_t pixels = uint64_t(rw_) * uint64_t(rh_);
    uint64_t size;
    if (filterId_ == kPalette) size = numColors_ > 2 ? pixels : uint64_t((rw_ + 7) / 8) * uint64_t(rh_);
    else size = pixels * uint64_t(bytesPerPixel_);
    uncompressedSize_ = uint32_t(size);  // bounded by the frame buffer (checked in beginRect)
    if (size == 0) {
        state_ = State::None;
        return 0;
    }
    if (size < kMinToCompress) {
        state_ = State::RawData;
        return int64_t(size);
    }
    state_ = State::Length1;
    return 1;
}

int64_t TightDecoder::expectLength() {
    state_ = State::Data;
    // No bytes follow a zero length, so the block is handled at once; returning 0 would tell the
    // reader that the rectangle is complete.
    if (compressedSize_ == 0) return jpegExpected_ ? jpegData(nullptr, 0) : zlibData(nullptr, 0);
    return compressedSize_;
}

// The output must have exactly the size that dataSizeRule found. Too little fails after the loop,
// and drainsEmpty catches too much, which also keeps the stream in step for the next rectangle
// that uses it.
int64_t TightDecoder::zlibData(const uint8_t* b, size_t n) {
    state_ = State::None;
    auto& zs = zstream_[zlibStreamId_ & 3];
    // A stream is created on first use and again after a reset; a fresh one has an empty
    // dictionary and expects a new zlib header.
    if (!zs) zs = std::make_unique<RectReaderInflater>();
    if (!zs->ensureInit()) {
        zs.reset();
        return fail("inflateInit() failed");
    }
    if (scratch_.size() < uncompressedSize_) scratch_.resize(uncompressedSize_);
    zs->setInput(b, n);
    size_t total = 0;
    while (total < uncompressedSize_) {
        const long got = zs->inflateSome(scratch_.data() + total, uncompressedSize_ - total);
        if (got < 0) return fail("inflate() failed: corrupt compressed data");
        // No output and no error means that the input or the stream has ended; the check after the
        // loop turns that into a failure.
        if (got == 0) break;
        total += size_t(got);
    }
    if (total < uncompressedSize_) return fail("Decompressed data size is less than expected");
    if (!zs->drainsEmpty()) return fail("Decompressed data size is more than expected");
    if (!applyFilter(scratch_.data())) return -1;
    return 0;
}

int64_t TightDecoder::jpegData(const uint8_t* b, size_t n) {
    state_ = State::None;
    if (rw_ == 0 || rh_ == 0) return 0;  // nothing to draw; the block is skipped
    if (!decodeJpeg(b, n)) {
        std::string why = jerr_.message[0] ? jerr_.message : "unusable image";
        return fail("Bad JPEG data: " + why);
    }
    return 0;
}

// ---- Filters ------------------------------------------------------------------------

bool TightDecoder::applyFilter(const uint8_t* data) {
    return px::withKind(t_.kind, [&](auto P) { return filterFor<decltype(P)>(data); });
}

template <class PX>
bool TightDecoder::filterFor(const uint8_t* data) {
    switch (filterId_) {
        case kPalette: return paletteRows<PX>(data);
        case kGradient: gradientRows<PX>(data); return true;
        default: copyRows<PX>(data); return true;
    }
}

template <class PX>
void TightDecoder::copyRows(const uint8_t* s) {
    uint8_t* row = t_.at(rx_, ry_);
    // Packed pixels must be rebuilt from their three bytes with the format's shifts; other formats
    // already have the wire layout that copyRow takes.
    if (packed_) {
        const uint32_t sr = pf_.shift_r, sg = pf_.shift_g, sb = pf_.shift_b;
        for (int y = 0; y < rh_; ++y, row += t_.stride) {
            uint8_t* d = row;
            for (int x = 0; x < rw_; ++x, s += 3, d += PX::kStore)
                PX::put(d, PX::resolve(uint32_t(s[0]) << sr | uint32_t(s[1]) << sg | uint32_t(s[2]) << sb, t_));
        }
        return;
    }
    const size_t srcRow = size_t(rw_) * PX::kWire;
    for (int y = 0; y < rh_; ++y, row += t_.stride, s += srcRow) PX::copyRow(row, s, rw_, t_);
}

template <class PX>
bool TightDecoder::paletteRows(const uint8_t* s) {
    using Stored = typename PX::Stored;
    // Locals only: stores into the frame buffer may alias any member, which the compiler
    // would otherwise read again after every pixel.
    const int w = rw_, h = rh_, colours = numColors_;
    const size_t stride = t_.stride;
    // Colours are converted to stored form once, so the loops only copy values; 256 entries cover
    // the largest count the size byte can give.
    Stored pal[256];
    for (int i = 0; i < colours; ++i) pal[i] = PX::resolve(palette_[i], t_);
    uint8_t* row = t_.at(rx_, ry_);
    if (colours <= 2) {
        // One bit a pixel, most significant first, each row on whole bytes. With a single
        // colour every bit that stands for a pixel must be 0.
        const size_t rowBytes = size_t(w + 7) / 8;
        if (colours == 1) {
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    if ((s[size_t(y) * rowBytes + size_t(x >> 3)] >> (7 - (x & 7))) & 1) {
                        error_ = "Palette index out of range";
                        return false;
                    }
            // Lets the two-colour loop load both entries without reading an unset one.
            pal[1] = pal[0];
        }
        const Stored p0 = pal[0], p1 = pal[1];
        // A row of 13 pixels has 1 whole byte and 5 pixels in the high bits of a second, whose low
        // 3 bits are ignored.
        const int whole = w / 8, rest = w % 8;
        for (int y = 0; y < h; ++y, row += stride, s += rowBytes) {
            uint8_t* d = row;
            const uint8_t* q = s;
            for (int b = 0; b < whole; ++b, ++q, d += 8 * PX::kStore) {
                const unsigned byte = *q;
                for (int k = 0; k < 8; ++k) PX::put(d + k * PX::kStore, (byte >> (7 - k)) & 1 ? p1 : p0);
            }
            if (rest) {
                const unsigned byte = *q;
                for (int k = 0; k < rest; ++k, d += PX::kStore) PX::put(d, (byte >> (7 - k)) & 1 ? p1 : p0);
            }
        }
        return true;
    }
    // One byte a pixel: every index must name a palette entry.
    const size_t count = size_t(w) * size_t(h);
    // Testing the largest index first keeps the drawing loop free of checks and rejects a bad
    // block before anything is drawn. An empty range has no largest element to read, hence the
    // count test.
    if (count > 0 && *std::max_element(s, s + count) >= colours) {
        error_ = "Palette index out of range";
        return false;
    }
    for (int y = 0; y < h; ++y, row += stride, s += w) {
        uint8_t* d = row;
        for (int x = 0; x < w; ++x, d += PX::kStore) PX::put(d, pal[s[x]]);
    }
    return true;
}

// Each colour value is sent as its difference from a prediction made from the left, upper and
// upper-left neighbours, so pixels must be decoded in order and the decoded row above kept.
// Neighbours outside the rectangle count as 0.
template <class PX>
void TightDecoder::gradientRows(const uint8_t* s) {
    const uint32_t max[3] = {packed_ ? 255u : pf_.max_r, packed_ ? 255u : pf_.max_g, packed_ ? 255u : pf_.max_b};
    const uint32_t shift[3] = {pf_.shift_r, pf_.shift_g, pf_.shift_b};
    std::vector<int32_t> prev(size_t(rw_) * 3, 0), cur(size_t(rw_) * 3, 0);
    uint8_t* row = t_.at(rx_, ry_);
    for (int y = 0; y < rh_; ++y, row += t_.stride) {
        uint8_t* d = row;
        for (int x = 0; x < rw_; ++x, d += PX::kStore, s += bytesPerPixel_) {
            uint64_t diff[3];
            if (packed_) {
                diff[0] = s[0];
                diff[1] = s[1];
                diff[2] = s[2];
            } else {
                const uint32_t pix = readPixel(s);
                // The shifted value may still hold bits of other colours above this one; with a
                // maximum such as 31, the remainder by 32 below removes them.
                for (int c = 0; c < 3; ++c) diff[c] = pix >> shift[c];
            }
            uint32_t v = 0;
            for (int c = 0; c < 3; ++c) {
                const int32_t left = x > 0 ? cur[size_t(x - 1) * 3 + c] : 0;
                const int32_t up = prev[size_t(x) * 3 + c];
                const int32_t upLeft = x > 0 ? prev[size_t(x - 1) * 3 + c] : 0;
                // For example left 200, up 180 and upLeft 100 predict 280, clamped to 255; a
                // difference of 10 then gives (10 + 255) % 256 = 9.
                const int32_t p = std::clamp(left + up - upLeft, 0, int32_t(max[c]));
                const uint32_t comp = uint32_t((diff[c] + uint64_t(p)) % (uint64_t(max[c]) + 1));
                cur[size_t(x) * 3 + c] = int32_t(comp);
                v |= comp << shift[c];
            }
            PX::put(d, PX::resolve(v, t_));
        }
        // The finished row becomes the row above; old values left in cur are overwritten from left
        // to right before they are read.
        std::swap(prev, cur);
    }
}

void TightDecoder::fillRect(uint32_t v) {
    if (rw_ == 0 || rh_ == 0) return;
    px::withKind(t_.kind, [&](auto P) {
        using PX = decltype(P);
        PX::fill(t_.at(rx_, ry_), t_.stride, rw_, rh_, PX::resolve(v, t_));
    });
}

// ---- JPEG ---------------------------------------------------------------------------

void TightDecoder::storeJpegRow(const uint8_t* rgb, int row) {
    px::withKind(t_.kind, [&](auto P) {
        using PX = decltype(P);
        uint8_t* d = t_.at(rx_, ry_ + row);
        const uint32_t sr = pf_.shift_r, sg = pf_.shift_g, sb = pf_.shift_b;
        if (packed_) {
            for (int x = 0; x < rw_; ++x, rgb += 3, d += PX::kStore)
                PX::put(d, PX::resolve(uint32_t(rgb[0]) << sr | uint32_t(rgb[1]) << sg | uint32_t(rgb[2]) << sb, t_));
            return;
        }
        const uint32_t mr = pf_.max_r, mg = pf_.max_g, mb = pf_.max_b;
        for (int x = 0; x < rw_; ++x, rgb += 3, d += PX::kStore) {
            // Scales 0 to 255 to the format's range with rounding: for a maximum of 31, a value of
            // 128 gives (3968 + 127) / 255 = 16.
            const uint32_t v = (mr * rgb[0] + 127) / 255 << sr | (mg * rgb[1] + 127) / 255 << sg | (mb * rgb[2] + 127) / 255 << sb;
            PX::put(d, PX::resolve(v, t_));
        }
    });
}

void TightDecoder::clearFillerBytes() {
    // Locals only (see paletteRows), so that the loop runs in wide steps.
    const int w = rw_, h = rh_;
    const size_t stride = t_.stride;
    // The mask value is 0x00FFFFFF, which on a little-endian host clears the byte at the highest
    // address of each pixel.
    const uint32_t keep = px::loadLE<uint32_t>(kLowThreeBytes);
    uint8_t* row = t_.at(rx_, ry_);
    for (int y = 0; y < h; ++y, row += stride) {
        int x = 0;
#if defined(__SSE2__)
        const __m128i keep4 = _mm_set1_epi32(int(keep));
        // Unaligned access is needed because a rectangle may start at any column; the loop after
        // this one takes the pixels that remain.
        for (; x + 4 <= w; x += 4) {
            __m128i* p = reinterpret_cast<__m128i*>(row + size_t(x) * 4);
            _mm_storeu_si128(p, _mm_and_si128(_mm_loadu_si128(p), keep4));
        }
#endif
        for (; x < w; ++x) {
            uint32_t v;
            std::memcpy(&v, row + size_t(x) * 4, 4);
            v &= keep;
            std::memcpy(row + size_t(x) * 4, &v, 4);
        }
    }
}

// One decompressor serves every image: once it exists, each failure path aborts the current image,
// which releases its memory but keeps the object usable for the next.
bool TightDecoder::decodeJpeg(const uint8_t* data, size_t len) {
    jerr_.message[0] = 0;
    if (!jpegCreated_) {
        cinfo_.err = &jerr_.mgr;
        // Creating the object can itself fail, before the main jump target below is set, so it
        // needs one of its own.
        if (setjmp(jerr_.jump)) return false;
        jpeg_create_decompress(&cinfo_);
        jpegCreated_ = true;
    }
    // Straight into the frame buffer when its memory order is one libjpeg writes. (Kept in
    // a member: nothing the code after the jump target reads may live in a local.)
    J_COLOR_SPACE& direct = jpegDirect_;
    direct = JCS_UNKNOWN;
    if (t_.kind == PixelKind::P32 && pf_.max_r == 255 && pf_.max_g == 255 && pf_.max_b == 255 && pf_.shift_g == 8) {
        // Shifts 16, 8, 0 put blue first in memory, which is BGRX; shifts 0, 8, 16 put red first,
        // which is RGBX. Other layouts go through rgb_ and storeJpegRow.
        if (pf_.shift_r == 16 && pf_.shift_b == 0) direct = JCS_EXT_BGRX;
        else if (pf_.shift_r == 0 && pf_.shift_b == 16) direct = JCS_EXT_RGBX;
    }
    // Buffers grow before the main jump target is set, so a library error cannot jump across a
    // resize.
    if (direct == JCS_UNKNOWN && rgb_.size() < size_t(rw_) * 3) rgb_.resize(size_t(rw_) * 3);
    if (direct != JCS_UNKNOWN && jpegRows_.size() < size_t(rh_)) jpegRows_.resize(size_t(rh_));

    // Nothing below keeps state in locals across a jump back here.
    if (setjmp(jerr_.jump)) {
        jpeg_abort_decompress(&cinfo_);
        return false;
    }
    jpeg_mem_src(&cinfo_, const_cast<unsigned char*>(data), static_cast<unsigned long>(len));
    // The image must match the rectangle exactly, since its rows are written to the frame buffer
    // without clipping.
    if (jpeg_read_header(&cinfo_, TRUE) != JPEG_HEADER_OK || cinfo_.image_width != JDIMENSION(rw_) ||
        cinfo_.image_height != JDIMENSION(rh_)) {
        if (!jerr_.message[0]) std::snprintf(jerr_.message, sizeof jerr_.message, "image is not %dx%d", rw_, rh_);
        jpeg_abort_decompress(&cinfo_);
        return false;
    }
    cinfo_.out_color_space = direct == JCS_UNKNOWN ? JCS_RGB : direct;
    jpeg_start_decompress(&cinfo_);
    if (cinfo_.output_width != JDIMENSION(rw_) || cinfo_.output_height != JDIMENSION(rh_)) {
        jpeg_abort_decompress(&cinfo_);
        return false;
    }
    if (direct == JCS_UNKNOWN) {
        for (int row = 0; row < rh_; ++row) {
            JSAMPROW line = rgb_.data();
            if (jpeg_read_scanlines(&cinfo_, &line, 1) != 1) {
                jpeg_abort_decompress(&cinfo_);
                return false;
            }
            storeJpegRow(rgb_.data(), row);
        }
    } else {
        // All rows at once, straight into the frame buffer; then the unused byte of each
        // pixel is cleared as the other encodings leave it.
        for (int row = 0; row < rh_; ++row) jpegRows_[size_t(row)] = t_.at(rx_, ry_ + row);
        // The library may deliver fewer rows than asked for, so the loop continues after those
        // already done; a result of zero must stop it, or it would never end.
        for (JDIMENSION done = 0; done < JDIMENSION(rh_);) {
            const JDIMENSION got = jpeg_read_scanlines(&cinfo_, &jpegRows_[done], JDIMENSION(rh_) - done);
            if (got == 0) {
                jpeg_abort_decompress(&cinfo_);
                return false;
            }
            done += got;
        }
        clearFillerBytes();
    }
    // An error raised here still jumps to the target above and fails the rectangle, although its
    // pixels are already drawn.
    jpeg_finish_decompress(&cinfo_);
    return true;
}

// ---- The reader ---------------------------------------------------------------------

_RFB_PIXEL_FORMAT TightReader::formatOf(const _rfbPixelFormat& f) {
    _RFB_PIXEL_FORMAT p;
    p.bpp = f.bitsPerPixel;
    p.depth = f.depth;
    p.max_r = f.redMax;
    p.max_g = f.greenMax;
    p.max_b = f.blueMax;
    p.shift_r = f.redShift;
    p.shift_g = f.greenShift;
    p.shift_b = f.blueShift;
    return p;
}

// The control byte comes first, so 1 byte is asked for at once; the frame buffer is checked when
// that byte arrives.
RectReader* TightReader::initReader(const _rfbFramebufferUpdateRectHeader& h, int32_t encoding) {
    RectReader::initReader(h, encoding);
    setState(0);
    setExpectedLength(1);
    return this;
}

bool TightReader::consumeBytes(const uint8_t* b, int32_t len) {
    if (!refreshTarget()) return true;
    // Passed again at each step, because the frame buffer may have been replaced while the reader
    // waited for data.
    if (!decoder_.setFramebuffer(px_, formatOf(host()->frameBuffer()->format()))) return step(-1);
    if (state() == 0) {
        // The control byte is already in hand, so the answer 1 is only compared and the same byte
        // goes on to feed.
        if (decoder_.beginRect(x(), y(), w(), h()) != 1) return step(-1);
        noteFirstGraphicUpdate();
        setState(1);
    }
    return step(decoder_.feed(b, size_t(len)));
}

// A negative answer is an error, 0 ends the rectangle, and a positive one is the next byte count.
// The result is true in each case, as failure is reported through the stream error.
bool TightReader::step(int64_t need) {
    if (need < 0) {
        sysLog(LogLevel::Error, "Tight Error: " + decoder_.error());
        fail(decoder_.error().c_str());
        return true;
    }
    if (need == 0) finish();
    else setExpectedLength(need);
    return true;
}

}  // namespace ql
