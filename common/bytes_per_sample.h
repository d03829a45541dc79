// Bytes of one wire sample for a bit resolution: 16 gives 2, 20 and 24 give
// 3, 32 gives 4, anything else 0 (an unsupported resolution).
#pragma once

#include <cstdint>

constexpr uint32_t bytesPerSample(uint32_t bitResolution) {
    switch (bitResolution) {
        case 16: return 2;
        case 20:
        case 24: return 3;
        case 32: return 4;
        default: return 0;
    }
}
