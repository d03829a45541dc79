// KeWorkThread: the per-device work thread. Completion routines, the
// real-time service thread and dispatch routines post one-byte work codes;
// the thread takes them in posting order and hands each to its handler,
// which runs the work at PASSIVE_LEVEL under the device's dispatch mutex.
//
// One is a member of each RKKernelDevice (m_cWorkThread): created by
// RKKernelDevice::init, stopped by RKKernelDevice::shutdown, both at
// PASSIVE_LEVEL. post runs at any IRQL up to DISPATCH_LEVEL from any number
// of posters at once; the spin lock serialises them, so the queue keeps its
// single-producer rule. The thread is the only reader. Codes still queued
// when the thread stops are dropped; a post after stop fails.
#pragma once

#include "driver/frame/byte_fifo.h"
#include "platform/kernel/wdm.h"

class RKKernelDevice;

// The work codes.
constexpr UCHAR WORK_TIMED_CALL_ATTACH_MME = 3;       // the audio adapter's timed attach
constexpr UCHAR WORK_RESET_QV_IN_PIPE = 4;            // the halted QV input pipe
constexpr UCHAR WORK_RESTART_STREAM = 5;              // late re-arms, feedback resynchronisation
constexpr UCHAR WORK_RESET_REQUEST_TO_DEVICE = 6;     // too many input errors, repeated stream breaks
constexpr UCHAR WORK_STOP_STREAM_AFTER_HW_ERROR = 7;  // isochronous transfer errors

// Runs one code's work; called on the work thread at PASSIVE_LEVEL.
using KeWorkHandler = void (*)(UCHAR code, RKKernelDevice* owner);

class KeWorkThread {
public:
    static constexpr int kQueueCodes = 256;

    // Starts the thread; true when it runs. False above PASSIVE_LEVEL or when
    // no thread can be made: every post then fails.
    bool create(KeWorkHandler handler, RKKernelDevice* owner);
    // Queues the code and wakes the thread; false after stop, without a
    // thread, or with 256 codes waiting (the code is dropped). No
    // allocation; at up to DISPATCH_LEVEL.
    bool post(UCHAR code);
    // Ends the thread and waits for it (PASSIVE_LEVEL only; above it the
    // thread is told to end but not waited for). Queued codes are dropped.
    void stop();
    // The thread was made and has not ended.
    bool running() const { return mThreadHandle && !__atomic_load_n(&mEnded, __ATOMIC_ACQUIRE); }

private:
    static void threadStart(PVOID context);
    void loop();
    bool stopRequested() const { return __atomic_load_n(&mStop, __ATOMIC_ACQUIRE) != 0; }

    KeWorkHandler mHandler = nullptr;
    PKTHREAD mThread = nullptr;
    // Held from create to stop; mEnded is set by the thread as it ends.
    HANDLE mThreadHandle = nullptr;
    UCHAR mEnded = 0;
    UCHAR mStop = 0;
    KEVENT mWake;
    RKKernelDevice* mOwner = nullptr;
    ByteFifo256 mQueue;
    KSPIN_LOCK mQueueLock = 0;
};
