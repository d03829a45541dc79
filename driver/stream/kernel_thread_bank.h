// KernelThreadBank: the device's real-time service thread, as far as the
// streaming lifecycle reaches it: the service function installed for the
// stream's processing mode, the six completion counters that installing or
// removing it clears, the switch to callback-based processing, the
// stream-broken queue and the thread's stop.
//
// One bank is a member of each RKDevice and lives as long as it. The thread
// itself, its wake and its service passes come with the real-time service:
// in this build init starts no thread (it logs that and answers false), so
// no service function ever runs and a queued stream-broken request stays
// queued. What the lifecycle installs is kept as plain data.
//
// setRtsFunc, disableThreadFunc and stopThread run at PASSIVE_LEVEL under
// the dispatch mutex; queueHandleStreamBroken and signal at up to
// DISPATCH_LEVEL. The counters change only by interlocked operations.
#pragma once

#include "platform/kernel/wdm.h"

class RKDevice;

// A service function: one service pass for the device.
using RtsServiceFunction = void (*)(RKDevice* device);

// The service functions of the thread-based processing modes.
void rtsServiceIsocOutIsocIn(RKDevice* device);
void rtsServiceIsocIn(RKDevice* device);
void rtsServiceIsocOutBulkIn(RKDevice* device);
void rtsServiceBulkOutBulkIn(RKDevice* device);

class KernelThreadBank {
public:
    // At PASSIVE_LEVEL only: stores the device, clears the service function,
    // the callback-based switch and the stream-broken state. With
    // createThread it would start the service thread; false when no thread
    // runs afterwards.
    bool init(RKDevice* device, bool createThread);
    // Ends the thread (waits for it at PASSIVE_LEVEL) and drops its object.
    void stopThread();
    // Wakes the thread for one pass.
    void signal();
    // Installs the service function (null for none) and clears the six
    // counters, so completions of a previous stream are not re-issued.
    void setRtsFunc(RtsServiceFunction function);
    RtsServiceFunction rtsFunc() const { return __atomic_load_n(&mRtsFunc, __ATOMIC_ACQUIRE); }
    // The thread wakes but serves nothing from now on (callback-based
    // processing); only init clears it.
    void disableThreadFunc() { mbDisableThreadFunc = 1; }
    bool threadFuncDisabled() const { return mbDisableThreadFunc != 0; }
    // Queues the stream-broken recovery once (state 0 -> 1) and wakes the
    // thread; while queued, further requests only log and wake.
    void queueHandleStreamBroken();
    LONG streamBrokenState() const { return __atomic_load_n(&mStreamBrokenState, __ATOMIC_ACQUIRE); }
    bool threadRuns() const { return mThreadRuns != 0; }
    RKDevice* device() const { return mDevice; }

    // Finished requests not yet re-issued, counted by the completion routines.
    volatile LONG mBulkInCount = 0;
    volatile LONG mBulkOutCount = 0;
    volatile LONG mOutCount = 0;
    volatile LONG mInCount = 0;
    volatile LONG mFeedbackCount = 0;
    volatile LONG mKeepAliveCount = 0;

private:
    UCHAR mbDisableThreadFunc = 0;
    RtsServiceFunction mRtsFunc = nullptr;
    RKDevice* mDevice = nullptr;
    UCHAR mThreadRuns = 0;
    UCHAR mSignalReported = 0;
    volatile LONG mStreamBrokenState = 0;
};
