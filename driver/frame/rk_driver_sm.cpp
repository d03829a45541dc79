#include "driver/frame/rk_driver_sm.h"

RkDriverSM* RkDriverSM::create() {
    PHYSICAL_ADDRESS low{}, high{}, skip{};
    high.QuadPart = 0xFFFFFFFF;
    skip.QuadPart = 4096;
    PMDL mdl = MmAllocatePagesForMdl(low, high, skip, kHeadBytes);
    void* system = nullptr;
    if (mdl && MmGetMdlByteCount(mdl) >= kHeadBytes) {
        system = (mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA)
                     ? mdl->MappedSystemVa
                     : MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, HighPagePriority);
    }
    auto* block = system ? new RkDriverSM : nullptr;
    if (!block) {
        if (mdl) {
            if (system) MmUnmapLockedPages(system, mdl);
            MmFreePagesFromMdl(mdl);
            ExFreePool(mdl);
        }
        DbgPrint("RkDriverSM::create allocation failed\n");
        return nullptr;
    }
    block->mPages = mdl;
    block->mHead = static_cast<RkDriverSMHead*>(system);
    memset(block->mHead, 0, kHeadBytes);
    block->mHead->version = RK_INTERFACE_VERSION;
    block->mHead->input.init(2, 44100);
    return block;
}

void RkDriverSM::term(RkDriverSM* block) {
    if (!block) {
        DbgPrint("RkDriverSM::term() this is NULL\n");
        return;
    }
    if (block->mPages) {
        MmUnmapLockedPages(block->mHead, block->mPages);
        MmFreePagesFromMdl(block->mPages);
        ExFreePool(block->mPages);
    }
    delete block;
}
