/*
 * Holds one contiguous allocation and hands it out again while the requested size fits; a larger
 * request frees it first, so the old contents are gone and a failed allocation leaves the holder
 * empty.
 */
#include "driver/frame/ke_contiguous_buffer.h"

void* KeContiguousBuffer::obtain(ULONG64 highestPhysical, ULONG64 size) {
    // After an obtain of 8192 bytes, a request for 4096 returns the same address and mSize stays
    // 8192.
    if (mAddress && mSize >= size) return mAddress;
    free();
    PHYSICAL_ADDRESS lowest{};
    PHYSICAL_ADDRESS highest;
    highest.QuadPart = static_cast<LONGLONG>(highestPhysical);
    PHYSICAL_ADDRESS boundary{};
    void* p = MmAllocateContiguousMemorySpecifyCache(size, lowest, highest, boundary, MmHardwareCoherentCached);
    if (!p) {
        DbgPrint("ALERT MmAllocateContiguousMemory failed\n");
        mSize = 0;
        mAddress = nullptr;
        return nullptr;
    }
    PHYSICAL_ADDRESS phys = MmGetPhysicalAddress(p);
    if (static_cast<ULONG64>(phys.QuadPart) > highestPhysical)
        DbgPrint("ALERT PHYSICAL_ADDRESS :%p sys:%p\n", reinterpret_cast<void*>(phys.QuadPart), p);
    mSize = size;
    mAddress = p;
    memset(p, 0, size);
    return p;
}

void KeContiguousBuffer::free() {
    if (mAddress) MmFreeContiguousMemory(mAddress);
    mAddress = nullptr;
    mSize = 0;
}
