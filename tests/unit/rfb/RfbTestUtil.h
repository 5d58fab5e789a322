// Byte builders for server messages and a small session wrapper for handshake tests.
#pragma once

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "session/rfb/VNCConsumer.h"
#include "unit/rfb/FakeHandshakeHost.h"

namespace ql::test {

using Bytes = std::vector<uint8_t>;

inline Bytes str(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline Bytes u8(std::initializer_list<int> v) {
    Bytes b;
    for (int x : v) b.push_back(uint8_t(x));
    return b;
}
// Most significant byte first, the order RFB uses on the wire. Bits above the low 16 are dropped:
// be16(0x12345) gives 23 45.
inline Bytes be16(uint32_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }
inline Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The padding is deliberately nonzero, so code that mistakes it for part of a field does not get
// away with reading zeros.
inline _rfbPixelFormat serverFormat(uint8_t bpp = 32) {
    _rfbPixelFormat f;
    f.bitsPerPixel = bpp;
    f.depth = bpp == 32 ? 24 : bpp;
    f.bigEndian = 1;
    f.trueColour = 1;
    f.redMax = bpp == 8 ? 7 : 255;
    f.greenMax = bpp == 8 ? 7 : 255;
    f.blueMax = bpp == 8 ? 3 : 255;
    f.redShift = 16;
    f.greenShift = 8;
    f.blueShift = 0;
    f.pad1 = 0xAA;
    f.pad2 = 0xBBCC;
    return f;
}

// The fixed part is 24 bytes: 2 for width, 2 for height, 16 for the pixel format and 4 for the
// name length. The name follows without a terminator, so nameLength alone marks its end.
inline Bytes serverInit(uint16_t w, uint16_t h, const std::string& name, const _rfbPixelFormat& pf = serverFormat()) {
    _rfbServerInitMsg m;
    m.framebufferWidth = w;
    m.framebufferHeight = h;
    m.format = pf;
    m.nameLength = uint32_t(name.size());
    Bytes b(24);
    m.write(b.data());
    Bytes n = str(name);
    b.insert(b.end(), n.begin(), n.end());
    return b;
}

// One session: a fake host, the root consumer and an updater that records what follows
// the handshake.
struct Session {
    // Declared before vnc and so destroyed after it, because the consumers are built with a
    // pointer to this host.
    FakeHandshakeHost host;
    // Not owned: the object belongs to vnc, and reset() replaces both together.
    RecordingConsumer* updater = nullptr;
    std::unique_ptr<VNCConsumer> vnc;

    Session() { reset(); }
    // The raw pointer is taken before the move empties u. host.root must be set again because the
    // previous consumer is gone. The host itself is kept, and only its sent bytes are cleared
    // here.
    void reset() {
        auto u = std::make_unique<RecordingConsumer>(&host);
        updater = u.get();
        vnc = std::make_unique<VNCConsumer>(&host, std::move(u));
        host.root = vnc.get();
        host.sent.clear();
    }
    void feed(const Bytes& b) { vnc->receiveBytes(b.data(), b.size()); }
    // Delivers the bytes one at a time, as a slow network would.
    void trickle(const Bytes& b) {
        for (uint8_t c : b) vnc->receiveBytes(&c, 1);
    }
    Handshaker& hs() { return *vnc->handshaker(); }
    int state() { return hs().state(); }
    Bytes sent() { return host.takeSent(); }
};

}  // namespace ql::test
