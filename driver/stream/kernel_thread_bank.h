// KernelThreadBank: the device's real-time service thread. Completion
// routines count finished requests in six interlocked counters and, for the
// clocking streams, wake the thread; each wake runs the service function
// installed for the stream's processing mode once, then re-issues one
// request per counted completion. A queued stream-broken request takes the
// place of the service pass and runs the recovery under the dispatch mutex.
//
// One bank is a member of each RKDevice and lives as long as it; the thread
// runs from init (or startThread after a Plug and Play stop) to stopThread.
// setRtsFunc, disableThreadFunc and the thread's start and stop run at
// PASSIVE_LEVEL; signal and queueHandleStreamBroken at up to DISPATCH_LEVEL
// on any processor. The counters change only by interlocked operations.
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
    // The thread's priority: recorded, and a real-time class where the
    // system allows it.
    static constexpr KPRIORITY kThreadPriority = 24;

    // At PASSIVE_LEVEL only: stores the device, clears the thread record,
    // the service function, the callback-based switch and the stream-broken
    // state; with createThread starts the thread. False above PASSIVE_LEVEL
    // or when the thread could not be started.
    bool init(RKDevice* device, bool createThread);
    // Starts the thread again after stopThread (a device started again
    // after a Plug and Play stop); true when it runs afterwards.
    bool startThread();
    // Ends the thread (waits for it at PASSIVE_LEVEL) and drops its object.
    void stopThread();
    // Wakes the thread unless a wake is already pending.
    void signal();
    // Installs the service function (null for none) and clears the six
    // counters, so completions of a previous stream are not re-issued.
    void setRtsFunc(RtsServiceFunction function);
    RtsServiceFunction rtsFunc() const { return __atomic_load_n(&mRtsFunc, __ATOMIC_ACQUIRE); }
    // The thread wakes but serves nothing (callback-based processing).
    void disableThreadFunc() { __atomic_store_n(&mbDisableThreadFunc, 1, __ATOMIC_RELEASE); }
    // Every thread-based stream start clears it again.
    void enableThreadFunc() { __atomic_store_n(&mbDisableThreadFunc, 0, __ATOMIC_RELEASE); }
    bool threadFuncDisabled() const { return __atomic_load_n(&mbDisableThreadFunc, __ATOMIC_ACQUIRE) != 0; }
    // Around a change of what the passes read (the stream's pipes), at
    // PASSIVE_LEVEL: after holdPasses no service pass starts, and one in
    // progress has ended (unless called on the thread itself, whose pass is
    // the caller); releasePasses lets them run again and see the change.
    // The pass takes no lock the caller may hold, so the wait is short.
    void holdPasses();
    void releasePasses() { __atomic_store_n(&mPassesHeld, 0, __ATOMIC_SEQ_CST); }
    // Queues the stream-broken recovery once (state 0 -> 1) and wakes the
    // thread; while queued, further requests only log and wake.
    void queueHandleStreamBroken();
    LONG streamBrokenState() const { return __atomic_load_n(&mStreamBrokenState, __ATOMIC_ACQUIRE); }
    // One service pass and the drain of the counters (the thread's step).
    void serviceOnce();
    // The recovery under the dispatch mutex (the thread's step). It gives
    // up, without the recovery, when the thread is told to stop while it
    // waits for the mutex: the stopper may hold it.
    void doHandleStreamBroken();
    bool threadRuns() const { return __atomic_load_n(&mThread.mThreadObject, __ATOMIC_ACQUIRE) != nullptr; }
    RKDevice* device() const { return mDevice; }

    // Finished requests not yet re-issued, counted by the completion routines.
    volatile LONG mBulkInCount = 0;
    volatile LONG mBulkOutCount = 0;
    volatile LONG mOutCount = 0;
    volatile LONG mInCount = 0;
    volatile LONG mFeedbackCount = 0;
    volatile LONG mKeepAliveCount = 0;

private:
    struct Thread {
        KernelThreadBank* mBank = nullptr;
        PKTHREAD mThreadObject = nullptr;
        HANDLE mThreadHandle = nullptr;
        UCHAR mStop = 0;
        KEVENT mWake = {};
        // Atomic: a completion that finds it set skips the event; the
        // thread clears it after every wake, before it serves.
        UCHAR mSignalled = 0;

        static void run(PVOID context);
        void loop();
        bool start();
        void stop();
        void signal();
        bool stopRequested() const { return __atomic_load_n(&mStop, __ATOMIC_ACQUIRE) != 0; }
    };

    // The step of the loop after a wake.
    void step();
    // One service pass, unless passes are held.
    void runPass();
    // Waits for the dispatch mutex or a stop; true with the mutex held.
    bool lockUnlessStopped(class KeDispatchLock& lock);

    UCHAR mbDisableThreadFunc = 0;
    RtsServiceFunction mRtsFunc = nullptr;
    RKDevice* mDevice = nullptr;
    Thread mThread;
    volatile LONG mStreamBrokenState = 0;
    // Seen by holdPasses and runPass in the same seq_cst order, so either
    // the pass sees the hold or the holder sees the pass.
    UCHAR mPassesHeld = 0;
    UCHAR mPassActive = 0;
};
