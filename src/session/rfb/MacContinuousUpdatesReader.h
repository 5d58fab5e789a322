// The Apple server's continuous-updates announcement (1101): a 10-byte header whose fifth
// 16-bit value counts the 28-byte display records that follow (read and dropped). When the
// server record asks for this encoding, continuous updates are then restarted around a
// full update request.
#pragma once

#include "session/rfb/MacDisplayRecords.h"
#include "session/rfb/RectReader.h"

namespace ql {

class MacContinuousUpdatesReader : public RectReader {
public:
    using RectReader::RectReader;
    static constexpr int32_t kDisplayRecordLength = 28;

    RectReader* initReader(const _rfbFramebufferUpdateRectHeader& h, int32_t encoding) override;
    bool consumeBytes(const uint8_t* bytes, int32_t len) override;
    bool writesPixels() const override { return false; }

private:
    void restartUpdates();

    _rfbMacMultiMonitorInfo mmDetails_;
    int totalDisplays_ = 0;
    int displayCounter_ = 0;
};

}  // namespace ql
