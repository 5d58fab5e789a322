/*
 * Reads the summary in state 0, then alternates between state 1, which drops the skipped bytes,
 * and state 2, which delivers a monitor. The host therefore gets the summary before any monitor,
 * and monitors in wire order.
 */
#include "session/rfb/MacMultiMonitorReader.h"

#include <algorithm>

namespace ql {

RectReader* MacMultiMonitorReader::initReader(const _rfbFramebufferUpdateRectHeader& h, int32_t encoding) {
    RectReader::initReader(h, encoding);
    setState(0);
    setExpectedLength(_rfbMacMultiMonitorDetails::kWireSize);
    return this;
}

bool MacMultiMonitorReader::consumeBytes(const uint8_t* b, int32_t) {
    switch (state()) {
        case 0:
            std::copy_n(b, _rfbMacMultiMonitorDetails::kWireSize, displayDetails_.bytes.begin());
            if (host()) host()->initializeDisplayDetails(displayDetails_);
            // A count of 0 or 1 still carries one monitor.
            totalDisplays_ = displayDetails_.numDisplays();
            // Numbers the display being read, starting at 1. Two displays take 22 + 2 * (16 + 40)
            // = 134 bytes in all.
            dcount_ = 1;
            setState(1);
            setExpectedLength(kSkippedLength);
            return true;
        case 1:
            setState(2);
            setExpectedLength(_rfbMacMonitor::kWireSize);
            return true;
        default:
            // monitor_ is overwritten for each display, so it holds just the latest record.
            std::copy_n(b, _rfbMacMonitor::kWireSize, monitor_.bytes.begin());
            if (host()) host()->initializeMonitor(monitor_);
            if (dcount_ < totalDisplays_) {
                ++dcount_;
                setState(1);
                setExpectedLength(kSkippedLength);
            } else {
                finish();
            }
            return true;
    }
}

}  // namespace ql
