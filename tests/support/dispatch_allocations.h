// Counts the heap allocations made at DISPATCH_LEVEL or above, where
// completion routines, re-arms and the bus's packet service run: the
// streaming path must make none. The I/O manager's own verifier records of
// each IoCallDriver are the machine's and are not counted. The test
// binary's global operator new counts; everything else it passes to malloc.
#pragma once

#include <cstdint>

namespace testing_support {

uint64_t dispatchLevelAllocations();
// Prints a backtrace of each counted allocation to stderr while on: for
// finding the one a test reports.
void traceDispatchLevelAllocations(bool on);

}  // namespace testing_support
