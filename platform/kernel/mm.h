// Memory manager of the kernel substitute: memory descriptor lists, page
// locking and mapping, and physically contiguous memory.
#pragma once

#include "platform/kernel/ke.h"

enum MEMORY_CACHING_TYPE { MmNonCached = 0, MmCached = 1, MmWriteCombined = 2, MmHardwareCoherentCached = 3 };
enum LOCK_OPERATION { IoReadAccess = 0, IoWriteAccess = 1, IoModifyAccess = 2 };
enum MM_PAGE_PRIORITY { LowPagePriority = 0, NormalPagePriority = 16, HighPagePriority = 32 };
constexpr ULONG MdlMappingNoExecute = 0x40000000;
// Asks for a user view without write access.
constexpr ULONG MdlMappingNoWrite = 0x80000000;

constexpr SHORT MDL_MAPPED_TO_SYSTEM_VA = 0x0001;
constexpr SHORT MDL_PAGES_LOCKED = 0x0002;
constexpr SHORT MDL_SOURCE_IS_NONPAGED_POOL = 0x0004;

struct MDL {
    MDL* Next;
    SHORT Size;
    SHORT MdlFlags;
    PEPROCESS Process;       // the process whose pages were locked; null for kernel memory
    PVOID MappedSystemVa;    // the system-space address once mapped
    PVOID StartVa;
    ULONG ByteCount;
    ULONG ByteOffset;
    struct MdlImpl* Impl;    // the substitute's own record of the locked range
};
using PMDL = MDL*;

struct IRP;
PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer, BOOLEAN chargeQuota, IRP* irp);
void IoFreeMdl(PMDL mdl);
// Raises STATUS_ACCESS_VIOLATION (NtRaisedStatus) for a user-mode range that
// the calling process does not own.
void MmProbeAndLockPages(PMDL mdl, KPROCESSOR_MODE mode, LOCK_OPERATION operation);
void MmUnlockPages(PMDL mdl);
void MmBuildMdlForNonPagedPool(PMDL mdl);
PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE mode, MEMORY_CACHING_TYPE cache, PVOID requested,
                                   ULONG bugCheckOnFailure, ULONG priority);
void MmUnmapLockedPages(PVOID address, PMDL mdl);
PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG priority);
inline ULONG MmGetMdlByteCount(PMDL mdl) { return mdl->ByteCount; }
inline PVOID MmGetMdlVirtualAddress(PMDL mdl) {
    // An address, not a pointer into an object: StartVa may be any value a
    // caller described, page 0 included.
    return reinterpret_cast<PVOID>(reinterpret_cast<uintptr_t>(mdl->StartVa) + mdl->ByteOffset);
}

// Pages described by a new MDL (freed with MmFreePagesFromMdl, then
// ExFreePool of the MDL). The pages are shared memory, so that they can be
// mapped into a user process as the same pages.
PMDL MmAllocatePagesForMdl(PHYSICAL_ADDRESS lowest, PHYSICAL_ADDRESS highest, PHYSICAL_ADDRESS skip,
                           SIZE_T totalBytes);
void MmFreePagesFromMdl(PMDL mdl);

PVOID MmAllocateContiguousMemory(SIZE_T size, PHYSICAL_ADDRESS highest);
PVOID MmAllocateContiguousMemorySpecifyCache(SIZE_T size, PHYSICAL_ADDRESS lowest, PHYSICAL_ADDRESS highest,
                                             PHYSICAL_ADDRESS boundary, MEMORY_CACHING_TYPE cache);
void MmFreeContiguousMemory(PVOID address);
PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID address);
