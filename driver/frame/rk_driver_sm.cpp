/*
 * Allocates the shared head's pages, hands out file slots from a fixed array and maps the head
 * into client processes. create makes and maps the pages before the object that owns them; term
 * takes both down after the slots' views. A file passes through fileCreate, mapToUser on request
 * and fileClose, which returns the slot only after its view and targets are gone. The slots'
 * mInUse is the state these paths share: it is written under mLock, which stcNotify holds for its
 * whole walk.
 */
#include "driver/frame/rk_driver_sm.h"

#include <new>

#include "driver/frame/ke_spin_lock.h"

RkDriverSM::RkDriverSM(KSPIN_LOCK* notifyLock) : mLock(notifyLock) {
    // mFiles is already default-constructed when the body runs, so placement new builds each slot
    // again, this time with the notification lock.
    for (KeFile& slot : mFiles) ::new (&slot) KeFile(notifyLock);
}

RkDriverSM* RkDriverSM::create(KSPIN_LOCK* notifyLock) {
    PHYSICAL_ADDRESS low{}, high{}, skip{};
    high.QuadPart = 0xFFFFFFFF;
    skip.QuadPart = 4096;
    PMDL mdl = MmAllocatePagesForMdl(low, high, skip, kHeadBytes);
    void* system = nullptr;
    // MmAllocatePagesForMdl may return an MDL that describes fewer bytes than requested, so the
    // byte count is tested as well as the pointer.
    if (mdl && MmGetMdlByteCount(mdl) >= kHeadBytes) {
        system = (mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA)
                     ? mdl->MappedSystemVa
                     : MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, HighPagePriority);
    }
    // With no mapping the object is never built, so one null test covers a failure of the pages,
    // the mapping or the object.
    auto* block = system ? new RkDriverSM(notifyLock) : nullptr;
    if (!block) {
        if (mdl) {
            if (system) MmUnmapLockedPages(system, mdl);
            MmFreePagesFromMdl(mdl);
            // MmFreePagesFromMdl frees the pages but not the MDL describing them, which needs its
            // own ExFreePool.
            ExFreePool(mdl);
        }
        DbgPrint("RkDriverSM::create allocation failed\n");
        return nullptr;
    }
    block->mPages = mdl;
    block->mHead = static_cast<RkDriverSMHead*>(system);
    // The head is cleared first; clearing it after the version or the ring setup would wipe them.
    memset(block->mHead, 0, kHeadBytes);
    block->mHead->version = RK_INTERFACE_VERSION;
    block->mHead->input.init(2, 44100, block->mInputState);
    return block;
}

void RkDriverSM::term(RkDriverSM* block) {
    if (!block) {
        DbgPrint("RkDriverSM::term() this is NULL\n");
        return;
    }
    // All slots are visited, in use or not, since unmapFile does nothing harmful to one without a
    // view. The client views must go before the pages they show are freed below.
    for (KeFile& slot : block->mFiles) {
        block->unmapFile(&slot);
        slot.term();
    }
    if (block->mPages) {
        MmUnmapLockedPages(block->mHead, block->mPages);
        MmFreePagesFromMdl(block->mPages);
        ExFreePool(block->mPages);
    }
    delete block;
}

KeFile* RkDriverSM::fileCreate() {
    KeFile* found = nullptr;
    {
        // Search and marking share one hold of the lock, so two callers can't take the same slot.
        // With slots 0 and 1 held, the caller gets slot 2. The inner block releases the lock
        // before the logging.
        KeOptionalSpinLock lock(mLock);
        for (KeFile& slot : mFiles) {
            if (slot.mInUse) continue;
            // The slot's targets were emptied when it was given back.
            ::new (&slot) KeFile(mLock);
            slot.mInUse = 1;
            found = &slot;
            break;
        }
    }
    if (found)
        DbgPrint("RkDriverSM::fileCreate %p\n", static_cast<void*>(found));
    else
        DbgPrint("RkDriverSM::fileCreate -no free entries\n");
    return found;
}

// The address is checked as a number before anything is read through it, so null or a stray
// pointer just gives false. If a KeFile took 64 bytes, offset 128 would be slot 2, while offset
// 100 would leave remainder 36 and be refused.
bool RkDriverSM::isFileSlot(const KeFile* file) const {
    auto address = reinterpret_cast<uintptr_t>(file);
    auto first = reinterpret_cast<uintptr_t>(&mFiles[0]);
    if (address < first || address >= first + sizeof mFiles) return false;
    if ((address - first) % sizeof(KeFile) != 0) return false;
    return mFiles[(address - first) / sizeof(KeFile)].mInUse != 0;
}

int RkDriverSM::slotsInUse() const {
    KeOptionalSpinLock lock(mLock);
    int n = 0;
    for (const KeFile& slot : mFiles) n += slot.mInUse ? 1 : 0;
    return n;
}

void RkDriverSM::fileClose(KeFile* file) {
    if (!isFileSlot(file)) {
        DbgPrint("RkDriverSM::fileClose file not found\n");
        return;
    }
    DbgPrint("RkDriverSM::fileClose found file\n");
    // Unmapping a user view is not allowed at DISPATCH_LEVEL, so this runs before the spin lock is
    // taken. Clearing mInUse last keeps fileCreate from reusing a slot that is still being
    // emptied.
    unmapFile(file);
    file->term();
    KeOptionalSpinLock lock(mLock);
    file->mInUse = 0;
}

void RkDriverSM::unmapFile(KeFile* slot) {
    if (slot->mMapMdl && slot->mMapAddress) {
        DbgPrint("..need to unmap memory\n");
        // A close can arrive in another process's context (a handle that was
        // duplicated or inherited): the view is unmapped where it was made.
        KAPC_STATE attach;
        bool attached = slot->mMapProcess && slot->mMapProcess != IoGetCurrentProcess();
        if (attached) KeStackAttachProcess(slot->mMapProcess, &attach);
        MmUnmapLockedPages(slot->mMapAddress, slot->mMapMdl);
        if (attached) KeUnstackDetachProcess(&attach);
    }
    // Clearing the fields makes a repeated call harmless, as when term visits a slot that
    // fileClose has emptied. The MDL is freed only now because the unmap above still needs it.
    slot->mMapAddress = nullptr;
    slot->mMapProcess = nullptr;
    if (slot->mMapMdl) IoFreeMdl(slot->mMapMdl);
    slot->mMapMdl = nullptr;
}

NTSTATUS RkDriverSM::mapToUser(RkDriverSM* block, KeFile* file, LuIOCTL* record) {
    if (!block) return STATUS_NO_SUCH_DEVICE;
    if (!block->isFileSlot(file)) return STATUS_NO_SUCH_FILE;
    if (!record) return STATUS_INVALID_PARAMETER;
    // Cleared before the record's own checks, so a request refused further down never carries an
    // old address back.
    record->mResult = 0;
    if (record->mParam1 != LUIOCTL_MEMORY_TYPE_DRIVER_SM) {
        DbgPrint("RkDriverSM::mapToUser - unknown memory type %d\n", record->mParam1);
        return STATUS_INVALID_PARAMETER;
    }
    if (record->mParam2 != kHeadBytes) {
        DbgPrint("RkDriverSM::mapToUser size mismatch pBuffer->mParam2:%d cSize:%d\n", record->mParam2, kHeadBytes);
        return STATUS_INVALID_PARAMETER;
    }
    PEPROCESS caller = IoGetCurrentProcess();
    if (file->mMapAddress) {
        if (file->mMapProcess != caller) {
            // The view lies in another process; its address means nothing here.
            DbgPrint("ALERT RkDriverSM::mapToUser - the file is mapped in another process\n");
            return STATUS_ACCESS_DENIED;
        }
        DbgPrint("RkDriverSM::mapToUser - already mapped\n");
        // A repeated request from the same process gets the existing address; a second view would
        // overwrite the fields that unmapFile needs to undo the first.
        record->mResult = reinterpret_cast<ULONG_PTR>(file->mMapAddress);
        return STATUS_SUCCESS;
    }

    PMDL mdl = IoAllocateMdl(block->mHead, kHeadBytes, FALSE, TRUE, nullptr);
    PVOID address = nullptr;
    if (mdl) {
        MmBuildMdlForNonPagedPool(mdl);
        // For a UserMode mapping this call reports failure by raising an exception rather than
        // returning null, hence the try.
        try {
            // The client only reads the head: the user view of kernel pages
            // is read-only.
            address = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE,
                                                   HighPagePriority | MdlMappingNoExecute | MdlMappingNoWrite);
        } catch (const NtRaisedStatus&) {
            DbgPrint("...MmMapLockedPagesSpecifyCache exception\n");
            address = nullptr;
        }
        if (!address) {
            IoFreeMdl(mdl);
            mdl = nullptr;
        }
    }
    // On failure all three fields end up null, so the file counts as unmapped and a later request
    // tries again.
    file->mMapMdl = mdl;
    file->mMapAddress = address;
    file->mMapProcess = address ? caller : nullptr;
    record->mResult = reinterpret_cast<ULONG_PTR>(address);
    DbgPrint("RkDriverSM::mapToUser\n");
    return STATUS_SUCCESS;
}

void RkDriverSM::stcNotify(ULONG bits, ULONG value) {
    // The slots are called through stcNotifyLocked because the lock is already held here; a spin
    // lock taken twice by its holder would deadlock.
    KeOptionalSpinLock lock(mLock);
    for (KeFile& slot : mFiles)
        if (slot.mInUse) slot.stcNotifyLocked(bits, value);
}
