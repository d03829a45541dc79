/*
 * Runs the service thread's wake, serve and recover cycle, along with its start and stop. A signal
 * sets one auto-reset event; the loop wakes, clears the pending mark and takes one step, which is
 * either a service pass or, when a stream break is queued, the recovery. A pass calls the
 * installed function and then drains the completion counters into the device's re-issue methods.
 * Flags shared with other threads and completion routines are read and written atomically, and
 * several orderings below matter: mark before check, stop flag before event. init must come before
 * startThread, since only init prepares the event.
 */
#include "driver/stream/kernel_thread_bank.h"

#include "common/control_interface.h"
#include "driver/device/rk_device.h"
#include "driver/frame/kernel_device.h"
#include "driver/frame/ke_system_thread.h"

namespace {

// Interlocked decrement while the counter is above 0; false at 0. A
// counter cleared by setRtsFunc during the drain never goes below 0.
bool takeOne(volatile LONG* counter) {
    LONG value = __atomic_load_n(counter, __ATOMIC_ACQUIRE);
    // A failed exchange means another processor changed the counter, so it is read again. With 2
    // read and a completion raising it to 3, the exchange returns 3, nothing is taken, and the
    // next round moves 3 to 2.
    while (value > 0) {
        if (InterlockedCompareExchange(counter, value - 1, value) == value) return true;
        value = __atomic_load_n(counter, __ATOMIC_ACQUIRE);
    }
    return false;
}

// One millisecond as a relative wait interval (100 ns units).
constexpr LONGLONG kTicksPerMsInterval = 10000;

// The count is taken before the re-issue, so a completion counted meanwhile is served by the same
// loop, which ends only when it reads 0.
void drain(volatile LONG* counter, RKDevice* device, void (RKDevice::*reissue)()) {
    while (takeOne(counter)) (device->*reissue)();
}

}  // namespace

bool KernelThreadBank::init(RKDevice* device, bool createThread) {
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        DbgPrint("***** Invalid IRQ Level in bool KernelThreadBank::init\n");
        return false;
    }
    mDevice = device;
    // Overwrites the whole record, including the thread object and the event, so no thread may be
    // running on it. The bank pointer and the event are therefore set up afterwards.
    mThread = Thread{};
    mThread.mBank = this;
    __atomic_store_n(&mRtsFunc, nullptr, __ATOMIC_RELEASE);
    __atomic_store_n(&mbDisableThreadFunc, 0, __ATOMIC_RELEASE);
    InterlockedExchange(&mStreamBrokenState, 0);
    KeInitializeEvent(&mThread.mWake, SynchronizationEvent, FALSE);
    // Without a thread this still counts as success; startThread can launch one later on the event
    // prepared here.
    if (!createThread) return true;
    return mThread.start();
}

bool KernelThreadBank::startThread() {
    if (threadRuns()) return true;
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) return false;
    // stop leaves mStop at 1, which would end the new thread at its first test. A leftover
    // mSignalled of 1 would make signal skip the event.
    __atomic_store_n(&mThread.mStop, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&mThread.mSignalled, 0, __ATOMIC_RELEASE);
    KeClearEvent(&mThread.mWake);
    return mThread.start();
}

bool KernelThreadBank::Thread::start() {
    HANDLE handle = nullptr;
    PKTHREAD object = nullptr;
    NTSTATUS status = startReferencedSystemThread(run, this, &mStop, &mWake, &handle, &object);
    if (!NT_SUCCESS(status)) {
        DbgPrint("KernelThreadBank::init - PsCreateSystemThread failed %08X\n", status);
        return false;
    }
    // Published only after success, so threadRuns stays false when creation fails.
    __atomic_store_n(&mThreadHandle, handle, __ATOMIC_RELEASE);
    __atomic_store_n(&mThreadObject, object, __ATOMIC_RELEASE);
    return true;
}

void KernelThreadBank::Thread::run(PVOID context) {
    DbgPrint("KernelThreadBank::Thread::run\n");
    auto* self = static_cast<Thread*>(context);
    __atomic_store_n(&self->mSignalled, 0, __ATOMIC_SEQ_CST);
    self->loop();
    PsTerminateSystemThread(STATUS_SUCCESS);
}

void KernelThreadBank::Thread::loop() {
    DbgPrint("enter KernelThreadBank::Thread::loop()\n");
    KeSetPriorityThread(KeGetCurrentThread(), kThreadPriority);
    while (!stopRequested()) {
        KeWaitForSingleObject(&mWake, Executive, KernelMode, FALSE, nullptr);
        // A stop ends the loop at once: no pass and no recovery for a
        // device that is being stopped.
        if (stopRequested()) break;
        // Cleared before the pass reads the counters: a completion counted
        // after this sets the event again.
        __atomic_store_n(&mSignalled, 0, __ATOMIC_SEQ_CST);
        mBank->step();
    }
    DbgPrint("exit KernelThreadBank::Thread::loop()\n");
}

void KernelThreadBank::step() {
    // While a recovery is queued the counters are left alone; a later pass drains them.
    if (streamBrokenState() < 1) {
        if (threadFuncDisabled())
            DbgPrint("pBank->mbDisableThreadFunc\n");
        else
            runPass();
        return;
    }
    doHandleStreamBroken();
    // The state stays 1 during the recovery, so a request queued meanwhile merges into it. Its
    // signal still brings another wake, which then runs an ordinary pass.
    const LONG was = InterlockedCompareExchange(&mStreamBrokenState, 0, 1);
    if (was != 1) {
        DbgPrint("cmpxValue is %d after pBank->doHandleStreamBroken\n", was);
        InterlockedExchange(&mStreamBrokenState, 0);
    }
}

void KernelThreadBank::runPass() {
    // Marked active before the hold is read. In the reverse order a pass could read 0, the holder
    // could then set the hold and see no active pass, and both would go on.
    __atomic_store_n(&mPassActive, 1, __ATOMIC_SEQ_CST);
    if (!__atomic_load_n(&mPassesHeld, __ATOMIC_SEQ_CST)) serviceOnce();
    __atomic_store_n(&mPassActive, 0, __ATOMIC_RELEASE);
}

void KernelThreadBank::holdPasses() {
    __atomic_store_n(&mPassesHeld, 1, __ATOMIC_SEQ_CST);
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) return;
    // On the service thread itself the wait would never end, because the pass it waits for is its
    // own caller.
    if (__atomic_load_n(&mThread.mThreadObject, __ATOMIC_ACQUIRE) == KeGetCurrentThread()) return;
    LARGE_INTEGER interval;
    // Negative means relative to now; a positive value would be an absolute time.
    interval.QuadPart = -kTicksPerMsInterval;
    while (__atomic_load_n(&mPassActive, __ATOMIC_SEQ_CST)) KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

void KernelThreadBank::stopThread() { mThread.stop(); }

void KernelThreadBank::Thread::stop() {
    __atomic_store_n(&mStop, 1, __ATOMIC_RELEASE);
    // Sets the event directly, since signal would skip it while a wake is marked pending.
    KeSetEvent(&mWake, IO_NO_INCREMENT, FALSE);
    // The exchange lets only one caller take the object, so a repeated stop returns without a
    // second wait or dereference.
    PKTHREAD object = __atomic_exchange_n(&mThreadObject, nullptr, __ATOMIC_ACQ_REL);
    if (!object) return;
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr);
    // The reference is dropped after the wait, which needs the object to stay valid.
    ObDereferenceObject(object);
    if (HANDLE handle = __atomic_exchange_n(&mThreadHandle, nullptr, __ATOMIC_ACQ_REL)) ZwClose(handle);
}

void KernelThreadBank::signal() { mThread.signal(); }

void KernelThreadBank::Thread::signal() {
    if (__atomic_exchange_n(&mSignalled, 1, __ATOMIC_SEQ_CST) == 0) KeSetEvent(&mWake, IO_NO_INCREMENT, FALSE);
}

void KernelThreadBank::setRtsFunc(RtsServiceFunction function) {
    DbgPrint("KernelThreadBank::setRtsFunc %p\n", reinterpret_cast<void*>(function));
    __atomic_store_n(&mRtsFunc, function, __ATOMIC_RELEASE);
    InterlockedExchange(&mBulkInCount, 0);
    InterlockedExchange(&mBulkOutCount, 0);
    InterlockedExchange(&mOutCount, 0);
    InterlockedExchange(&mInCount, 0);
    InterlockedExchange(&mFeedbackCount, 0);
    InterlockedExchange(&mKeepAliveCount, 0);
}

void KernelThreadBank::queueHandleStreamBroken() {
    if (InterlockedCompareExchange(&mStreamBrokenState, 1, 0) == 0)
        DbgPrint("KernelThreadBank::queueHandleStreamBroken - queued\n");
    else
        DbgPrint("KernelThreadBank::queueHandleStreamBroken - already queued or currently processing\n");
    signal();
}

void KernelThreadBank::serviceOnce() {
    RKDevice* device = mDevice;
    if (!device) return;
    // With no function installed the drains still run, so counted requests are re-issued all the
    // same.
    if (RtsServiceFunction function = rtsFunc()) function(device);
    drain(&mKeepAliveCount, device, &RKDevice::initNextTransactionKeepAlive);
    drain(&mFeedbackCount, device, &RKDevice::initNextTransactionFeedback);
    drain(&mInCount, device, &RKDevice::initNextTransactionIn);
    drain(&mOutCount, device, &RKDevice::initNextTransactionOut);
    drain(&mBulkInCount, device, &RKDevice::bulkAudioIn);
    drain(&mBulkOutCount, device, &RKDevice::bulkAudioOut);
}

bool KernelThreadBank::lockUnlessStopped(KeDispatchLock& lock) {
    RKKernelDevice* kd = mDevice ? mDevice->m_cKernelDevice : nullptr;
    if (!kd) return false;
    bool woken = false;
    bool held = false;
    while (!held && !mThread.stopRequested()) {
        // The wait also ends on mWake, which stop sets, so a stopper holding the mutex does not
        // deadlock with this thread. An ordinary signal ends it too; the loop then just waits
        // again.
        held = lock.lockOrEvent(kd, "KernelThreadBank::threadedHandleStreamBroken", &mThread.mWake);
        if (!held) woken = true;
    }
    // A completion's wake taken while waiting is given back to the loop.
    if (woken && !mThread.stopRequested()) KeSetEvent(&mThread.mWake, IO_NO_INCREMENT, FALSE);
    return held;
}

void KernelThreadBank::doHandleStreamBroken() {
    DbgPrint("KernelThreadBank::doHandleStreamBroken - processing\n");
    KeDispatchLock lock;
    // Success also proves that mDevice and its kernel device are not null, which the calls below
    // rely on.
    if (!lockUnlessStopped(lock)) {
        DbgPrint("KernelThreadBank::doHandleStreamBroken - stopped before the lock: recovery dropped\n");
        return;
    }
    DbgPrint("KernelThreadBank::doHandleStreamBroken - ...locked\n");
    DbgPrint("******************** ENTER m_cKernelDevice.dispatchHandleStreamBroken()\n");
    mDevice->m_cKernelDevice->dispatchHandleStreamBroken();
    DbgPrint("******************** EXIT m_cKernelDevice.dispatchHandleStreamBroken()\n");
    mDevice->stcNotify(STC_STREAM_BROKEN, 0);
}
