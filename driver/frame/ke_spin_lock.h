// A scoped hold of a spin lock that may be absent: the notification lock of
// a device, which KeFile records, their notification targets and RkDriverSM's
// slots take through it. Raises to DISPATCH_LEVEL while held; a null lock
// (a record made without a device) is not taken.
#pragma once

#include "platform/kernel/wdm.h"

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
