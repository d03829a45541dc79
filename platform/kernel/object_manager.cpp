/*
 * Keeps reference-counted objects and the per-process tables of handles that name them. Each
 * object is a header followed by its body, and callers hold only the body pointer; a locked set of
 * live bodies decides whether a pointer may be used at all. A handle owns one reference, taken at
 * insertion and dropped when its slot is closed, and a lookup adds another that the caller must
 * release. When the last reference goes, the body leaves the live set, its delete routine runs and
 * the memory is freed. Which table a handle means depends on its high bits and on the calling
 * thread's current process.
 */
#include "platform/kernel/object_manager.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "platform/kernel/bugcheck.h"
#include "platform/kernel/dbg.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/process.h"

struct OBJECT_TYPE {
    plat::ObjectKind kind;
};

namespace plat {
namespace {

constexpr uint32_t kObjectMagic = 0x4A424F4B;  // "KOBJ"
constexpr uint32_t kDeadMagic = 0x44414544;
constexpr ULONG kObjectTag = 0x6A624F4B;       // "KObj"
// Bits 31 to 63, set together in a kernel handle and clear in a process handle.
constexpr uintptr_t kKernelHandleBit = 0xFFFFFFFF80000000ull;

// The alignment makes the header's size a multiple of 16, so the body right behind it stays
// 16-byte aligned whenever the allocation is.
struct alignas(16) ObjectHeader {
    uint32_t magic;
    bool counted;
    OBJECT_TYPE* type;
    std::atomic<LONG_PTR> references;
    std::atomic<LONG_PTR> handles;
};

// Pure arithmetic without any check: the pointer must already be known to be an object's body, or
// the header read is unrelated memory.
ObjectHeader* headerOf(const void* body) {
    return const_cast<ObjectHeader*>(static_cast<const ObjectHeader*>(body) - 1);
}

std::atomic<size_t> gLive{0};

// The bodies of live objects: whether a pointer is an object is decided from
// this record, never by reading memory that may have been freed.
std::mutex& liveLock() {
    // Allocated once and never destroyed, so that objects released during static destruction still
    // find the lock; the live set does the same.
    static auto* m = new std::mutex;
    return *m;
}
std::unordered_set<const void*>& liveObjects() {
    static auto* s = new std::unordered_set<const void*>;
    return *s;
}

Process& systemProcessStorage() {
    static Process* p = [] {
        auto* s = new Process;
        s->isSystem = true;
        s->id = 4;
        s->kprocess.Impl = s;
        return s;
    }();
    return *p;
}

// Null means the thread runs in the system process, which currentProcess() substitutes.
thread_local Process* tCurrent = nullptr;

// Slot 0 becomes 4 and slot 1 becomes 8, so no handle is null; for the kernel, slot 0 becomes
// 0xFFFFFFFF80000004.
HANDLE encode(size_t index, bool kernel) {
    uintptr_t v = (index + 1) * 4;
    if (kernel) v |= kKernelHandleBit;
    return reinterpret_cast<HANDLE>(v);
}

// Resolves a handle to its table and slot index; false for a malformed one.
bool decode(HANDLE h, Process** table, size_t* index) {
    uintptr_t v = reinterpret_cast<uintptr_t>(h);
    // Validated whole: a kernel handle has every high bit set, a process's
    // none, so no value aliases another by bits that would be dropped.
    uintptr_t high = v & kKernelHandleBit;
    if (high != 0 && high != kKernelHandleBit) return false;
    bool kernel = high == kKernelHandleBit;
    uintptr_t raw = v & ~kKernelHandleBit;
    // Undoes encode: 8 / 4 - 1 is slot 1. Zero would give index -1, and values that are not
    // multiples of 4, the pseudo-handles among them, were never issued.
    if (raw == 0 || (raw & 3) != 0) return false;
    *index = raw / 4 - 1;
    *table = kernel ? systemProcess() : currentProcess();
    return true;
}

}  // namespace

Process* systemProcess() { return &systemProcessStorage(); }
Process* currentProcess() { return tCurrent ? tCurrent : systemProcess(); }

// Switches the calling thread to `p` for the lifetime of this object. The previous value is
// restored by the destructor, so contexts nest if they are destroyed in reverse order.
ProcessContext::ProcessContext(Process* p) : mPrevious(tCurrent) { tCurrent = p; }

// Null and the system process are both stored as null. The return value is the raw previous one
// and may be null too, which can be passed back in to restore it.
Process* swapCurrentProcess(Process* p) {
    Process* old = tCurrent;
    tCurrent = (p && !p->isSystem) ? p : nullptr;
    return old;
}
ProcessContext::~ProcessContext() { tCurrent = mPrevious; }

// Types are compared by address, so registering the same kind twice yields two types whose handles
// do not match each other.
OBJECT_TYPE* obRegisterType(const ObjectKind& kind) {
    auto* t = new OBJECT_TYPE{kind};  // types live as long as the process
    return t;
}

const char* obTypeName(const OBJECT_TYPE* type) { return type ? type->kind.name : "(none)"; }

// Returns null when memory runs out. The body is entered in the live set only after the header is
// complete, because from then on other calls accept the pointer.
void* obCreateObject(OBJECT_TYPE* type, size_t bodySize, bool counted) {
    void* mem = counted ? poolAllocCounted(kObjectTag, sizeof(ObjectHeader) + bodySize, true)
                        : std::calloc(1, sizeof(ObjectHeader) + bodySize);
    auto* h = static_cast<ObjectHeader*>(mem);
    if (!h) return nullptr;
    h->magic = kObjectMagic;
    h->counted = counted;
    h->type = type;
    new (&h->references) std::atomic<LONG_PTR>(1);
    new (&h->handles) std::atomic<LONG_PTR>(0);
    gLive++;
    std::lock_guard<std::mutex> g(liveLock());
    liveObjects().insert(h + 1);
    return h + 1;
}

bool obIsObject(const void* body) {
    if (!body) return false;
    std::lock_guard<std::mutex> g(liveLock());
    return liveObjects().count(body) != 0;
}

OBJECT_TYPE* obTypeOf(const void* body) { return obIsObject(body) ? headerOf(body)->type : nullptr; }

// The exchange succeeds only if the count is still the one read, and a failed exchange reloads
// `n`. A count of 0 is thus never raised to 1 again. The caller must keep the memory from being
// freed meanwhile, since the header is read without consulting the live set.
bool obReferenceIfAlive(void* body) {
    std::atomic<LONG_PTR>& refs = headerOf(body)->references;
    LONG_PTR n = refs.load();
    while (n > 0)
        if (refs.compare_exchange_weak(n, n + 1)) return true;
    return false;
}

LONG_PTR obReferenceCount(const void* body) { return obIsObject(body) ? headerOf(body)->references.load() : 0; }

LONG_PTR obHandleCount(const void* body) { return obIsObject(body) ? headerOf(body)->handles.load() : 0; }

size_t obLiveObjects() { return gLive.load(); }

NTSTATUS obInsertHandle(void* body, ACCESS_MASK granted, bool kernelHandle, HANDLE* handle) {
    if (!obIsObject(body) || !handle) return STATUS_INVALID_PARAMETER;
    Process* p = kernelHandle ? systemProcess() : currentProcess();
    // The reference and the handle count are raised before the slot is filled, so a close straight
    // after finds both already counted.
    ObReferenceObject(body);
    headerOf(body)->handles++;
    std::lock_guard<std::mutex> g(p->handleLock);
    // The lowest empty slot is reused, so the value of a closed handle can come back naming
    // another object.
    size_t i = 0;
    while (i < p->handles.size() && p->handles[i].object) ++i;
    if (i == p->handles.size()) p->handles.emplace_back();
    p->handles[i].object = body;
    p->handles[i].granted = granted;
    *handle = encode(i, kernelHandle);
    return STATUS_SUCCESS;
}

NTSTATUS obLookupHandle(HANDLE handle, OBJECT_TYPE* type, void** body, ACCESS_MASK* granted) {
    Process* p = nullptr;
    size_t index = 0;
    if (!body) return STATUS_INVALID_PARAMETER;
    *body = nullptr;
    if (handle == NtCurrentThread()) {
        // The pseudo-handle of the calling thread, with every access.
        KTHREAD* self = KeGetCurrentThread();
        if (type && headerOf(self)->type != type) return STATUS_OBJECT_TYPE_MISMATCH;
        ObReferenceObject(self);
        *body = self;
        if (granted) *granted = THREAD_ALL_ACCESS;
        return STATUS_SUCCESS;
    }
    if (!decode(handle, &p, &index)) return STATUS_INVALID_HANDLE;
    std::lock_guard<std::mutex> g(p->handleLock);
    if (index >= p->handles.size() || !p->handles[index].object) return STATUS_INVALID_HANDLE;
    void* obj = p->handles[index].object;
    if (type && headerOf(obj)->type != type) return STATUS_OBJECT_TYPE_MISMATCH;
    // Referenced while the table is still locked; otherwise a close on another thread could drop
    // the last reference between finding the object and using it.
    ObReferenceObject(obj);
    *body = obj;
    if (granted) *granted = p->handles[index].granted;
    return STATUS_SUCCESS;
}

namespace {
NTSTATUS closeSlot(Process* p, size_t index) {
    void* obj;
    {
        std::lock_guard<std::mutex> g(p->handleLock);
        if (index >= p->handles.size() || !p->handles[index].object) return STATUS_INVALID_HANDLE;
        obj = p->handles[index].object;
        p->handles[index] = HandleEntry{};
    }
    ObjectHeader* h = headerOf(obj);
    // Runs after the table lock is released, so the routine may itself use handles of this
    // process. The handle's own reference still keeps the object alive here.
    if (--h->handles == 0 && h->type && h->type->kind.closeRoutine) h->type->kind.closeRoutine(obj);
    ObDereferenceObject(obj);
    return STATUS_SUCCESS;
}
}  // namespace

// Takes the table size once and closes that many slots; empty ones just return
// STATUS_INVALID_HANDLE, which is ignored.
void closeAllHandles(Process* p) {
    size_t n;
    {
        std::lock_guard<std::mutex> g(p->handleLock);
        n = p->handles.size();
    }
    for (size_t i = 0; i < n; ++i) closeSlot(p, i);
}

}  // namespace plat

namespace {
OBJECT_TYPE* processType() {
    static OBJECT_TYPE* t = plat::obRegisterType({"Process", nullptr, nullptr});
    return t;
}
POBJECT_TYPE gProcessType = processType();
}  // namespace
POBJECT_TYPE* PsProcessType = &gProcessType;

// On success the caller owns one reference and must drop it. `*object` is null on every failure
// after the first check.
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK access, POBJECT_TYPE type, KPROCESSOR_MODE mode,
                                   PVOID* object, OBJECT_HANDLE_INFORMATION* info) {
    if (!object) return STATUS_INVALID_PARAMETER;
    *object = nullptr;
    // A user-mode requester names only handles of its own process.
    if (mode == UserMode && (reinterpret_cast<uintptr_t>(handle) & plat::kKernelHandleBit) == plat::kKernelHandleBit &&
        handle != NtCurrentThread() && handle != NtCurrentProcess())
        return STATUS_INVALID_HANDLE;
    ACCESS_MASK granted = 0;
    void* body = nullptr;
    NTSTATUS s = plat::obLookupHandle(handle, type, &body, &granted);
    if (!NT_SUCCESS(s)) return s;
    // Kernel-mode callers are trusted with any access, as on Windows.
    if (mode == UserMode && (granted & access) != access) {
        // The lookup has already taken a reference, which a refused caller would never release.
        ObDereferenceObject(body);
        return STATUS_ACCESS_DENIED;
    }
    if (info) {
        info->HandleAttributes = 0;
        info->GrantedAccess = granted;
    }
    *object = body;
    return STATUS_SUCCESS;
}

namespace {
[[noreturn]] void notAnObject(const char* who, PVOID object, const void* caller) {
    char what[128];
    snprintf(what, sizeof what, "%s of %p, which is not a live object (its references already reached zero)", who,
             object);
    plat::bugCheck(plat::REFERENCE_BY_POINTER, what, plat::routineName(caller));
}
}  // namespace

LONG_PTR ObReferenceObject(PVOID object) {
    if (!plat::obIsObject(object)) notAnObject("ObReferenceObject", object, PLAT_CALLER_ADDRESS());
    return ++plat::headerOf(object)->references;
}

LONG_PTR ObDereferenceObject(PVOID object) {
    if (!plat::obIsObject(object)) notAnObject("ObDereferenceObject", object, PLAT_CALLER_ADDRESS());
    plat::ObjectHeader* h = plat::headerOf(object);
    LONG_PTR n = --h->references;
    if (n < 0) notAnObject("ObDereferenceObject", object, PLAT_CALLER_ADDRESS());
    if (n == 0) {
        {
            // Taken out of the live set before the delete routine runs: from here
            // ObReferenceObject on this body ends in a bug check instead of reviving it.
            std::lock_guard<std::mutex> g(plat::liveLock());
            plat::liveObjects().erase(object);
        }
        if (h->type && h->type->kind.deleteRoutine) h->type->kind.deleteRoutine(object);
        h->magic = plat::kDeadMagic;
        plat::gLive--;
        if (h->counted)
            plat::poolFreeCounted(h);
        else
            std::free(h);
    }
    return n;
}

// Pseudo-handles do not decode, so closing one returns STATUS_INVALID_HANDLE. For user mode the
// table decides, not only the handle's bits: a thread with no process of its own resolves to the
// system table and is refused.
NTSTATUS ObCloseHandle(HANDLE handle, KPROCESSOR_MODE mode) {
    plat::Process* p = nullptr;
    size_t index = 0;
    if (!plat::decode(handle, &p, &index)) return STATUS_INVALID_HANDLE;
    // A user-mode caller closes only handles of its own process.
    if (mode == UserMode && p->isSystem) return STATUS_INVALID_HANDLE;
    return plat::closeSlot(p, index);
}

NTSTATUS ZwClose(HANDLE handle) { return ObCloseHandle(handle, KernelMode); }
