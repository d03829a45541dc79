/*
 * Runs one-byte work codes on a dedicated system thread. post writes a code into the queue under a
 * spin lock and signals mWake; loop drains the queue into the handler and sleeps on mWake when it
 * is empty. mStop, tested between codes, ends the loop, and stop sets it before waking the thread.
 */
#include "driver/frame/ke_work_thread.h"

#include "driver/frame/ke_system_thread.h"

bool KeWorkThread::create(KeWorkHandler handler, RKKernelDevice* owner) {
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) return false;
    // The state is complete before the thread starts, because the thread may run before the call
    // below returns. mThreadHandle gets its value last, so posts fail until then.
    mThreadHandle = nullptr;
    __atomic_store_n(&mEnded, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&mStop, 0, __ATOMIC_RELEASE);
    mHandler = handler;
    mOwner = owner;
    mThread = nullptr;
    mQueue.init();
    KeInitializeSpinLock(&mQueueLock);
    KeInitializeEvent(&mWake, NotificationEvent, FALSE);

    HANDLE handle = nullptr;
    PKTHREAD object = nullptr;
    if (!NT_SUCCESS(startReferencedSystemThread(threadStart, this, &mStop, &mWake, &handle, &object))) return false;
    mThread = object;
    mThreadHandle = handle;
    return true;
}

void KeWorkThread::threadStart(PVOID context) {
    auto* self = static_cast<KeWorkThread*>(context);
    if (self && self->mHandler) {
        self->loop();
        // Posts fail from here on.
        __atomic_store_n(&self->mEnded, 1, __ATOMIC_RELEASE);
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}

void KeWorkThread::loop() {
    while (!stopRequested()) {
        UCHAR code = 0;
        if (mQueue.read(&code, 1) == 1) {
            mHandler(code, mOwner);
            continue;
        }
        // The queue is read before every wait and the event cleared only
        // after one, so a code posted in between is found at the next read.
        NTSTATUS status = KeWaitForSingleObject(&mWake, Executive, UserMode, FALSE, nullptr);
        // Any other wait result ends the thread as well; setting mStop makes later posts fail
        // instead of filling a queue that is no longer read.
        if (status != STATUS_SUCCESS) {
            __atomic_store_n(&mStop, 1, __ATOMIC_RELEASE);
            break;
        }
        KeClearEvent(&mWake);
    }
}

bool KeWorkThread::post(UCHAR code) {
    if (stopRequested() || !running()) return false;
    KIRQL old = PASSIVE_LEVEL;
    KeAcquireSpinLock(&mQueueLock, &old);
    const bool queued = mQueue.write(&code, 1) == 1;
    KeReleaseSpinLock(&mQueueLock, old);
    if (!queued) return false;
    KeSetEvent(&mWake, IO_NO_INCREMENT, FALSE);
    return true;
}

// Must not be called from the handler, where the thread would wait for its own end. A second call
// finds mThread null and does nothing.
void KeWorkThread::stop() {
    if (!mThread) return;
    __atomic_store_n(&mStop, 1, __ATOMIC_RELEASE);
    KeSetEvent(&mWake, 1, FALSE);
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) KeWaitForSingleObject(mThread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(mThread);
    mThread = nullptr;
    if (mThreadHandle) ZwClose(mThreadHandle);
    mThreadHandle = nullptr;
}
