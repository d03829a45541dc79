// Executive services of the kernel substitute: pool, raised statuses and the
// probe routines.
#pragma once

#include "platform/kernel/nt.h"

enum POOL_TYPE {
    NonPagedPool = 0,
    PagedPool = 1,
    NonPagedPoolMustSucceed = 2,
    NonPagedPoolCacheAligned = 4,
    PagedPoolCacheAligned = 5,
    NonPagedPoolNx = 512,
};

// Pool allocations carry their tag and size and are counted per tag, so that
// tests can assert that nothing is left. A paged allocation above APC_LEVEL,
// a double free, a free of what is not pool and a free with another tag than
// the allocation's are bug checks, as under Driver Verifier.
PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T size, ULONG tag);
PVOID ExAllocatePool(POOL_TYPE type, SIZE_T size);
void ExFreePoolWithTag(PVOID p, ULONG tag);
void ExFreePool(PVOID p);

// A status raised by a kernel routine (the structured exception of Windows).
// Code that guards a call with __try/__except catches this instead.
struct NtRaisedStatus {
    NTSTATUS status;
};
[[noreturn]] void ExRaiseStatus(NTSTATUS status);

// Raise STATUS_ACCESS_VIOLATION when the range does not lie in the current
// process's user space (a zero length always passes), and
// STATUS_DATATYPE_MISALIGNMENT for a misaligned address.
void ProbeForRead(const volatile void* address, SIZE_T length, ULONG alignment);
void ProbeForWrite(volatile void* address, SIZE_T length, ULONG alignment);

constexpr NTSTATUS STATUS_DATATYPE_MISALIGNMENT = static_cast<NTSTATUS>(0x80000002u);
