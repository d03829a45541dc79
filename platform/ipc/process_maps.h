// A process's address space as its own /proc maps give it: the machine
// checks a client's buffers with it, a user process its own buffers and
// the files its shared ranges still map. Takes no lock and asks nothing of
// the process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace plat {

// One line of the maps: [start, end) with its permissions and, for a file
// mapping, the file's device, inode (0 for none) and offset.
struct ProcessMapping {
    uint64_t start = 0, end = 0;
    char perms[5] = {};  // "rwxp" form
    uint64_t offset = 0;
    unsigned major = 0, minor = 0;
    uint64_t inode = 0;
};

// Calls `visit` with each of the process's mappings in address order until
// it answers false; false when the maps cannot be read. A line too long for
// the reader (a long file name) is still one mapping.
bool forEachProcessMapping(pid_t pid, const std::function<bool(const ProcessMapping&)>& visit);
// All of them; empty when the maps cannot be read.
std::vector<ProcessMapping> processMappings(pid_t pid);

// Whether [address, +length) is mapped in the process, readable, and
// writable too when asked. An empty range is; a null or wrapping one is not.
bool processOwnsRange(pid_t pid, uint64_t address, uint64_t length, bool write);

}  // namespace plat
