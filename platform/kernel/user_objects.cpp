// User processes, user threads with their APC queues, and user events, as
// the kernel keeps them for the processes connected to the machine.
#include <algorithm>
#include <atomic>
#include <memory>

#include "platform/kernel/bugcheck.h"
#include "platform/kernel/dbg.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/ex.h"
#include "platform/kernel/object_manager.h"
#include "platform/kernel/process.h"
#include "platform/kernel/thread_impl.h"

namespace plat {
namespace {

struct UserRegistry {
    std::mutex lock;
    std::vector<std::unique_ptr<Process>> processes;
    std::vector<KTHREAD*> threads;  // live user threads, each with one reference held here
    void (*apcListener)(KTHREAD*) = nullptr;
    void (*priorityListener)(KTHREAD*, KPRIORITY) = nullptr;
    std::atomic<void (*)(KTHREAD*)> endListener{nullptr};
    std::vector<OBJECT_TYPE*> waitableTypes;  // under lock
};

UserRegistry& R() {
    static auto* r = new UserRegistry;
    return *r;
}

// A user event: the kernel event first, so the body is a KEVENT for the
// driver, then what gives its shared word back.
struct UserEventBody {
    KEVENT event;
    void (*onDelete)(void*);
    void* context;
};

void eventDelete(void* body) {
    auto* e = static_cast<UserEventBody*>(body);
    if (e->onDelete) e->onDelete(e->context);
}

OBJECT_TYPE* eventType() {
    static OBJECT_TYPE* t = obRegisterType({"Event", eventDelete, nullptr});
    return t;
}

// Drops the APCs taken out of a queue: the rundown routine when there is one,
// else the APC is freed, as Windows does for an APC that can no longer run.
void dropApcs(std::deque<KAPC*>& apcs) {
    for (KAPC* apc : apcs) {
        if (apc->RundownRoutine)
            apc->RundownRoutine(apc);
        else
            ExFreePool(apc);
    }
    apcs.clear();
}

}  // namespace

Process* createUserProcess(uint32_t processId) {
    auto p = std::make_unique<Process>();
    p->id = processId;
    p->isSystem = false;
    p->kprocess.Impl = p.get();
    Process* raw = p.get();
    std::lock_guard<std::mutex> g(R().lock);
    R().processes.push_back(std::move(p));
    return raw;
}

KTHREAD* createUserThread(Process* process, uint64_t userThreadId, HANDLE* handle, bool running) {
    ThreadImpl* t = newThreadImpl(false);
    if (!t) return nullptr;
    t->user = true;
    t->process = process;
    process->references++;  // given back when the thread object goes
    t->userTid = userThreadId;
    if (running) {
        std::lock_guard<std::mutex> g(dispatcherLock());
        // The user thread runs: time waits for it until it waits itself.
        takePartLocked(t);
    }
    KTHREAD* kt = t->kthread;
    if (handle) {
        ProcessContext ctx(process);
        NTSTATUS s = obInsertHandle(kt, THREAD_ALL_ACCESS, false, handle);
        if (!NT_SUCCESS(s)) *handle = nullptr;
    }
    ObReferenceObject(kt);  // the registry's
    {
        std::lock_guard<std::mutex> g(R().lock);
        R().threads.push_back(kt);
    }
    return kt;
}

void endUserThread(KTHREAD* thread) {
    ThreadImpl* t = thread->Impl;
    std::deque<KAPC*> dropped;
    {
        std::lock_guard<std::mutex> g(dispatcherLock());
        if (t->terminated) return;
        t->apcQueueable = false;
        dropped.swap(t->userApcs);
        for (KAPC* apc : dropped) apc->Inserted = FALSE;
        endThreadLocked(t);
    }
    dropApcs(dropped);
    // Its requests still pending in drivers are cancelled, as Windows does
    // at thread exit: the process's cleanup and close then never wait
    // behind them.
    ioCancelThreadIrps(thread);
    if (auto listener = R().endListener.load()) listener(thread);
    bool held = false;
    {
        std::lock_guard<std::mutex> g(R().lock);
        auto it = std::find(R().threads.begin(), R().threads.end(), thread);
        if (it != R().threads.end()) {
            R().threads.erase(it);
            held = true;
        }
    }
    if (held) ObDereferenceObject(thread);
}

Process* threadProcess(const KTHREAD* thread) { return thread && thread->Impl ? thread->Impl->process : nullptr; }

uint64_t userThreadId(const KTHREAD* thread) {
    return thread && thread->Impl ? __atomic_load_n(&thread->Impl->userTid, __ATOMIC_ACQUIRE) : 0;
}

// While it serves, the serving thread's own record stands aside: the user
// thread's record is the one that counts for the clock.
UserThreadContext::UserThreadContext(KTHREAD* thread) : mSaved(swapCurrentThreadImpl(thread->Impl)) {
    mStoodAside = setThreadIdle(static_cast<ThreadImpl*>(mSaved), true);
}

UserThreadContext::~UserThreadContext() {
    if (mStoodAside) setThreadIdle(static_cast<ThreadImpl*>(mSaved), false);
    swapCurrentThreadImpl(static_cast<ThreadImpl*>(mSaved));
}

std::vector<UserApcCall> takeUserApcs(KTHREAD* thread) {
    std::deque<KAPC*> apcs;
    {
        std::lock_guard<std::mutex> g(dispatcherLock());
        apcs.swap(thread->Impl->userApcs);
        for (KAPC* apc : apcs) apc->Inserted = FALSE;
    }
    std::vector<UserApcCall> calls;
    Process* process = thread->Impl->process;
    ProcessContext ctx(process ? process : systemProcess());
    for (KAPC* apc : apcs) {
        UserApcCall call{apc->NormalRoutine, apc->NormalContext, apc->SystemArgument1, apc->SystemArgument2};
        if (apc->KernelRoutine) {
            KIRQL old;
            KeRaiseIrql(APC_LEVEL, &old);
            apc->KernelRoutine(apc, &call.routine, &call.context, &call.argument1, &call.argument2);
            KeLowerIrql(old);
        }
        if (call.routine) calls.push_back(call);
    }
    return calls;
}

bool userApcPending(const KTHREAD* thread) {
    std::lock_guard<std::mutex> g(dispatcherLock());
    return !thread->Impl->userApcs.empty();
}

void setUserApcListener(void (*listener)(KTHREAD*)) { R().apcListener = listener; }

KPRIORITY threadPriority(const KTHREAD* thread) { return KeQueryPriorityThread(const_cast<KTHREAD*>(thread)); }

void setThreadPriorityListener(void (*listener)(KTHREAD*, KPRIORITY)) { R().priorityListener = listener; }

void notifyPriorityChanged(KTHREAD* thread, KPRIORITY priority) {
    if (thread->Impl && thread->Impl->user && R().priorityListener) R().priorityListener(thread, priority);
}

KEVENT* createUserEvent(Process* process, bool notification, bool initialState, HANDLE* handle,
                        volatile uint32_t* shared, void (*onDelete)(void*), void* context) {
    auto* body = static_cast<UserEventBody*>(obCreateObject(eventType(), sizeof(UserEventBody)));
    if (!body) {
        // onDelete runs exactly once, so the caller's word is given back here too.
        if (onDelete) onDelete(context);
        return nullptr;
    }
    body->onDelete = onDelete;
    body->context = context;
    KEVENT* event = &body->event;
    KeInitializeEvent(event, notification ? NotificationEvent : SynchronizationEvent, initialState);
    if (shared) {
        __atomic_store_n(shared, initialState ? 1u : 0u, __ATOMIC_RELEASE);
        event->Header.Shared = const_cast<uint32_t*>(shared);
    }
    NTSTATUS s;
    {
        ProcessContext ctx(process);
        s = obInsertHandle(event, EVENT_ALL_ACCESS, false, handle);
    }
    ObDereferenceObject(event);  // the handle holds it now
    if (!NT_SUCCESS(s)) return nullptr;
    return event;
}

void releaseUserProcess(Process* process) {
    if (--process->references > 0) return;
    std::lock_guard<std::mutex> g(R().lock);
    auto& v = R().processes;
    v.erase(std::remove_if(v.begin(), v.end(), [&](const std::unique_ptr<Process>& p) { return p.get() == process; }),
            v.end());
}

bool isWaitableUserObject(const void* object) {
    OBJECT_TYPE* t = obTypeOf(object);
    if (t == eventType() || t == threadObjectType()) return true;
    std::lock_guard<std::mutex> g(R().lock);
    return std::find(R().waitableTypes.begin(), R().waitableTypes.end(), t) != R().waitableTypes.end();
}

void registerWaitableUserType(OBJECT_TYPE* type) {
    std::lock_guard<std::mutex> g(R().lock);
    if (std::find(R().waitableTypes.begin(), R().waitableTypes.end(), type) == R().waitableTypes.end())
        R().waitableTypes.push_back(type);
}

void setUserThreadEndListener(void (*listener)(KTHREAD*)) { R().endListener = listener; }

void runDownUserProcess(Process* process) {
    {
        ProcessContext ctx(process);
        closeAllHandles(process);
    }
    // Every handle is closed, so every file's cleanup and close has run: the
    // driver had to unlock the process's pages there.
    if (int n = process->lockedMdls.load())
        bugCheck(PROCESS_HAS_LOCKED_PAGES,
                 "process " + std::to_string(process->id) + " ran down with " + std::to_string(n) +
                     " MDL(s) of its pages still locked",
                 "the locker " + routineName(process->lastLocker.load()));
    std::vector<KTHREAD*> threads;
    {
        std::lock_guard<std::mutex> g(R().lock);
        // Referenced: the thread's own connection may end it meanwhile.
        for (KTHREAD* t : R().threads)
            if (t->Impl->process == process) {
                ObReferenceObject(t);
                threads.push_back(t);
            }
    }
    for (KTHREAD* t : threads) {
        endUserThread(t);
        ObDereferenceObject(t);
    }
}

}  // namespace plat

namespace {
POBJECT_TYPE gEventTypePtr = plat::eventType();
}
POBJECT_TYPE* ExEventObjectType = &gEventTypePtr;

void KeInitializeApc(PKAPC apc, PKTHREAD thread, KAPC_ENVIRONMENT, PKKERNEL_ROUTINE kernelRoutine,
                     PKRUNDOWN_ROUTINE rundownRoutine, PKNORMAL_ROUTINE normalRoutine, KPROCESSOR_MODE mode,
                     PVOID normalContext) {
    memset(apc, 0, sizeof *apc);
    apc->Type = 0x12;
    apc->Size = sizeof(KAPC);
    apc->Thread = thread;
    apc->KernelRoutine = kernelRoutine;
    apc->RundownRoutine = rundownRoutine;
    apc->NormalRoutine = normalRoutine;
    apc->NormalContext = normalRoutine ? normalContext : nullptr;
    apc->ApcMode = normalRoutine ? mode : KernelMode;
}

BOOLEAN KeInsertQueueApc(PKAPC apc, PVOID systemArgument1, PVOID systemArgument2, KPRIORITY) {
    if (!apc || !apc->Thread || !apc->Thread->Impl) return FALSE;
    if (apc->ApcMode != UserMode) {
        DbgPrint("ALERT KeInsertQueueApc: only user-mode APCs are carried by this kernel\n");
        return FALSE;
    }
    ThreadImpl* t = apc->Thread->Impl;
    {
        std::lock_guard<std::mutex> g(plat::dispatcherLock());
        if (apc->Inserted || !t->apcQueueable || !t->user) return FALSE;
        apc->SystemArgument1 = systemArgument1;
        apc->SystemArgument2 = systemArgument2;
        apc->Inserted = TRUE;
        t->userApcs.push_back(apc);
        if (t->wait && t->wait->alertable && !t->wait->done) plat::finishWaitLocked(t->wait, STATUS_USER_APC);
    }
    if (plat::R().apcListener) plat::R().apcListener(apc->Thread);
    return TRUE;
}

void KeStackAttachProcess(PEPROCESS process, PRKAPC_STATE state) {
    state->SavedProcess = PsGetCurrentProcess();
    state->Process = process;
    plat::swapCurrentProcess(process ? process->Impl : nullptr);
}

void KeUnstackDetachProcess(PRKAPC_STATE state) {
    plat::swapCurrentProcess(state->SavedProcess ? state->SavedProcess->Impl : nullptr);
}
