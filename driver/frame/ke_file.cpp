/*
 * Ties an open file to its two notification targets and to one 64-bit word of pending news.
 * Raising a notification merges bits into the word and triggers the status target under one hold
 * of the lock; a reader later takes the whole word and leaves zero. Registration and triggering
 * are handed on to the targets, which share that lock.
 */
#include "driver/frame/ke_file.h"

#include "driver/frame/ke_spin_lock.h"
#include "driver/frame/rk_control_file.h"
#include "driver/frame/rk_driver_sm.h"

KeFile::KeFile(KSPIN_LOCK* notifyLock) : mLock(notifyLock), mBufferSwitch(notifyLock), mStatus(notifyLock) {}

KeFile* KeFile::fromStackLocation(PIO_STACK_LOCATION stack) {
    if (!stack || !stack->FileObject) return nullptr;
    return static_cast<KeFile*>(stack->FileObject->FsContext);
}

// Slot membership is tested before mGeneric is read, so a record outside driverSM is turned away
// on its pointer alone.
KeFile* KeFile::genericFromStackLocation(PIO_STACK_LOCATION stack, RkDriverSM* driverSM) {
    KeFile* file = fromStackLocation(stack);
    if (!file || !driverSM || !driverSM->isFileSlot(file)) return nullptr;
    return file->mGeneric ? file : nullptr;
}

void KeFile::linkControlFile(RKControlFile* file) {
    // Under the notification lock: RKDevice::stcNotify reads the link.
    KeOptionalSpinLock lock(mLock);
    // The displaced control file loses its back pointer, so it no longer leads to this record;
    // relinking the same file skips that step.
    if (mControlFile && mControlFile != file) mControlFile->mpKeFile = nullptr;
    mControlFile = file;
    if (file) file->mpKeFile = this;
}

void KeFile::term() {
    mBufferSwitch.unregister();
    mStatus.unregister();
}

NTSTATUS KeFile::registerAPC_BS(const REGISTER_APC_REQUEST* request, KPROCESSOR_MODE mode) {
    return mBufferSwitch.registerAPC(request, true, mode);
}

NTSTATUS KeFile::registerAPC_Notify(const REGISTER_APC_REQUEST* request, KPROCESSOR_MODE mode) {
    return mStatus.registerAPC(request, false, mode);
}

void KeFile::triggerAPC_BS() { mBufferSwitch.trigger(false); }

void KeFile::triggerAPC_Notify() { mStatus.trigger(false); }

void KeFile::stcNotify(ULONG bits, ULONG value) {
    KeOptionalSpinLock lock(mLock);
    stcNotifyLocked(bits, value);
}

// Bits accumulate until read, but only the latest value survives: pending bits 1, then bits 4 with
// value 7, give 0x0000000700000005. The target's locked trigger is used because the spin lock is
// already held and cannot be taken twice.
void KeFile::stcNotifyLocked(ULONG bits, ULONG value) {
    ULONG pending = static_cast<ULONG>(mNotification) | bits;
    mNotification = (static_cast<ULONG64>(value) << 32) | pending;
    mStatus.triggerLocked(false);
}

// Reading and clearing share one hold; otherwise bits raised between the two would be erased
// unread.
ULONG64 KeFile::takeNotification() {
    KeOptionalSpinLock lock(mLock);
    ULONG64 word = mNotification;
    mNotification = 0;
    return word;
}

void KeFile::getNotificationCode(LuIOCTL* record) {
    if (!record) return;
    ULONG64 word = takeNotification();
    if (static_cast<ULONG>(word)) DbgPrint("KeFile::getNotificationCode returned :%d\n", static_cast<ULONG>(word));
    record->mResult = word;
}

RK_NOTIFICATION_ANSWER KeFile::readNotification() {
    ULONG64 word = takeNotification();
    return {static_cast<uint32_t>(word), static_cast<uint32_t>(word >> 32)};
}
