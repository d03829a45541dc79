// Whether a range of a process's address space is mapped, read from the
// process's own /proc maps: the machine checks a client's buffers with it,
// a user process its own. Takes no lock and asks nothing of the process.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace plat {

// Whether [address, +length) is mapped in the process, readable, and
// writable too when asked. An empty range is; a null or wrapping one is not.
bool processOwnsRange(pid_t pid, uint64_t address, uint64_t length, bool write);

}  // namespace plat
