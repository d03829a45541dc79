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
    // Maps kernel memory described by the MDL into the process, read-only
    // when asked; null on failure.
    void* (*mapIntoProcess)(MDL* mdl, Process* process, bool readOnly);
    void (*unmapFromProcess)(void* address, MDL* mdl);
};

// The shared-memory file behind a machine address that lies in pages from
// MmAllocatePagesForMdl: its descriptor, the address's offset in it and the
// bytes from there to its end. False for any other address.
bool mmSharedRegionOf(const void* address, int* fd, size_t* offset, size_t* bytesAfter);

// Locked user pages that the user-process support mapped for the kernel:
// it records here what to undo at unlock.
struct UserLock {
    int fd = -1;
    void* base = nullptr;   // the machine's view of the shared file
    size_t bytes = 0;
    size_t offset = 0;      // of the locked address in the view
};

void setUserMemoryHooks(const UserMemoryHooks* hooks);
const UserMemoryHooks* userMemoryHooks();

}  // namespace plat
