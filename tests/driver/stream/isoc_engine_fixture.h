// A started product streaming isochronously on the virtual clock: the
// device's pools and the simulated interface's endpoints.
#pragma once

#include "driver/frame/ke_work_thread.h"
#include "platform/kernel/clock.h"
#include "tests/driver/stream/streaming_fixture.h"

struct IsocEngineTest : StreamingTest {
    void runMs(int64_t ms) { plat::clockAdvanceMs(ms); }
    ULONG frame() { return plat::usb::busCurrentFrame(); }
    sim::IsoEndpointStats sent(sim::IsoRole role) { return device->iso().stats(role); }

    int busy() { return dev()->busyRequestSlots(); }
};
