// How the memory manager reaches user processes. The user-process support of
// the machine installs these; without them a user-mode range is refused.
#pragma once

#include "platform/kernel/mm.h"
#include "platform/kernel/process.h"

namespace plat {

struct UserMemoryHooks {
    // Locks [MDL start, +ByteCount) of the process and gives the kernel a view
    // of the same pages; false when the process does not own the range.
    bool (*lockRange)(Process* process, MDL* mdl);
    void (*unlockRange)(MDL* mdl);
    // The kernel view of the locked pages.
    void* (*systemAddress)(MDL* mdl);
    // Maps kernel memory described by the MDL into the process; null on failure.
    void* (*mapIntoProcess)(MDL* mdl, Process* process);
    void (*unmapFromProcess)(void* address, MDL* mdl);
};

// The shared-memory file behind pages from MmAllocatePagesForMdl, or -1.
int mdlPagesFd(const MDL* mdl, size_t* bytes);

void setUserMemoryHooks(const UserMemoryHooks* hooks);
const UserMemoryHooks* userMemoryHooks();

}  // namespace plat
