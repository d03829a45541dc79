// A performance-counter stopwatch. With a name, its destruction writes
// "<name> used <n> us" to the debugger output once the time since the last
// mark reaches the threshold. A plain record for one thread.
#pragma once

#include <cstdint>

struct RKStopwatch {
    RKStopwatch() { start(nullptr, 0); }
    ~RKStopwatch();
    RKStopwatch(const RKStopwatch&) = delete;
    RKStopwatch& operator=(const RKStopwatch&) = delete;

    // Keeps the name (not copied: it must outlive the stopwatch) and marks now.
    void start(const char* name, int32_t thresholdUs);
    // Microseconds since the mark; the mark becomes now.
    uint32_t lap();
    // Microseconds since counter value `t`; the mark becomes t.
    uint32_t elapsedSince(int64_t t);

    const char* name = nullptr;
    int64_t mark = 0;
    int64_t frequency = 1;
    int32_t threshold = 0;
};
