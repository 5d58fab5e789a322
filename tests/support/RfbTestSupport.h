// Pieces shared by the decoder test supports: an image of wire pixels, a colour map, a
// deflate stream for reference encoders, a server-message builder and a recording fake
// of the session controller.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "session/rfb/FrameBuffer.h"
#include "session/rfb/FrameBufferUpdaterHost.h"

namespace ql::test {

using Bytes = std::vector<uint8_t>;

// A colour map for the 8-bit colour-map format: 16-bit components per entry.
struct ColourMap {
    uint16_t r[256], g[256], b[256];
    explicit ColourMap(unsigned seed = 7) {
        std::mt19937 rng(seed);
        for (int i = 0; i < 256; ++i) {
            r[i] = uint16_t(rng());
            g[i] = uint16_t(rng());
            b[i] = uint16_t(rng());
        }
    }
    uint32_t entry(int i) const { return uint32_t(r[i] >> 8) << 16 | uint32_t(g[i] >> 8) << 8 | uint32_t(b[i] >> 8); }
};

// An image of wire pixel values.
struct Image {
    int w = 0, h = 0;
    std::vector<uint32_t> px;
    Image(int w_, int h_, uint32_t fill = 0) : w(w_), h(h_), px(size_t(w_) * h_, fill) {}
    uint32_t& at(int x, int y) { return px[size_t(y) * w + x]; }
    uint32_t at(int x, int y) const { return px[size_t(y) * w + x]; }
};

// A deflate stream kept across rectangles, flushed with Z_SYNC_FLUSH after each.
struct Deflater {
    z_stream s{};
    Deflater() { deflateInit(&s, 6); }
    Deflater(const Deflater&) = delete;
    ~Deflater() { deflateEnd(&s); }
    void reset() { deflateReset(&s); }
    Bytes operator()(const Bytes& in) {
        Bytes out(deflateBound(&s, in.size()) + 64);
        s.next_in = const_cast<Bytef*>(in.data());
        s.avail_in = uInt(in.size());
        s.next_out = out.data();
        s.avail_out = uInt(out.size());
        deflate(&s, Z_SYNC_FLUSH);
        out.resize(size_t(s.next_out - out.data()));
        return out;
    }
};

// The big-endian fields of server messages; each call returns the derived builder so
// that calls chain.
template <class Derived>
struct MsgBuilder {
    Bytes b;
    Derived& u8(uint32_t v) { b.push_back(uint8_t(v)); return self(); }
    Derived& u16(uint32_t v) { u8(v >> 8); return u8(v); }
    Derived& u32(uint32_t v) { u16(v >> 16); return u16(v); }
    Derived& bytes(const Bytes& x) { b.insert(b.end(), x.begin(), x.end()); return self(); }
    Derived& update(int nRects) { u8(0); u8(0); return u16(uint32_t(nRects)); }
    Derived& rect(int x, int y, int w, int h, int32_t enc) { u16(x); u16(y); u16(w); u16(h); return u32(uint32_t(enc)); }

private:
    Derived& self() { return static_cast<Derived&>(*this); }
};

// A session controller fake over a frame buffer that records what the decoders report.
struct RecordingHost : UpdaterHost {
    std::unique_ptr<FrameBuffer> fb;
    DataConsumer* root = nullptr;
    bool isConnected = true;
    std::vector<std::string> errors;  // texts of the stream-error alerts
    std::vector<FbRect> rects;
    int finished = 0;
    std::vector<std::pair<int, int>> cursor;

    RecordingHost(const std::string& name, const _rfbPixelFormat& format, int w, int h) {
        _rfbServerInitMsg sim;
        sim.framebufferWidth = uint16_t(w);
        sim.framebufferHeight = uint16_t(h);
        sim.format = format;
        fb = std::make_unique<FrameBuffer>(name, sim);
    }
    bool connected() const override { return isConnected; }
    void connectionErrorWithTitle(const std::string& title, const std::string& text) override {
        EXPECT_EQ(title, "STREAM_ERROR");
        errors.push_back(text);
    }
    DataConsumer* consumer() override { return root; }
    void sendData(const uint8_t*, size_t) override {}
    FrameBuffer* frameBuffer() override { return fb.get(); }
    void finishedReceivingUpdate() override { ++finished; }
    void updateScreenViewsWithRect(const FbRect& r) override { rects.push_back(r); }
    void setCursorLocation(int x, int y) override { cursor.emplace_back(x, y); }
};

}  // namespace ql::test
