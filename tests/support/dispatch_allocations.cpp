/*
 * Replaces the program's global operator new and delete. Each form of new shown here goes through
 * counted(), which adds to an atomic total when the current IRQL is DISPATCH_LEVEL or above, then
 * takes the memory from malloc; the deletes give it back with free. The total is never reset, so a
 * test compares readings from before and after.
 */
#include "tests/support/dispatch_allocations.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <execinfo.h>

#include "platform/kernel/io_manager.h"
#include "platform/kernel/wdm.h"

namespace {
std::atomic<uint64_t> gDispatchAllocations{0};
std::atomic<bool> gTrace{false};

void* counted(std::size_t size) {
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL && !plat::inIoVerifierBookkeeping()) {
        gDispatchAllocations.fetch_add(1, std::memory_order_relaxed);
        if (gTrace.load(std::memory_order_relaxed)) {
            void* b[24];
            // Writes straight to descriptor 2 without calling malloc for the symbol strings.
            backtrace_symbols_fd(b, backtrace(b, 24), 2);
        }
    }
    // malloc(0) may return null, which would look like exhaustion, so an empty request takes one
    // byte.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
}  // namespace

namespace testing_support {
uint64_t dispatchLevelAllocations() { return gDispatchAllocations.load(std::memory_order_relaxed); }
void traceDispatchLevelAllocations(bool on) { gTrace.store(on, std::memory_order_relaxed); }
}  // namespace testing_support

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
// The nothrow forms too, so that every allocation meets the free above.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return counted(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return counted(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
