// KeSpinLock: a spin lock as a type the lock analysis knows, initialised
// with its owner. KeSpinLockHold: a scoped hold of one; raises to
// DISPATCH_LEVEL while it lives, so nothing under it may wait or touch
// paged memory.
//
// KeOptionalSpinLock: a scoped hold of a spin lock that may be absent: the notification lock of
// a device, which KeFile records, their notification targets and RkDriverSM's
// slots take through it. Raises to DISPATCH_LEVEL while held; a null lock
// (a record made without a device) is not taken.
#pragma once

#include "common/thread_annotations.h"
#include "platform/kernel/wdm.h"

class QB17_CAPABILITY("spin lock") KeSpinLock {
public:
    KeSpinLock() { KeInitializeSpinLock(&mLock); }
    KeSpinLock(const KeSpinLock&) = delete;
    KeSpinLock& operator=(const KeSpinLock&) = delete;
    // Answers the IRQL to give back to release.
    KIRQL acquire() QB17_ACQUIRE() {
        KIRQL old = PASSIVE_LEVEL;
        KeAcquireSpinLock(&mLock, &old);
        return old;
    }
    void release(KIRQL old) QB17_RELEASE() { KeReleaseSpinLock(&mLock, old); }

private:
    KSPIN_LOCK mLock;
};

class QB17_SCOPED_CAPABILITY KeSpinLockHold {
public:
    explicit KeSpinLockHold(KeSpinLock& lock) QB17_ACQUIRE(lock) : mLock(lock), mOld(lock.acquire()) {}
    ~KeSpinLockHold() QB17_RELEASE() { mLock.release(mOld); }
    KeSpinLockHold(const KeSpinLockHold&) = delete;
    KeSpinLockHold& operator=(const KeSpinLockHold&) = delete;

private:
    KeSpinLock& mLock;
    KIRQL mOld;
};

class KeOptionalSpinLock {
public:
    explicit KeOptionalSpinLock(KSPIN_LOCK* lock) : mLock(lock) {
        if (mLock) KeAcquireSpinLock(mLock, &mOld);
    }
    ~KeOptionalSpinLock() {
        if (mLock) KeReleaseSpinLock(mLock, mOld);
    }
    KeOptionalSpinLock(const KeOptionalSpinLock&) = delete;
    KeOptionalSpinLock& operator=(const KeOptionalSpinLock&) = delete;

private:
    KSPIN_LOCK* mLock;
    KIRQL mOld = PASSIVE_LEVEL;
};
