// Kernel core of the substitute: IRQL, dispatcher objects (events, mutexes,
// semaphores, threads), waits, spin locks, DPCs, system threads, interlocked
// operations and the clock, as the driver calls them.
#pragma once

#include <cstring>

#include "platform/kernel/nt.h"

struct KWAIT_BLOCK;
struct KTHREAD;
struct KPROCESS;
using PKTHREAD = KTHREAD*;
using PETHREAD = KTHREAD*;
using PKPROCESS = KPROCESS*;
using PEPROCESS = KPROCESS*;

enum DISPATCHER_OBJECT_TYPE : UCHAR {
    EventNotificationObject = 0,
    EventSynchronizationObject = 1,
    MutantObject = 2,
    SemaphoreObject = 5,
    ThreadObject = 6,
};

// The head of every object a thread can wait on. The wait list is intrusive:
// wait blocks live on the waiting thread's stack for the duration of the wait.
struct DISPATCHER_HEADER {
    UCHAR Type;
    UCHAR Initialized;  // set by the initialiser; a wait on a zeroed object fails loudly
    UCHAR Reserved[2];
    LONG SignalState;
    KWAIT_BLOCK* WaitListHead;
    PVOID Shared;  // the machine's cross-process signal word, when the object has one
};

enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 };

struct KEVENT {
    DISPATCHER_HEADER Header;
};
using PKEVENT = KEVENT*;

struct KMUTANT {
    DISPATCHER_HEADER Header;
    PKTHREAD OwnerThread;
    ULONG Level;
    BOOLEAN Abandoned;  // its owner ended holding it; the next acquirer is told
};
using KMUTEX = KMUTANT;
using PKMUTEX = KMUTANT*;
using PRKMUTEX = KMUTANT*;

struct KSEMAPHORE {
    DISPATCHER_HEADER Header;
    LONG Limit;
};
using PKSEMAPHORE = KSEMAPHORE*;

enum KWAIT_REASON { Executive = 0, UserRequest = 6, WrQueue = 15, Suspended = 5 };
enum WAIT_TYPE { WaitAll = 0, WaitAny = 1 };

constexpr ULONG THREAD_WAIT_OBJECTS = 3;

struct KWAIT_BLOCK {
    KWAIT_BLOCK* Next;
    DISPATCHER_HEADER* Object;
    struct WaitState* State;
    USHORT WaitKey;
};
using PKWAIT_BLOCK = KWAIT_BLOCK*;

// Events.
void KeInitializeEvent(PKEVENT event, EVENT_TYPE type, BOOLEAN state);
LONG KeSetEvent(PKEVENT event, KPRIORITY increment, BOOLEAN wait);
LONG KeResetEvent(PKEVENT event);
void KeClearEvent(PKEVENT event);
LONG KeReadStateEvent(PKEVENT event);

// Mutexes: recursive for the owner thread.
void KeInitializeMutex(PKMUTEX mutex, ULONG level);
LONG KeReleaseMutex(PKMUTEX mutex, BOOLEAN wait);
LONG KeReadStateMutex(PKMUTEX mutex);

// Semaphores.
void KeInitializeSemaphore(PKSEMAPHORE semaphore, LONG count, LONG limit);
LONG KeReleaseSemaphore(PKSEMAPHORE semaphore, KPRIORITY increment, LONG adjustment, BOOLEAN wait);

// Waits. A negative timeout is relative in units of 100 ns, a positive one an
// absolute system time, a null pointer waits without bound.
NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON reason, KPROCESSOR_MODE mode, BOOLEAN alertable,
                               PLARGE_INTEGER timeout);
NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID objects[], WAIT_TYPE type, KWAIT_REASON reason,
                                  KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER timeout,
                                  PKWAIT_BLOCK waitBlocks);
#define KeWaitForMutexObject KeWaitForSingleObject
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE mode, BOOLEAN alertable, PLARGE_INTEGER interval);

// IRQL: a per-thread value. Raising below or lowering above the current level,
// a wait with a non-zero timeout at DISPATCH_LEVEL (any wait above it), a
// spin lock taken or released below DISPATCH_LEVEL, a spin lock released by a
// thread that does not hold it, a mutex released by a thread that does not
// own it, a thread ending while it owns a mutex and a DPC or thread returning
// at another IRQL than it started at are bug checks (bugcheck.h).
KIRQL KeGetCurrentIrql();
void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql);
void KeLowerIrql(KIRQL newIrql);
KIRQL KeRaiseIrqlToDpcLevel();

// Spin locks raise to DISPATCH_LEVEL.
using KSPIN_LOCK = ULONG_PTR;
using PKSPIN_LOCK = KSPIN_LOCK*;
void KeInitializeSpinLock(PKSPIN_LOCK lock);
void KeAcquireSpinLock(PKSPIN_LOCK lock, PKIRQL oldIrql);
void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql);
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock);
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock);

// DPCs run on the machine's DPC thread at DISPATCH_LEVEL, in queue order.
struct KDPC;
using PKDPC = KDPC*;
using PKDEFERRED_ROUTINE = void (*)(PKDPC dpc, PVOID context, PVOID arg1, PVOID arg2);
struct KDPC {
    UCHAR Type;
    UCHAR Importance;
    volatile UCHAR Inserted;
    UCHAR Reserved;
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    KDPC* Next;
};
void KeInitializeDpc(PKDPC dpc, PKDEFERRED_ROUTINE routine, PVOID context);
BOOLEAN KeInsertQueueDpc(PKDPC dpc, PVOID arg1, PVOID arg2);
BOOLEAN KeRemoveQueueDpc(PKDPC dpc);
void KeFlushQueuedDpcs();

// Threads.
using PKSTART_ROUTINE = void (*)(PVOID context);
struct CLIENT_ID {
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
};
using PCLIENT_ID = CLIENT_ID*;

// The thread object. The header comes first so that a wait on the thread
// waits for its end; the rest belongs to the substitute.
struct KTHREAD {
    DISPATCHER_HEADER Header;
    struct ThreadImpl* Impl;
};

NTSTATUS PsCreateSystemThread(PHANDLE handle, ULONG access, POBJECT_ATTRIBUTES attributes, HANDLE process,
                              PCLIENT_ID clientId, PKSTART_ROUTINE routine, PVOID context);
[[noreturn]] NTSTATUS PsTerminateSystemThread(NTSTATUS status);
PKTHREAD KeGetCurrentThread();
PETHREAD PsGetCurrentThread();
HANDLE PsGetCurrentThreadId();
HANDLE PsGetCurrentProcessId();
PEPROCESS PsGetCurrentProcess();
PEPROCESS IoGetCurrentProcess();
PEPROCESS PsGetThreadProcess(PETHREAD thread);
KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority);
KPRIORITY KeQueryPriorityThread(PKTHREAD thread);
constexpr KPRIORITY LOW_REALTIME_PRIORITY = 16;
constexpr KPRIORITY HIGH_PRIORITY = 31;

// Asynchronous procedure calls. A user-mode APC is queued to its thread and
// delivered at the thread's next alertable wait (or the one it is in): the
// kernel routine runs first, in the machine, in the context of the thread's
// process; then the normal routine runs in the user process with the normal
// context and the two system arguments. An APC whose thread ends, or whose
// process runs down, while it is queued is freed with ExFreePool when it has
// no rundown routine, as Windows does.
struct KAPC;
using PKAPC = KAPC*;
using PKNORMAL_ROUTINE = void (*)(PVOID normalContext, PVOID systemArgument1, PVOID systemArgument2);
using PKKERNEL_ROUTINE = void (*)(PKAPC apc, PKNORMAL_ROUTINE* normalRoutine, PVOID* normalContext,
                                  PVOID* systemArgument1, PVOID* systemArgument2);
using PKRUNDOWN_ROUTINE = void (*)(PKAPC apc);
enum KAPC_ENVIRONMENT {
    OriginalApcEnvironment = 0,
    AttachedApcEnvironment = 1,
    CurrentApcEnvironment = 2,
    InsertApcEnvironment = 3,
};
struct KAPC {
    UCHAR Type;
    UCHAR SpareByte0;
    UCHAR Size;
    UCHAR SpareByte1;
    ULONG SpareLong0;
    PKTHREAD Thread;
    LIST_ENTRY ApcListEntry;
    PKKERNEL_ROUTINE KernelRoutine;
    PKRUNDOWN_ROUTINE RundownRoutine;
    PKNORMAL_ROUTINE NormalRoutine;
    PVOID NormalContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    CHAR ApcStateIndex;
    KPROCESSOR_MODE ApcMode;
    BOOLEAN Inserted;
};
static_assert(sizeof(KAPC) == 88);
void KeInitializeApc(PKAPC apc, PKTHREAD thread, KAPC_ENVIRONMENT environment, PKKERNEL_ROUTINE kernelRoutine,
                     PKRUNDOWN_ROUTINE rundownRoutine, PKNORMAL_ROUTINE normalRoutine, KPROCESSOR_MODE mode,
                     PVOID normalContext);
// False when the APC is already queued or its thread cannot take APCs (it
// has ended, or its process is running down).
BOOLEAN KeInsertQueueApc(PKAPC apc, PVOID systemArgument1, PVOID systemArgument2, KPRIORITY increment);

// Running in another process's context for a while (its user mappings, its
// handle table).
struct KAPC_STATE {
    PEPROCESS Process;
    PEPROCESS SavedProcess;
    PVOID Reserved[4];
};
using PRKAPC_STATE = KAPC_STATE*;
void KeStackAttachProcess(PEPROCESS process, PRKAPC_STATE state);
void KeUnstackDetachProcess(PRKAPC_STATE state);

// Time. The performance counter runs at 10 MHz; system time counts 100 ns
// units since 1601 as on Windows; both follow the machine clock.
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER frequency);
void KeQuerySystemTime(PLARGE_INTEGER time);
ULONGLONG KeQueryInterruptTime();
void KeQueryTickCount(PLARGE_INTEGER ticks);
ULONG KeQueryTimeIncrement();

// Interlocked operations.
inline LONG InterlockedIncrement(volatile LONG* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(volatile LONG* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(volatile LONG* p, LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchangeAdd(volatile LONG* p, LONG v) { return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedAdd(volatile LONG* p, LONG v) { return __atomic_add_fetch(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedOr(volatile LONG* p, LONG v) { return __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedAnd(volatile LONG* p, LONG v) { return __atomic_fetch_and(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedCompareExchange(volatile LONG* p, LONG exchange, LONG comparand) {
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline LONG64 InterlockedIncrement64(volatile LONG64* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedDecrement64(volatile LONG64* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedExchange64(volatile LONG64* p, LONG64 v) {
    return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedExchangeAdd64(volatile LONG64* p, LONG64 v) {
    return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST);
}
inline LONG64 InterlockedOr64(volatile LONG64* p, LONG64 v) { return __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedAnd64(volatile LONG64* p, LONG64 v) { return __atomic_fetch_and(p, v, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedCompareExchange64(volatile LONG64* p, LONG64 exchange, LONG64 comparand) {
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline PVOID InterlockedExchangePointer(PVOID volatile* p, PVOID v) {
    return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* p, PVOID exchange, PVOID comparand) {
    __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
inline void KeMemoryBarrier() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
