#include "driver/frame/ke_client_buffer.h"

#include "driver/frame/ke_wait.h"

void KeClientBuffer::init() {
    __atomic_store_n(&mSystemAddress, nullptr, __ATOMIC_RELEASE);
    mUseCount = 0;
    mMdl = nullptr;
    KeInitializeEvent(&mReleaseEvent, NotificationEvent, FALSE);
}

void* KeClientBuffer::map(void* address, ULONG length, KPROCESSOR_MODE requestorMode) {
    if (!address) return nullptr;
    PMDL mdl = IoAllocateMdl(address, length, FALSE, FALSE, nullptr);
    if (!mdl) return nullptr;
    try {
        MmProbeAndLockPages(mdl, requestorMode, IoModifyAccess);
    } catch (const NtRaisedStatus&) {
        IoFreeMdl(mdl);
        return nullptr;
    }
    void* system;
    if (mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))
        system = mdl->MappedSystemVa;
    else
        system = MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, HighPagePriority);
    if (!system) {
        MmUnlockPages(mdl);
        IoFreeMdl(mdl);
        return nullptr;
    }
    KeClearEvent(&mReleaseEvent);
    mMdl = mdl;
    InterlockedExchange(&mUseCount, 1);
    // Published last: a user that sees the address also sees the count.
    __atomic_store_n(&mSystemAddress, system, __ATOMIC_RELEASE);
    return system;
}

void* KeClientBuffer::acquire() {
    LONG n = InterlockedIncrement(&mUseCount);
    void* address = __atomic_load_n(&mSystemAddress, __ATOMIC_ACQUIRE);
    if (address && n > 1) return address;
    // Undo exactly this increment: a release here could take a use from a
    // mapping published meanwhile.
    InterlockedDecrement(&mUseCount);
    return nullptr;
}

void KeClientBuffer::release() {
    if (!__atomic_load_n(&mSystemAddress, __ATOMIC_ACQUIRE)) return;
    if (InterlockedDecrement(&mUseCount) <= 0) {
        __atomic_store_n(&mSystemAddress, nullptr, __ATOMIC_RELEASE);
        KeSetEvent(&mReleaseEvent, IO_NO_INCREMENT, FALSE);
    }
}

void KeClientBuffer::unmap() {
    if (__atomic_load_n(&mSystemAddress, __ATOMIC_ACQUIRE)) {
        release();
        KeWaitForEvent(&mReleaseEvent, -1, 17);
        __atomic_store_n(&mSystemAddress, nullptr, __ATOMIC_RELEASE);
    }
    // The descriptor goes whether or not the address was still set, so a
    // mapping whose last user already cleared it is not leaked locked.
    if (mMdl) {
        MmUnlockPages(mMdl);
        IoFreeMdl(mMdl);
        mMdl = nullptr;
    }
}
