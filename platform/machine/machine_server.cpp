#include "platform/machine/machine_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/ipc/ipc.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/dbg.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/object_manager.h"
#include "platform/kernel/pnp.h"
#include "platform/kernel/process.h"
#include "platform/kernel/thread_impl.h"
#include "platform/kernel/user_memory.h"

namespace plat {
namespace {

using ipc::Msg;
using ipc::Reader;
using ipc::Writer;

struct ProcessRecord;

// One connection of a user thread.
struct ThreadConn {
    int fd = -1;
    ProcessRecord* proc = nullptr;
    KTHREAD* thread = nullptr;  // referenced while the connection lives
    uint32_t apcWord = 0;
    // Machine memory that stands for the caller's buffers during a request:
    // the probe routines accept it as the process's user space.
    std::vector<std::pair<const uint8_t*, size_t>> shadows;
    bool broken = false;  // a callback failed: the client is gone
};

struct View {
    uint64_t address;
    size_t length;
};

struct ProcessRecord {
    Process* process = nullptr;
    uint32_t pid = 0;
    uint64_t token = 0;
    int mainFd = -1;
    std::mutex sendLock;  // writes on the main connection
    int pageFd = -1;
    volatile uint32_t* page = nullptr;
    std::mutex lock;
    bool wordUsed[ipc::kProcessPageWords] = {};
    std::vector<ThreadConn*> threads;
    std::map<uint64_t, KTHREAD*> pendingThreads;  // created for CreateThread, not yet connected
    std::vector<View> views;
    std::atomic<bool> alive{true};
    uint64_t nextThreadToken = 1;
    // Open connections (main and threads), under the server lock: the process
    // counts as live until its last connection has let go of its objects.
    int connections = 1;
};

struct Server {
    std::mutex lock;
    std::condition_variable changed;
    std::string path;
    int listenFd = -1;
    int stopPipe[2] = {-1, -1};
    bool running = false;
    std::thread acceptThread;
    std::vector<std::thread> connectionThreads;
    std::vector<std::unique_ptr<ProcessRecord>> processes;
    std::set<int> openConnections;  // fds of live connections, shut down at stop
    int liveProcesses = 0;
    uint64_t nextToken = 0x51B17000;
    int clockFd = -1;
    ipc::ClockPage* clock = nullptr;
    std::map<const MDL*, UserLock> locks;
};

Server& S() {
    static auto* s = new Server;
    return *s;
}

thread_local ThreadConn* tConn = nullptr;

uint32_t allocateWord(ProcessRecord* p) {
    std::lock_guard<std::mutex> g(p->lock);
    for (uint32_t i = 1; i < ipc::kProcessPageWords; ++i)
        if (!p->wordUsed[i]) {
            p->wordUsed[i] = true;
            p->page[i] = 0;
            return i;
        }
    return 0;
}

void releaseWord(ProcessRecord* p, uint32_t index) {
    if (index == 0 || index >= ipc::kProcessPageWords) return;
    std::lock_guard<std::mutex> g(p->lock);
    p->wordUsed[index] = false;
}

ProcessRecord* recordOf(Process* process) {
    std::lock_guard<std::mutex> g(S().lock);
    for (auto& r : S().processes)
        if (r->process == process) return r.get();
    return nullptr;
}

// A call back into the client on the connection of the request being served.
bool callback(Msg type, const Writer& w, int fdOut, std::vector<uint8_t>* reply, int* fdIn) {
    ThreadConn* c = tConn;
    if (!c || c->broken) return false;
    IdleScope idle;  // the user thread runs for the machine meanwhile
    if (!ipc::send(c->fd, type, w.data(), fdOut)) {
        c->broken = true;
        return false;
    }
    Msg t;
    int fd = -1;
    if (!ipc::receive(c->fd, &t, reply, &fd) || t != Msg::CbReply) {
        if (fd >= 0) close(fd);
        c->broken = true;
        return false;
    }
    if (fdIn)
        *fdIn = fd;
    else if (fd >= 0)
        close(fd);
    return true;
}

// User-memory hooks of the memory manager.

bool hookLockRange(Process* process, MDL* mdl) {
    ThreadConn* c = tConn;
    if (!c || c->proc->process != process) return false;
    uint64_t address = reinterpret_cast<uint64_t>(MmGetMdlVirtualAddress(mdl));
    Writer w;
    w.put<uint64_t>(address).put<uint64_t>(mdl->ByteCount);
    std::vector<uint8_t> reply;
    int fd = -1;
    if (!callback(Msg::CbShareRange, w, -1, &reply, &fd)) return false;
    Reader r(reply);
    int32_t status = r.get<int32_t>();
    uint64_t offset = r.get<uint64_t>();
    if (r.failed() || status != 0 || fd < 0) {
        if (fd >= 0) close(fd);
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || offset + mdl->ByteCount > static_cast<uint64_t>(st.st_size)) {
        close(fd);
        return false;
    }
    void* base = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        close(fd);
        return false;
    }
    std::lock_guard<std::mutex> g(S().lock);
    S().locks[mdl] = UserLock{fd, base, static_cast<size_t>(st.st_size), static_cast<size_t>(offset)};
    return true;
}

void hookUnlockRange(MDL* mdl) {
    UserLock l;
    {
        std::lock_guard<std::mutex> g(S().lock);
        auto it = S().locks.find(mdl);
        if (it == S().locks.end()) return;
        l = it->second;
        S().locks.erase(it);
    }
    munmap(l.base, l.bytes);
    close(l.fd);
}

void* hookSystemAddress(MDL* mdl) {
    std::lock_guard<std::mutex> g(S().lock);
    auto it = S().locks.find(mdl);
    if (it == S().locks.end()) return nullptr;
    return static_cast<uint8_t*>(it->second.base) + it->second.offset;
}

void* hookMapIntoProcess(MDL* mdl, Process* process, bool readOnly) {
    ThreadConn* c = tConn;
    if (!c || c->proc->process != process) return nullptr;
    int fd;
    size_t offset, after;
    void* va = mdl->MappedSystemVa ? mdl->MappedSystemVa : MmGetMdlVirtualAddress(mdl);
    if (!mmSharedRegionOf(va, &fd, &offset, &after) || after < mdl->ByteCount) return nullptr;
    size_t pageOffset = offset & ~size_t(4095);
    size_t length = mdl->ByteCount + (offset - pageOffset);
    Writer w;
    w.put<uint64_t>(pageOffset).put<uint64_t>(length).put<uint8_t>(readOnly ? 1 : 0);
    std::vector<uint8_t> reply;
    if (!callback(Msg::CbMapView, w, fd, &reply, nullptr)) return nullptr;
    Reader r(reply);
    uint64_t address = r.get<uint64_t>();
    if (r.failed() || address == 0) return nullptr;
    {
        std::lock_guard<std::mutex> g(c->proc->lock);
        c->proc->views.push_back({address, length});
    }
    return reinterpret_cast<void*>(address + (offset - pageOffset));
}

void hookUnmapFromProcess(void* address, MDL*) {
    ProcessRecord* p = recordOf(currentProcess());
    if (!p) return;
    auto a = reinterpret_cast<uint64_t>(address) & ~uint64_t(4095);
    View view{};
    {
        std::lock_guard<std::mutex> g(p->lock);
        auto it = std::find_if(p->views.begin(), p->views.end(), [&](const View& v) { return v.address == a; });
        if (it == p->views.end()) {
            DbgPrint("ALERT MmUnmapLockedPages: %p is not a view of the process\n", address);
            return;
        }
        view = *it;
        p->views.erase(it);
        if (!p->alive) return;  // the process's address space is gone with it
    }
    Writer w;
    w.put<uint64_t>(view.address).put<uint64_t>(view.length);
    if (tConn && tConn->proc == p) {
        std::vector<uint8_t> reply;
        callback(Msg::CbUnmapView, w, -1, &reply, nullptr);
    } else {
        // Another process's context: the process's service thread unmaps it.
        std::lock_guard<std::mutex> g(p->sendLock);
        ipc::send(p->mainFd, Msg::CbUnmapView, w.data());
    }
}

bool ownsRange(Process* self, const void* address, size_t length) {
    ThreadConn* c = tConn;
    auto a = reinterpret_cast<const uint8_t*>(address);
    if (c && c->proc->process == self) {
        for (auto& [base, size] : c->shadows)
            if (a >= base && length <= size && a - base <= static_cast<ptrdiff_t>(size - length)) return true;
        Writer w;
        w.put<uint64_t>(reinterpret_cast<uint64_t>(address)).put<uint64_t>(length).put<uint8_t>(0);
        std::vector<uint8_t> reply;
        if (!callback(Msg::CbQueryRange, w, -1, &reply, nullptr)) return false;
        Reader r(reply);
        return r.get<uint8_t>() != 0 && !r.failed();
    }
    return false;
}

const UserMemoryHooks kHooks = {hookLockRange, hookUnlockRange, hookSystemAddress, hookMapIntoProcess,
                                hookUnmapFromProcess};

// Told when a user APC is queued: wakes the thread through its APC word.
void onApcQueued(KTHREAD* thread) {
    Process* process = threadProcess(thread);
    ProcessRecord* p = process ? recordOf(process) : nullptr;
    if (!p) return;
    std::lock_guard<std::mutex> g(p->lock);
    for (ThreadConn* c : p->threads)
        if (c->thread == thread && c->apcWord) ipc::signalWord(&p->page[c->apcWord], p->page[c->apcWord] + 1);
}

// Requests of a thread connection. Each runs in the thread's context.

void replyStatus(ThreadConn* c, NTSTATUS status) {
    Writer w;
    w.put<int32_t>(status);
    ipc::send(c->fd, Msg::Reply, w.data());
}

void putApcs(Writer& w, const std::vector<UserApcCall>& calls) {
    w.put<uint32_t>(static_cast<uint32_t>(calls.size()));
    for (auto& call : calls) {
        w.put<uint64_t>(reinterpret_cast<uint64_t>(call.routine));
        w.put<uint64_t>(reinterpret_cast<uint64_t>(call.context));
        w.put<uint64_t>(reinterpret_cast<uint64_t>(call.argument1));
        w.put<uint64_t>(reinterpret_cast<uint64_t>(call.argument2));
    }
}

void onCreateFile(ThreadConn* c, Reader& r) {
    r.get<uint32_t>();  // desired access: the driver decides what a file may do
    std::u16string path = r.text();
    if (r.failed()) return replyStatus(c, STATUS_INVALID_PARAMETER);
    std::u16string name;
    PDEVICE_OBJECT device = ioResolveInterfacePath(path, &name);
    Writer w;
    if (!device) {
        w.put<int32_t>(STATUS_OBJECT_NAME_NOT_FOUND).put<uint64_t>(0);
        ipc::send(c->fd, Msg::Reply, w.data());
        return;
    }
    PFILE_OBJECT file = nullptr;
    NTSTATUS s = ioCreateFile(device, name, UserMode, &file);
    ObDereferenceObject(device);
    HANDLE h = nullptr;
    if (NT_SUCCESS(s)) {
        s = obInsertHandle(file, GENERIC_READ | GENERIC_WRITE, false, &h);
        if (!NT_SUCCESS(s)) ioCloseFile(file);
        else ObDereferenceObject(file);
    }
    w.put<int32_t>(s).put<uint64_t>(reinterpret_cast<uint64_t>(h));
    ipc::send(c->fd, Msg::Reply, w.data());
}

void onDeviceIoControl(ThreadConn* c, Reader& r) {
    auto handle = reinterpret_cast<HANDLE>(r.get<uint64_t>());
    uint32_t code = r.get<uint32_t>();
    std::vector<uint8_t> in = r.bytes();
    uint32_t outLength = r.get<uint32_t>();
    std::vector<uint8_t> out = r.bytes();
    if (r.failed() || out.size() != outLength) return replyStatus(c, STATUS_INVALID_PARAMETER);
    PVOID file = nullptr;
    NTSTATUS s = ObReferenceObjectByHandle(handle, 0, *IoFileObjectType, UserMode, &file, nullptr);
    ULONG_PTR information = 0;
    if (NT_SUCCESS(s)) {
        // The caller's output buffer, as the driver sees it for this request.
        c->shadows.push_back({out.data(), out.size()});
        s = ioDeviceControl(static_cast<PFILE_OBJECT>(file), code, in.empty() ? nullptr : in.data(),
                            static_cast<ULONG>(in.size()), out.empty() ? nullptr : out.data(), outLength, &information,
                            UserMode);
        c->shadows.clear();
        ObDereferenceObject(file);
    }
    Writer w;
    w.put<int32_t>(s).put<uint64_t>(information).bytes(out.data(), out.size());
    ipc::send(c->fd, Msg::Reply, w.data());
}

struct WordRelease {
    ProcessRecord* proc;
    uint32_t index;
};

void releaseEventWord(void* context) {
    auto* r = static_cast<WordRelease*>(context);
    releaseWord(r->proc, r->index);
    delete r;
}

void onCreateEvent(ThreadConn* c, Reader& r) {
    bool manual = r.get<uint8_t>() != 0;
    bool initial = r.get<uint8_t>() != 0;
    if (r.failed()) return replyStatus(c, STATUS_INVALID_PARAMETER);
    uint32_t index = allocateWord(c->proc);
    Writer w;
    if (!index) {
        w.put<int32_t>(STATUS_INSUFFICIENT_RESOURCES).put<uint64_t>(0).put<uint32_t>(0);
        ipc::send(c->fd, Msg::Reply, w.data());
        return;
    }
    HANDLE h = nullptr;
    auto* release = new WordRelease{c->proc, index};
    KEVENT* e = createUserEvent(c->proc->process, manual, initial, &h, &c->proc->page[index], releaseEventWord, release);
    w.put<int32_t>(e ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES)
        .put<uint64_t>(reinterpret_cast<uint64_t>(h))
        .put<uint32_t>(index);
    ipc::send(c->fd, Msg::Reply, w.data());
}

void onSetEvent(ThreadConn* c, Reader& r, bool set) {
    auto handle = reinterpret_cast<HANDLE>(r.get<uint64_t>());
    PVOID event = nullptr;
    NTSTATUS s = ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &event, nullptr);
    if (NT_SUCCESS(s)) {
        if (set)
            KeSetEvent(static_cast<PKEVENT>(event), IO_NO_INCREMENT, FALSE);
        else
            KeResetEvent(static_cast<PKEVENT>(event));
        ObDereferenceObject(event);
    }
    replyStatus(c, s);
}

void onWait(ThreadConn* c, Reader& r) {
    uint32_t count = r.get<uint32_t>();
    if (r.failed() || count == 0 || count > MAXIMUM_WAIT_OBJECTS) return replyStatus(c, STATUS_INVALID_PARAMETER);
    std::vector<PVOID> objects;
    NTSTATUS s = STATUS_SUCCESS;
    for (uint32_t i = 0; i < count; ++i) {
        auto handle = reinterpret_cast<HANDLE>(r.get<uint64_t>());
        PVOID o = nullptr;
        if (NT_SUCCESS(s)) {
            s = ObReferenceObjectByHandle(handle, SYNCHRONIZE, nullptr, UserMode, &o, nullptr);
            if (NT_SUCCESS(s) && !isWaitableUserObject(o)) {
                ObDereferenceObject(o);
                s = STATUS_OBJECT_TYPE_MISMATCH;
            } else if (NT_SUCCESS(s)) {
                objects.push_back(o);
            }
        }
    }
    bool all = r.get<uint8_t>() != 0;
    int32_t timeoutMs = r.get<int32_t>();
    bool alertable = r.get<uint8_t>() != 0;
    if (r.failed()) s = STATUS_INVALID_PARAMETER;
    std::vector<UserApcCall> apcs;
    if (NT_SUCCESS(s)) {
        LARGE_INTEGER t;
        t.QuadPart = -static_cast<LONGLONG>(timeoutMs) * 10000;
        KWAIT_BLOCK blocks[MAXIMUM_WAIT_OBJECTS];
        s = KeWaitForMultipleObjects(count, objects.data(), all ? WaitAll : WaitAny, UserRequest, UserMode,
                                     alertable ? TRUE : FALSE, timeoutMs < 0 ? nullptr : &t, blocks);
        if (s == STATUS_USER_APC) apcs = takeUserApcs(c->thread);
    }
    for (PVOID o : objects) ObDereferenceObject(o);
    Writer w;
    w.put<int32_t>(s);
    putApcs(w, apcs);
    ipc::send(c->fd, Msg::Reply, w.data());
}

void onSleep(ThreadConn* c, Reader& r) {
    int32_t ms = r.get<int32_t>();
    bool alertable = r.get<uint8_t>() != 0;
    if (r.failed()) return replyStatus(c, STATUS_INVALID_PARAMETER);
    LARGE_INTEGER t;
    t.QuadPart = -static_cast<LONGLONG>(ms < 0 ? 0 : ms) * 10000;
    NTSTATUS s = KeDelayExecutionThread(UserMode, alertable ? TRUE : FALSE, ms < 0 ? nullptr : &t);
    std::vector<UserApcCall> apcs;
    if (s == STATUS_USER_APC) apcs = takeUserApcs(c->thread);
    Writer w;
    w.put<int32_t>(s);
    putApcs(w, apcs);
    ipc::send(c->fd, Msg::Reply, w.data());
}

void onFetchApcs(ThreadConn* c) {
    Writer w;
    w.put<int32_t>(STATUS_SUCCESS);
    putApcs(w, takeUserApcs(c->thread));
    ipc::send(c->fd, Msg::Reply, w.data());
}

void onThreadPriority(ThreadConn* c, Reader& r, bool set) {
    auto handle = reinterpret_cast<HANDLE>(r.get<uint64_t>());
    int32_t priority = set ? r.get<int32_t>() : 0;
    PVOID thread = nullptr;
    NTSTATUS s = ObReferenceObjectByHandle(handle, set ? THREAD_SET_INFORMATION : THREAD_QUERY_INFORMATION,
                                           *PsThreadType, UserMode, &thread, nullptr);
    KPRIORITY value = 0;
    if (NT_SUCCESS(s)) {
        if (set)
            KeSetPriorityThread(static_cast<PKTHREAD>(thread), priority);
        else
            value = KeQueryPriorityThread(static_cast<PKTHREAD>(thread));
        ObDereferenceObject(thread);
    }
    Writer w;
    w.put<int32_t>(s).put<int32_t>(value);
    ipc::send(c->fd, Msg::Reply, w.data());
}

void onListInterfaces(ThreadConn* c, Reader& r) {
    GUID g{};
    g = r.get<GUID>();
    Writer w;
    if (r.failed()) {
        w.put<int32_t>(STATUS_INVALID_PARAMETER).put<uint32_t>(0);
        ipc::send(c->fd, Msg::Reply, w.data());
        return;
    }
    std::vector<std::u16string> paths;
    for (auto& i : ioDeviceInterfaces(&g, true)) {
        // Listed once its device has started.
        DevNode* node = pnpNodeOf(i.pdo);
        if (!node || pnpState(node) != DevNodeState::Started) continue;
        std::u16string p = i.symbolicLink;
        if (p.rfind(u"\\??\\", 0) == 0) p = u"\\\\?\\" + p.substr(4);
        paths.push_back(p);
    }
    w.put<int32_t>(STATUS_SUCCESS).put<uint32_t>(static_cast<uint32_t>(paths.size()));
    for (auto& p : paths) w.text(p);
    ipc::send(c->fd, Msg::Reply, w.data());
}

void onCreateThreadObject(ThreadConn* c) {
    HANDLE h = nullptr;
    KTHREAD* kt = createUserThread(c->proc->process, 0, &h, true);
    Writer w;
    if (!kt) {
        w.put<int32_t>(STATUS_INSUFFICIENT_RESOURCES).put<uint64_t>(0).put<uint64_t>(0);
        ipc::send(c->fd, Msg::Reply, w.data());
        return;
    }
    uint64_t token;
    {
        std::lock_guard<std::mutex> g(c->proc->lock);
        token = c->proc->nextThreadToken++;
        c->proc->pendingThreads[token] = kt;
    }
    w.put<int32_t>(STATUS_SUCCESS).put<uint64_t>(reinterpret_cast<uint64_t>(h)).put<uint64_t>(token);
    ipc::send(c->fd, Msg::Reply, w.data());
}

void handleThreadRequest(ThreadConn* c, Msg type, const std::vector<uint8_t>& payload) {
    Reader r(payload);
    switch (type) {
    case Msg::CreateFile: return onCreateFile(c, r);
    case Msg::CloseHandle: {
        auto handle = reinterpret_cast<HANDLE>(r.get<uint64_t>());
        return replyStatus(c, r.failed() ? STATUS_INVALID_PARAMETER : ObCloseHandle(handle, UserMode));
    }
    case Msg::DeviceIoControl: return onDeviceIoControl(c, r);
    case Msg::CreateEvent: return onCreateEvent(c, r);
    case Msg::SetEvent: return onSetEvent(c, r, true);
    case Msg::ResetEvent: return onSetEvent(c, r, false);
    case Msg::Wait: return onWait(c, r);
    case Msg::Sleep: return onSleep(c, r);
    case Msg::FetchApcs: return onFetchApcs(c);
    case Msg::SetThreadPriority: return onThreadPriority(c, r, true);
    case Msg::GetThreadPriority: return onThreadPriority(c, r, false);
    case Msg::ListInterfaces: return onListInterfaces(c, r);
    case Msg::CreateThreadObject: return onCreateThreadObject(c);
    default:
        DbgPrint("ALERT machine: request %u is not known\n", static_cast<unsigned>(type));
        return replyStatus(c, STATUS_INVALID_DEVICE_REQUEST);
    }
}

void connectionEnded(ProcessRecord* p) {
    std::lock_guard<std::mutex> g(S().lock);
    if (--p->connections == 0) {
        S().liveProcesses--;
        S().changed.notify_all();
    }
}

// Waits for the next message from a client. The machine-side thread only
// listens here: the user thread it serves counts as running, which its own
// record says. A descriptor passed with a request is not used.
bool receiveMessage(int fd, Msg* type, std::vector<uint8_t>* payload) {
    int passed = -1;
    bool ok;
    {
        IdleScope idle;
        ok = ipc::receive(fd, type, payload, &passed);
    }
    if (passed >= 0) close(passed);
    return ok;
}

void serveThread(ThreadConn* c) {
    for (;;) {
        Msg type;
        std::vector<uint8_t> payload;
        if (!receiveMessage(c->fd, &type, &payload) || c->broken) break;
        UserThreadContext threadContext(c->thread);
        ProcessContext processContext(c->proc->process);
        tConn = c;
        handleThreadRequest(c, type, payload);
        tConn = nullptr;
        if (c->broken) break;
    }
    endUserThread(c->thread);
    {
        std::lock_guard<std::mutex> g(c->proc->lock);
        auto& v = c->proc->threads;
        v.erase(std::remove(v.begin(), v.end(), c), v.end());
    }
    releaseWord(c->proc, c->apcWord);
    ObDereferenceObject(c->thread);
    {
        std::lock_guard<std::mutex> g(S().lock);
        S().openConnections.erase(c->fd);
    }
    close(c->fd);
    ProcessRecord* p = c->proc;
    delete c;
    connectionEnded(p);
}

// The process went away: Windows' process exit, then the record is dead.
void runDown(ProcessRecord* p) {
    std::vector<KTHREAD*> pending;
    {
        std::lock_guard<std::mutex> g(p->lock);
        p->alive = false;
        for (auto& [token, kt] : p->pendingThreads) pending.push_back(kt);
        p->pendingThreads.clear();
    }
    runDownUserProcess(p->process);
    for (KTHREAD* kt : pending) ObDereferenceObject(kt);
    {
        std::lock_guard<std::mutex> g(p->lock);
        if (!p->views.empty()) DbgPrint("ALERT machine: %zu views of process %u left at its exit\n", p->views.size(), p->pid);
        p->views.clear();
    }
    connectionEnded(p);
}

void serveMain(ProcessRecord* p) {
    for (;;) {
        Msg type;
        std::vector<uint8_t> payload;
        if (!receiveMessage(p->mainFd, &type, &payload)) break;
        if (type == Msg::ClockPage) {
            Writer w;
            w.put<int32_t>(STATUS_SUCCESS);
            std::lock_guard<std::mutex> g(p->sendLock);
            ipc::send(p->mainFd, Msg::Reply, w.data(), S().clockFd);
        } else if (type == Msg::CbReply) {
            // The answer to an asynchronous unmap: nothing to do.
        } else {
            DbgPrint("ALERT machine: main-connection message %u is not known\n", static_cast<unsigned>(type));
        }
    }
    runDown(p);
    {
        std::lock_guard<std::mutex> g(S().lock);
        S().openConnections.erase(p->mainFd);
    }
    close(p->mainFd);
}

bool peerIsSameUser(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == getuid();
}

void onHelloMain(int fd, const std::vector<uint8_t>& payload) {
    Reader r(payload);
    uint32_t pid = r.get<uint32_t>();
    auto rec = std::make_unique<ProcessRecord>();
    rec->pid = pid;
    rec->mainFd = fd;
    rec->pageFd = memfd_create("qb17-process-page", MFD_CLOEXEC);
    if (r.failed() || rec->pageFd < 0 || ftruncate(rec->pageFd, ipc::kProcessPageBytes) != 0) {
        if (rec->pageFd >= 0) close(rec->pageFd);
        close(fd);
        return;
    }
    void* page = mmap(nullptr, ipc::kProcessPageBytes, PROT_READ | PROT_WRITE, MAP_SHARED, rec->pageFd, 0);
    if (page == MAP_FAILED) {
        close(rec->pageFd);
        close(fd);
        return;
    }
    rec->page = static_cast<volatile uint32_t*>(page);
    rec->process = createUserProcess(pid);
    rec->process->ownsRange = ownsRange;
    ProcessRecord* p = rec.get();
    {
        std::lock_guard<std::mutex> g(S().lock);
        rec->token = S().nextToken++;
        S().processes.push_back(std::move(rec));
        S().liveProcesses++;
        S().openConnections.insert(fd);
    }
    Writer w;
    w.put<int32_t>(STATUS_SUCCESS).put<uint64_t>(p->token);
    {
        std::lock_guard<std::mutex> g(p->sendLock);
        ipc::send(fd, Msg::Reply, w.data(), p->pageFd);
    }
    serveMain(p);
}

void onHelloThread(int fd, const std::vector<uint8_t>& payload) {
    Reader r(payload);
    r.get<uint32_t>();  // pid
    uint64_t processToken = r.get<uint64_t>();
    uint64_t threadToken = r.get<uint64_t>();
    uint64_t tid = r.get<uint64_t>();
    ProcessRecord* p = nullptr;
    {
        std::lock_guard<std::mutex> g(S().lock);
        if (!r.failed())
            for (auto& rec : S().processes)
                if (rec->token == processToken && rec->alive && rec->connections > 0) p = rec.get();
        if (p) p->connections++;
    }
    if (!p) {
        close(fd);
        return;
    }
    KTHREAD* kt = nullptr;
    HANDLE h = nullptr;
    if (threadToken) {
        std::lock_guard<std::mutex> g(p->lock);
        auto it = p->pendingThreads.find(threadToken);
        if (it != p->pendingThreads.end()) {
            kt = it->second;
            p->pendingThreads.erase(it);
        }
    } else {
        kt = createUserThread(p->process, tid, &h, true);
    }
    if (!kt) {
        close(fd);
        connectionEnded(p);
        return;
    }
    auto* c = new ThreadConn;
    c->fd = fd;
    c->proc = p;
    c->thread = kt;
    c->apcWord = allocateWord(p);
    {
        std::lock_guard<std::mutex> g(p->lock);
        p->threads.push_back(c);
    }
    {
        std::lock_guard<std::mutex> g(S().lock);
        S().openConnections.insert(fd);
    }
    Writer w;
    w.put<int32_t>(STATUS_SUCCESS).put<uint64_t>(reinterpret_cast<uint64_t>(h)).put<uint32_t>(c->apcWord);
    ipc::send(fd, Msg::Reply, w.data());
    serveThread(c);
}

void serveConnection(int fd) {
    if (!peerIsSameUser(fd)) {
        DbgPrint("ALERT machine: a client of another user was refused\n");
        close(fd);
        return;
    }
    Msg type;
    std::vector<uint8_t> payload;
    if (!receiveMessage(fd, &type, &payload)) {
        close(fd);
        return;
    }
    if (type == Msg::HelloMain)
        onHelloMain(fd, payload);
    else if (type == Msg::HelloThread)
        onHelloThread(fd, payload);
    else
        close(fd);
}

void acceptLoop() {
    Server& s = S();
    for (;;) {
        pollfd fds[2] = {{s.listenFd, POLLIN, 0}, {s.stopPipe[0], POLLIN, 0}};
        int n = poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (fds[1].revents & POLLIN)) break;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = accept4(s.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> g(s.lock);
        s.connectionThreads.emplace_back(serveConnection, fd);
    }
}

}  // namespace

bool machineServerStart(const std::string& socketPath, std::string* error) {
    Server& s = S();
    if (s.running) return true;
    std::string dir = socketPath.substr(0, socketPath.find_last_of('/'));
    if (!dir.empty()) {
        mkdir(dir.c_str(), 0700);
        struct stat st {};
        if (stat(dir.c_str(), &st) != 0 || st.st_uid != getuid()) {
            if (error) *error = "the socket directory " + dir + " is not the user's own";
            return false;
        }
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof addr.sun_path) {
        if (error) *error = "the socket path is too long: " + socketPath;
        return false;
    }
    strcpy(addr.sun_path, socketPath.c_str());
    unlink(socketPath.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    mode_t old = umask(0177);  // the socket is created 0600
    int b = fd >= 0 ? bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) : -1;
    umask(old);
    if (b != 0 || listen(fd, 64) != 0) {
        if (error) *error = "cannot listen at " + socketPath + ": " + strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    chmod(socketPath.c_str(), 0600);
    s.clockFd = memfd_create("qb17-clock", MFD_CLOEXEC);
    if (s.clockFd < 0 || ftruncate(s.clockFd, 4096) != 0) {
        if (error) *error = "cannot make the clock page";
        close(fd);
        return false;
    }
    s.clock = static_cast<ipc::ClockPage*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, s.clockFd, 0));
    s.clock->virtualMode = clockMode() == ClockMode::Virtual ? 1 : 0;
    s.clock->realBootMonotonicNs = clockRealBootMonotonicNs();
    s.clock->bootSystemTime = clockBootSystemTime();
    clockPublishTo(&s.clock->virtualNow);
    if (pipe2(s.stopPipe, O_CLOEXEC) != 0) {
        close(fd);
        return false;
    }
    s.listenFd = fd;
    s.path = socketPath;
    s.running = true;
    setUserMemoryHooks(&kHooks);
    setUserApcListener(onApcQueued);
    s.acceptThread = std::thread(acceptLoop);
    return true;
}

void machineServerStop() {
    Server& s = S();
    if (!s.running) return;
    if (write(s.stopPipe[1], "x", 1) < 0) {
    }
    {
        IdleScope idle;
        s.acceptThread.join();
    }
    close(s.listenFd);
    unlink(s.path.c_str());
    {
        // Every connection ends as if its process had gone.
        std::lock_guard<std::mutex> g(s.lock);
        for (int fd : s.openConnections) shutdown(fd, SHUT_RDWR);
    }
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> g(s.lock);
        threads.swap(s.connectionThreads);
    }
    {
        IdleScope idle;
        for (auto& t : threads) t.join();
    }
    clockPublishTo(nullptr);
    setUserApcListener(nullptr);
    setUserMemoryHooks(nullptr);
    for (auto& r : s.processes) {
        munmap(const_cast<uint32_t*>(r->page), ipc::kProcessPageBytes);
        close(r->pageFd);
    }
    s.processes.clear();
    munmap(s.clock, 4096);
    close(s.clockFd);
    close(s.stopPipe[0]);
    close(s.stopPipe[1]);
    s.running = false;
}

bool machineServerRunning() { return S().running; }
const std::string& machineServerSocketPath() { return S().path; }

int machineServerProcessCount() {
    std::lock_guard<std::mutex> g(S().lock);
    return S().liveProcesses;
}

bool machineServerWaitForNoProcesses(int timeoutMs) {
    std::unique_lock<std::mutex> g(S().lock);
    IdleScope idle;
    return S().changed.wait_for(g, std::chrono::milliseconds(timeoutMs), [] { return S().liveProcesses == 0; });
}

}  // namespace plat
