/*
 * Converts fixed-size protocol records between host-order structs and their wire bytes. The
 * methods work at constant offsets and check no length, so the caller must supply at least the
 * record's kWireSize bytes. Multi-byte fields go through the big-endian helpers, except the
 * pointer coordinates, which are stored in wire order.
 */
#include "session/rfb/RfbTypes.h"

#include <cstring>

namespace ql {

using namespace rfbwire;

_rfbPixelFormat _rfbPixelFormat::read(const uint8_t* p) {
    _rfbPixelFormat f;
    f.bitsPerPixel = p[0];
    f.depth = p[1];
    f.bigEndian = p[2];
    f.trueColour = p[3];
    f.redMax = get16(p + 4);
    f.greenMax = get16(p + 6);
    f.blueMax = get16(p + 8);
    f.redShift = p[10];
    f.greenShift = p[11];
    f.blueShift = p[12];
    f.pad1 = p[13];
    f.pad2 = get16(p + 14);
    return f;
}

void _rfbPixelFormat::write(uint8_t* p) const {
    p[0] = bitsPerPixel;
    p[1] = depth;
    p[2] = bigEndian;
    p[3] = trueColour;
    put16(p + 4, redMax);
    put16(p + 6, greenMax);
    put16(p + 8, blueMax);
    p[10] = redShift;
    p[11] = greenShift;
    p[12] = blueShift;
    p[13] = pad1;
    put16(p + 14, pad2);
}

_rfbServerInitMsg _rfbServerInitMsg::read(const uint8_t* p) {
    _rfbServerInitMsg m;
    m.framebufferWidth = get16(p);
    m.framebufferHeight = get16(p + 2);
    // The format takes bytes 4 to 19, which puts the name length at offset 20.
    m.format = _rfbPixelFormat::read(p + 4);
    m.nameLength = get32(p + 20);
    return m;
}

void _rfbServerInitMsg::write(uint8_t* p) const {
    put16(p, framebufferWidth);
    put16(p + 2, framebufferHeight);
    format.write(p + 4);
    put32(p + 20, nameLength);
}

void _rfbSetPixelFormatMsg::write(uint8_t* p) const {
    p[0] = type;
    p[1] = pad1;
    put16(p + 2, pad2);
    // Type and padding fill bytes 0 to 3, so the format ends at byte 19.
    format.write(p + 4);
}

void _rfbPointerEventMsg::write(uint8_t* p) const {
    p[0] = type;
    p[1] = buttonMask;
    // x and y are kept in network byte order already: copy their bytes as they lie.
    std::memcpy(p + 2, &x, 2);
    std::memcpy(p + 4, &y, 2);
}

}  // namespace ql
