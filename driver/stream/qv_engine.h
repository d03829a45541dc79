// QV: the auxiliary MIDI and control pipe pair of the firmware-protocol
// products, as far as the streaming lifecycle reaches it: started with the
// stream, stopped with it, terminated with the device. A member of RKDevice,
// constructed with it.
//
// The pipe pair is attached at configuration; this build has no attachment
// (the transfer objects come with the MIDI pipes), so the engine never has
// an interface: start logs that it is not available and starts nothing, stop
// and term have nothing to stop. PASSIVE_LEVEL, under the dispatch mutex.
#pragma once

#include "platform/kernel/wdm.h"

class RKDevice;

class QV {
public:
    explicit QV(RKDevice* owner) : mOwner(owner) {}

    void start();
    // Nothing without an interface or when not started.
    void stop();
    void term();

    // Starts the lifecycle asked for.
    int startRequests() const { return mStartRequests; }
    RKDevice* owner() const { return mOwner; }

private:
    RKDevice* mOwner;
    int mStartRequests = 0;
};
