// User-mode views of kernel memory for processes that live in the test or
// fuzz process itself: the memory manager's user-mapping hooks map the pages
// behind an MDL again, from their shared-memory file, with the protection
// asked for, and record each view and the process each unmap ran in; and
// the user pages a driver locks are the process's own buffers. No
// test framework here, so the fuzz targets use it too.
#pragma once

#include <sys/mman.h>

#include <map>
#include <utility>
#include <vector>

#include "platform/kernel/process.h"
#include "platform/kernel/user_memory.h"

namespace open_files_test {

// Views the hooks made: address -> (length, process), and the process each
// unmap ran in.
struct ViewBook {
    std::map<uintptr_t, std::pair<size_t, plat::Process*>> views;
    std::vector<plat::Process*> unmappedIn;
    bool readOnly = false;  // what the last mapping asked for
};
inline ViewBook& viewBook() {
    static ViewBook book;
    return book;
}

inline void* mapIntoProcess(MDL* mdl, plat::Process* process, bool readOnly) {
    int fd;
    size_t offset, after;
    void* va = mdl->MappedSystemVa ? mdl->MappedSystemVa : MmGetMdlVirtualAddress(mdl);
    if (!plat::mmSharedRegionOf(va, &fd, &offset, &after) || after < mdl->ByteCount) return nullptr;
    size_t pageOffset = offset & ~size_t(4095);
    size_t length = mdl->ByteCount + (offset - pageOffset);
    viewBook().readOnly = readOnly;
    void* base = mmap(nullptr, length, readOnly ? PROT_READ : PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                      static_cast<off_t>(pageOffset));
    if (base == MAP_FAILED) return nullptr;
    viewBook().views[reinterpret_cast<uintptr_t>(base)] = {length, process};
    return static_cast<uint8_t*>(base) + (offset - pageOffset);
}

inline void unmapFromProcess(void* address, MDL*) {
    auto base = reinterpret_cast<uintptr_t>(address) & ~uintptr_t(4095);
    auto& book = viewBook();
    auto it = book.views.find(base);
    if (it == book.views.end()) return;
    book.unmappedIn.push_back(plat::currentProcess());
    munmap(reinterpret_cast<void*>(base), it->second.first);
    book.views.erase(it);
}

// A process's own buffers are locked where it owns them; the kernel's view of
// them is the same memory, since the process lives in this one.
inline bool lockOwnedRange(plat::Process* process, MDL* mdl) {
    return process->ownsRange && process->ownsRange(process, MmGetMdlVirtualAddress(mdl), mdl->ByteCount, true);
}
inline void* sameAddress(MDL* mdl) { return MmGetMdlVirtualAddress(mdl); }

inline const plat::UserMemoryHooks kHooks = {lockOwnedRange, nullptr, sameAddress, mapIntoProcess,
                                             unmapFromProcess};

}  // namespace open_files_test
