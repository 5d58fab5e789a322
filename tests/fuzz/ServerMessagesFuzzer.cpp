// libFuzzer target over the server-message reader with a frame buffer behind it.
// Input: byte 0 picks the pixel format, bytes 1 and 2 the frame-buffer size (1..64), byte 3
// the piece size of the second run; the rest is what a server sends after the handshake.
// Every input runs twice, once in one piece and once in small pieces: both runs must end
// in the same state with the same pixels, since segmentation must never matter.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "platform/SysLog.h"
#include "session/rfb/FrameBufferUpdater.h"

namespace {

using namespace ql;

_rfbPixelFormat formatFor(uint8_t sel) {
    switch (sel % 6) {
        case 0: return {32, 32, 0, 1, 255, 255, 255, 16, 8, 0};
        case 5: return {32, 24, 0, 1, 255, 255, 255, 16, 8, 0};  // Tight pixels of 3 bytes
        case 1: return {16, 16, 0, 1, 31, 31, 31, 10, 5, 0};
        case 2: return {8, 8, 0, 1, 3, 3, 3, 4, 2, 0};
        case 3: return {8, 8, 0, 1, 1, 1, 1, 2, 1, 0};
        default: return {8, 8, 0, 0, 1, 0, 0, 0, 0, 0};
    }
}

struct Host : UpdaterHost {
    std::unique_ptr<FrameBuffer> fb;
    DataConsumer* root = nullptr;
    int errors = 0, updates = 0, rects = 0;
    bool connected() const override { return true; }
    void connectionErrorWithTitle(const std::string&, const std::string&) override { ++errors; }
    DataConsumer* consumer() override { return root; }
    void sendData(const uint8_t*, size_t) override {}
    FrameBuffer* frameBuffer() override { return fb.get(); }
    void finishedReceivingUpdate() override { ++updates; }
    void updateScreenViewsWithRect(const FbRect& r) override {
        ++rects;
        // Every rectangle reported to the tiles lies inside the frame buffer (pseudo-
        // rectangles with places and sizes of their own are clipped to it).
        if (r.x < 0 || r.y < 0 || r.w < 0 || r.h < 0 || r.x + r.w > fb->width() || r.y + r.h > fb->height()) {
            std::fprintf(stderr, "reported rectangle %d,%d %dx%d outside %dx%d\n", r.x, r.y, r.w, r.h, fb->width(),
                         fb->height());
            std::abort();
        }
    }
    // Desktop sizes are kept small here so that every run stays fast.
    bool setFrameBufferSize(int w, int h) override { return w <= 256 && h <= 256 && fb->setFrameBufferSize(w, h); }
};

struct Run {
    Host host;
    std::unique_ptr<FrameBufferUpdater> updater;
    Run(const _rfbServerInitMsg& sim) {
        host.fb = std::make_unique<FrameBuffer>("fuzz", sim);
        updater = std::make_unique<FrameBufferUpdater>(&host);
        host.root = updater.get();
    }
};

}  // namespace

// Decoder errors are the normal outcome here; their log lines would only slow the run.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ql::setSysLogSink([](ql::LogLevel, const std::string&) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    _rfbServerInitMsg sim;
    sim.format = formatFor(data[0]);
    sim.framebufferWidth = uint16_t(data[1] % 64 + 1);
    sim.framebufferHeight = uint16_t(data[2] % 64 + 1);
    const size_t piece = data[3] % 31 + 1;
    const uint8_t* stream = data + 4;
    const size_t n = size - 4;

    Run whole(sim);
    if (n > 0) whole.updater->receiveBytes(stream, n);

    Run pieces(sim);
    fuzz::feedInPieces(*pieces.updater, stream, n, piece);

    const FrameBuffer& a = *whole.host.fb;
    const FrameBuffer& b = *pieces.host.fb;
    const bool same = whole.updater->state() == pieces.updater->state() && whole.host.errors == pieces.host.errors &&
                      whole.host.updates == pieces.host.updates && a.bufferLength() == b.bufferLength() &&
                      (a.bufferLength() == 0 || std::memcmp(a.buffer(), b.buffer(), a.bufferLength()) == 0);
    if (!same) {
        std::fprintf(stderr, "segmentation changed the result: state %d/%d errors %d/%d updates %d/%d\n",
                     whole.updater->state(), pieces.updater->state(), whole.host.errors, pieces.host.errors,
                     whole.host.updates, pieces.host.updates);
        std::abort();
    }
    return 0;
}
