/*
 * Range-checks a mode before using it as a table index: mode 4 reads kNames[3], "normal", and mode
 * 0 gives null.
 */
#include "common/performance_mode.h"

namespace {

constexpr const char* kNames[] = {"highspeed", "rapid", "fast", "normal", "relaxed normal", "relaxed"};

}  // namespace

bool isValidPerformanceMode(uint32_t mode) {
    return mode >= kPerformanceModeHighspeed && mode <= kPerformanceModeRelaxed;
}

const char* performanceModeName(uint32_t mode) {
    return isValidPerformanceMode(mode) ? kNames[mode - kPerformanceModeHighspeed] : nullptr;
}
