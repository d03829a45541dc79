#include "driver/stream/kernel_thread_bank.h"

#include "driver/device/unavailable.h"

void rtsServiceIsocOutIsocIn(RKDevice*) { reportUnavailable("rtsServiceIsocOutIsocIn"); }
void rtsServiceIsocIn(RKDevice*) { reportUnavailable("rtsServiceIsocIn"); }
void rtsServiceIsocOutBulkIn(RKDevice*) { reportUnavailable("rtsServiceIsocOutBulkIn"); }
void rtsServiceBulkOutBulkIn(RKDevice*) { reportUnavailable("rtsServiceBulkOutBulkIn"); }

bool KernelThreadBank::init(RKDevice* device, bool createThread) {
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        DbgPrint("***** Invalid IRQ Level in bool KernelThreadBank::init\n");
        return false;
    }
    mDevice = device;
    __atomic_store_n(&mRtsFunc, nullptr, __ATOMIC_RELEASE);
    mbDisableThreadFunc = 0;
    InterlockedExchange(&mStreamBrokenState, 0);
    mThreadRuns = 0;
    if (!createThread) return true;
    reportUnavailable("KernelThreadBank::Thread::run");
    return false;
}

void KernelThreadBank::stopThread() {
    // Without a thread there is nothing to end or to wait for.
    mThreadRuns = 0;
}

void KernelThreadBank::signal() {
    // Said once per installed service function, not per completion.
    if (!mThreadRuns && !__atomic_exchange_n(&mSignalReported, 1, __ATOMIC_ACQ_REL))
        reportUnavailable("KernelThreadBank::signal");
}

void KernelThreadBank::setRtsFunc(RtsServiceFunction function) {
    DbgPrint("KernelThreadBank::setRtsFunc %p\n", reinterpret_cast<void*>(function));
    __atomic_store_n(&mRtsFunc, function, __ATOMIC_RELEASE);
    __atomic_store_n(&mSignalReported, 0, __ATOMIC_RELEASE);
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
