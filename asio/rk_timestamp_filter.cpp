/*
 * Predicts when each audio buffer starts and pulls that prediction toward measured wake-ups. reset
 * turns a geometry into periods and limits and drops synchronisation; the next stampWakeup then
 * takes its measurement as the starting time. For each wake-up the order is stampWakeup, one
 * advance per buffer switch, then correctDrift, which compares the two clocks and sets the
 * correction that later advances add. fillAsioTime copies the resulting position and time into the
 * host's record.
 */
#include "asio/rk_timestamp_filter.h"

#include <algorithm>
#include <cstring>

#include "asio/iasio.h"
#include "platform/win32/windows.h"

namespace {

constexpr uint32_t kMaxTimerPeriodMs = 20;
constexpr uint64_t kDefaultRate = 44100;
constexpr uint64_t kMaxRate = 768000;
constexpr uint64_t kMaxBufferFrames = 16384;
constexpr int64_t kResyncLimitNs = 100000000;
constexpr int64_t kNsPerMs = 1000000;

// A signed 32-bit count widened and then read unsigned, as the geometry is
// compared.
uint64_t widened(int32_t v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }

ASIOSamples split(uint64_t v) { return ASIOSamples{static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(v)}; }

}  // namespace

// The rate must not be 0. 256 frames at 44100 Hz give 5,804,988 ns.
uint64_t nanosecondsForFrames(uint64_t frames, uint64_t rate) { return frames * 1000000000ull / rate; }

RKTimestampFilter::RKTimestampFilter(uint32_t timerPeriodMs) {
    if (timerPeriodMs != 0) {
        mTimerPeriod = std::min(timerPeriodMs, kMaxTimerPeriodMs);
        // A refused period is recorded as 0, so the destructor does not end a period that was not
        // begun.
        if (timeBeginPeriod(mTimerPeriod) != TIMERR_NOERROR) mTimerPeriod = 0;
    }
    reset(256, 44100, 256);
}

RKTimestampFilter::~RKTimestampFilter() {
    if (mTimerPeriod != 0) timeEndPeriod(mTimerPeriod);
}

void RKTimestampFilter::reset(int32_t bufferFrames, int32_t rate, int32_t latencyFrames) {
    store<uint8_t>(mSynchronised, 0);
    uint64_t r = widened(rate);
    // widened turns -1 into 2^64 - 1, so a negative rate ends at 768,000 and a rate of 0 at the
    // default.
    if (r < 1) r = kDefaultRate;
    if (r > kMaxRate) r = kMaxRate;
    uint64_t frames = widened(bufferFrames);
    if (frames == 0) frames = 1;
    if (frames > kMaxBufferFrames) frames = kMaxBufferFrames;
    uint64_t latency = widened(latencyFrames);
    if (latency < frames) latency = frames;
    store(mRate, r);
    store(mBufferFrames, frames);
    store(mLatencyFrames, latency);

    store<uint64_t>(mSamplePosition, 0);
    store<int64_t>(mExpectedTime, 0);
    store<int64_t>(mLastError, 0);
    store<uint32_t>(mPendingSwitches, 0);
    store(mLatencyTime, static_cast<int64_t>(nanosecondsForFrames(latency, r)));
    int64_t period = static_cast<int64_t>(nanosecondsForFrames(frames, r));
    store(mPeriod, period);
    store<int64_t>(mIntegral, 0);
    // For 256 frames at 44100 Hz the period of 5,804,988 ns allows a correction of 14,512 ns per
    // switch.
    store(mCorrectionLimit, period / 400);
    store(mIntegralLimit, period / 2);
    store<int64_t>(mCorrection, 0);
}

void RKTimestampFilter::stampWakeup(uint32_t available) { stampWakeupAt(timeGetTime(), available); }

void RKTimestampFilter::stampWakeupAt(uint32_t nowMs, uint32_t available) {
    store<uint32_t>(mPendingSwitches, 0);
    // The time at which the oldest available frame arrived.
    int64_t wake = static_cast<int64_t>(nowMs) * kNsPerMs -
                   static_cast<int64_t>(nanosecondsForFrames(available, load(mRate)));
    // A timer reading of 1000 ms with 256 frames waiting at 44100 Hz gives 994,195,012 ns.
    store(mWakeTime, wake);
    // While synchronised, the measurement is kept for correctDrift and the prediction runs on
    // undisturbed.
    if (synchronised()) return;
    store<int64_t>(mIntegral, 0);
    store<int64_t>(mCorrection, 0);
    store<uint8_t>(mSynchronised, 1);
    store<uint64_t>(mSamplePosition, 0);
    store(mExpectedTime, wake);
}

void RKTimestampFilter::advance() {
    store(mPendingSwitches, load(mPendingSwitches) + 1);
    store(mSamplePosition, load(mSamplePosition) + load(mBufferFrames));
    store(mExpectedTime, load(mExpectedTime) + load(mPeriod) + load(mCorrection));
}

void RKTimestampFilter::correctDrift(uint32_t) {
    // The switches of this wake-up divide the error below: the counter
    // itself starts over for the next wake-up.
    const uint32_t n = load(mPendingSwitches);
    if (n == 0) return;
    // Moved on by n nominal periods, because advance has already moved the expected time n times.
    int64_t wake = load(mWakeTime) + static_cast<int64_t>(n) * load(mPeriod);
    store(mWakeTime, wake);
    store<uint32_t>(mPendingSwitches, 0);

    int64_t error = wake - load(mExpectedTime);
    // The first wake-up after synchronising ends here: both times started equal and the correction
    // was 0.
    if (error == 0) return;
    store(mLastError, error);
    // The sums below still run, but the next stampWakeupAt clears integral and correction. A wrap
    // of the 32-bit millisecond timer ends in the second branch.
    if (error > kResyncLimitNs) {
        store<uint8_t>(mSynchronised, 0);
        OutputDebugStringA("more than 100 ms behind\n");
    } else if (error < -kResyncLimitNs) {
        store<uint8_t>(mSynchronised, 0);
        OutputDebugStringA("more than 100 ms ahead\n");
    }

    int64_t e = error / static_cast<int64_t>(n);
    int64_t integralLimit = load(mIntegralLimit);
    int64_t integral = std::clamp(load(mIntegral) + e, -integralLimit, integralLimit);
    store(mIntegral, integral);
    int64_t correctionLimit = load(mCorrectionLimit);
    // From an integral of 0, an error of 10,000 ns over 2 switches gives e = 5,000 and a
    // correction of (10,000 + 40,000) / 10 = 5,000 ns.
    store(mCorrection, std::clamp((2 * integral + 8 * e) / 10, -correctionLimit, correctionLimit));
}

void RKTimestampFilter::fillAsioTime(ASIOTime* time, double* lastRate) const {
    if (!time) return;
    memset(time, 0, sizeof *time);
    AsioTimeInfo& info = time->timeInfo;
    info.speed = 1.0;
    info.flags = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;
    info.sampleRate = static_cast<double>(load(mRate));
    if (lastRate && *lastRate != info.sampleRate) {
        OutputDebugStringA("cASIOTimeLastSamplerate != pASIOTime->timeInfo.sampleRate\n");
        *lastRate = info.sampleRate;
        info.flags |= kSampleRateChanged;
    }
    info.samplePosition = split(load(mSamplePosition));
    info.systemTime = split(static_cast<uint64_t>(load(mExpectedTime)));
    // Carried for diagnostics; the clear time-code flags tell a host to ignore it.
    time->timeCode.timeCodeSamples = split(static_cast<uint64_t>(load(mLastError)));
}
