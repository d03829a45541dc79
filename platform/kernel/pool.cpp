/*
 * Hands out malloc blocks as kernel pool and records each one by address, with its tag and size,
 * so that a wrong free ends in a bug check and leaks can be counted per tag. The Ex allocation and
 * free routines meet in poolAllocCounted and freeBlock, which change the block table, the tag
 * counts and the record of recent frees together under one lock. The report functions read the
 * same tag counts. ExRaiseStatus stands apart: it turns a status into a C++ exception.
 */
#include "platform/kernel/pool.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "platform/kernel/bugcheck.h"
#include "platform/kernel/dbg.h"
#include "platform/kernel/ex.h"
#include "platform/kernel/ke.h"

namespace plat {
namespace {

// Every live block is in the substitute's own table, so that a double free or
// a bad pointer is found there, never by reading the memory it was handed.
struct Block {
    ULONG tag;
    size_t size;
};

std::mutex& tableLock() {
    static std::mutex m;
    return m;
}
// Live counts per tag; freeBlock drops an entry when its count reaches zero. Like the two tables
// below, it is allocated once and not destroyed, so that a free during static destruction still
// finds it.
std::unordered_map<ULONG, PoolTagCount>& table() {
    static auto* t = new std::unordered_map<ULONG, PoolTagCount>;
    return *t;
}
std::unordered_map<const void*, Block>& blocks() {
    static auto* b = new std::unordered_map<const void*, Block>;
    return *b;
}
// The last blocks freed, to tell a double free from a pointer that never was
// pool. An address that malloc hands out again leaves them.
constexpr size_t kFreedKept = 4096;
struct FreedBlocks {
    std::unordered_set<const void*> set;
    std::deque<const void*> order;
    bool contains(const void* p) const { return set.count(p) != 0; }
    void forget(const void* p) { set.erase(p); }
    void add(const void* p) {
        set.insert(p);
        order.push_back(p);
        if (order.size() > kFreedKept) {
            set.erase(order.front());
            order.pop_front();
        }
    }
};
FreedBlocks& freed() {
    static auto* r = new FreedBlocks;
    return *r;
}
std::atomic<size_t> gTotal{0};

}  // namespace

// The low byte comes first: 0x656E6F4E gives 4E, 6F, 6E, 65, which is "None". Bytes outside
// printable ASCII show as '?'.
std::string poolTagName(ULONG tag) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        s += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return s;
}

void* poolAllocCounted(ULONG tag, size_t size, bool zero) {
    // A zero-sized request still gets a block of its own, recorded with size 0. When malloc fails,
    // null is returned and nothing is counted.
    void* body = std::malloc(size ? size : 1);
    if (!body) return nullptr;
    // Fresh pool is not zeroed on Windows; fill it so that a missing
    // initialisation shows up instead of reading zeros by luck.
    std::memset(body, zero ? 0 : 0xCD, size);
    {
        std::lock_guard<std::mutex> g(tableLock());
        blocks()[body] = Block{tag, size};
        freed().forget(body);
        auto& c = table()[tag];
        c.allocations++;
        c.bytes += size;
    }
    gTotal++;
    return body;
}

namespace {

// A null `expectedTag` means that any tag will do; a null `p` is ignored. The code after each
// bugCheck counts on it not returning, since `it` may be the end iterator there.
void freeBlock(void* p, const ULONG* expectedTag, const void* caller) {
    if (!p) return;
    Block b;
    {
        std::unique_lock<std::mutex> g(tableLock());
        auto it = blocks().find(p);
        if (it == blocks().end()) {
            bool twice = freed().contains(p);
            // The lock is released first, so that bugCheck does not run under it.
            g.unlock();
            char what[96];
            std::snprintf(what, sizeof what, "free of %p, %s", p,
                          twice ? "which was already freed" : "which is not a live pool block");
            bugCheck(BAD_POOL_CALLER, what, routineName(caller));
        }
        b = it->second;
        constexpr ULONG kProtected = 0x80000000u;  // Windows ignores this bit of a tag
        // Both sides drop the top bit: 0xE56E6F4E frees a block tagged 0x656E6F4E.
        if (expectedTag && (*expectedTag & ~kProtected) != (b.tag & ~kProtected)) {
            g.unlock();
            char what[128];
            std::snprintf(what, sizeof what, "free of %p with tag '%s', allocated with tag '%s'", p,
                          poolTagName(*expectedTag).c_str(), poolTagName(b.tag).c_str());
            bugCheck(BAD_POOL_CALLER, what, routineName(caller));
        }
        // The records must change before std::free: once the address is back with malloc, another
        // thread may be given it and enter it in the same table.
        blocks().erase(it);
        freed().add(p);
        auto t = table().find(b.tag);
        if (t != table().end()) {
            t->second.allocations--;
            t->second.bytes -= b.size;
            if (t->second.allocations == 0) table().erase(t);
        }
    }
    std::memset(p, 0xDD, b.size);
    std::free(p);
}

}  // namespace

void poolFreeCounted(void* p) { freeBlock(p, nullptr, PLAT_CALLER_ADDRESS()); }

bool poolIsLive(const void* p) {
    std::lock_guard<std::mutex> g(tableLock());
    return blocks().count(p) != 0;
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

namespace {

// The pool type decides just the IRQL limit, APC_LEVEL for the paged types and DISPATCH_LEVEL for
// the others; both get the same kind of memory, filled with 0xCD.
PVOID allocate(POOL_TYPE type, SIZE_T size, ULONG tag, const void* caller) {
    KIRQL irql = KeGetCurrentIrql();
    if (irql > (isPaged(type) ? APC_LEVEL : DISPATCH_LEVEL)) {
        char what[128];
        std::snprintf(what, sizeof what, "%s pool allocation at IRQL %d (tag '%s', %zu bytes)",
                      isPaged(type) ? "paged" : "non-paged", irql, plat::poolTagName(tag).c_str(), size);
        plat::bugCheck(plat::DRIVER_VERIFIER_DETECTED_VIOLATION, what, plat::routineName(caller));
    }
    return plat::poolAllocCounted(tag, size, false);
}

}  // namespace

PVOID ExAllocatePoolWithTag(POOL_TYPE type, SIZE_T size, ULONG tag) {
    return allocate(type, size, tag, PLAT_CALLER_ADDRESS());
}

PVOID ExAllocatePool(POOL_TYPE type, SIZE_T size) { return allocate(type, size, kNoTag, PLAT_CALLER_ADDRESS()); }

// The tag must match the block's, apart from the top bit; ExFreePool below frees whatever the tag.
void ExFreePoolWithTag(PVOID p, ULONG tag) { plat::freeBlock(p, &tag, PLAT_CALLER_ADDRESS()); }
void ExFreePool(PVOID p) { plat::freeBlock(p, nullptr, PLAT_CALLER_ADDRESS()); }

void ExRaiseStatus(NTSTATUS status) { throw NtRaisedStatus{status}; }
