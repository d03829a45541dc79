/*
 * Emulates the kernel's memory manager calls for drivers in an ordinary Linux process: contiguous
 * blocks, MDLs, user buffer probes and shareable pages. An MDL is created by IoAllocateMdl, then
 * locked or marked as nonpaged pool, and only then mapped; MmAllocatePagesForMdl instead yields
 * one that is already locked and has its own memory. What needs a user process's address space
 * goes through the hook table set by setUserMemoryHooks or the process's ownsRange callback. Two
 * address-ordered maps, each under its own mutex, record contiguous blocks and shared regions, so
 * that an address inside one can be traced back to it.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/kernel/bugcheck.h"
#include "platform/kernel/dbg.h"
#include "platform/kernel/ex.h"
#include "platform/kernel/io.h"
#include "platform/kernel/mm.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/process.h"
#include "platform/kernel/user_memory.h"

// The memory behind pages allocated for an MDL: a shared-memory file and the
// machine's own mapping of it.
struct MdlImpl {
    int fd = -1;
    void* base = nullptr;
    // The page-rounded size, which can exceed the MDL's ByteCount; munmap needs this one.
    size_t bytes = 0;
};

namespace plat {
void mmRegisterSharedRegion(void* base, int fd, size_t bytes);
void mmForgetSharedRegion(void* base);

namespace {

constexpr ULONG kPagesTag = 0x65676150;     // "Page"
constexpr ULONG kContiguousTag = 0x746E6F43;  // "Cont"
constexpr ULONG kMdlTag = 0x206C644D;         // "Mdl "
// Must stay a power of two, because the rounding and offset masks use kPage - 1.
constexpr uintptr_t kPage = 4096;

// Contiguous blocks get addresses in a simulated physical space below 4 GB.
struct PhysicalSpace {
    std::mutex lock;
    std::map<uintptr_t, std::pair<uint64_t, size_t>> blocks;  // virtual -> (physical, size)
    // The physical address the next block gets; it moves on only after an allocation succeeds.
    uint64_t next = 0x01000000;
};
// Allocated once and never deleted, so it stays usable while static objects are destroyed at exit.
PhysicalSpace& phys() {
    static PhysicalSpace* p = new PhysicalSpace;
    return *p;
}

// Null until the hooks are set, so users check both the table and the single hook before a call.
const UserMemoryHooks* gHooks = nullptr;

}  // namespace

// Keeps only the pointer, so the table must outlive its use here.
void setUserMemoryHooks(const UserMemoryHooks* hooks) { gHooks = hooks; }
const UserMemoryHooks* userMemoryHooks() { return gHooks; }

}  // namespace plat

// Takes ordinary pool memory and pairs it with a made-up physical range. Only the upper address
// limit is honoured; the lowest address, boundary and cache type are ignored.
PVOID MmAllocateContiguousMemorySpecifyCache(SIZE_T size, PHYSICAL_ADDRESS, PHYSICAL_ADDRESS highest,
                                             PHYSICAL_ADDRESS, MEMORY_CACHING_TYPE) {
    if (size == 0) return nullptr;
    auto& ps = plat::phys();
    // Rounds up to whole pages: 5000 bytes become 8192, so if the first block lies at 0x01000000,
    // the next starts at 0x01002000.
    size_t rounded = (size + plat::kPage - 1) & ~(plat::kPage - 1);
    std::lock_guard<std::mutex> g(ps.lock);
    // The limit is inclusive, so the block's last byte is compared, not the one after it.
    if (ps.next + rounded - 1 > static_cast<uint64_t>(highest.QuadPart)) return nullptr;
    void* p = plat::poolAllocCounted(plat::kContiguousTag, rounded, false);
    if (!p) return nullptr;
    ps.blocks[reinterpret_cast<uintptr_t>(p)] = {ps.next, rounded};
    ps.next += rounded;
    if (ps.next >= 0xF0000000ull) ps.next = 0x01000000;  // reuse the space; addresses only need to stay low
    return p;
}

PVOID MmAllocateContiguousMemory(SIZE_T size, PHYSICAL_ADDRESS highest) {
    PHYSICAL_ADDRESS zero{};
    return MmAllocateContiguousMemorySpecifyCache(size, zero, highest, zero, MmCached);
}

void MmFreeContiguousMemory(PVOID address) {
    auto& ps = plat::phys();
    {
        std::lock_guard<std::mutex> g(ps.lock);
        auto it = ps.blocks.find(reinterpret_cast<uintptr_t>(address));
        if (it == ps.blocks.end()) {
            DbgPrint("ALERT MmFreeContiguousMemory: %p is not contiguous memory\n", address);
            return;
        }
        // The record goes before the memory does; otherwise another thread could be given the same
        // address and have its new record erased here.
        ps.blocks.erase(it);
    }
    plat::poolFreeCounted(address);
}

PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID address) {
    auto& ps = plat::phys();
    PHYSICAL_ADDRESS r{};
    auto a = reinterpret_cast<uintptr_t>(address);
    std::lock_guard<std::mutex> g(ps.lock);
    // upper_bound finds the first block that starts beyond the address, so only the one before it
    // can contain it. With a block at physical 0x01000000, an address 0x1234 bytes into it gives
    // 0x01001234.
    auto it = ps.blocks.upper_bound(a);
    if (it != ps.blocks.begin()) {
        --it;
        if (a < it->first + it->second.second) {
            r.QuadPart = static_cast<LONGLONG>(it->second.first + (a - it->first));
            return r;
        }
    }
    // Other memory has no simulated physical address below 4 GB.
    r.QuadPart = static_cast<LONGLONG>(a);
    return r;
}

// Only describes the buffer; nothing is locked or checked yet. A zero length gives null.
PMDL IoAllocateMdl(PVOID virtualAddress, ULONG length, BOOLEAN secondaryBuffer, BOOLEAN, IRP* irp) {
    if (length == 0) return nullptr;
    auto* mdl = static_cast<PMDL>(plat::poolAllocCounted(plat::kMdlTag, sizeof(MDL), true));
    if (!mdl) return nullptr;
    auto va = reinterpret_cast<uintptr_t>(virtualAddress);
    mdl->Size = sizeof(MDL);
    // Splits the address into page and offset: 0x12345 becomes StartVa 0x12000 and ByteOffset
    // 0x345.
    mdl->StartVa = reinterpret_cast<PVOID>(va & ~(plat::kPage - 1));
    mdl->ByteOffset = static_cast<ULONG>(va & (plat::kPage - 1));
    mdl->ByteCount = length;
    if (irp) {
        if (!secondaryBuffer) {
            irp->MdlAddress = mdl;
        } else {
            // Walks to the null link at the end of the chain; with an empty chain that is
            // MdlAddress itself, so the MDL becomes the first.
            PMDL* link = &irp->MdlAddress;
            while (*link) link = &(*link)->Next;
            *link = mdl;
        }
    }
    return mdl;
}

void IoFreeMdl(PMDL mdl) {
    if (!mdl) return;
    if (mdl->MdlFlags & MDL_PAGES_LOCKED) DbgPrint("ALERT IoFreeMdl: %p still has locked pages\n", static_cast<void*>(mdl));
    plat::poolFreeCounted(mdl);
}

// Failure is raised as an exception status, not returned. The locked flag is set last, so a
// refused range leaves the MDL unlocked.
void MmProbeAndLockPages(PMDL mdl, KPROCESSOR_MODE mode, LOCK_OPERATION) {
    if (mdl->MdlFlags & MDL_PAGES_LOCKED) {
        DbgPrint("ALERT MmProbeAndLockPages: %p is already locked\n", static_cast<void*>(mdl));
        ExRaiseStatus(STATUS_INVALID_PARAMETER);
    }
    if (mode == UserMode) {
        plat::Process* p = plat::currentProcess();
        if (p->isSystem || !plat::gHooks || !plat::gHooks->lockRange || !plat::gHooks->lockRange(p, mdl))
            ExRaiseStatus(STATUS_ACCESS_VIOLATION);
        // A non-null Process marks a user buffer: MmUnlockPages and the system mapping later use
        // it to choose the hooks. The count taken here is given back in MmUnlockPages.
        mdl->Process = &p->kprocess;
        p->lockedMdls++;
        p->lastLocker = PLAT_CALLER_ADDRESS();
    } else {
        mdl->Process = nullptr;
        // Kernel memory is already reachable by the machine, so its own address serves as the
        // system address.
        mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
    }
    mdl->MdlFlags |= MDL_PAGES_LOCKED;
}

void MmUnlockPages(PMDL mdl) {
    if (!(mdl->MdlFlags & MDL_PAGES_LOCKED)) {
        DbgPrint("ALERT MmUnlockPages: %p is not locked\n", static_cast<void*>(mdl));
        return;
    }
    if (mdl->Process) {
        if (plat::gHooks && plat::gHooks->unlockRange) plat::gHooks->unlockRange(mdl);
        mdl->Process->Impl->lockedMdls--;
    }
    // Unlocking also ends the system mapping, so the cached address is cleared and cannot be
    // returned afterwards.
    mdl->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA);
    mdl->MappedSystemVa = nullptr;
}

// Needs no lock or unlock: the flag alone lets the mapping calls accept the MDL, and
// MmGetSystemAddressForMdlSafe returns the address set here.
void MmBuildMdlForNonPagedPool(PMDL mdl) {
    mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
    mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
    mdl->Process = nullptr;
}

// The two modes fail differently: a user-mode mapping raises a status, while a kernel-mode one
// returns null, so callers must handle both.
PVOID MmMapLockedPagesSpecifyCache(PMDL mdl, KPROCESSOR_MODE mode, MEMORY_CACHING_TYPE, PVOID, ULONG,
                                   ULONG priority) {
    if (!(mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL))) {
        DbgPrint("ALERT MmMapLockedPages: %p describes pages that are not locked\n", static_cast<void*>(mdl));
        return nullptr;
    }
    if (mode == UserMode) {
        plat::Process* p = plat::currentProcess();
        void* a = nullptr;
        bool readOnly = (priority & MdlMappingNoWrite) != 0;
        if (!p->isSystem && plat::gHooks && plat::gHooks->mapIntoProcess)
            a = plat::gHooks->mapIntoProcess(mdl, p, readOnly);
        if (!a) ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);  // as Windows does for a user-mode mapping
        return a;
    }
    // Three sources of a system address: pages from MmAllocatePagesForMdl use their existing
    // mapping, a locked user buffer asks the hook, and kernel memory uses its own address.
    if (mdl->Impl) {
        mdl->MappedSystemVa = mdl->Impl->base;
    } else if (mdl->Process) {
        if (!plat::gHooks || !plat::gHooks->systemAddress) return nullptr;
        mdl->MappedSystemVa = plat::gHooks->systemAddress(mdl);
    } else {
        mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
    }
    // Set only on success, so after a failure MmGetSystemAddressForMdlSafe tries the mapping again
    // instead of returning a cached null.
    if (mdl->MappedSystemVa) mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    return mdl->MappedSystemVa;
}

void MmUnmapLockedPages(PVOID address, PMDL mdl) {
    // The system view is not a separate mapping, so dropping the flag is enough; other addresses
    // are taken as process mappings and go to the hook.
    if (address == mdl->MappedSystemVa && (mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA)) {
        mdl->MdlFlags &= ~MDL_MAPPED_TO_SYSTEM_VA;
        return;
    }
    if (plat::gHooks && plat::gHooks->unmapFromProcess) {
        plat::gHooks->unmapFromProcess(address, mdl);
        return;
    }
    DbgPrint("ALERT MmUnmapLockedPages: %p is not a mapping of %p\n", address, static_cast<void*>(mdl));
}

PVOID MmGetSystemAddressForMdlSafe(PMDL mdl, ULONG priority) {
    if (mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) return mdl->MappedSystemVa;
    return MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, priority);
}

namespace {
// A zero length passes whatever the address is. Alignment must be a power of two for the mask:
// address 0x1002 with alignment 4 leaves 2 and raises misalignment.
void probe(const volatile void* address, SIZE_T length, ULONG alignment, bool write) {
    if (length == 0) return;
    auto a = reinterpret_cast<uintptr_t>(address);
    if (alignment > 1 && (a & (alignment - 1))) ExRaiseStatus(STATUS_DATATYPE_MISALIGNMENT);
    plat::Process* p = plat::currentProcess();
    // The system process has no user range to probe, so any non-empty probe from it fails, as does
    // one for a process without an ownsRange callback.
    if (p->isSystem || !p->ownsRange || !p->ownsRange(p, const_cast<const void*>(address), length, write))
        ExRaiseStatus(STATUS_ACCESS_VIOLATION);
}
}  // namespace

void ProbeForRead(const volatile void* address, SIZE_T length, ULONG alignment) {
    probe(address, length, alignment, false);
}

// The range must be writable in the process, not only the caller's.
void ProbeForWrite(volatile void* address, SIZE_T length, ULONG alignment) {
    probe(address, length, alignment, true);
}

// Backs the pages with a memory file so that the same bytes can be mapped again elsewhere. The
// three physical address arguments are ignored, and each failed step undoes the earlier ones.
PMDL MmAllocatePagesForMdl(PHYSICAL_ADDRESS, PHYSICAL_ADDRESS, PHYSICAL_ADDRESS, SIZE_T totalBytes) {
    if (totalBytes == 0) return nullptr;
    size_t bytes = (totalBytes + plat::kPage - 1) & ~(plat::kPage - 1);
    // Sealable: a view handed to a process read-only seals the file against
    // any new writable mapping (the machine's own stays writable).
    int fd = memfd_create("qb17-pages", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return nullptr;
    if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
        close(fd);
        return nullptr;
    }
    void* base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        close(fd);
        return nullptr;
    }
    auto* mdl = static_cast<PMDL>(plat::poolAllocCounted(plat::kMdlTag, sizeof(MDL), true));
    if (!mdl) {
        munmap(base, bytes);
        close(fd);
        return nullptr;
    }
    plat::mmRegisterSharedRegion(base, fd, bytes);
    // Counted like pool so that leak checks see the pages.
    void* marker = plat::poolAllocCounted(plat::kPagesTag, 1, false);
    mdl->Size = sizeof(MDL);
    // Keeps the size asked for: a request for 5000 bytes has 8192 behind it but reports 5000.
    mdl->ByteCount = static_cast<ULONG>(totalBytes);
    // Locked from the start, so it can be mapped at once, and MmProbeAndLockPages refuses it.
    mdl->MdlFlags = MDL_PAGES_LOCKED;
    mdl->Impl = new MdlImpl{fd, base, bytes};
    mdl->Next = static_cast<PMDL>(marker);  // freed with the pages
    return mdl;
}

// Frees the pages but not the MDL itself, which the caller still has to free. Clearing Impl makes
// a second call on the same MDL report an alert instead of freeing twice.
void MmFreePagesFromMdl(PMDL mdl) {
    if (!mdl || !mdl->Impl) {
        DbgPrint("ALERT MmFreePagesFromMdl: %p has no pages\n", static_cast<void*>(mdl));
        return;
    }
    // Must come before munmap and close, so that a lookup cannot find a region whose address or
    // descriptor has already been given up.
    plat::mmForgetSharedRegion(mdl->Impl->base);
    munmap(mdl->Impl->base, mdl->Impl->bytes);
    close(mdl->Impl->fd);
    delete mdl->Impl;
    mdl->Impl = nullptr;
    plat::poolFreeCounted(mdl->Next);
    mdl->Next = nullptr;
    mdl->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA);
    mdl->MappedSystemVa = nullptr;
}

namespace plat {
namespace {
std::mutex& regionLock() {
    static auto* m = new std::mutex;
    return *m;
}
std::map<uintptr_t, std::pair<int, size_t>>& regions() {  // base -> (fd, bytes)
    static auto* r = new std::map<uintptr_t, std::pair<int, size_t>>;
    return *r;
}
}  // namespace

void mmRegisterSharedRegion(void* base, int fd, size_t bytes) {
    std::lock_guard<std::mutex> g(regionLock());
    regions()[reinterpret_cast<uintptr_t>(base)] = {fd, bytes};
}

void mmForgetSharedRegion(void* base) {
    std::lock_guard<std::mutex> g(regionLock());
    regions().erase(reinterpret_cast<uintptr_t>(base));
}

// Finds the region holding an address and returns false, with the outputs untouched, if there is
// none. In an 8192-byte region, an address 5000 bytes in gives offset 5000 and bytesAfter 3192.
// The descriptor is only lent: MmFreePagesFromMdl closes it.
bool mmSharedRegionOf(const void* address, int* fd, size_t* offset, size_t* bytesAfter) {
    auto a = reinterpret_cast<uintptr_t>(address);
    std::lock_guard<std::mutex> g(regionLock());
    auto it = regions().upper_bound(a);
    if (it == regions().begin()) return false;
    --it;
    if (a >= it->first + it->second.second) return false;
    *fd = it->second.first;
    *offset = a - it->first;
    *bytesAfter = it->second.second - *offset;
    return true;
}
}  // namespace plat
