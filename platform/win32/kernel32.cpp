// Files, device control, events, waits, threads and time of a user process,
// carried out by the machine it is connected to. Events wait and signal in
// the shared process page without the machine in real time; on the virtual
// clock every wait goes through the machine so that time moves exactly.
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/win32/machine_client.h"
#include "platform/win32/text.h"
#include "platform/win32/windows.h"

using plat::ipc::Msg;
using plat::ipc::Reader;
using plat::ipc::Writer;

namespace {

// Most calls here pack their arguments into a Writer, send one request and read the reply, whose
// first field is the status; fromStatus or a direct mapping turns a failure into the thread's last
// error. The wait functions all end in WaitForMultipleObjectsEx, which picks localWait or
// machineWait. CreateEventW records each event's word in the process page, and that record is what
// lets setOrReset and localWait work without a request. CreateThread and GetExitCodeThread share a
// locked map of exit codes, from which CloseHandle removes entries.
thread_local DWORD tLastError = 0;

// A signal and the wait it ends pass through the machine's sockets, which
// ThreadSanitizer does not see as ordering: it is told, per object, that a
// set event or an ended thread happens before the wait that returns for it.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
// The handle's value only picks a byte to stand for the object and is never dereferenced. Handles
// that differ by a multiple of 4096 share a byte, which tells the sanitizer of more ordering than
// there is but causes no false report.
char* syncPoint(HANDLE h) {
    static char points[4096];
    return &points[reinterpret_cast<uintptr_t>(h) % sizeof points];
}
void signalled(HANDLE h) { __tsan_release(syncPoint(h)); }
void waited(HANDLE h) { __tsan_acquire(syncPoint(h)); }
#else
void signalled(HANDLE) {}
void waited(HANDLE) {}
#endif

}  // namespace

// Gives code outside this file access to signalled, which is local to it.
void win32::objectSignalled(HANDLE object) { signalled(object); }

namespace {

// The exit codes of the threads CreateThread made, by their handles; the
// routine's return value lands there before the thread ends.
std::mutex& exitCodesLock() {
    // Allocated once and never freed, like the map below, so threads still running while the
    // process exits do not meet a destroyed object.
    static auto* m = new std::mutex;
    return *m;
}
std::map<HANDLE, std::shared_ptr<std::atomic<DWORD>>>& exitCodes() {
    static auto* m = new std::map<HANDLE, std::shared_ptr<std::atomic<DWORD>>>;
    return *m;
}

// Returns FALSE so that a BOOL function can set the error and leave in one statement.
BOOL fail(DWORD error) {
    tLastError = error;
    return FALSE;
}

BOOL fromStatus(NTSTATUS status) {
    // STATUS_PENDING counts as a success code to NT_SUCCESS, but the operation has not finished,
    // so it is reported as a failure. On success the last error is left as it was.
    if (NT_SUCCESS(status) && status != STATUS_PENDING) return TRUE;
    return fail(RtlNtStatusToDosError(status));
}

// The pseudo-handle means whichever thread uses it, so it is replaced by the calling thread's own
// handle before it goes into a request.
HANDLE realHandle(HANDLE h) { return h == NtCurrentThread() ? win32::threadHandle() : h; }

// Turns a wait status into the Win32 result, keeping the index of the object. With count 3,
// STATUS_WAIT_0 + 2 gives WAIT_OBJECT_0 + 2 and STATUS_ABANDONED + 1 gives WAIT_ABANDONED_0 + 1. A
// status outside these ranges becomes WAIT_FAILED with the last error set.
DWORD mapWaitStatus(NTSTATUS s, DWORD count) {
    if (s == STATUS_TIMEOUT) return WAIT_TIMEOUT;
    if (s == STATUS_USER_APC) return WAIT_IO_COMPLETION;
    if (s >= STATUS_WAIT_0 && s < static_cast<NTSTATUS>(STATUS_WAIT_0 + count)) return WAIT_OBJECT_0 + s;
    if (s >= STATUS_ABANDONED && s < static_cast<NTSTATUS>(STATUS_ABANDONED + count))
        return WAIT_ABANDONED_0 + (s - STATUS_ABANDONED);
    tLastError = RtlNtStatusToDosError(s);
    return WAIT_FAILED;
}

// Real time, only local events: waits on the page's generation word.
DWORD localWait(DWORD count, const win32::LocalEvent* events, BOOL all, DWORD ms, BOOL alertable) {
    volatile uint32_t* page = win32::processPage();
    // Index 0 is the generation word, so 0 can stand for a wait that is not alertable.
    uint32_t apcWord = alertable ? win32::threadApcWord() : 0;
    // machineNow counts in units of 100 ns, so a wait of 5 ms ends 50000 units from now. A
    // deadline of -1 means none.
    int64_t deadline = ms == INFINITE ? -1 : win32::machineNow() + static_cast<int64_t>(ms) * 10000;
    for (;;) {
        // Read before the APC word and the events are looked at. waitWord below gets this value,
        // so a change made after the look differs from it and is not slept through.
        uint32_t generation = __atomic_load_n(&page[0], __ATOMIC_ACQUIRE);
        if (apcWord && __atomic_load_n(&page[apcWord], __ATOMIC_ACQUIRE) != win32::threadApcSeen()) {
            // If no APC was run after all, the wait goes on to the events.
            if (win32::fetchAndRunApcs()) return WAIT_IO_COMPLETION;
        }
        if (all) {
            bool ready = true;
            for (DWORD i = 0; i < count; ++i)
                if (!__atomic_load_n(&page[events[i].index], __ATOMIC_ACQUIRE)) ready = false;
            if (ready) {
                // Auto-reset events are cleared only after a pass has found every event set, so a
                // wait that times out has consumed none.
                for (DWORD i = 0; i < count; ++i)
                    if (!events[i].manual) __atomic_store_n(&page[events[i].index], 0u, __ATOMIC_RELEASE);
                return WAIT_OBJECT_0;
            }
        } else {
            for (DWORD i = 0; i < count; ++i) {
                volatile uint32_t* w = &page[events[i].index];
                if (events[i].manual) {
                    if (__atomic_load_n(w, __ATOMIC_ACQUIRE)) return WAIT_OBJECT_0 + i;
                } else {
                    uint32_t one = 1;
                    // The exchange tests and clears the word in one step, so of several threads
                    // waiting on an auto-reset event just one takes a given signal. Lower indexes
                    // are tried first.
                    if (__atomic_compare_exchange_n(w, &one, 0u, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE))
                        return WAIT_OBJECT_0 + i;
                }
            }
        }
        int64_t remaining = -1;
        if (deadline >= 0) {
            remaining = deadline - win32::machineNow();
            // Checked after the events, so a timeout of 0 still tests them once.
            if (remaining <= 0) return WAIT_TIMEOUT;
        }
        plat::ipc::waitWord(&page[0], generation, remaining);
    }
}

DWORD machineWait(DWORD count, const HANDLE* handles, BOOL all, DWORD ms, BOOL alertable) {
    Writer w;
    w.put<uint32_t>(count);
    for (DWORD i = 0; i < count; ++i) w.put<uint64_t>(reinterpret_cast<uint64_t>(realHandle(handles[i])));
    // INFINITE travels as -1. The order of the fields is the message's layout and must match what
    // the machine reads.
    w.put<uint8_t>(all ? 1 : 0).put<int32_t>(ms == INFINITE ? -1 : static_cast<int32_t>(ms)).put<uint8_t>(alertable ? 1 : 0);
    std::vector<uint8_t> reply;
    if (!win32::machineCall(Msg::Wait, w, &reply)) {
        tLastError = ERROR_DEV_NOT_EXIST;
        return WAIT_FAILED;
    }
    Reader r(reply);
    NTSTATUS s = r.get<int32_t>();
    // The APCs to run follow the status in the same reply, so the reader is handed on at its
    // present position.
    if (s == STATUS_USER_APC) win32::runApcs(r);
    return mapWaitStatus(s, count);
}

}  // namespace

DWORD GetLastError() { return tLastError; }
void SetLastError(DWORD error) { tLastError = error; }

HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD, HANDLE) {
    if (!name) {
        tLastError = ERROR_INVALID_PARAMETER;
        return INVALID_HANDLE_VALUE;
    }
    // Only existing objects can be opened; a request to create or truncate is refused before the
    // machine is asked.
    if (disposition != OPEN_EXISTING) {
        tLastError = ERROR_ACCESS_DENIED;
        return INVALID_HANDLE_VALUE;
    }
    Writer w;
    w.put<uint32_t>(access).text(name);
    std::vector<uint8_t> reply;
    NTSTATUS s;
    if (!win32::machineRequest(Msg::CreateFile, w, &reply, &s)) {
        tLastError = ERROR_FILE_NOT_FOUND;
        return INVALID_HANDLE_VALUE;
    }
    Reader r(reply);
    // Skips the status, which machineRequest has already returned in s. The other replies are read
    // the same way.
    r.get<int32_t>();
    auto h = reinterpret_cast<HANDLE>(r.get<uint64_t>());
    if (!NT_SUCCESS(s) || !h) {
        tLastError = RtlNtStatusToDosError(s);
        return INVALID_HANDLE_VALUE;
    }
    tLastError = ERROR_SUCCESS;
    return h;
}

BOOL CloseHandle(HANDLE handle) {
    // Neither the invalid value nor the current-thread pseudo-handle names an object that can be
    // closed.
    if (!handle || handle == INVALID_HANDLE_VALUE || handle == NtCurrentThread()) return fail(ERROR_INVALID_HANDLE);
    Writer w;
    w.put<uint64_t>(reinterpret_cast<uint64_t>(handle));
    std::vector<uint8_t> reply;
    NTSTATUS s;
    if (!win32::machineRequest(Msg::CloseHandle, w, &reply, &s)) return fail(ERROR_INVALID_HANDLE);
    // Local records go only when the machine has closed the handle. A thread still running keeps
    // its exit code alive through its own shared pointer, so its handle may be closed early.
    if (NT_SUCCESS(s)) {
        win32::forgetHandle(handle);
        std::lock_guard<std::mutex> g(exitCodesLock());
        exitCodes().erase(handle);
    }
    return fromStatus(s);
}

BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                     LPDWORD bytesReturned, LPOVERLAPPED overlapped) {
    if (overlapped) return fail(ERROR_NOT_SUPPORTED);
    // The caller's buffers are probed here as the I/O manager probes them.
    if ((inSize && !win32::rangeAccessible(in, inSize, false)) ||
        (outSize && !win32::rangeAccessible(out, outSize, true)))
        return fail(ERROR_NOACCESS);
    Writer w;
    w.put<uint64_t>(reinterpret_cast<uint64_t>(device)).put<uint32_t>(code).bytes(in, inSize).put<uint32_t>(outSize);
    // The output buffer's present contents are sent too, besides its size.
    w.bytes(out, outSize);
    std::vector<uint8_t> reply;
    NTSTATUS s;
    if (!win32::machineRequest(Msg::DeviceIoControl, w, &reply, &s)) return fail(ERROR_DEVICE_NOT_CONNECTED);
    Reader r(reply);
    r.get<int32_t>();
    uint64_t information = r.get<uint64_t>();
    std::vector<uint8_t> answer = r.bytes();
    // The answer is copied only when it has exactly the size of the caller's buffer, and so cannot
    // overrun it. This and the byte count below do not depend on the status, so a failed request
    // can still return data.
    if (answer.size() == outSize && outSize) memcpy(out, answer.data(), outSize);
    if (bytesReturned) *bytesReturned = static_cast<DWORD>(information);
    return fromStatus(s);
}

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
    if (name) {
        tLastError = ERROR_NOT_SUPPORTED;  // named events come with the window station
        return nullptr;
    }
    Writer w;
    w.put<uint8_t>(manualReset ? 1 : 0).put<uint8_t>(initialState ? 1 : 0);
    std::vector<uint8_t> reply;
    NTSTATUS s;
    if (!win32::machineRequest(Msg::CreateEvent, w, &reply, &s) || !NT_SUCCESS(s)) {
        tLastError = RtlNtStatusToDosError(s);
        return nullptr;
    }
    Reader r(reply);
    r.get<int32_t>();
    auto h = reinterpret_cast<HANDLE>(r.get<uint64_t>());
    uint32_t index = r.get<uint32_t>();
    // Ties the handle to its word in the process page and its reset mode. setOrReset and the waits
    // look this up to work without a request.
    win32::rememberEvent(h, {index, manualReset != 0});
    tLastError = ERROR_SUCCESS;
    return h;
}

namespace {
BOOL setOrReset(HANDLE event, bool set) {
    // Comes before the signal itself, since a waiter may return as soon as the word is set.
    if (set) signalled(event);
    win32::LocalEvent e{};
    // On the virtual clock, or for a handle with no local record, the machine does the work.
    if (!win32::virtualClock() && win32::localEvent(event, &e)) {
        volatile uint32_t* page = win32::processPage();
        if (set)
            plat::ipc::signalWord(&page[e.index], 1);
        else
            __atomic_store_n(&page[e.index], 0u, __ATOMIC_RELEASE);
        return TRUE;
    }
    Writer w;
    w.put<uint64_t>(reinterpret_cast<uint64_t>(event));
    std::vector<uint8_t> reply;
    NTSTATUS s;
    if (!win32::machineRequest(set ? Msg::SetEvent : Msg::ResetEvent, w, &reply, &s)) return fail(ERROR_INVALID_HANDLE);
    return fromStatus(s);
}
}  // namespace

BOOL SetEvent(HANDLE event) { return setOrReset(event, true); }
BOOL ResetEvent(HANDLE event) { return setOrReset(event, false); }

DWORD WaitForMultipleObjectsEx(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms, BOOL alertable) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
        tLastError = ERROR_INVALID_PARAMETER;
        return WAIT_FAILED;
    }
    DWORD r = WAIT_FAILED;
    bool done = false;
    if (!win32::virtualClock()) {
        win32::LocalEvent events[MAXIMUM_WAIT_OBJECTS];
        bool local = true;
        // One handle that is not a local event sends the whole wait to the machine, because
        // localWait can watch only words of the page.
        for (DWORD i = 0; i < count && local; ++i) local = win32::localEvent(handles[i], &events[i]);
        if (local) {
            r = localWait(count, events, waitAll, ms, alertable);
            done = true;
        }
    }
    if (!done) r = machineWait(count, handles, waitAll, ms, alertable);
    // Only a satisfied wait is reported as ordered after its signal: every handle for a wait on
    // all, otherwise the one whose index was returned.
    if (r >= WAIT_OBJECT_0 && r < WAIT_OBJECT_0 + count) {
        if (waitAll)
            for (DWORD i = 0; i < count; ++i) waited(handles[i]);
        else
            waited(handles[r - WAIT_OBJECT_0]);
    }
    return r;
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms) {
    return WaitForMultipleObjectsEx(count, handles, waitAll, ms, FALSE);
}

DWORD WaitForSingleObjectEx(HANDLE handle, DWORD ms, BOOL alertable) {
    return WaitForMultipleObjectsEx(1, &handle, FALSE, ms, alertable);
}

DWORD WaitForSingleObject(HANDLE handle, DWORD ms) { return WaitForMultipleObjectsEx(1, &handle, FALSE, ms, FALSE); }

DWORD SleepEx(DWORD ms, BOOL alertable) {
    // With no machine there is no virtual clock or APC to heed, so the thread just sleeps.
    if (!win32::machineConnected()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return 0;
    }
    if (win32::virtualClock()) {
        Writer w;
        w.put<int32_t>(ms == INFINITE ? -1 : static_cast<int32_t>(ms)).put<uint8_t>(alertable ? 1 : 0);
        std::vector<uint8_t> reply;
        if (!win32::machineCall(Msg::Sleep, w, &reply)) return 0;
        Reader r(reply);
        NTSTATUS s = r.get<int32_t>();
        if (s == STATUS_USER_APC) {
            win32::runApcs(r);
            return WAIT_IO_COMPLETION;
        }
        return 0;
    }
    if (!alertable) {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        return 0;
    }
    volatile uint32_t* page = win32::processPage();
    uint32_t apcWord = win32::threadApcWord();
    int64_t deadline = ms == INFINITE ? -1 : win32::machineNow() + static_cast<int64_t>(ms) * 10000;
    for (;;) {
        // The value read here is also the one given to waitWord, so an APC queued after the check
        // changes the word and is not missed. The wait is on this thread's APC word and not the
        // generation word, as events do not end a sleep.
        uint32_t seen = __atomic_load_n(&page[apcWord], __ATOMIC_ACQUIRE);
        if (seen != win32::threadApcSeen() && win32::fetchAndRunApcs()) return WAIT_IO_COMPLETION;
        int64_t remaining = -1;
        if (deadline >= 0) {
            remaining = deadline - win32::machineNow();
            if (remaining <= 0) return 0;
        }
        plat::ipc::waitWord(&page[apcWord], seen, remaining);
    }
}

void Sleep(DWORD ms) { SleepEx(ms, FALSE); }

namespace {
// Carries the start data to the new thread, which deletes it before it calls the routine.
struct ThreadStart {
    LPTHREAD_START_ROUTINE start;
    LPVOID parameter;
    uint64_t token;
};
}  // namespace

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD,
                    LPDWORD threadId) {
    if (!start) {
        tLastError = ERROR_INVALID_PARAMETER;
        return nullptr;
    }
    std::vector<uint8_t> reply;
    NTSTATUS s;
    if (!win32::machineRequest(Msg::CreateThreadObject, Writer(), &reply, &s) || !NT_SUCCESS(s)) {
        tLastError = RtlNtStatusToDosError(s);
        return nullptr;
    }
    Reader r(reply);
    r.get<int32_t>();
    auto h = reinterpret_cast<HANDLE>(r.get<uint64_t>());
    uint64_t token = r.get<uint64_t>();
    auto* ts = new ThreadStart{start, parameter, token};
    // Shared by the map and the thread, so it lasts until both have let go of it. It reads
    // STILL_ACTIVE until the routine returns.
    auto exit = std::make_shared<std::atomic<DWORD>>(STILL_ACTIVE);
    {
        std::lock_guard<std::mutex> g(exitCodesLock());
        // Entered before the thread starts, so the code can be found however soon the routine
        // returns.
        exitCodes()[h] = exit;
    }
    std::thread([ts, exit, h] {
        // The token must be set before threadHandle, which uses it to connect as the thread object
        // already made rather than as a new one.
        win32::setPendingThreadToken(ts->token);
        win32::threadHandle();  // connects as the thread the machine made
        LPTHREAD_START_ROUTINE routine = ts->start;
        LPVOID p = ts->parameter;
        delete ts;
        // Stored before the thread ends, so that once its object is
        // signalled the code is there.
        exit->store(routine(p));
        signalled(h);
    }).detach();
    if (threadId) *threadId = static_cast<DWORD>(token);
    return h;
}

HANDLE GetCurrentThread() { return NtCurrentThread(); }
DWORD GetCurrentThreadId() { return static_cast<DWORD>(syscall(SYS_gettid)); }
DWORD GetCurrentProcessId() { return static_cast<DWORD>(getpid()); }

namespace {
// Normal priority class: base 8; time-critical 15, idle 1.
KPRIORITY kernelPriority(int relative) {
    // The two extremes are fixed levels and not offsets from the base. The others are added to 8,
    // so THREAD_PRIORITY_HIGHEST (2) gives 10.
    if (relative == THREAD_PRIORITY_TIME_CRITICAL) return 15;
    if (relative == THREAD_PRIORITY_IDLE) return 1;
    return 8 + relative;
}
// The inverse of kernelPriority: 10 gives 2 again. Levels from 15 up and from 1 down fold into the
// two extremes.
int relativePriority(KPRIORITY p) {
    if (p >= 15) return THREAD_PRIORITY_TIME_CRITICAL;
    if (p <= 1) return THREAD_PRIORITY_IDLE;
    return p - 8;
}
}  // namespace

BOOL SetThreadPriority(HANDLE thread, int priority) {
    // Besides the two extremes, only offsets from lowest to highest are accepted, which keeps the
    // kernel level between 6 and 10.
    if (priority != THREAD_PRIORITY_TIME_CRITICAL && priority != THREAD_PRIORITY_IDLE &&
        (priority < THREAD_PRIORITY_LOWEST || priority > THREAD_PRIORITY_HIGHEST))
        return fail(ERROR_INVALID_PARAMETER);
    Writer w;
    w.put<uint64_t>(reinterpret_cast<uint64_t>(realHandle(thread))).put<int32_t>(kernelPriority(priority));
    std::vector<uint8_t> reply;
    NTSTATUS s;
    if (!win32::machineRequest(Msg::SetThreadPriority, w, &reply, &s)) return fail(ERROR_INVALID_HANDLE);
    return fromStatus(s);
}

int GetThreadPriority(HANDLE thread) {
    Writer w;
    w.put<uint64_t>(reinterpret_cast<uint64_t>(realHandle(thread)));
    std::vector<uint8_t> reply;
    NTSTATUS s;
    if (!win32::machineRequest(Msg::GetThreadPriority, w, &reply, &s) || !NT_SUCCESS(s)) {
        tLastError = RtlNtStatusToDosError(s);
        return THREAD_PRIORITY_ERROR_RETURN;
    }
    Reader r(reply);
    r.get<int32_t>();
    return relativePriority(r.get<int32_t>());
}

BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
    if (!exitCode) return fail(ERROR_INVALID_PARAMETER);
    // A wait of 0 ms asks whether the thread has ended without blocking. A bad handle fails here,
    // with the last error set by the wait and exitCode untouched.
    DWORD w = WaitForSingleObject(thread, 0);
    if (w == WAIT_FAILED) return FALSE;
    *exitCode = STILL_ACTIVE;
    if (w != WAIT_OBJECT_0) return TRUE;
    // A thread of this process made by CreateThread: what its routine
    // returned. Any other thread that ended reports 0.
    std::lock_guard<std::mutex> g(exitCodesLock());
    // Looked up by the handle's value, so it must be the handle that CreateThread returned.
    auto it = exitCodes().find(thread);
    *exitCode = it == exitCodes().end() ? 0 : it->second->load();
    return TRUE;
}

BOOL QueryPerformanceCounter(LARGE_INTEGER* count) {
    if (!count) return fail(ERROR_INVALID_PARAMETER);
    // The counter is the machine's clock, so it agrees with the deadlines of the waits above.
    count->QuadPart = win32::machineNow();
    return TRUE;
}

BOOL QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
    if (!frequency) return fail(ERROR_INVALID_PARAMETER);
    // Ticks of 100 ns, the unit of machineNow: a difference of 25000000 counts is 2.5 seconds.
    frequency->QuadPart = 10000000;
    return TRUE;
}

// 10000 units of 100 ns make a millisecond. The cast keeps 32 bits, so the count starts again from
// 0 after about 49.7 days.
DWORD GetTickCount() { return static_cast<DWORD>(win32::machineNow() / 10000); }

void OutputDebugStringA(LPCSTR text) {
    if (!text) return;
    // Without a machine there is no debugger to listen: standard error stands in.
    Writer w;
    // The text is sent by its length, without the closing zero.
    w.bytes(text, strlen(text));
    std::vector<uint8_t> reply;
    NTSTATUS s;
    if (!win32::machineRequest(Msg::DebugOutput, w, &reply, &s)) std::fputs(text, stderr);
}

void OutputDebugStringW(LPCWSTR text) {
    if (!text) return;
    // The narrowed string is a temporary that lives until the call returns, so its pointer must
    // not be kept.
    OutputDebugStringA(win32::narrow(text).c_str());
}
