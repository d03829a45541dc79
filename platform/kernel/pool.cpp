#include "platform/kernel/pool.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/kernel/dbg.h"
#include "platform/kernel/ex.h"
#include "platform/kernel/ke.h"

namespace plat {
namespace {

constexpr uint32_t kLiveMagic = 0x4C4F4F50;  // "POOL"
constexpr uint32_t kFreedMagic = 0x44454544;

struct alignas(16) PoolHeader {
    uint32_t magic;
    ULONG tag;
    size_t size;
};

std::mutex& tableLock() {
    static std::mutex m;
    return m;
}
std::unordered_map<ULONG, PoolTagCount>& table() {
    static std::unordered_map<ULONG, PoolTagCount> t;
    return t;
}
std::atomic<size_t> gTotal{0};

}  // namespace

std::string poolTagName(ULONG tag) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        s += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return s;
}

void* poolAllocCounted(ULONG tag, size_t size, bool zero) {
    auto* h = static_cast<PoolHeader*>(std::malloc(sizeof(PoolHeader) + (size ? size : 1)));
    if (!h) return nullptr;
    h->magic = kLiveMagic;
    h->tag = tag;
    h->size = size;
    void* body = h + 1;
    // Fresh pool is not zeroed on Windows; fill it so that a missing
    // initialisation shows up instead of reading zeros by luck.
    std::memset(body, zero ? 0 : 0xCD, size);
    {
        std::lock_guard<std::mutex> g(tableLock());
        auto& c = table()[tag];
        c.allocations++;
        c.bytes += size;
    }
    gTotal++;
    return body;
}

void poolFreeCounted(void* p) {
    if (!p) return;
    auto* h = static_cast<PoolHeader*>(p) - 1;
    if (h->magic != kLiveMagic) {
        DbgPrint("ALERT pool: free of %p which is not a live pool block (%s)\n", p,
                 h->magic == kFreedMagic ? "double free" : "bad pointer");
        return;
    }
    h->magic = kFreedMagic;
    {
        std::lock_guard<std::mutex> g(tableLock());
        auto it = table().find(h->tag);
        if (it != table().end()) {
            it->second.allocations--;
            it->second.bytes -= h->size;
            if (it->second.allocations == 0) table().erase(it);
        }
    }
    std::memset(p, 0xDD, h->size);
    std::free(h);
}

std::map<std::string, PoolTagCount> poolOutstandingByTag() {
    std::lock_guard<std::mutex> g(tableLock());
    std::map<std::string, PoolTagCount> out;
    for (auto& [tag, c] : table())
        if (c.allocations) out[poolTagName(tag)] = c;
    return out;
}

size_t poolOutstanding() {
    std::lock_guard<std::mutex> g(tableLock());
    size_t n = 0;
    for (auto& [tag, c] : table()) n += c.allocations;
    return n;
}

size_t poolTotalAllocations() { return gTotal.load(); }

std::string poolReport() {
    std::string s;
    for (auto& [tag, c] : poolOutstandingByTag())
        s += "  '" + tag + "': " + std::to_string(c.allocations) + " allocations, " + std::to_string(c.bytes) +
             " bytes\n";
    return s;
}

}  // namespace plat

namespace {
constexpr ULONG kNoTag = 0x656E6F4E;  // "None", as Windows tags untagged pool
bool isPaged(POOL_TYPE type) { return type == PagedPool || type == PagedPoolCacheAligned; }
}  // namespace

PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T size, ULONG tag) {
    if (isPaged(type) && KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        DbgPrint("ALERT ExAllocatePoolWithTag: paged pool at IRQL %d refused (tag '%s', %zu bytes)\n",
                 KeGetCurrentIrql(), plat::poolTagName(tag).c_str(), size);
        return nullptr;
    }
    return plat::poolAllocCounted(tag, size, false);
}

PVOID ExAllocatePool(POOL_TYPE type, SIZE_T size) { return ExAllocatePoolWithTag(type, size, kNoTag); }

void ExFreePoolWithTag(PVOID p, ULONG) { plat::poolFreeCounted(p); }
void ExFreePool(PVOID p) { plat::poolFreeCounted(p); }

void ExRaiseStatus(NTSTATUS status) { throw NtRaisedStatus{status}; }
