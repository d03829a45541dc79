#include "driver/stream/frame_pattern_observer.h"

#include "driver/device/unavailable.h"

void RKFramePatternObserver::initFromDevIO(uint32_t rate, const DevIO&, const DevIO&, bool, const RKDeviceId&) {
    mRequestedRate = rate;
    reportUnavailable("RKFramePatternObserver::initFromDevIO");
}
