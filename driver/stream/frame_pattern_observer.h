// RKFramePatternObserver: the packet-size pattern of the isochronous streams,
// as far as the streaming lifecycle reaches it: it is initialised for the
// stream's rate and wire description at every stream start and rate change.
// A member of RKDevice.
//
// The pattern itself (the nominal cycle, input repair, feedback lock) comes
// with the frame-pattern observer; this build logs that it is not available
// and keeps only what it was asked for. PASSIVE_LEVEL, with streaming
// stopped.
#pragma once

#include <cstdint>

#include "common/rk_device_id.h"
#include "driver/device/dev_io.h"

class RKFramePatternObserver {
public:
    void initFromDevIO(uint32_t rate, const DevIO& ins, const DevIO& outs, bool highSpeed, const RKDeviceId& id);

    // The rate of the last initialisation asked for.
    uint32_t requestedRate() const { return mRequestedRate; }

private:
    uint32_t mRequestedRate = 0;
};
