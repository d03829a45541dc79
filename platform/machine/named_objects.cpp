#include "platform/machine/named_objects.h"

#include <map>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include "platform/ipc/ascii_case.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/object_manager.h"
#include "platform/kernel/process.h"
#include "platform/kernel/thread_impl.h"

namespace plat {
namespace {

constexpr ACCESS_MASK kMutantAllAccess = 0x001F0001;
constexpr ACCESS_MASK kMutantQueryState = 0x0001;
constexpr size_t kMaxNameChars = 260;

// The body of a mutex: the kernel mutant first, so that waits see a
// dispatcher header.
struct MutantBody {
    KMUTANT mutant;
    std::u16string name;  // empty: unnamed
};

struct Names {
    std::mutex lock;
    std::map<std::u16string, MutantBody*> byName;  // key: the name folded to upper case
    std::set<MutantBody*> live;                    // every mutex body, for abandonment
};

Names& N() {
    static auto* n = new Names;
    return *n;
}

// The last handle went: the name goes with it, unless a creator under the
// names lock has just opened the object again.
void mutantClose(void* body) {
    auto* m = static_cast<MutantBody*>(body);
    if (m->name.empty()) return;
    std::lock_guard<std::mutex> g(N().lock);
    if (obHandleCount(m) != 0) return;
    auto it = N().byName.find(asciiUpper(m->name));
    if (it != N().byName.end() && it->second == m) N().byName.erase(it);
}

void mutantDelete(void* body) {
    auto* m = static_cast<MutantBody*>(body);
    {
        std::lock_guard<std::mutex> g(N().lock);
        N().live.erase(m);
    }
    m->~MutantBody();
}

OBJECT_TYPE* mutantType() {
    static OBJECT_TYPE* t = [] {
        OBJECT_TYPE* type = obRegisterType({"Mutant", mutantDelete, mutantClose});
        registerWaitableUserType(type);
        return type;
    }();
    return t;
}

// A user thread ended: every mutex it held is abandoned. The owner is only
// read under the dispatcher's lock, which abandonMutant takes, since a wait
// on another thread may be taking the mutex at this moment.
void onThreadEnded(KTHREAD* thread) {
    std::vector<MutantBody*> live;
    {
        std::lock_guard<std::mutex> g(N().lock);
        live.reserve(N().live.size());
        for (MutantBody* m : N().live)
            if (obReferenceIfAlive(m)) live.push_back(m);
    }
    for (MutantBody* m : live) {
        abandonMutant(&m->mutant, thread);
        ObDereferenceObject(m);
    }
}

MutantBody* newMutant(const std::u16string& name, bool owned) {
    void* mem = obCreateObject(mutantType(), sizeof(MutantBody));
    if (!mem) return nullptr;
    auto* m = new (mem) MutantBody{};
    KeInitializeMutex(&m->mutant, 0);
    m->name = name;
    if (owned) {
        // Nobody else sees the mutant yet: a poll takes it at once, and the
        // dispatcher counts it among what the creator owns.
        LARGE_INTEGER zero{};
        KeWaitForSingleObject(&m->mutant, UserRequest, UserMode, FALSE, &zero);
    }
    return m;
}

}  // namespace

void namedObjectsStart() {
    mutantType();
    setUserThreadEndListener(onThreadEnded);
}

void onCreateMutex(ipc::Reader& r, ipc::Writer& w) {
    bool owned = r.get<uint8_t>() != 0;
    std::u16string name = r.text();
    if (r.failed() || name.size() > kMaxNameChars || name.find(u'\0') != std::u16string::npos ||
        name.find(u'\\') != std::u16string::npos) {
        w.put<int32_t>(r.failed() ? STATUS_INVALID_PARAMETER : STATUS_OBJECT_NAME_INVALID).put<uint64_t>(0).put<uint8_t>(0);
        return;
    }
    HANDLE h = nullptr;
    NTSTATUS s;
    bool existed = false;
    if (name.empty()) {
        MutantBody* m = newMutant(name, owned);
        s = m ? obInsertHandle(m, kMutantAllAccess, false, &h) : STATUS_INSUFFICIENT_RESOURCES;
        if (m) {
            std::lock_guard<std::mutex> g(N().lock);
            N().live.insert(m);
        }
        if (m) ObDereferenceObject(m);
    } else {
        // Lookup and handle insertion under the names lock, so a last close
        // racing with this open cannot take the name from under the new handle.
        std::lock_guard<std::mutex> g(N().lock);
        auto it = N().byName.find(asciiUpper(name));
        if (it != N().byName.end()) {
            existed = true;
            s = obInsertHandle(it->second, kMutantAllAccess, false, &h);
        } else {
            MutantBody* m = newMutant(name, owned);
            s = m ? obInsertHandle(m, kMutantAllAccess, false, &h) : STATUS_INSUFFICIENT_RESOURCES;
            if (m) {
                N().live.insert(m);
                if (NT_SUCCESS(s)) N().byName[asciiUpper(name)] = m;
                ObDereferenceObject(m);
            }
        }
    }
    w.put<int32_t>(s).put<uint64_t>(reinterpret_cast<uint64_t>(NT_SUCCESS(s) ? h : nullptr)).put<uint8_t>(existed ? 1 : 0);
}

void onReleaseMutex(ipc::Reader& r, ipc::Writer& w) {
    auto handle = reinterpret_cast<HANDLE>(r.get<uint64_t>());
    if (r.failed()) {
        w.put<int32_t>(STATUS_INVALID_PARAMETER);
        return;
    }
    PVOID body = nullptr;
    NTSTATUS s = ObReferenceObjectByHandle(handle, kMutantQueryState, mutantType(), UserMode, &body, nullptr);
    if (NT_SUCCESS(s)) {
        s = releaseMutant(&static_cast<MutantBody*>(body)->mutant);
        ObDereferenceObject(body);
    }
    w.put<int32_t>(s);
}

bool namedObjectExists(std::u16string_view name) {
    std::lock_guard<std::mutex> g(N().lock);
    return N().byName.count(asciiUpper(name)) != 0;
}

}  // namespace plat
