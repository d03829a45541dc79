// How the kernel reaches the memory of a client process. Nothing here waits
// on the client while the driver may hold a lock:
// - probes read the process's own maps from /proc, not the client's word;
// - a view of driver memory goes at an address the machine picks in the view
//   window the process reserved at its hello, and the client is told to map
//   it by a notice it carries out before it reads the reply;
// - only locking user pages asks the client (it moves them onto a shared
//   file), bounded in time; a client that does not answer counts as gone.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "platform/kernel/dbg.h"
#include "platform/kernel/user_memory.h"
#include "platform/machine/client_process.h"

namespace plat {
namespace {

using ipc::Msg;
using ipc::Reader;
using ipc::Writer;

constexpr uint64_t kPage = 4096;

struct LockTable {
    std::mutex lock;
    std::map<const MDL*, UserLock> locks;
};
LockTable& L() {
    static auto* t = new LockTable;
    return *t;
}

// A call back into the client on the connection of the request being served,
// bounded in time.
bool callback(Msg type, const Writer& w, std::vector<uint8_t>* reply, int* fdIn) {
    ThreadConn* c = currentConnection();
    if (!c || c->broken) return false;
    if (!sendToThread(c, type, w)) return false;
    Msg t;
    int fd = -1;
    if (!ipc::receive(c->fd, &t, reply, &fd, kClientAnswerMs) || t != Msg::CbReply) {
        if (fd >= 0) close(fd);
        DbgPrint("ALERT machine: process %d did not answer in time and is treated as gone\n",
                 static_cast<int>(c->proc->pid));
        c->broken = true;
        disconnectProcess(c->proc.get());
        return false;
    }
    if (fdIn)
        *fdIn = fd;
    else if (fd >= 0)
        close(fd);
    return true;
}

bool hookLockRange(Process* process, MDL* mdl) {
    ThreadConn* c = currentConnection();
    if (!c || c->proc->process != process) return false;
    uint64_t address = reinterpret_cast<uint64_t>(MmGetMdlVirtualAddress(mdl));
    Writer w;
    w.put<uint64_t>(address).put<uint64_t>(mdl->ByteCount);
    std::vector<uint8_t> answer;
    int fd = -1;
    if (!callback(Msg::CbShareRange, w, &answer, &fd)) return false;
    Reader r(answer);
    int32_t status = r.get<int32_t>();
    uint64_t offset = r.get<uint64_t>();
    struct stat st {};
    // The offset is the client's: checked against the file without overflow.
    if (r.failed() || status != 0 || fd < 0 || fstat(fd, &st) != 0 || st.st_size <= 0 ||
        offset > static_cast<uint64_t>(st.st_size) || mdl->ByteCount > static_cast<uint64_t>(st.st_size) - offset) {
        if (fd >= 0) close(fd);
        return false;
    }
    void* base = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        close(fd);
        return false;
    }
    std::lock_guard<std::mutex> g(L().lock);
    L().locks[mdl] = UserLock{fd, base, static_cast<size_t>(st.st_size), static_cast<size_t>(offset)};
    return true;
}

void hookUnlockRange(MDL* mdl) {
    UserLock l;
    {
        std::lock_guard<std::mutex> g(L().lock);
        auto it = L().locks.find(mdl);
        if (it == L().locks.end()) return;
        l = it->second;
        L().locks.erase(it);
    }
    munmap(l.base, l.bytes);
    close(l.fd);
}

void* hookSystemAddress(MDL* mdl) {
    std::lock_guard<std::mutex> g(L().lock);
    auto it = L().locks.find(mdl);
    if (it == L().locks.end()) return nullptr;
    return static_cast<uint8_t*>(it->second.base) + it->second.offset;
}

// First fit in the window, past the views in use and those being unmapped.
// Under the record's lock.
uint64_t placeViewLocked(ProcessRecord* p, uint64_t length) {
    std::vector<View> taken = p->views;
    taken.insert(taken.end(), p->unmapping.begin(), p->unmapping.end());
    std::sort(taken.begin(), taken.end(), [](const View& a, const View& b) { return a.address < b.address; });
    uint64_t at = p->windowBase;
    uint64_t end = p->windowBase + p->windowLength;
    for (const View& v : taken) {
        if (v.address >= at && v.address - at >= length) break;
        at = std::max(at, v.address + v.length);
    }
    return at <= end && end - at >= length ? at : 0;
}

void* hookMapIntoProcess(MDL* mdl, Process* process, bool readOnly) {
    ThreadConn* c = currentConnection();
    if (!c || c->proc->process != process) return nullptr;
    ProcessRecord* p = c->proc.get();
    int fd;
    size_t offset, after;
    void* va = mdl->MappedSystemVa ? mdl->MappedSystemVa : MmGetMdlVirtualAddress(mdl);
    if (!mmSharedRegionOf(va, &fd, &offset, &after) || after < mdl->ByteCount) return nullptr;
    // Read-only whatever the client does: sealed, the file takes no new
    // writable mapping, so neither mprotect nor a second mapping of the
    // descriptor (nor a reopening of it) can write. Once sealed the pages
    // are mapped read-only only.
    int seals = fcntl(fd, F_GET_SEALS);
    if (seals < 0) return nullptr;
    bool sealed = (seals & F_SEAL_FUTURE_WRITE) != 0;
    if (readOnly && !sealed && fcntl(fd, F_ADD_SEALS, F_SEAL_FUTURE_WRITE) != 0) return nullptr;
    if (!readOnly && sealed) return nullptr;
    size_t pageOffset = offset & ~size_t(kPage - 1);
    uint64_t length = (mdl->ByteCount + (offset - pageOffset) + kPage - 1) & ~(kPage - 1);
    uint64_t address;
    {
        std::lock_guard<std::mutex> g(p->lock);
        address = p->alive ? placeViewLocked(p, length) : 0;
        if (address) p->views.push_back({address, length});
    }
    if (!address) return nullptr;
    Writer w;
    w.put<uint64_t>(address).put<uint64_t>(pageOffset).put<uint64_t>(length).put<uint8_t>(readOnly ? 1 : 0);
    // A notice, not a call: the client maps it before it reads the reply.
    if (!sendToThread(c, Msg::MapView, w, fd, kNoticeMs)) {
        std::lock_guard<std::mutex> g(p->lock);
        p->views.erase(std::find_if(p->views.begin(), p->views.end(), [&](const View& v) { return v.address == address; }));
        return nullptr;
    }
    return reinterpret_cast<void*>(address + (offset - pageOffset));
}

void hookUnmapFromProcess(void* address, MDL*) {
    Process* process = currentProcess();
    ThreadConn* c = currentConnection();
    std::shared_ptr<ProcessRecord> held = recordOf(process);
    ProcessRecord* p = held.get();
    if (!p) return;
    uint64_t a = reinterpret_cast<uint64_t>(address) & ~(kPage - 1);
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
        // Not handed out again until the client confirms the unmap.
        p->unmapping.push_back(view);
    }
    Writer w;
    w.put<uint64_t>(view.address).put<uint64_t>(view.length);
    if (c && c->proc.get() == p)
        sendToThread(c, Msg::UnmapView, w, -1, kNoticeMs);
    else
        sendToMain(p, Msg::UnmapView, w, -1, kNoticeMs);  // the process's service thread unmaps it
}

const UserMemoryHooks kHooks = {hookLockRange, hookUnlockRange, hookSystemAddress, hookMapIntoProcess,
                                hookUnmapFromProcess};

}  // namespace

bool clientOwnsRange(Process* self, const void* address, size_t length, bool write) {
    ThreadConn* c = currentConnection();
    if (!c || c->proc->process != self) return false;
    auto a = reinterpret_cast<const uint8_t*>(address);
    for (auto& [base, size] : c->shadows)
        if (a >= base && length <= size && a - base <= static_cast<ptrdiff_t>(size - length)) return true;
    return processOwnsRange(c->proc->pid, reinterpret_cast<uint64_t>(address), length, write);
}

void viewUnmapped(ProcessRecord* p, uint64_t address) {
    std::lock_guard<std::mutex> g(p->lock);
    auto it = std::find_if(p->unmapping.begin(), p->unmapping.end(), [&](const View& v) { return v.address == address; });
    if (it != p->unmapping.end()) p->unmapping.erase(it);
}

void installClientMemoryHooks() { setUserMemoryHooks(&kHooks); }
void removeClientMemoryHooks() { setUserMemoryHooks(nullptr); }

}  // namespace plat
