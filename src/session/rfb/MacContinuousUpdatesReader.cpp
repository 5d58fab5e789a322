/*
 * Takes the header in state 0, then stays in state 1 for the display records, whose bytes are
 * ignored. The rectangle is finished before updates are restarted through the host.
 */
#include "session/rfb/MacContinuousUpdatesReader.h"

#include <algorithm>

#include "session/rfb/FrameBufferUpdater.h"

namespace ql {

RectReader* MacContinuousUpdatesReader::initReader(const _rfbFramebufferUpdateRectHeader& h, int32_t encoding) {
    RectReader::initReader(h, encoding);
    setState(0);
    setExpectedLength(_rfbMacMultiMonitorInfo::kWireSize);
    return this;
}

bool MacContinuousUpdatesReader::consumeBytes(const uint8_t* b, int32_t) {
    if (state() == 0) {
        std::copy_n(b, _rfbMacMultiMonitorInfo::kWireSize, mmDetails_.bytes.begin());
        // A count of 0 or 1 still carries one display record.
        totalDisplays_ = mmDetails_.numDisplays();
        // Counts the record being awaited, so a header announcing 3 displays consumes 3 records
        // before finishing.
        displayCounter_ = 1;
        setState(1);
        setExpectedLength(kDisplayRecordLength);
        return true;
    }
    if (displayCounter_ < totalDisplays_) {
        ++displayCounter_;
        setExpectedLength(kDisplayRecordLength);
        return true;
    }
    finish();
    restartUpdates();
    return true;
}

void MacContinuousUpdatesReader::restartUpdates() {
    UpdaterHost* cc = host();
    if (!cc || !cc->isEnabledEncoding(rfb::kEncodingMacContinuousUpdates)) return;
    // Order matters: updates are switched off, a full request is sent, then they are switched on
    // again. Server types 2 and 3 stay switched off.
    cc->enableContinuousUpdates(false);
    cc->sendUpdateRequestWithIncremental(false);
    const int type = cc->serverType();
    if (type != 2 && type != 3) cc->enableContinuousUpdates(true);
}

}  // namespace ql
