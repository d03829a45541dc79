// A started product streaming isochronously on the virtual clock: the
// device's pools and the simulated interface's endpoints, and steps a test
// takes where the service thread of a later step would (finishing and
// re-arming thread-mode requests).
#pragma once

#include "driver/frame/ke_work_thread.h"
#include "platform/kernel/clock.h"
#include "tests/driver/stream/streaming_fixture.h"

struct IsocEngineTest : StreamingTest {
    void runMs(int64_t ms) { plat::clockAdvanceMs(ms); }
    ULONG frame() { return plat::usb::busCurrentFrame(); }
    sim::IsoEndpointStats sent(sim::IsoRole role) { return device->iso().stats(role); }

    // Under the dispatch lock, as the bank thread's drain would: the
    // counted completions re-armed, after their slots were finished as the
    // passes finish them.
    void drainAsTheServiceThreadWould() {
        KeDispatchLock lock(kd(), "test");
        RKDevice* d = dev();
        for (RKIsocRBPool* pool : {&d->mIsocIn.mInPool, &d->mIsocOut.mOutPool}) {
            for (int i = 0; i < pool->count(); ++i) {
                RKIsocRB& slot = pool->slot(i);
                if (!slot.isBusy() && !slot.done()) slot.finish();
            }
        }
        while (InterlockedDecrement(&d->mBank.mInCount) >= 0) d->initNextTransactionIn();
        InterlockedExchange(&d->mBank.mInCount, 0);
        while (InterlockedDecrement(&d->mBank.mOutCount) >= 0) d->initNextTransactionOut();
        InterlockedExchange(&d->mBank.mOutCount, 0);
    }
    int busy() { return dev()->busyRequestSlots(); }
};
