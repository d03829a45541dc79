// Counts the heap allocations made at DISPATCH_LEVEL or above, where
// completion routines, re-arms and the bus's packet service run: the
// streaming path must make none. The test binary's global operator new
// counts them; everything else it passes to malloc.
#pragma once

#include <cstdint>

namespace testing_support {

uint64_t dispatchLevelAllocations();

}  // namespace testing_support
