// The Apple server's multi-monitor description (1105): a 22-byte summary, then for each
// display 16 bytes that are skipped and a 40-byte monitor record. Summary and records go
// to the session controller as they arrive.
#pragma once

#include "session/rfb/MacDisplayRecords.h"
#include "session/rfb/RectReader.h"

namespace ql {

class MacMultiMonitorReader : public RectReader {
public:
    using RectReader::RectReader;
    static constexpr int32_t kSkippedLength = 16;

    RectReader* initReader(const _rfbFramebufferUpdateRectHeader& h, int32_t encoding) override;
    bool consumeBytes(const uint8_t* bytes, int32_t len) override;
    bool writesPixels() const override { return false; }

    const _rfbMacMultiMonitorDetails& displayDetails() const { return displayDetails_; }

private:
    _rfbMacMultiMonitorDetails displayDetails_;
    _rfbMacMonitor monitor_;
    int totalDisplays_ = 0;
    int dcount_ = 0;
};

}  // namespace ql
