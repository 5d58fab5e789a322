// RFB records shared by the handshake, the frame buffer, the decoders and the input side.
// The structs hold their fields in host byte order; readX()/writeX() convert from and to
// the big-endian wire form at the network boundary, so no code ever reinterprets received
// bytes as a struct.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ql {

namespace rfbwire {
inline uint16_t get16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t get32(const uint8_t* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void put32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
}  // namespace rfbwire

// Pixel format, 16 bytes on the wire.
struct _rfbPixelFormat {
    uint8_t bitsPerPixel = 0;
    uint8_t depth = 0;
    uint8_t bigEndian = 0;
    uint8_t trueColour = 0;
    uint16_t redMax = 0;
    uint16_t greenMax = 0;
    uint16_t blueMax = 0;
    uint8_t redShift = 0;
    uint8_t greenShift = 0;
    uint8_t blueShift = 0;
    uint8_t pad1 = 0;
    uint16_t pad2 = 0;

    static constexpr size_t kWireSize = 16;
    static _rfbPixelFormat read(const uint8_t* p);
    void write(uint8_t* p) const;
    bool operator==(const _rfbPixelFormat&) const = default;
};

// ServerInit without the desktop name, 24 bytes on the wire.
struct _rfbServerInitMsg {
    uint16_t framebufferWidth = 0;
    uint16_t framebufferHeight = 0;
    _rfbPixelFormat format;
    uint32_t nameLength = 0;

    static constexpr size_t kWireSize = 24;
    static _rfbServerInitMsg read(const uint8_t* p);
    void write(uint8_t* p) const;
    bool operator==(const _rfbServerInitMsg&) const = default;
};

// SetPixelFormat, 20 bytes on the wire (type 0, three zero padding bytes, the format).
struct _rfbSetPixelFormatMsg {
    uint8_t type = 0;
    uint8_t pad1 = 0;
    uint16_t pad2 = 0;
    _rfbPixelFormat format;

    static constexpr size_t kWireSize = 20;
    void write(uint8_t* p) const;
};

// PointerEvent as the touch layer builds it: type 5, button mask, and x and y already in
// network byte order. Its 6 bytes go to the server unchanged.
struct _rfbPointerEventMsg {
    uint8_t type = 5;
    uint8_t buttonMask = 0;
    uint16_t x = 0;  // network byte order
    uint16_t y = 0;  // network byte order

    static constexpr size_t kWireSize = 6;
    void write(uint8_t* p) const;
};

// One key event from the keyboard handler (host byte order).
struct QuenloKeyEvent {
    uint8_t down = 0;         // 1 pressed, 0 released
    // 1 when `key` is a character (a Unicode code point, as RDP types a character that no
    // key of the layout gives), 0 when it is an X keysym (or, with a mapped scancode, the
    // character that the scancode types).
    uint8_t character = 0;
    uint32_t key = 0;
    uint16_t mappingMarker = 0;  // kMappedScancode when `scancode` holds a layout scancode
    uint16_t scancode = 0;

    static constexpr uint16_t kMappedScancode = 43;
};

// Client and server message types and security types used across the RFB code.
namespace rfb {
enum SecurityType : uint8_t {
    kSecInvalid = 0,
    kSecNone = 1,
    kSecVncAuth = 2,
    kSecEverdesk = 16,
    kSecAppleDH = 30,
};
enum ClientMessage : uint8_t {
    kSetPixelFormat = 0,
    kSetEncodings = 2,
    kFramebufferUpdateRequest = 3,
    kKeyEvent = 4,
    kPointerEvent = 5,
};
}  // namespace rfb

}  // namespace ql
