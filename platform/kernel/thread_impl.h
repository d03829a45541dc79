// The substitute's records behind KTHREAD::Impl and KWAIT_BLOCK::State, and
// the dispatcher internals that the other kernel files share.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "platform/kernel/ke.h"

namespace plat {
struct Process;
}

struct WaitState;

struct ThreadImpl {
    KTHREAD* kthread = nullptr;
    std::condition_variable cv;
    // Real time: the word a wait that includes no user event sleeps on (see
    // waitFor); bumped by whoever ends the wait. Under the dispatcher lock.
    volatile uint32_t wakeWord = 0;
    WaitState* wait = nullptr;
    bool registered = false;  // takes part in the clock
    bool busy = false;        // counted in the dispatcher's busy count
    bool system = false;
    bool terminated = false;
    int ownedMutexes = 0;  // mutexes this thread owns; it may not end while it owns one
    KPRIORITY priority = 8;
    PKSTART_ROUTINE routine = nullptr;
    PVOID context = nullptr;
    uint64_t id = 0;
    // User threads: their process, their id in it, their user APC queue.
    bool user = false;
    plat::Process* process = nullptr;
    uint64_t userTid = 0;
    bool apcQueueable = true;
    std::deque<KAPC*> userApcs;
};

struct WaitState {
    ThreadImpl* thread = nullptr;
    KWAIT_BLOCK* blocks = nullptr;
    ULONG count = 0;
    WAIT_TYPE type = WaitAny;
    bool done = false;
    NTSTATUS status = STATUS_TIMEOUT;
    bool timed = false;
    bool alertable = false;  // a user APC ends the wait
    bool userMode = false;   // ends when the user thread is ended
    // Real time, a wait on events of a user process: the generation word of
    // their process page, on which the thread sleeps (see waitFor).
    volatile uint32_t* generation = nullptr;
    int64_t deadline = 0;
    std::multimap<int64_t, WaitState*>::iterator deadlineIt;
};

namespace plat {

// The dispatcher lock; every object's state and wait list change under it.
std::mutex& dispatcherLock();
// Under the dispatcher lock.
void wakeWaitersLocked(DISPATCHER_HEADER* object);
void finishWaitLocked(WaitState* wait, NTSTATUS status);
// The thread takes part in the clock from now on, busy until it waits.
void takePartLocked(ThreadImpl* thread);
// The thread has ended: its object is signalled and it no longer holds the
// clock.
void endThreadLocked(ThreadImpl* thread);
// Replaces the calling thread's record (serving a user thread); returns the old.
ThreadImpl* swapCurrentThreadImpl(ThreadImpl* impl);
// Marks a taking-part thread idle (true: it was busy and now is idle) or busy
// again; takes the dispatcher lock.
bool setThreadIdle(ThreadImpl* thread, bool idle);
ThreadImpl* newThreadImpl(bool system);
OBJECT_TYPE* threadObjectType();

// User-mode mutexes on a kernel mutant. releaseMutant: the calling thread
// gives up one level of its ownership; STATUS_MUTANT_NOT_OWNED (and nothing
// changes) when it does not own it, since a user process may ask wrongly.
NTSTATUS releaseMutant(PKMUTEX mutex);
// The owner ended holding the mutant: it becomes free and its next acquirer
// is told it was abandoned. False when `owner` did not hold it.
bool abandonMutant(PKMUTEX mutex, KTHREAD* owner);

}  // namespace plat
