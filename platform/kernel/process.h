// Processes of the machine as the kernel sees them: the system process and
// one per connected user process, each with its own handle table. The current
// process is a per-thread value: a dispatch routine runs in the context of
// the process that sent the request.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/kernel/ke.h"

namespace plat {
struct Process;
}

struct KPROCESS {
    plat::Process* Impl;
};

namespace plat {

struct HandleEntry {
    void* object = nullptr;  // referenced body, null for a free slot
    ACCESS_MASK granted = 0;
};

struct Process {
    KPROCESS kprocess{};
    uint32_t id = 0;             // process id as the driver sees it
    bool isSystem = false;
    std::mutex handleLock;
    std::vector<HandleEntry> handles;
    // Whether [address, address + length) lies in this process's user space;
    // set by the user-process support, null for the system process.
    bool (*ownsRange)(Process* self, const void* address, size_t length) = nullptr;
    void* userData = nullptr;
};

Process* systemProcess();
Process* currentProcess();
// Makes `p` the current process of this thread until the scope ends.
class ProcessContext {
public:
    explicit ProcessContext(Process* p);
    ~ProcessContext();
    ProcessContext(const ProcessContext&) = delete;
    ProcessContext& operator=(const ProcessContext&) = delete;

private:
    Process* mPrevious;
};

// Closes every handle of the process (its rundown's handle part).
void closeAllHandles(Process* p);

}  // namespace plat
