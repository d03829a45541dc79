#include "driver/frame/ke_apc.h"

#include "driver/frame/ke_pool.h"
#include "driver/frame/ke_spin_lock.h"

namespace {

PVOID const kIdleContext = reinterpret_cast<PVOID>(~ULONG_PTR(0));

// Who owns an APC block at the moment: its target (idle or queued) or, once
// the target let go of a queued block, the block's own kernel or rundown
// routine.
enum : LONG { kIdle = 0, kQueued = 1, kOrphaned = 2 };

// A refused handle: a wrong access is a denial, anything else (no such
// handle, another type) a bad parameter.
NTSTATUS refusal(NTSTATUS status) {
    return status == STATUS_ACCESS_DENIED ? STATUS_ACCESS_DENIED : STATUS_INVALID_PARAMETER;
}

}  // namespace

// The KAPC comes first, so the block's address is the APC's.
struct KeAPCData::Block {
    KAPC apc;
    volatile LONG state;
};

// KeAPCData.

bool KeAPCData::create(PKTHREAD thread, PKNORMAL_ROUTINE routine) {
    static_assert(offsetof(Block, apc) == 0);
    if (mBlock) {
        DbgPrint("KeAPCData::create - already created\n");
        return false;
    }
    if (!thread || !routine) {
        DbgPrint("KeAPCData::create - !Thread || !pFunction\n");
        return false;
    }
    auto* block = static_cast<Block*>(poolAllocZeroed(sizeof(Block)));
    if (!block) {
        DbgPrint("KeAPCData::create - out of memory\n");
        return false;
    }
    // A rundown routine keeps the block the driver's when the thread ends
    // with the APC queued (the system would otherwise free it under us).
    KeInitializeApc(&block->apc, thread, OriginalApcEnvironment, kernelRoutine, rundownRoutine, routine, UserMode,
                    kIdleContext);
    block->state = kIdle;
    mBlock = block;
    DbgPrint("KeAPCData::create - success\n");
    return true;
}

bool KeAPCData::insert(ULONG_PTR context) {
    Block* block = mBlock;
    if (!block) return false;
    if (InterlockedCompareExchange(&block->state, kQueued, kIdle) != kIdle) return false;
    block->apc.NormalContext = reinterpret_cast<PVOID>(context);
    if (!KeInsertQueueApc(&block->apc, reinterpret_cast<PVOID>(1), reinterpret_cast<PVOID>(2), IO_NO_INCREMENT)) {
        // Not queued (the thread ended or its process runs down): idle again,
        // so later triggers are not dropped and unregistration need not wait.
        block->apc.NormalContext = kIdleContext;
        InterlockedExchange(&block->state, kIdle);
        return false;
    }
    return true;
}

void KeAPCData::free() {
    auto* block = static_cast<Block*>(InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&mBlock), nullptr));
    if (!block) return;
    if (InterlockedCompareExchange(&block->state, kOrphaned, kQueued) == kQueued) {
        // Still queued: its kernel or rundown routine frees it.
        DbgPrint("pKAPC2Term->NormalContext != (PVOID)-1\n");
        return;
    }
    poolFree(block, sizeof(Block));
}

void KeAPCData::kernelRoutine(PKAPC apc, PKNORMAL_ROUTINE*, PVOID*, PVOID*, PVOID*) {
    // The user routine still runs with the context it was queued with: the
    // I/O manager has copied it out of the APC already.
    rundownRoutine(apc);
}

void KeAPCData::rundownRoutine(PKAPC apc) {
    auto* block = reinterpret_cast<Block*>(apc);
    apc->NormalContext = kIdleContext;
    if (InterlockedCompareExchange(&block->state, kIdle, kQueued) == kOrphaned) poolFree(block, sizeof(Block));
}

// KeAPC_Info.

NTSTATUS KeAPC_Info::registerAPC(const REGISTER_APC_REQUEST* request, bool raise, KPROCESSOR_MODE mode) {
    if (!request || !request->mThreadHandle || !request->mEventOrRoutine) {
        unregister();
        return STATUS_SUCCESS;
    }
    bool apcMethod = request->mUserContext != 0;
    if (!apcMethod) DbgPrint("KeAPC_Info::registerAPC -use threaded method\n");
    DbgPrint("KeAPC_Info::registerAPC init\n");
    if (isRegistered()) {
        DbgPrint("KeAPC_Info::registerAPC already registered - exit\n");
        return STATUS_SUCCESS;
    }

    auto* routine = reinterpret_cast<PKNORMAL_ROUTINE>(static_cast<ULONG_PTR>(request->mEventOrRoutine));
    if (apcMethod) {
        if (request->mUserContext == ~uint64_t(0)) {
            // -1 marks an idle APC object; a queued one must not look idle.
            DbgPrint("ALERT KeAPC_Info::registerAPC - user context -1 refused\n");
            return STATUS_INVALID_PARAMETER;
        }
        try {
            ProbeForRead(reinterpret_cast<const void*>(routine), 1, 1);
        } catch (const NtRaisedStatus& raised) {
            DbgPrint("ALERT KeAPC_Info::registerAPC - APC routine %p is not a user address of the caller (%08X)\n",
                     reinterpret_cast<void*>(routine), raised.status);
            return STATUS_INVALID_PARAMETER;
        }
    }

    PVOID object = nullptr;
    auto threadHandle = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(request->mThreadHandle));
    NTSTATUS status = ObReferenceObjectByHandle(threadHandle, THREAD_SET_INFORMATION | THREAD_SET_CONTEXT,
                                                *PsThreadType, mode, &object, nullptr);
    if (!NT_SUCCESS(status)) {
        DbgPrint("ALERT KeAPC_Info::registerAPC - thread handle refused (%08X)\n", status);
        return refusal(status);
    }
    auto* thread = static_cast<PKTHREAD>(object);
    if (PsGetThreadProcess(thread) != IoGetCurrentProcess()) {
        DbgPrint("ALERT KeAPC_Info::registerAPC - the thread belongs to another process\n");
        ObDereferenceObject(thread);
        return STATUS_ACCESS_DENIED;
    }

    PKEVENT event = nullptr;
    if (!apcMethod) {
        auto eventHandle = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(request->mEventOrRoutine));
        status = ObReferenceObjectByHandle(eventHandle, EVENT_MODIFY_STATE, *ExEventObjectType, mode, &object,
                                           nullptr);
        if (!NT_SUCCESS(status)) {
            DbgPrint("ALERT KeAPC_Info::registerAPC - event handle refused (%08X)\n", status);
            ObDereferenceObject(thread);
            return refusal(status);
        }
        event = static_cast<PKEVENT>(object);
        DbgPrint("mWow64Event : %p\n", static_cast<void*>(event));
    } else {
        // Nothing triggers this target before the thread is installed below,
        // so the object can be made outside the lock.
        if (!mApc.create(thread, routine)) {
            ObDereferenceObject(thread);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        DbgPrint("mAPC.create success APC:%p\n", reinterpret_cast<void*>(routine));
    }

    KPRIORITY saved = 0;
    if (raise) {
        saved = KeQueryPriorityThread(thread);
        KeSetPriorityThread(thread, HIGH_PRIORITY);
    }
    KeOptionalSpinLock lock(mLock);
    mRaisePriority = raise ? 1 : 0;
    mSavedPriority = saved;
    mContext = static_cast<ULONG_PTR>(request->mUserContext);
    mEvent = event;
    mThread = thread;
    return STATUS_SUCCESS;
}

void KeAPC_Info::unregister() {
    PKTHREAD thread;
    PKEVENT event;
    bool raised;
    KPRIORITY saved;
    {
        KeOptionalSpinLock lock(mLock);
        thread = mThread;
        event = mEvent;
        raised = mRaisePriority != 0;
        saved = mSavedPriority;
        mThread = nullptr;
        mEvent = nullptr;
        mContext = 0;
        mRaisePriority = 0;
        mSavedPriority = 0;
    }
    // No trigger reaches the APC object or the event once the thread is out.
    mApc.free();
    if (event) ObDereferenceObject(event);
    if (thread) {
        if (raised) KeSetPriorityThread(thread, saved);
        ObDereferenceObject(thread);
    }
}

void KeAPC_Info::trigger(bool log) {
    KeOptionalSpinLock lock(mLock);
    triggerLocked(log);
}

void KeAPC_Info::triggerLocked(bool log) {
    if (log) DbgPrint("KeAPC_Info::trigger\n");
    bool done = false;
    if (mThread) {
        if (mEvent) {
            KeSetEvent(mEvent, IO_NO_INCREMENT, FALSE);
            done = true;
        } else {
            done = mApc.insert(mContext);
        }
    }
    if (log && !done) DbgPrint("KeAPC_Info::trigger - NO NOTIFY ACTION DONE\n");
}
