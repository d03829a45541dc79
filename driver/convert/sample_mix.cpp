// Plain loops the compiler vectorises; the arithmetic is done on unsigned
// values where it may wrap or shift out bits, so no input is undefined.
#include "driver/convert/sample_mix.h"

#include <cstring>

int32_t copySamples(int32_t* destination, const int32_t* source, int32_t n) {
    if (n <= 0) return 0;
    std::memcpy(destination, source, static_cast<size_t>(n) * sizeof(int32_t));
    return static_cast<int32_t>(static_cast<uint32_t>(n) * sizeof(int32_t));
}

void addSamples(int32_t* destination, const int32_t* source, int32_t n) {
    for (int32_t i = 0; i < n; ++i)
        destination[i] = static_cast<int32_t>(static_cast<uint32_t>(destination[i]) + static_cast<uint32_t>(source[i]));
}

void widenSamples24(int32_t* destination, const int32_t* source, int32_t n) {
    for (int32_t i = 0; i < n; ++i) destination[i] = static_cast<int32_t>(static_cast<uint32_t>(source[i]) << 8);
}

// Saturating to the 24-bit range first gives the same values as the three
// cases (the limits shifted are 0x80000000 and 0x7FFFFF00), as a min and a
// max the compiler vectorises.
void clampSamples24(int32_t* samples, int32_t n) {
    constexpr int32_t kLowest = -0x800000;
    constexpr int32_t kHighest = 0x7FFFFF;
    for (int32_t i = 0; i < n; ++i) {
        int32_t v = samples[i];
        v = v < kLowest ? kLowest : v;
        v = v > kHighest ? kHighest : v;
        samples[i] = static_cast<int32_t>(static_cast<uint32_t>(v) << 8);
    }
}
