// The six performance (latency) modes. A mode chooses the buffer frames and
// latencies of the buffer geometry; the names are those shown to users.
#pragma once

#include <cstdint>

inline constexpr uint32_t kPerformanceModeHighspeed = 1;
inline constexpr uint32_t kPerformanceModeRapid = 2;
inline constexpr uint32_t kPerformanceModeFast = 3;
inline constexpr uint32_t kPerformanceModeNormal = 4;
inline constexpr uint32_t kPerformanceModeRelaxedNormal = 5;
inline constexpr uint32_t kPerformanceModeRelaxed = 6;
inline constexpr uint32_t kDefaultPerformanceMode = kPerformanceModeNormal;

// True for modes 1 to 6. A stored mode outside that range is kept as it is
// and gives the geometry of mode 4; the setters that users reach check it.
bool isValidPerformanceMode(uint32_t mode);

// "highspeed", "rapid", "fast", "normal", "relaxed normal", "relaxed" for
// modes 1 to 6; null for any other value.
const char* performanceModeName(uint32_t mode);
