// The machine's view of the pool: counts per tag for leak checks.
#pragma once

#include <map>
#include <string>

#include "platform/kernel/nt.h"

namespace plat {

struct PoolTagCount {
    size_t allocations = 0;  // live allocations
    size_t bytes = 0;        // live bytes
};

// Live allocations by tag; contiguous memory counts under "Cont", IRPs under
// "Irp ", MDLs under "Mdl ". Tags print as their four characters.
std::map<std::string, PoolTagCount> poolOutstandingByTag();
size_t poolOutstanding();         // live allocations of every kind
size_t poolTotalAllocations();    // allocations made since the process started
std::string poolReport();         // one line per tag with live allocations
std::string poolTagName(ULONG tag);

// Internal: the substitute's own counted allocations.
void* poolAllocCounted(ULONG tag, size_t size, bool zero);
// A free of something that is not a live block is a bug check.
void poolFreeCounted(void* p);
// Whether `p` is a live block, from the substitute's own records.
bool poolIsLive(const void* p);

}  // namespace plat
