// Processes of the machine as the kernel sees them: the system process and
// one per connected user process, each with its own handle table. The current
// process is a per-thread value: a dispatch routine runs in the context of
// the process that sent the request.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>
#include <cstddef>

#include "platform/kernel/ke.h"
#include "platform/kernel/ob.h"

namespace plat {
struct Process;
}

struct KPROCESS {
    plat::Process* Impl;
};

namespace plat {

struct HandleEntry {
    void* object = nullptr;  // referenced body, null for a free slot
    ACCESS_MASK granted = 0;
};

struct Process {
    KPROCESS kprocess{};
    uint32_t id = 0;             // process id as the driver sees it
    bool isSystem = false;
    std::mutex handleLock;
    std::vector<HandleEntry> handles;
    // Whether [address, address + length) lies in this process's user space,
    // writable when `write` is asked; set by the user-process support, null
    // for the system process.
    bool (*ownsRange)(Process* self, const void* address, size_t length, bool write) = nullptr;
    void* userData = nullptr;
    // The creator's reference and one per user thread of the process.
    std::atomic<int> references{1};
    // MDLs with pages of this process locked for the kernel, and the last
    // routine that locked one; the rundown must find none once the handles
    // are closed.
    std::atomic<int> lockedMdls{0};
    std::atomic<const void*> lastLocker{nullptr};
};

Process* systemProcess();
Process* currentProcess();
// Makes `p` the current process of this thread until the scope ends.
class ProcessContext {
public:
    explicit ProcessContext(Process* p);
    ~ProcessContext();
    ProcessContext(const ProcessContext&) = delete;
    ProcessContext& operator=(const ProcessContext&) = delete;

private:
    Process* mPrevious;
};

// Replaces the calling thread's current process; returns the old one (null
// stands for the system process).
Process* swapCurrentProcess(Process* p);

// Closes every handle of the process (its rundown's handle part).
void closeAllHandles(Process* p);

// User processes as the kernel keeps them. The user-process support of the
// machine creates one per connected process; tests may create one in their
// own process, with `ownsRange` accepting the buffers they use as that
// process's user space.
Process* createUserProcess(uint32_t processId);
// Windows' process exit: every handle is closed in the process's context
// (its files see cleanup and close there) and every thread of the process
// ended, their queued APCs dropped.
void runDownUserProcess(Process* process);
// The creator lets go of the process; the record is freed once no thread
// object (which the driver may still hold) refers to it either.
void releaseUserProcess(Process* process);

// The kernel's thread object of a user thread, in a handle of the process's
// table with THREAD_ALL_ACCESS. The returned object carries one reference for
// the caller. `running`: the thread runs in its process and holds the
// virtual clock until it waits (the machine's real client threads); a thread
// object made for a test has no code of its own and holds nothing.
KTHREAD* createUserThread(Process* process, uint64_t userThreadId, HANDLE* handle, bool running = false);
// The thread ended: its waiters are released, its queued APCs dropped, and
// a user-mode wait it is in, or makes from now on, ends with
// STATUS_THREAD_IS_TERMINATING.
void endUserThread(KTHREAD* thread);
Process* threadProcess(const KTHREAD* thread);
uint64_t userThreadId(const KTHREAD* thread);
// The user thread's host thread joined with this id: from now on, on the
// real clock, its scheduling follows the thread's priority (at once, for a
// priority set before it joined). Called by the machine at the join.
void bindUserThreadHost(KTHREAD* thread, uint64_t tid);
// Makes `thread` the current thread of the calling machine thread while it
// serves that user thread (waits, APC delivery, the thread pseudo-handle).
class UserThreadContext {
public:
    explicit UserThreadContext(KTHREAD* thread);
    ~UserThreadContext();
    UserThreadContext(const UserThreadContext&) = delete;
    UserThreadContext& operator=(const UserThreadContext&) = delete;

private:
    void* mSaved;
    bool mStoodAside = false;  // the serving thread's own record was made idle
};

// A user APC ready to run in the user process.
struct UserApcCall {
    PKNORMAL_ROUTINE routine;
    PVOID context;
    PVOID argument1;
    PVOID argument2;
};
// Takes the thread's queued user APCs out of its queue, running each one's
// kernel routine first in the thread's process context, and returns the
// calls to make in the user process, in queue order.
std::vector<UserApcCall> takeUserApcs(KTHREAD* thread);
bool userApcPending(const KTHREAD* thread);
// Told (outside every lock) when a user APC is queued to a thread, so that
// the user-process support can wake the thread.
void setUserApcListener(void (*listener)(KTHREAD* thread));
// The priority the kernel last gave the thread (KeSetPriorityThread).
KPRIORITY threadPriority(const KTHREAD* thread);
void setThreadPriorityListener(void (*listener)(KTHREAD* thread, KPRIORITY priority));

// User events: kernel event objects in a handle of the process's table with
// EVENT_ALL_ACCESS. `shared`, when given, is the 32-bit word that the user
// process waits on: signalling the event sets it and wakes its waiters.
// `onDelete` runs with `context` when the event object goes (to give the word back).
KEVENT* createUserEvent(Process* process, bool notification, bool initialState, HANDLE* handle,
                        volatile uint32_t* shared = nullptr, void (*onDelete)(void* context) = nullptr,
                        void* context = nullptr);
// Whether the object is one the machine can wait on for a user thread:
// events, threads and the kinds registered here (a body that begins with a
// dispatcher header), such as mutexes and processes.
bool isWaitableUserObject(const void* object);
void registerWaitableUserType(OBJECT_TYPE* type);
// Told (outside every lock) when a user thread has ended, so that what it
// owned (a mutex) can be given up.
void setUserThreadEndListener(void (*listener)(KTHREAD* thread));

}  // namespace plat
