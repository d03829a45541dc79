// Notification targets of an open file: KeAPC_Info (one client thread,
// signalled by event or by user APC, optionally raised to priority 31) and
// KeAPCData (the kernel APC object that runs the client's user-mode
// routine on that thread).
//
// Locking. Each target is guarded by the notification spin lock of its
// device, which the owning KeFile hands in: triggers run under it at up to
// DISPATCH_LEVEL (from the real-time thread, DPCs and dispatch routines),
// and registration installs and unregistration takes out the thread, event
// and APC object under it. References are taken and dropped outside the
// lock, at PASSIVE_LEVEL, by registration and unregistration only; both run
// under the device's dispatch mutex.
#pragma once

#include "common/control_interface.h"
#include "platform/kernel/wdm.h"

// The user APC object of one target. It owns one pool block holding the
// platform's KAPC; the block's normal context is -1 while it is idle and the
// user context while it is queued. A block that its target lets go of while
// it is still queued is handed over to its own kernel or rundown routine,
// which frees it; so a block is never freed while queued, and none is left
// behind.
class KeAPCData {
public:
    // Allocates and initialises the APC for `thread` (in its own process's
    // environment) with `routine` as the user-mode normal routine. False when
    // already created, without thread or routine, or without memory.
    bool create(PKTHREAD thread, PKNORMAL_ROUTINE routine);
    // Queues the idle object with `context` (system arguments 1 and 2, no
    // boost); false when none exists, it is still queued (the trigger is
    // dropped: a slow thread gets one APC, not a backlog), or the insert
    // failed (the object is idle again). Called under the target's lock.
    bool insert(ULONG_PTR context);
    // Takes the object out (atomic exchange) and frees it, or hands a queued
    // one over to its kernel or rundown routine. PASSIVE_LEVEL.
    void free();

    // Run in the client thread's process just before the user routine: the
    // object becomes idle (or, when orphaned, is freed).
    static void kernelRoutine(PKAPC apc, PKNORMAL_ROUTINE* normalRoutine, PVOID* normalContext,
                              PVOID* systemArgument1, PVOID* systemArgument2);
    // Run when the thread ends or its process runs down with the APC queued.
    static void rundownRoutine(PKAPC apc);

private:
    struct Block;
    Block* mBlock = nullptr;
};

// One notification target: empty, or registered (a referenced thread with a
// referenced event or an APC object).
class KeAPC_Info {
public:
    explicit KeAPC_Info(KSPIN_LOCK* lock = nullptr) : mLock(lock) {}

    // Registers the target from `request` for a sender of access mode
    // `mode`. A null request, or one whose thread handle or third word is 0,
    // unregisters and succeeds. The thread handle must name a thread of the
    // calling process, referenced with THREAD_SET_INFORMATION and
    // THREAD_SET_CONTEXT; the event handle an event, with EVENT_MODIFY_STATE;
    // an APC routine must lie in the caller's user address space, and the
    // context may not be the idle mark -1. Refused with
    // STATUS_INVALID_PARAMETER or STATUS_ACCESS_DENIED, registering nothing.
    // With `raise`, the thread's priority is remembered and set to 31.
    // A target that is already registered is left as it is (success); a
    // client re-registers by unregistering first. PASSIVE_LEVEL.
    NTSTATUS registerAPC(const REGISTER_APC_REQUEST* request, bool raise, KPROCESSOR_MODE mode);
    // Drops the registration: APC object, event, priority restored, thread.
    // PASSIVE_LEVEL.
    void unregister();
    // Sets the event or queues the APC when registered; at up to
    // DISPATCH_LEVEL. The Locked form runs with the target's lock held.
    void trigger(bool log);
    void triggerLocked(bool log);

    bool isRegistered() const { return mThread != nullptr; }
    PKEVENT event() const { return mEvent; }

private:
    KSPIN_LOCK* mLock;
    ULONG_PTR mContext = 0;
    PKTHREAD mThread = nullptr;
    KeAPCData mApc;
    PKEVENT mEvent = nullptr;
    UCHAR mRaisePriority = 0;
    KPRIORITY mSavedPriority = 0;
};
