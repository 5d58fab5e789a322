// The Apple server's display records, kept as the bytes the server sent (big-endian) with
// accessors that read them in host order.
#pragma once

#include <array>
#include <cstdint>

#include "session/rfb/RfbTypes.h"

namespace ql {

// Multi-monitor summary, 22 bytes.
struct _rfbMacMultiMonitorDetails {
    static constexpr size_t kWireSize = 22;
    std::array<uint8_t, kWireSize> bytes{};

    uint32_t unk1() const { return rfbwire::get32(&bytes[0]); }
    uint16_t totalWidth() const { return rfbwire::get16(&bytes[4]); }
    uint16_t totalHeight() const { return rfbwire::get16(&bytes[6]); }
    uint16_t displayWidth() const { return rfbwire::get16(&bytes[8]); }
    uint16_t displayHeight() const { return rfbwire::get16(&bytes[10]); }
    uint32_t allMonitorsIdentifier() const { return rfbwire::get32(&bytes[12]); }
    uint32_t preferredEncoding() const { return rfbwire::get32(&bytes[16]); }
    uint16_t numDisplays() const { return rfbwire::get16(&bytes[20]); }
    bool operator==(const _rfbMacMultiMonitorDetails&) const = default;
};

// One monitor, 40 bytes: an identifier (sent back unchanged to select the monitor), eight
// 16-bit values, four bytes and the monitor's pixel format.
struct _rfbMacMonitor {
    static constexpr size_t kWireSize = 40;
    std::array<uint8_t, kWireSize> bytes{};

    uint32_t monitorId() const { return rfbwire::get32(&bytes[0]); }
    // The 16-bit values, 1 to 8.
    uint16_t value(int i) const { return rfbwire::get16(&bytes[4 + 2 * (i - 1)]); }
    uint8_t byteValue(int i) const { return bytes[20 + (i - 1)]; }
    uint16_t top() const { return value(5); }
    uint16_t left() const { return value(6); }
    uint16_t bottom() const { return value(7); }
    uint16_t right() const { return value(8); }
    // The extent; a record whose edges are reversed has no area.
    int width() const { return right() > left() ? right() - left() : 0; }
    int height() const { return bottom() > top() ? bottom() - top() : 0; }
    _rfbPixelFormat pixelFormat() const { return _rfbPixelFormat::read(&bytes[24]); }
    bool operator==(const _rfbMacMonitor&) const = default;
};

// Header of the continuous-updates announcement, 10 bytes: five 16-bit values, the fifth
// the number of displays.
struct _rfbMacMultiMonitorInfo {
    static constexpr size_t kWireSize = 10;
    std::array<uint8_t, kWireSize> bytes{};

    uint16_t value(int i) const { return rfbwire::get16(&bytes[2 * (i - 1)]); }
    uint16_t numDisplays() const { return value(5); }
};

}  // namespace ql
