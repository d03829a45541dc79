// Dispatcher objects, waits, the machine clock, IRQL, system threads, DPCs
// and spin locks. One dispatcher lock guards every object's state, every wait
// list and the clock, as the dispatcher database lock does on Windows; that
// keeps the clock's count of busy threads exact.

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/ipc/ipc.h"
#include "platform/kernel/bugcheck.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/dbg.h"
#include "platform/kernel/kernel.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/object_manager.h"
#include "platform/kernel/process.h"

#include "platform/kernel/thread_impl.h"

namespace plat {

namespace {

// Times in here are in 100 ns units since boot. The atomics at the end are copies for readers
// without the lock; everything else needs the lock.
struct Dispatcher {
    std::mutex lock;
    // Notified when the busy count falls to one a clockAdvance or clockSettle
    // waits for (see becomeIdleLocked).
    std::condition_variable quiet;
    ClockMode mode = ClockMode::Virtual;
    // When clear, virtual time stands still unless a clockAdvance runs, even if every thread
    // waits.
    bool autoAdvance = true;
    bool advancing = false;  // a clockAdvance runs: time moves up to advanceTarget only
    int64_t advanceTarget = 0;
    int settlersBusy = 0;  // clockSettle callers that are busy themselves
    int64_t virtualNow = 0;
    std::chrono::steady_clock::time_point realBoot = std::chrono::steady_clock::now();
    int64_t bootSystemTime = 0;
    // The number of threads that have both `registered` and `busy` set. Virtual time may move only
    // while this is 0, so a missed or doubled count either freezes time or lets it run ahead of
    // working threads.
    int busy = 0;
    // A multimap, since several waits can end at the same moment; each WaitState keeps its own
    // iterator for removal. The pointers lead into the stack frames of waiting threads, so an
    // entry must go before its wait returns.
    std::multimap<int64_t, WaitState*> deadlines;
    int liveSystemThreads = 0;
    uint64_t nextThreadId = 0x100;
    volatile int64_t* published = nullptr;
    // The clock as readers see it without the lock (the performance counter
    // and the USB frame counter are read per packet): the mode, the real
    // clock's zero and the virtual time, stored whenever they change.
    std::atomic<bool> realMode{false};
    std::atomic<int64_t> realBootNs{0};
    std::atomic<int64_t> virtualPublished{0};
};

// Must follow each change of virtualNow: clockNow reads the published copy and would otherwise go
// on returning the old time.
void publishLocked(Dispatcher& d) {
    d.virtualPublished.store(d.virtualNow, std::memory_order_release);
    if (d.published) __atomic_store_n(d.published, d.virtualNow, __ATOMIC_RELEASE);
}

Dispatcher& D() {
    static Dispatcher* d = new Dispatcher;  // outlives every thread-local
    return *d;
}

// 2026-01-01 00:00:00 UTC in 100 ns units since 1601: the virtual machine's
// boot time, so that virtual runs repeat exactly.
constexpr int64_t kVirtualBootSystemTime = 134114400000000000LL;
// 100 ns units between 1601 and 1970.
constexpr int64_t kEpochDelta = 116444736000000000LL;

int64_t nowLocked(Dispatcher& d) {
    if (d.mode == ClockMode::Real)
        return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - d.realBoot)
                   .count() /
               100;
    return d.virtualNow;
}

// The process pointer lives in Impl, so it is read before the delete; the process itself is
// released last.
void threadObjectDelete(void* body) {
    auto* t = static_cast<KTHREAD*>(body);
    Process* process = t->Impl->user ? t->Impl->process : nullptr;
    delete t->Impl;
    if (process) releaseUserProcess(process);
}

OBJECT_TYPE* threadType() {
    static OBJECT_TYPE* t = obRegisterType({"Thread", threadObjectDelete, nullptr});
    return t;
}

// Empties the wait list without looking at it, so an object must not be initialised again while a
// thread waits on it. It also sets the mark that checkHeader tests.
void initHeader(DISPATCHER_HEADER* h, UCHAR type, LONG state) {
    h->Type = type;
    h->Initialized = 1;
    h->SignalState = state;
    h->WaitListHead = nullptr;
    h->Shared = nullptr;
}

// Thread objects of threads the substitute did not create stay out of the
// pool counts; system and user threads are counted.
ThreadImpl* newThreadImplFor(bool system, bool counted) {
    auto* kt = static_cast<KTHREAD*>(obCreateObject(threadType(), sizeof(KTHREAD), counted));
    if (!kt) return nullptr;
    auto* t = new ThreadImpl;
    t->kthread = kt;
    t->system = system;
    kt->Impl = t;
    // State 0 means the thread has not ended; endThreadLocked sets it to 1.
    initHeader(&kt->Header, ThreadObject, 0);
    return t;
}

void wakeWaitersLocked(Dispatcher& d, DISPATCHER_HEADER* object);

// The per-thread record of a thread the substitute did not create.
struct ForeignThread {
    ThreadImpl* impl = nullptr;
    ~ForeignThread();
};
// Its destructor ends the record when the host thread exits. It keeps its own pointer because
// swapCurrentThreadImpl may put another record in tThread.
thread_local ForeignThread tForeign;
thread_local ThreadImpl* tThread = nullptr;
// IRQL is a number kept per host thread. Raising it holds off no other thread; the routines below
// merely check it and enforce their rules by bug check.
thread_local KIRQL tIrql = PASSIVE_LEVEL;

// Makes a record on a thread's first call. The dispatcher lock is taken here and is not recursive,
// so call this before locking. The new record is not registered: the clock ignores the thread
// until it blocks in a wait or calls clockTakePart.
ThreadImpl* currentThread() {
    if (tThread) return tThread;
    tForeign.impl = newThreadImplFor(false, false);
    {
        std::lock_guard<std::mutex> g(D().lock);
        tForeign.impl->id = D().nextThreadId++;
    }
    tThread = tForeign.impl;
    return tThread;
}

// The flag is tested first, so marking a busy thread again does not count it twice.
void becomeBusyLocked(Dispatcher& d, ThreadImpl* t) {
    if (t->registered && !t->busy) {
        t->busy = true;
        d.busy++;
    }
}

// The thread takes part in the clock from now on, busy until it waits.
void takePartLocked(Dispatcher& d, ThreadImpl* t) {
    if (t->registered) return;
    t->registered = true;
    becomeBusyLocked(d, t);
}

void expireLocked(Dispatcher& d, WaitState* w);

// Virtual time, when all taking-part threads wait: in auto mode time jumps
// to the earliest timeout and those waits end; while a clockAdvance runs the
// same happens up to its target. The thread that went idle last makes the
// step, so a thread woken by its own timeout runs on without a switch.
void autoStepLocked(Dispatcher& d) {
    if (d.mode != ClockMode::Virtual || d.busy != 0 || d.deadlines.empty()) return;
    int64_t earliest = d.deadlines.begin()->first;
    // With an advance to 100 and deadlines at 40 and 150, time steps to 40 and the later wait
    // stays. Outside an advance, the step needs auto mode.
    if (d.advancing ? earliest > d.advanceTarget : !d.autoAdvance) return;
    // An absolute timeout may already lie in the past; it ends its wait but must not turn the
    // clock back.
    if (earliest > d.virtualNow) d.virtualNow = earliest;
    publishLocked(d);
    // Expiring a wait erases its map entry, so the first entry is fetched afresh each round
    // instead of keeping an iterator.
    while (!d.deadlines.empty() && d.deadlines.begin()->first <= d.virtualNow)
        expireLocked(d, d.deadlines.begin()->second);
}

void becomeIdleLocked(Dispatcher& d, ThreadImpl* t) {
    if (t->registered && t->busy) {
        t->busy = false;
        d.busy--;
        // May expire waits and so raise the busy count again. The test below therefore looks at
        // the count after the step, and a waiter is not woken for an idle moment that has already
        // passed.
        autoStepLocked(d);
        // Only a count that a waiter in clockAdvance or clockSettle waits
        // for wakes it.
        if (d.busy == 0 || (d.busy == 1 && d.settlersBusy > 0)) d.quiet.notify_all();
    }
}

// Follows the address of the pointer that leads to each block, so the head of the list and later
// places are handled alike. A block that is not found is left alone.
void unlinkLocked(WaitState* w) {
    for (ULONG i = 0; i < w->count; ++i) {
        KWAIT_BLOCK* b = &w->blocks[i];
        KWAIT_BLOCK** link = &b->Object->WaitListHead;
        while (*link && *link != b) link = &(*link)->Next;
        if (*link) *link = b->Next;
        b->Next = nullptr;
    }
}

// Ends a wait, from whichever thread satisfies or expires it. The WaitState and often the blocks
// lie on the waiter's stack, so the lists and the deadline map must be rid of them before the lock
// is released and the waiter can return.
void finishLocked(Dispatcher& d, WaitState* w, NTSTATUS status) {
    w->done = true;
    w->status = status;
    unlinkLocked(w);
    if (w->timed) d.deadlines.erase(w->deadlineIt);
    w->timed = false;
    // The waiter counts as busy from here, not from when it wakes. Otherwise the signalling thread
    // could go idle first, the count would reach 0 and virtual time would jump before the waiter
    // had run.
    becomeBusyLocked(d, w->thread);
    w->thread->cv.notify_all();
    // A thread that ends its own wait is not asleep on its word.
    if (w->generation && (w->generation != &w->thread->wakeWord || w->thread != tThread)) ipc::bumpWord(w->generation);
}

void expireLocked(Dispatcher& d, WaitState* w) { finishLocked(d, w, STATUS_TIMEOUT); }

// The thread has ended: its object is signalled for those who wait on it, and
// it no longer holds the clock.
void endThreadLocked(Dispatcher& d, ThreadImpl* t) {
    t->terminated = true;
    // A user thread's wait in user mode ends with it (a kernel-mode wait of
    // a request being served runs on).
    if (t->user && t->wait && t->wait->userMode && !t->wait->done) finishLocked(d, t->wait, STATUS_THREAD_IS_TERMINATING);
    // Stays at 1, because consume leaves thread objects unchanged: every present and later wait on
    // the thread succeeds.
    t->kthread->Header.SignalState = 1;
    wakeWaitersLocked(d, &t->kthread->Header);
    // Comes after the wake-up, so waiters are counted as busy before this thread stops being so
    // and time cannot slip past them.
    becomeIdleLocked(d, t);
    t->registered = false;
    autoStepLocked(d);
}

}  // namespace

namespace {

// A user event's state lives in the word its process waits on.
LONG stateOf(const DISPATCHER_HEADER* h) {
    bool event = h->Type == EventNotificationObject || h->Type == EventSynchronizationObject;
    if (event && h->Shared)
        return static_cast<LONG>(__atomic_load_n(static_cast<volatile uint32_t*>(h->Shared), __ATOMIC_ACQUIRE));
    return h->SignalState;
}

// A mutant is also available to the thread that already owns it, whatever its count; this is what
// lets an owner take it again.
bool signalledFor(const DISPATCHER_HEADER* h, ThreadImpl* t) {
    if (h->Type == MutantObject) {
        auto* m = reinterpret_cast<const KMUTANT*>(h);
        return h->SignalState > 0 || m->OwnerThread == t->kthread;
    }
    return stateOf(h) > 0;
}

// Takes the object for the thread; true when it was a mutant abandoned by
// its previous owner.
bool consume(DISPATCHER_HEADER* h, ThreadImpl* t) {
    bool abandoned = false;
    switch (h->Type) {
    case EventSynchronizationObject:
        h->SignalState = 0;
        if (h->Shared) __atomic_store_n(static_cast<volatile uint32_t*>(h->Shared), 0u, __ATOMIC_RELEASE);
        break;
    case MutantObject: {
        auto* m = reinterpret_cast<KMUTANT*>(h);
        // A mutant's state is 1 when free, 0 when taken once and -1 when taken twice. ownedMutexes
        // counts mutants and not levels, so it rises only on the step from 1 to 0.
        if (h->SignalState == 1) t->ownedMutexes++;
        h->SignalState--;
        m->OwnerThread = t->kthread;
        // Abandonment is reported to the next owner once and then forgotten.
        abandoned = m->Abandoned;
        m->Abandoned = FALSE;
        break;
    }
    case SemaphoreObject:
        h->SignalState--;
        break;
    // Notification events and threads stay signalled, so a wait takes nothing from them.
    default:
        break;
    }
    return abandoned;
}

// Tries to satisfy a wait from the objects' current states; consumes them
// when it does.
bool trySatisfyLocked(WaitState* w, NTSTATUS* status) {
    ThreadImpl* t = w->thread;
    if (w->type == WaitAny) {
        for (ULONG i = 0; i < w->count; ++i) {
            DISPATCHER_HEADER* h = w->blocks[i].Object;
            // The lowest index wins when several objects are signalled. An abandoned mutant at
            // index 2 gives STATUS_ABANDONED + 2, a normal object there STATUS_WAIT_0 + 2.
            if (signalledFor(h, t)) {
                bool abandoned = consume(h, t);
                *status = (abandoned ? STATUS_ABANDONED : STATUS_WAIT_0) + static_cast<NTSTATUS>(i);
                return true;
            }
        }
        return false;
    }
    // All objects are tested before the first is taken, so a wait that cannot be satisfied yet
    // leaves every one of them unchanged.
    for (ULONG i = 0; i < w->count; ++i)
        if (!signalledFor(w->blocks[i].Object, t)) return false;
    *status = STATUS_WAIT_0;
    // consume stands first in the condition, so each object is taken even after the status is
    // settled. The first abandoned mutant decides the status.
    for (ULONG i = 0; i < w->count; ++i)
        if (consume(w->blocks[i].Object, t) && *status == STATUS_WAIT_0)
            *status = STATUS_ABANDONED + static_cast<NTSTATUS>(i);
    return true;
}

// Offers the object to its waiters until its state is used up or a full walk ends no wait. Waits
// are linked at the head of the list, so the newest is tried first.
void wakeWaitersLocked(Dispatcher& d, DISPATCHER_HEADER* object) {
    bool progress = true;
    // A semaphore at 2 with three single waits ends two of them. `progress` stops the loop when
    // the state is still positive but the remaining waits need other objects as well.
    while (progress && stateOf(object) > 0) {
        progress = false;
        for (KWAIT_BLOCK* b = object->WaitListHead; b; b = b->Next) {
            WaitState* w = b->State;
            if (w->done) continue;
            NTSTATUS s;
            if (trySatisfyLocked(w, &s)) {
                finishLocked(d, w, s);
                progress = true;
                break;  // the list changed; walk it again
            }
        }
    }
}

bool checkHeader(const DISPATCHER_HEADER* h, const char* who) {
    if (!h || !h->Initialized) {
        DbgPrint("ALERT %s: object %p is not initialised\n", who, static_cast<const void*>(h));
        return false;
    }
    return true;
}

// Negative timeouts are relative: at time 50000, -10000 (1 ms) gives the deadline 60000. Others
// are absolute system times, moved to the boot-based scale. Zero does not get here, as waitFor
// treats it as a poll.
int64_t deadlineFrom(Dispatcher& d, PLARGE_INTEGER timeout) {
    int64_t now = nowLocked(d);
    if (timeout->QuadPart < 0) return now - timeout->QuadPart;
    return timeout->QuadPart - d.bootSystemTime;  // absolute system time
}

// Tries the objects at once and, failing that, links one block per object and sleeps until
// finishLocked marks the wait done. The status comes from whoever ended it. The blocks must stay
// valid until the return, by which time they are unlinked.
NTSTATUS waitFor(ULONG count, DISPATCHER_HEADER** objects, WAIT_TYPE type, PLARGE_INTEGER timeout,
                 KWAIT_BLOCK* blocks, const char* who, const void* caller, bool alertable = false,
                 KPROCESSOR_MODE mode = KernelMode) {
    KIRQL irql = tIrql;
    bool poll = timeout && timeout->QuadPart == 0;
    // At DISPATCH_LEVEL a thread may test an object but not block, so only a zero timeout passes;
    // above that level not even the test is allowed.
    if (irql > DISPATCH_LEVEL || (irql == DISPATCH_LEVEL && !poll))
        bugCheck(IRQL_NOT_LESS_OR_EQUAL,
                 std::string(who) + " at IRQL " + std::to_string(irql) +
                     (poll ? "" : " without a zero timeout"),
                 routineName(caller));
    for (ULONG i = 0; i < count; ++i)
        if (!checkHeader(objects[i], who)) return STATUS_INVALID_PARAMETER;
    // Before the lock, since the first call on a thread takes the same lock.
    ThreadImpl* self = currentThread();
    Dispatcher& d = D();
    std::unique_lock<std::mutex> g(d.lock);
    WaitState w;
    w.thread = self;
    w.blocks = blocks;
    w.count = count;
    w.type = type;
    // Filled in even for a poll, because trySatisfyLocked reaches the objects through the blocks.
    // They join the wait lists only further down, once the thread really has to block.
    for (ULONG i = 0; i < count; ++i) {
        blocks[i].Next = nullptr;
        blocks[i].Object = objects[i];
        blocks[i].State = &w;
        blocks[i].WaitKey = static_cast<USHORT>(i);
    }
    NTSTATUS status;
    if (self->user && self->terminated && mode == UserMode) return STATUS_THREAD_IS_TERMINATING;
    // This order sets what wins: a signalled object comes before a pending user APC, and the APC
    // before the timeout of a poll. None of these returns has linked anything, so there is nothing
    // to undo.
    if (trySatisfyLocked(&w, &status)) return status;
    w.userMode = mode == UserMode;
    w.alertable = alertable && mode == UserMode;
    if (w.alertable && !self->userApcs.empty()) return STATUS_USER_APC;
    if (poll) return STATUS_TIMEOUT;
    // The first wait that blocks enters the thread in the clock's count; from then on virtual time
    // waits for it whenever it runs.
    takePartLocked(d, self);
    for (ULONG i = 0; i < count; ++i) {
        blocks[i].Next = objects[i]->WaitListHead;
        objects[i]->WaitListHead = &blocks[i];
    }
    if (timeout) {
        w.timed = true;
        w.deadline = deadlineFrom(d, timeout);
        w.deadlineIt = d.deadlines.emplace(w.deadline, &w);
    }
    // Real time: a user process sets its events in their shared words without
    // the machine hearing of it, so a wait that includes one sleeps on the
    // generation word of their page, which each such change bumps (and so
    // does the end of the wait here). Words of several pages are polled.
    bool severalPages = false;
    if (d.mode == ClockMode::Real)
        for (ULONG i = 0; i < count; ++i) {
            DISPATCHER_HEADER* h = objects[i];
            if (!h->Shared || (h->Type != EventNotificationObject && h->Type != EventSynchronizationObject)) continue;
            volatile uint32_t* generation = ipc::pageGeneration(h->Shared);
            if (w.generation && w.generation != generation) severalPages = true;
            if (!w.generation) w.generation = generation;
        }
    // Any other real-time wait sleeps on the thread's own word: a condition
    // variable's wake leaves the dispatcher lock marked contended, which
    // costs every wake a second system call.
    if (d.mode == ClockMode::Real && !w.generation) w.generation = &self->wakeWord;
    // Lets endThreadLocked find and end this wait if the user thread is terminated.
    self->wait = &w;
    // Must come after the blocks, the deadline and self->wait are in place: if this was the last
    // busy thread, time may jump to this very deadline here, and the wait is done before the loop
    // begins.
    becomeIdleLocked(d, self);
    while (!w.done) {
        if (w.generation) {
            // Read before the objects are tested. A change that comes after the test then leaves
            // the word different from `seen`, so it is not slept through.
            uint32_t seen = __atomic_load_n(w.generation, __ATOMIC_ACQUIRE);
            // A process that sets its event in the shared word does not call wakeWaitersLocked, so
            // the sleeper has to test and take the objects itself.
            if (trySatisfyLocked(&w, &status)) {
                finishLocked(d, &w, status);
                break;
            }
            // In 100 ns units; -1 stands for a wait without a timeout.
            int64_t left = w.timed ? w.deadline - nowLocked(d) : -1;
            if (w.timed && left <= 0) {
                expireLocked(d, &w);
                break;
            }
            // One sleep can watch one word only, so with events on several pages it lasts at most
            // 1 ms before the objects are tested again.
            if (severalPages && (left < 0 || left > kTicksPerMs)) left = kTicksPerMs;
            g.unlock();
            ipc::waitWord(w.generation, seen, left);
            g.lock();
        } else if (d.mode == ClockMode::Real && w.timed) {
            auto real = d.realBoot + std::chrono::nanoseconds(w.deadline * 100);
            self->cv.wait_until(g, real);
            if (!w.done && nowLocked(d) >= w.deadline) expireLocked(d, &w);
        } else {
            // Virtual time needs no host timeout: autoStepLocked or clockAdvance expires the wait
            // when the clock reaches its deadline.
            self->cv.wait(g);
        }
    }
    self->wait = nullptr;
    return w.status;
}

// A thread may not end owning a mutex, nor at another IRQL than it started.
void checkThreadEnd(ThreadImpl* t, KIRQL startIrql, const std::string& who) {
    if (tIrql != startIrql)
        bugCheck(IRQL_UNEXPECTED_VALUE,
                 "thread ended at IRQL " + std::to_string(tIrql) + ", started at " + std::to_string(startIrql), who);
    if (t->ownedMutexes > 0)
        bugCheck(SYSTEM_EXIT_OWNED_MUTEX, "thread ended owning " + std::to_string(t->ownedMutexes) + " mutex(es)",
                 who);
}

// Runs as the host thread exits. The object is signalled under the lock, and tThread is cleared
// before the reference that may free the record is dropped.
ForeignThread::~ForeignThread() {
    if (!impl) return;
    checkThreadEnd(impl, PASSIVE_LEVEL, "thread " + std::to_string(impl->id));
    Dispatcher& d = D();
    KTHREAD* kt = impl->kthread;
    {
        std::lock_guard<std::mutex> g(d.lock);
        endThreadLocked(d, impl);
    }
    tThread = nullptr;
    ObDereferenceObject(kt);
}

// Thrown by PsTerminateSystemThread and caught in systemThreadMain, so destructors on the thread's
// stack run. A catch (...) in between that does not rethrow would keep the thread alive.
struct ThreadExit {
    NTSTATUS status;
};

void systemThreadMain(ThreadImpl* t) {
    tThread = t;
    tIrql = PASSIVE_LEVEL;
    try {
        t->routine(t->context);
    } catch (const ThreadExit&) {
    }
    checkThreadEnd(t, PASSIVE_LEVEL, "system thread " + routineName(reinterpret_cast<const void*>(t->routine)));
    Dispatcher& d = D();
    KTHREAD* kt = t->kthread;
    {
        std::lock_guard<std::mutex> g(d.lock);
        endThreadLocked(d, t);
        d.liveSystemThreads--;
        // Dropped before a woken waiter can run, so that once a wait for the
        // thread returns only the waiter's references remain.
        tThread = nullptr;
        ObDereferenceObject(kt);  // the thread's own reference
    }
}

}  // namespace

// Clock.

void clockConfigure(ClockMode mode, bool autoAdvance) {
    // Restarts time at zero. Deadlines are measured from the old zero, so waits that are still
    // timed would end at the wrong moment; hence the alert.
    Dispatcher& d = D();
    std::lock_guard<std::mutex> g(d.lock);
    if (!d.deadlines.empty()) DbgPrint("ALERT clockConfigure while %zu waits are timed\n", d.deadlines.size());
    d.mode = mode;
    d.autoAdvance = autoAdvance;
    d.virtualNow = 0;
    publishLocked(d);
    d.realBoot = std::chrono::steady_clock::now();
    // Stored before realMode: clockNow reads the mode first, so a reader that sees the real clock
    // also sees its zero point.
    d.realBootNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(d.realBoot.time_since_epoch()).count(),
                       std::memory_order_release);
    d.realMode.store(mode == ClockMode::Real, std::memory_order_release);
    if (mode == ClockMode::Virtual) {
        d.bootSystemTime = kVirtualBootSystemTime;
    } else {
        auto since1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        // Nanoseconds since 1970 become 100 ns units, then shift to the count from 1601 that
        // system time uses.
        d.bootSystemTime = since1970 / 100 + kEpochDelta;
    }
}

ClockMode clockMode() {
    std::lock_guard<std::mutex> g(D().lock);
    return D().mode;
}

bool clockAutoAdvance() {
    std::lock_guard<std::mutex> g(D().lock);
    return D().autoAdvance;
}

void clockSetAutoAdvance(bool on) {
    Dispatcher& d = D();
    std::lock_guard<std::mutex> g(d.lock);
    d.autoAdvance = on;
    // All threads may be waiting already, and then none would go idle to start the clock, so the
    // step is made here.
    autoStepLocked(d);
}

int64_t clockNow() {
    Dispatcher& d = D();
    if (!d.realMode.load(std::memory_order_acquire)) return d.virtualPublished.load(std::memory_order_acquire);
    const int64_t ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    return (ns - d.realBootNs.load(std::memory_order_acquire)) / 100;
}

// Moves virtual time forward by `ticks`, stopping at each deadline on the way so that woken
// threads run at their own time. Returns once they all wait again and the target is reached. On
// the real clock it just sleeps.
void clockAdvance(int64_t ticks) {
    if (ticks < 0) return;
    Dispatcher& d = D();
    std::unique_lock<std::mutex> g(d.lock);
    if (d.mode == ClockMode::Real) {
        // The IdleScope below takes the dispatcher lock itself.
        g.unlock();
        IdleScope idle;
        std::this_thread::sleep_for(std::chrono::nanoseconds(ticks * 100));
        return;
    }
    ThreadImpl* self = tThread;
    bool wasBusy = self && self->registered && self->busy;
    // The caller leaves the count, or busy could not reach 0. This is done by hand because
    // becomeIdleLocked could step time before the target is set, and in auto mode go past it.
    if (wasBusy) {
        self->busy = false;
        d.busy--;
    }
    const bool wasAdvancing = d.advancing;
    const int64_t outerTarget = d.advanceTarget;
    int64_t target = d.virtualNow + ticks;
    d.advancing = true;
    // An advance inside another may not let time run beyond either target: 100 outside and 60
    // inside gives 60. The outer values are put back at the end.
    d.advanceTarget = wasAdvancing ? std::min(outerTarget, target) : target;
    // Advancing by 100 from 0, with a thread that waits until 40 and then 30 at a time, lets it
    // run at 40, 70 and 100 before the loop ends.
    for (;;) {
        d.quiet.wait(g, [&] { return d.busy == 0; });
        if (d.deadlines.empty() || d.deadlines.begin()->first > target) {
            // Another advance may have moved the clock further in the meantime; it must not go
            // back.
            if (target > d.virtualNow) d.virtualNow = target;
            publishLocked(d);
            break;
        }
        int64_t next = d.deadlines.begin()->first;
        if (next > d.virtualNow) d.virtualNow = next;
        publishLocked(d);
        while (!d.deadlines.empty() && d.deadlines.begin()->first <= d.virtualNow)
            expireLocked(d, d.deadlines.begin()->second);
    }
    d.advancing = wasAdvancing;
    d.advanceTarget = outerTarget;
    // The caller is counted again before the final step, so time does not move on by itself while
    // it runs. The step matters for a caller outside the count, after which auto mode may carry
    // on.
    if (wasBusy) {
        self->busy = true;
        d.busy++;
    }
    autoStepLocked(d);
}

// Waits until no thread but the caller is busy, without moving time itself. A busy caller settles
// at a count of 1, and settlersBusy makes becomeIdleLocked give notice at that count too. On the
// real clock it returns at once.
void clockSettle() {
    Dispatcher& d = D();
    std::unique_lock<std::mutex> g(d.lock);
    if (d.mode == ClockMode::Real) return;
    ThreadImpl* self = tThread;
    int own = (self && self->registered && self->busy) ? 1 : 0;
    d.settlersBusy += own;
    d.quiet.wait(g, [&] { return d.busy <= own; });
    d.settlersBusy -= own;
}

// The word is written before this returns and again on each later publish, so it must stay valid
// until another pointer or null replaces it.
void clockPublishTo(volatile int64_t* word) {
    Dispatcher& d = D();
    std::lock_guard<std::mutex> g(d.lock);
    d.published = word;
    publishLocked(d);
}

int64_t clockBootSystemTime() {
    std::lock_guard<std::mutex> g(D().lock);
    return D().bootSystemTime;
}

int64_t clockRealBootMonotonicNs() {
    std::lock_guard<std::mutex> g(D().lock);
    return std::chrono::duration_cast<std::chrono::nanoseconds>(D().realBoot.time_since_epoch()).count();
}

int clockBusyThreads() {
    std::lock_guard<std::mutex> g(D().lock);
    return D().busy;
}

std::thread clockThread(std::function<void()> body) {
    Dispatcher& d = D();
    ThreadImpl* t = newThreadImplFor(false, false);
    {
        std::lock_guard<std::mutex> g(d.lock);
        t->id = d.nextThreadId++;
        // The thread counts as busy before its host thread exists; otherwise virtual time could
        // jump in the gap before the body starts. If the host thread cannot be created, the
        // handler below takes the count and the record back.
        takePartLocked(d, t);
    }
    try {
        return std::thread([t, body = std::move(body)] {
            tForeign.impl = t;  // ended with the thread, as any other thread's record
            tThread = t;
            body();
        });
    } catch (...) {
        {
            std::lock_guard<std::mutex> g(d.lock);
            endThreadLocked(d, t);
        }
        ObDereferenceObject(t->kthread);
        throw;
    }
}

void clockTakePart() {
    ThreadImpl* self = currentThread();
    std::lock_guard<std::mutex> g(D().lock);
    takePartLocked(D(), self);
}

// Wraps a host call that blocks without the dispatcher knowing, so that it does not hold up
// virtual time. mActive is set only if this scope made the thread idle, so a nested scope does not
// make it busy again too early.
IdleScope::IdleScope() : mActive(false) {
    ThreadImpl* t = tThread;
    if (!t) return;
    Dispatcher& d = D();
    std::lock_guard<std::mutex> g(d.lock);
    if (t->registered && t->busy) {
        mActive = true;
        becomeIdleLocked(d, t);
    }
}

IdleScope::~IdleScope() {
    if (!mActive) return;
    Dispatcher& d = D();
    std::lock_guard<std::mutex> g(d.lock);
    becomeBusyLocked(d, tThread);
}

int liveSystemThreads() {
    std::lock_guard<std::mutex> g(D().lock);
    return D().liveSystemThreads;
}

std::mutex& dispatcherLock() { return D().lock; }
// This and the other wrappers ending in Locked expect the caller to hold dispatcherLock().
void wakeWaitersLocked(DISPATCHER_HEADER* object) { wakeWaitersLocked(D(), object); }
void finishWaitLocked(WaitState* wait, NTSTATUS status) { finishLocked(D(), wait, status); }
void takePartLocked(ThreadImpl* thread) { takePartLocked(D(), thread); }
void endThreadLocked(ThreadImpl* thread) { endThreadLocked(D(), thread); }
// For idle, true means that this call changed the state, so the caller knows whether it has
// something to undo.
bool setThreadIdle(ThreadImpl* thread, bool idle) {
    if (!thread) return false;
    Dispatcher& d = D();
    std::lock_guard<std::mutex> g(d.lock);
    if (!idle) {
        becomeBusyLocked(d, thread);
        return true;
    }
    if (!thread->registered || !thread->busy) return false;
    becomeIdleLocked(d, thread);
    return true;
}

// Lets a host thread act as another thread record. The caller has to put the returned one back;
// the IRQL is not swapped and stays with the host thread.
ThreadImpl* swapCurrentThreadImpl(ThreadImpl* impl) {
    ThreadImpl* old = tThread;
    tThread = impl;
    return old;
}
ThreadImpl* newThreadImpl(bool system) { return newThreadImplFor(system, true); }
OBJECT_TYPE* threadObjectType() { return threadType(); }

}  // namespace plat

using plat::D;

// IRQL.

KIRQL KeGetCurrentIrql() { return plat::tIrql; }

// Raising to the current level is allowed and changes nothing.
void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql) {
    if (newIrql < plat::tIrql)
        plat::bugCheck(plat::IRQL_NOT_GREATER_OR_EQUAL,
                       "KeRaiseIrql to " + std::to_string(newIrql) + " below the current IRQL " +
                           std::to_string(plat::tIrql),
                       PLAT_CALLER());
    if (oldIrql) *oldIrql = plat::tIrql;
    plat::tIrql = newIrql;
}

void KeLowerIrql(KIRQL newIrql) {
    if (newIrql > plat::tIrql)
        plat::bugCheck(plat::IRQL_NOT_LESS_OR_EQUAL,
                       "KeLowerIrql to " + std::to_string(newIrql) + " above the current IRQL " +
                           std::to_string(plat::tIrql),
                       PLAT_CALLER());
    plat::tIrql = newIrql;
}

KIRQL KeRaiseIrqlToDpcLevel() {
    KIRQL old = plat::tIrql;
    if (old > DISPATCH_LEVEL)
        plat::bugCheck(plat::IRQL_NOT_GREATER_OR_EQUAL,
                       "KeRaiseIrqlToDpcLevel below the current IRQL " + std::to_string(old), PLAT_CALLER());
    plat::tIrql = DISPATCH_LEVEL;
    return old;
}

// Events.

void KeInitializeEvent(PKEVENT event, EVENT_TYPE type, BOOLEAN state) {
    plat::initHeader(&event->Header,
                     type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject,
                     state ? 1 : 0);
}

LONG KeSetEvent(PKEVENT event, KPRIORITY, BOOLEAN) {
    if (!plat::checkHeader(&event->Header, "KeSetEvent")) return 0;
    auto& d = D();
    std::lock_guard<std::mutex> g(d.lock);
    LONG old = plat::stateOf(&event->Header);
    event->Header.SignalState = 1;
    // Before the wake-up: stateOf reads the shared word when there is one, so the waiters would
    // otherwise still see the event as not set.
    if (event->Header.Shared) plat::ipc::signalWord(static_cast<volatile uint32_t*>(event->Header.Shared), 1);
    plat::wakeWaitersLocked(&event->Header);
    return old;
}

LONG KeResetEvent(PKEVENT event) {
    if (!plat::checkHeader(&event->Header, "KeResetEvent")) return 0;
    std::lock_guard<std::mutex> g(D().lock);
    LONG old = plat::stateOf(&event->Header);
    event->Header.SignalState = 0;
    if (event->Header.Shared) __atomic_store_n(static_cast<volatile uint32_t*>(event->Header.Shared), 0u, __ATOMIC_RELEASE);
    return old;
}

void KeClearEvent(PKEVENT event) { KeResetEvent(event); }

LONG KeReadStateEvent(PKEVENT event) {
    std::lock_guard<std::mutex> g(D().lock);
    return plat::stateOf(&event->Header);
}

// Mutexes.

void KeInitializeMutex(PKMUTEX mutex, ULONG level) {
    plat::initHeader(&mutex->Header, MutantObject, 1);
    mutex->OwnerThread = nullptr;
    mutex->Level = level;
    mutex->Abandoned = FALSE;
}

namespace plat {

namespace {

// Under the dispatcher lock: the calling thread gives up one level of its
// ownership of the mutex. False, with nothing changed, when it does not own
// it; the caller decides whether that is a bug check or a status.
bool releaseOwnedLocked(PKMUTEX mutex, ThreadImpl* self) {
    if (mutex->OwnerThread != self->kthread || mutex->Header.SignalState > 0) return false;
    // Taken twice, the state is -1: the first release gives 0 and the thread still owns it, the
    // second gives 1, which clears the owner and wakes waiters.
    if (++mutex->Header.SignalState == 1) {
        mutex->OwnerThread = nullptr;
        self->ownedMutexes--;
        wakeWaitersLocked(D(), &mutex->Header);
    }
    return true;
}

}  // namespace

}  // namespace plat

LONG KeReleaseMutex(PKMUTEX mutex, BOOLEAN) {
    if (!plat::checkHeader(&mutex->Header, "KeReleaseMutex")) return 0;
    ThreadImpl* self = plat::currentThread();
    std::unique_lock<std::mutex> g(D().lock);
    LONG old = mutex->Header.SignalState;
    if (!plat::releaseOwnedLocked(mutex, self)) {
        // Unlocked first, so that bugCheck does not run with the dispatcher lock held.
        g.unlock();
        char what[96];
        snprintf(what, sizeof what, "KeReleaseMutex of mutex %p by thread %p, which does not own it",
                 static_cast<void*>(mutex), static_cast<void*>(self->kthread));
        plat::bugCheck(plat::THREAD_NOT_MUTEX_OWNER, what, PLAT_CALLER());
    }
    return old;
}

namespace plat {

// The same release as KeReleaseMutex, but a caller that is not the owner gets a status instead of
// a bug check.
NTSTATUS releaseMutant(PKMUTEX mutex) {
    if (!checkHeader(&mutex->Header, "releaseMutant")) return STATUS_INVALID_PARAMETER;
    ThreadImpl* self = currentThread();
    std::lock_guard<std::mutex> g(D().lock);
    return releaseOwnedLocked(mutex, self) ? STATUS_SUCCESS : STATUS_MUTANT_NOT_OWNED;
}

bool abandonMutant(PKMUTEX mutex, KTHREAD* owner) {
    std::lock_guard<std::mutex> g(D().lock);
    if (!mutex->Header.Initialized || mutex->OwnerThread != owner || mutex->Header.SignalState > 0) return false;
    // Frees the mutant however often it was taken, so -1 goes straight to 1. The owner's count
    // drops by one, as it counts mutants and not levels. The next thread to take it learns of this
    // through Abandoned.
    mutex->Header.SignalState = 1;
    mutex->OwnerThread = nullptr;
    mutex->Abandoned = TRUE;
    if (owner->Impl) owner->Impl->ownedMutexes--;
    wakeWaitersLocked(&mutex->Header);
    return true;
}

}  // namespace plat

LONG KeReadStateMutex(PKMUTEX mutex) {
    std::lock_guard<std::mutex> g(D().lock);
    return mutex->Header.SignalState;
}

// Semaphores.

void KeInitializeSemaphore(PKSEMAPHORE semaphore, LONG count, LONG limit) {
    plat::initHeader(&semaphore->Header, SemaphoreObject, count);
    semaphore->Limit = limit;
}

LONG KeReleaseSemaphore(PKSEMAPHORE semaphore, KPRIORITY, LONG adjustment, BOOLEAN) {
    if (!plat::checkHeader(&semaphore->Header, "KeReleaseSemaphore")) return 0;
    auto& d = D();
    std::lock_guard<std::mutex> g(d.lock);
    LONG old = semaphore->Header.SignalState;
    // Refused as a whole, before anything changes: with a limit of 5 and a count of 4, an
    // adjustment of 2 leaves the count at 4.
    if (adjustment <= 0 || old + adjustment > semaphore->Limit) {
        DbgPrint("ALERT KeReleaseSemaphore: %p over its limit\n", static_cast<void*>(semaphore));
        return old;
    }
    semaphore->Header.SignalState += adjustment;
    plat::wakeWaitersLocked(&semaphore->Header);
    return old;
}

// Waits.

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE mode, BOOLEAN alertable,
                               PLARGE_INTEGER timeout) {
    auto* h = static_cast<DISPATCHER_HEADER*>(object);
    // Can live on the stack, because waitFor returns only after the block is off the object's
    // list.
    KWAIT_BLOCK block;
    return plat::waitFor(1, &h, WaitAny, timeout, &block, "KeWaitForSingleObject", PLAT_CALLER_ADDRESS(), alertable, mode);
}

NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE type, KWAIT_REASON, KPROCESSOR_MODE mode,
                                  BOOLEAN alertable, PLARGE_INTEGER timeout, PKWAIT_BLOCK waitBlocks) {
    // Up to THREAD_WAIT_OBJECTS the local array serves; beyond that the caller has to supply the
    // blocks.
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || (count > THREAD_WAIT_OBJECTS && !waitBlocks)) {
        DbgPrint("ALERT KeWaitForMultipleObjects: %u objects refused\n", count);
        return STATUS_INVALID_PARAMETER;
    }
    KWAIT_BLOCK local[THREAD_WAIT_OBJECTS];
    return plat::waitFor(count, reinterpret_cast<DISPATCHER_HEADER**>(objects), type, timeout,
                         waitBlocks ? waitBlocks : local, "KeWaitForMultipleObjects", PLAT_CALLER_ADDRESS(), alertable,
                         mode);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER interval) {
    // Nobody else can reach this event, so the wait ends by its timeout, a user APC or the end of
    // the thread. The timeout is the expected end and becomes success; a null interval would wait
    // without limit.
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    NTSTATUS s = KeWaitForSingleObject(&never, Executive, mode, alertable, interval);
    return s == STATUS_TIMEOUT ? STATUS_SUCCESS : s;
}

// Spin locks.

void KeInitializeSpinLock(PKSPIN_LOCK lock) { __atomic_store_n(lock, 0, __ATOMIC_RELEASE); }

namespace {

std::string lockText(const char* what, PKSPIN_LOCK lock) {
    char text[128];
    snprintf(text, sizeof text, what, static_cast<void*>(lock));
    return text;
}

// The lock word holds the owner's ThreadImpl pointer, or 0 when free. That is how taking it twice
// on one thread is caught instead of spinning for good.
void acquireSpinLock(PKSPIN_LOCK lock, const char* who, const void* caller) {
    if (plat::tIrql < DISPATCH_LEVEL)
        plat::bugCheck(plat::IRQL_NOT_GREATER_OR_EQUAL,
                       std::string(who) + " at IRQL " + std::to_string(plat::tIrql), plat::routineName(caller));
    auto self = reinterpret_cast<KSPIN_LOCK>(plat::currentThread());
    if (__atomic_load_n(lock, __ATOMIC_RELAXED) == self)
        plat::bugCheck(plat::SPIN_LOCK_ALREADY_OWNED, lockText("spin lock %p acquired again by its holder", lock),
                       plat::routineName(caller));
    int spins = 0;
    for (;;) {
        KSPIN_LOCK expected = 0;
        if (__atomic_compare_exchange_n(lock, &expected, self, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
        // After 64 failed tries the thread yields the processor at each further one, since the
        // holder may itself be waiting for a processor.
        if (++spins > 64) std::this_thread::yield();
    }
}

void releaseSpinLock(PKSPIN_LOCK lock, const char* who, const void* caller) {
    if (plat::tIrql < DISPATCH_LEVEL)
        plat::bugCheck(plat::IRQL_NOT_GREATER_OR_EQUAL,
                       std::string(who) + " at IRQL " + std::to_string(plat::tIrql), plat::routineName(caller));
    auto self = reinterpret_cast<KSPIN_LOCK>(plat::currentThread());
    if (__atomic_load_n(lock, __ATOMIC_RELAXED) != self)
        plat::bugCheck(plat::SPIN_LOCK_NOT_OWNED,
                       lockText("spin lock %p released by a thread that does not hold it", lock),
                       plat::routineName(caller));
    // Release order, paired with the acquire in acquireSpinLock: the next holder sees all that was
    // written under the lock.
    __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
}

}  // namespace

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) {
    acquireSpinLock(lock, "KeAcquireSpinLockAtDpcLevel", PLAT_CALLER_ADDRESS());
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock) {
    releaseSpinLock(lock, "KeReleaseSpinLockFromDpcLevel", PLAT_CALLER_ADDRESS());
}

void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql) {
    KIRQL old = plat::tIrql;
    if (old > DISPATCH_LEVEL)
        plat::bugCheck(plat::IRQL_NOT_GREATER_OR_EQUAL, "KeAcquireSpinLock at IRQL " + std::to_string(old),
                       PLAT_CALLER());
    // Raised before the attempt, as acquireSpinLock insists on DISPATCH_LEVEL. The old level is
    // stored only once the lock is held, so a waiting thread cannot overwrite a variable shared
    // with the holder.
    plat::tIrql = DISPATCH_LEVEL;
    acquireSpinLock(lock, "KeAcquireSpinLock", PLAT_CALLER_ADDRESS());
    *oldIrql = old;
}

void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql) {
    // Released while still at the raised level; the IRQL is lowered afterwards.
    releaseSpinLock(lock, "KeReleaseSpinLock", PLAT_CALLER_ADDRESS());
    if (newIrql > plat::tIrql)
        plat::bugCheck(plat::IRQL_NOT_LESS_OR_EQUAL,
                       "KeReleaseSpinLock to IRQL " + std::to_string(newIrql) + " above the current IRQL " +
                           std::to_string(plat::tIrql),
                       PLAT_CALLER());
    plat::tIrql = newIrql;
}

// Threads.

NTSTATUS PsCreateSystemThread(PHANDLE handle, ULONG access, POBJECT_ATTRIBUTES, HANDLE, PCLIENT_ID clientId,
                              PKSTART_ROUTINE routine, PVOID context) {
    if (!handle || !routine) return STATUS_INVALID_PARAMETER;
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) return STATUS_INVALID_LEVEL;
    ThreadImpl* t = plat::newThreadImplFor(true, true);
    if (!t) return STATUS_INSUFFICIENT_RESOURCES;
    t->routine = routine;
    t->context = context;
    HANDLE h = nullptr;
    NTSTATUS s = plat::obInsertHandle(t->kthread, access ? access : THREAD_ALL_ACCESS, true, &h);
    if (!NT_SUCCESS(s)) {
        // No host thread will run to drop the creation reference, so it is dropped here. On
        // success it becomes the thread's own, which systemThreadMain gives up.
        ObDereferenceObject(t->kthread);
        return s;
    }
    auto& d = D();
    {
        // Counted as busy before the host thread starts, so virtual time cannot move until the
        // routine has run and waits.
        std::lock_guard<std::mutex> g(d.lock);
        t->id = d.nextThreadId++;
        plat::takePartLocked(t);
        d.liveSystemThreads++;
    }
    // The outputs are written before the host thread starts, so the routine can already rely on
    // them. Nothing reads t after the start, as the thread may have ended by then.
    if (clientId) {
        clientId->UniqueProcess = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(plat::systemProcess()->id));
        clientId->UniqueThread = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(t->id));
    }
    *handle = h;
    std::thread(plat::systemThreadMain, t).detach();
    return STATUS_SUCCESS;
}

// Does not return: the exception unwinds to systemThreadMain. On a thread that is not a system
// thread nothing would catch it, so the process is aborted instead.
NTSTATUS PsTerminateSystemThread(NTSTATUS status) {
    if (!plat::tThread || !plat::tThread->system) {
        DbgPrint("ALERT PsTerminateSystemThread called outside a system thread\n");
        std::abort();
    }
    throw plat::ThreadExit{status};
}

PKTHREAD KeGetCurrentThread() { return plat::currentThread()->kthread; }
PETHREAD PsGetCurrentThread() { return KeGetCurrentThread(); }

HANDLE PsGetCurrentThreadId() { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(plat::currentThread()->id)); }

HANDLE PsGetCurrentProcessId() {
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(plat::currentProcess()->id));
}

PEPROCESS PsGetCurrentProcess() { return &plat::currentProcess()->kprocess; }
PEPROCESS IoGetCurrentProcess() { return PsGetCurrentProcess(); }

PEPROCESS PsGetThreadProcess(PETHREAD thread) {
    // A thread without a process of its own belongs to the system process.
    if (thread && thread->Impl && thread->Impl->process) return &thread->Impl->process->kprocess;
    return &plat::systemProcess()->kprocess;
}

namespace plat {
void notifyPriorityChanged(KTHREAD* thread, KPRIORITY priority);
}

namespace {

// A real-time priority (16 to 31) that a system thread gives itself on the real
// clock runs it in SCHED_FIFO where the host allows that (as root, or with
// CAP_SYS_NICE); where it does not, the priority is only recorded and the
// log says so. On the virtual clock it is only recorded.
int fifoPriority(KPRIORITY priority) { return sched_get_priority_min(SCHED_FIFO) + (priority - LOW_REALTIME_PRIORITY); }

void applySystemPriority(PKTHREAD thread, KPRIORITY priority) {
    if (priority < LOW_REALTIME_PRIORITY || priority > HIGH_PRIORITY) return;
    // Only a system thread's own host thread: a machine thread that serves a
    // user thread stands in for it and is not the one to reschedule.
    if (thread != plat::currentThread()->kthread) return;
    sched_param param{};
    param.sched_priority = fifoPriority(priority);
    const int error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
    if (error == 0) {
        DbgPrint("KeSetPriorityThread - priority %d runs in SCHED_FIFO at %d\n", priority, param.sched_priority);
        return;
    }
    DbgPrint("KeSetPriorityThread - priority %d recorded; SCHED_FIFO refused (%s): the thread stays in the normal "
             "class\n",
             priority, strerror(error));
}

// A user thread's host thread, once it has joined, follows its priority on
// the real clock: time-critical (15) is above every normal thread, as the
// lowest SCHED_FIFO priority is; the real-time range as for system threads;
// anything lower is the normal class again. Only a thread of the process
// itself is rescheduled, whatever id it joined with. Where the host refuses,
// the priority is only recorded.
void applyUserPriority(ThreadImpl* t) {
    static std::mutex order;  // the latest priority is the one applied last
    std::lock_guard<std::mutex> g(order);
    const auto tid = static_cast<pid_t>(__atomic_load_n(&t->userTid, __ATOMIC_ACQUIRE));
    if (tid <= 0 || !t->process) return;
    const std::string task = "/proc/" + std::to_string(t->process->id) + "/task/" + std::to_string(tid);
    if (access(task.c_str(), F_OK) != 0) return;
    // Read again under the dispatcher lock instead of passed in: when two changes race, whichever
    // runs last here still applies the newest value.
    KPRIORITY priority;
    {
        std::lock_guard<std::mutex> d(D().lock);
        priority = t->priority;
    }
    sched_param param{};
    int policy = SCHED_OTHER;
    // 15 and 16 both map to the lowest SCHED_FIFO priority; values above 31 are treated as 31.
    if (priority >= LOW_REALTIME_PRIORITY - 1) {
        policy = SCHED_FIFO;
        param.sched_priority = priority < LOW_REALTIME_PRIORITY ? sched_get_priority_min(SCHED_FIFO)
                                                                 : fifoPriority(std::min(priority, HIGH_PRIORITY));
    }
    // Already in the normal class, so there is nothing to ask of the host. SCHED_FIFO is set again
    // each time, because the priority within it may differ.
    if (sched_getscheduler(tid) == policy && policy == SCHED_OTHER) return;
    if (sched_setscheduler(tid, policy, &param) != 0)
        DbgPrint("KeSetPriorityThread - user thread priority %d recorded; the host refused its class (%s)\n", priority,
                 strerror(errno));
}

void applyHostPriority(PKTHREAD thread, KPRIORITY priority) {
    if (plat::clockMode() != plat::ClockMode::Real) return;
    if (thread->Impl->system)
        applySystemPriority(thread, priority);
    else if (thread->Impl->user)
        applyUserPriority(thread->Impl);
}

}  // namespace

KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority) {
    if (!thread || !thread->Impl) return 0;
    KPRIORITY old;
    {
        std::lock_guard<std::mutex> g(D().lock);
        old = thread->Impl->priority;
        thread->Impl->priority = priority;
    }
    // Outside the lock, because applyHostPriority takes it again through clockMode. Setting the
    // same priority again has no further effect.
    if (old != priority) {
        applyHostPriority(thread, priority);
        plat::notifyPriorityChanged(thread, priority);
    }
    return old;
}

namespace plat {
void bindUserThreadHost(KTHREAD* thread, uint64_t tid) {
    if (!thread || !thread->Impl || !thread->Impl->user || !tid) return;
    __atomic_store_n(&thread->Impl->userTid, tid, __ATOMIC_RELEASE);
    // Applies a priority that was set before the thread had a host id, when applyUserPriority
    // could not act on it.
    if (clockMode() == ClockMode::Real) applyUserPriority(thread->Impl);
}
}  // namespace plat

KPRIORITY KeQueryPriorityThread(PKTHREAD thread) {
    if (!thread || !thread->Impl) return 0;
    std::lock_guard<std::mutex> g(D().lock);
    return thread->Impl->priority;
}

// Time.

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency) {
    if (frequency) frequency->QuadPart = plat::kTicksPerSecond;
    LARGE_INTEGER v;
    v.QuadPart = plat::clockNow();
    return v;
}

void KeQuerySystemTime(PLARGE_INTEGER time) {
    auto& d = D();
    // Boot time and running time are read under one lock, so a clockConfigure cannot fall between
    // them.
    std::lock_guard<std::mutex> g(d.lock);
    time->QuadPart = d.bootSystemTime + plat::nowLocked(d);
}

ULONGLONG KeQueryInterruptTime() { return static_cast<ULONGLONG>(plat::clockNow()); }

// One tick is 156250 units, so a second of 10,000,000 units is 64 ticks.
void KeQueryTickCount(PLARGE_INTEGER ticks) { ticks->QuadPart = plat::clockNow() / KeQueryTimeIncrement(); }

ULONG KeQueryTimeIncrement() { return 156250; }  // 15.625 ms

// DPCs.

namespace plat {
namespace {

// A first-in, first-out list threaded through the callers' own KDPC structures, so a queued DPC
// must stay valid until it is taken or removed. Its lock is separate from the dispatcher lock.
struct DpcQueue {
    std::mutex lock;
    std::condition_variable idle;
    KDPC* head = nullptr;
    KDPC* tail = nullptr;
    bool running = false;
    bool stop = false;
    KEVENT work;
    HANDLE thread = nullptr;
    bool booted = false;
};

DpcQueue& Q() {
    static DpcQueue* q = new DpcQueue;
    return *q;
}

// Drains the queue each time it is woken; `running` stays set from the first
// DPC taken until the queue is found empty, so that queueing meanwhile needs
// no wake-up.
void dpcThread(PVOID) {
    DpcQueue& q = Q();
    for (bool stop = false; !stop;) {
        KeWaitForSingleObject(&q.work, Executive, KernelMode, FALSE, nullptr);
        for (;;) {
            KDPC* dpc;
            PVOID a1, a2;
            {
                std::lock_guard<std::mutex> g(q.lock);
                dpc = q.head;
                // Emptiness is found and `running` cleared under one lock, so a later insert sees
                // false and sets the event, while an earlier one is still picked up here. `stop`
                // is read only on an empty queue, so shutdown runs what was queued before it.
                if (!dpc) {
                    q.running = false;
                    q.idle.notify_all();
                    stop = q.stop;
                    break;
                }
                q.head = dpc->Next;
                if (!q.head) q.tail = nullptr;
                dpc->Next = nullptr;
                // Arguments are copied and Inserted is cleared before the routine runs, so the DPC
                // can be queued again meanwhile, even by itself, without changing this call.
                a1 = dpc->SystemArgument1;
                a2 = dpc->SystemArgument2;
                dpc->Inserted = 0;
                q.running = true;
            }
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            // Kept in a local because the check after the call must not touch the DPC, which its
            // routine may have freed.
            PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
            routine(dpc, dpc->DeferredContext, a1, a2);
            if (KeGetCurrentIrql() != DISPATCH_LEVEL)
                bugCheck(IRQL_UNEXPECTED_VALUE,
                         "DPC returned at IRQL " + std::to_string(KeGetCurrentIrql()) + ", ran at DISPATCH_LEVEL",
                         "DPC routine " + routineName(reinterpret_cast<const void*>(routine)));
            KeLowerIrql(old);
        }
    }
}

}  // namespace

void kernelBoot(ClockMode mode, bool autoAdvance) {
    DpcQueue& q = Q();
    if (q.booted) {
        DbgPrint("ALERT kernelBoot: already booted\n");
        return;
    }
    // Comes first, because the DPC thread registers with the clock when it is created. The event
    // too must be initialised before that thread waits on it.
    clockConfigure(mode, autoAdvance);
    KeInitializeEvent(&q.work, SynchronizationEvent, FALSE);
    q.stop = false;
    q.head = q.tail = nullptr;
    q.running = false;
    NTSTATUS s = PsCreateSystemThread(&q.thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, dpcThread, nullptr);
    if (!NT_SUCCESS(s)) DbgPrint("ALERT kernelBoot: no DPC thread (%08X)\n", static_cast<ULONG>(s));
    q.booted = true;
}

void kernelShutdown() {
    DpcQueue& q = Q();
    if (!q.booted) return;
    {
        std::lock_guard<std::mutex> g(q.lock);
        q.stop = true;
    }
    // Wakes the thread even if no DPC is queued, so that it sees `stop`. If it is busy it sees
    // `stop` once the queue is empty.
    KeSetEvent(&q.work, 0, FALSE);
    joinSystemThread(&q.thread);
    q.booted = false;
}

bool kernelBooted() { return Q().booted; }

// Takes its own reference for the wait, then closes and clears the handle even if that reference
// could not be had. The caller counts as idle while it waits.
void joinSystemThread(HANDLE* thread) {
    PVOID object = nullptr;
    if (NT_SUCCESS(ObReferenceObjectByHandle(*thread, SYNCHRONIZE, *PsThreadType, KernelMode, &object, nullptr))) {
        KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr);
        ObDereferenceObject(object);
    }
    ZwClose(*thread);
    *thread = nullptr;
}

}  // namespace plat

namespace {
POBJECT_TYPE gThreadTypePtr = plat::threadType();
}
POBJECT_TYPE* PsThreadType = &gThreadTypePtr;

void KeInitializeDpc(PKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context) {
    dpc->Type = 0x13;
    dpc->Importance = 1;
    // Marks the DPC as not queued, so it must not be initialised again while it is in the queue.
    dpc->Inserted = 0;
    dpc->DeferredRoutine = routine;
    dpc->DeferredContext = context;
    dpc->SystemArgument1 = nullptr;
    dpc->SystemArgument2 = nullptr;
    dpc->Next = nullptr;
}

BOOLEAN KeInsertQueueDpc(PKDPC dpc, PVOID arg1, PVOID arg2) {
    auto& q = plat::Q();
    bool wake;
    {
        std::lock_guard<std::mutex> g(q.lock);
        if (!q.booted) {
            DbgPrint("ALERT KeInsertQueueDpc: the kernel has no DPC thread\n");
            return FALSE;
        }
        // A DPC is in the queue at most once. The arguments of the first call stay, and FALSE
        // tells the caller that this one added nothing.
        if (dpc->Inserted) return FALSE;
        dpc->Inserted = 1;
        dpc->SystemArgument1 = arg1;
        dpc->SystemArgument2 = arg2;
        dpc->Next = nullptr;
        if (q.tail)
            q.tail->Next = dpc;
        else
            q.head = dpc;
        q.tail = dpc;
        wake = !q.running;  // a draining DPC thread reaches it before it sleeps
    }
    // Set after q.lock is released, so the dispatcher lock is not taken inside it. Several inserts
    // before the thread runs may each set the event; one wake-up drains them all.
    if (wake) KeSetEvent(&q.work, 0, FALSE);
    return TRUE;
}

BOOLEAN KeRemoveQueueDpc(PKDPC dpc) {
    auto& q = plat::Q();
    std::lock_guard<std::mutex> g(q.lock);
    // Also FALSE for a DPC whose routine is running, as Inserted is cleared before the call.
    // KeFlushQueuedDpcs waits for such a routine.
    if (!dpc->Inserted) return FALSE;
    KDPC** link = &q.head;
    KDPC* prev = nullptr;
    while (*link && *link != dpc) {
        prev = *link;
        link = &(*link)->Next;
    }
    if (*link) {
        *link = dpc->Next;
        // Removing B from A, B makes A the tail; removing the only entry leaves both ends null,
        // since prev was not set.
        if (q.tail == dpc) q.tail = prev;
    }
    dpc->Next = nullptr;
    dpc->Inserted = 0;
    return TRUE;
}

void KeFlushQueuedDpcs() {
    auto& q = plat::Q();
    std::unique_lock<std::mutex> g(q.lock);
    // An empty queue is not enough, as the last routine may still run; `running` covers it. A DPC
    // routine must not call this, because `running` stays set until that routine has returned.
    q.idle.wait(g, [&] { return !q.booted || (!q.head && !q.running); });
}
