/*
 * Steps a format search from one failed try to the next, with resolution changing fastest and rate
 * slowest.
 */
#include "driver/device/format_fallback.h"

namespace {
constexpr uint32_t kRateSteps[] = {44100, 48000, 32000, 88200, 96000};
constexpr uint32_t kBitSteps[] = {16, 20, 24, 32};
constexpr uint32_t kRateStepCount = sizeof kRateSteps / sizeof kRateSteps[0];
constexpr uint32_t kBitStepCount = sizeof kBitSteps / sizeof kBitSteps[0];
constexpr uint32_t kStereo = 2;
}  // namespace

bool FormatFallback::advance() {
    if (mTry == 0) {
        mTry = 1;
        mCurrent = {kRateSteps[0], kStereo, kStereo, kBitSteps[0], kBitSteps[0]};
        return true;
    }
    // The index moves before it is used, so the first step here gives 44100 Hz at 20 bits; after
    // 32 bits it wraps to 48000 Hz at 16.
    if (mBits + 1 < kBitStepCount) {
        ++mBits;
    } else if (mRate + 1 < kRateStepCount) {
        mBits = 0;
        ++mRate;
    } else {
        return false;
    }
    ++mTry;
    mCurrent = {kRateSteps[mRate], mRequest.inChannels, mRequest.outChannels, kBitSteps[mBits], kBitSteps[mBits]};
    return true;
}
