// Physically contiguous, zeroed memory below a highest physical address,
// kept and reused while it is large enough. Owned by a request slot or a bulk
// transfer; freed by its owner's teardown. PASSIVE_LEVEL.
#pragma once

#include "platform/kernel/wdm.h"

class KeContiguousBuffer {
public:
    KeContiguousBuffer() = default;
    // The held buffer when it holds at least `size` bytes (unchanged, not
    // cleared); else a new zeroed one, or null with a log line.
    void* obtain(ULONG64 highestPhysical, ULONG64 size);
    void free();
    ULONG64 size() const { return mSize; }
    void* address() const { return mAddress; }

private:
    ULONG64 mSize = 0;
    void* mAddress = nullptr;
};
