// The locked system-space mapping of a memory block that a client owns (a
// streaming client's block), with an interlocked use count. map and unmap run
// at PASSIVE_LEVEL under the owner's dispatch mutex; acquire and release are
// lock-free and run at any level up to DISPATCH_LEVEL (the real-time thread
// holds an acquired address for one service pass).
#pragma once

#include "platform/kernel/wdm.h"

class KeClientBuffer {
public:
    void init();
    // Locks and maps `length` bytes at `address`, probed in `requestorMode`
    // (user mode for a block a user request supplied). Null on failure.
    void* map(void* address, ULONG length, KPROCESSOR_MODE requestorMode);
    // Drops the mapping's own use, waits for the last user, unlocks.
    void unmap();
    void* acquire();
    void release();
    bool mapped() const { return __atomic_load_n(&mSystemAddress, __ATOMIC_ACQUIRE) != nullptr; }

private:
    void* mSystemAddress = nullptr;
    volatile LONG mUseCount = 0;
    PMDL mMdl = nullptr;
    KEVENT mReleaseEvent;
};
