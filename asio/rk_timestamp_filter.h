// The sample position and system time of each buffer switch, as the host
// receives them. One filter is embedded in each driver object, which owns
// it. The time of a buffer is predicted from the nominal buffer period and
// steered toward the wake-ups the buffer thread measures, with a bounded
// proportional-integral correction; a prediction more than 100 ms off is
// dropped and taken afresh from the next measurement. Times are nanoseconds
// on the multimedia timer's clock, whose period the filter holds at the
// one given to it (at most 20 ms) for its lifetime.
//
// No lock: the buffer thread stamps, advances and corrects; host threads
// reset and read. Every field is one relaxed atomic word, so a reader sees
// each value whole, though not necessarily from the same switch.
#pragma once

#include <atomic>
#include <cstdint>

struct ASIOTime;

// frames x 10^9 / rate, unsigned and truncating.
uint64_t nanosecondsForFrames(uint64_t frames, uint64_t rate);

class RKTimestampFilter {
public:
    // `timerPeriodMs` 0 holds no timer period.
    explicit RKTimestampFilter(uint32_t timerPeriodMs);
    virtual ~RKTimestampFilter();
    RKTimestampFilter(const RKTimestampFilter&) = delete;
    RKTimestampFilter& operator=(const RKTimestampFilter&) = delete;

    // Host threads, on a rate, buffer or device change and at start: a new
    // geometry (each argument a signed 32-bit count), unsynchronised.
    void reset(int32_t bufferFrames, int32_t rate, int32_t latencyFrames);
    // Buffer thread, when a whole buffer is available: measures now on the
    // multimedia timer, minus the time of the `available` frames.
    void stampWakeup(uint32_t available);
    // The same at a given timer reading, in ms.
    void stampWakeupAt(uint32_t nowMs, uint32_t available);
    // Buffer thread, once per buffer switch.
    void advance();
    // Buffer thread, after the switches of one wake-up. `available` is not used.
    void correctDrift(uint32_t available);
    // Any thread: the time record of the current buffer; `lastRate` is the
    // rate the caller last reported, updated when it changed. Nothing for a
    // null record.
    void fillAsioTime(ASIOTime* time, double* lastRate) const;

    uint32_t timerPeriod() const { return mTimerPeriod; }
    bool synchronised() const { return mSynchronised.load(std::memory_order_relaxed) != 0; }
    uint64_t bufferFrames() const { return load(mBufferFrames); }
    uint64_t latencyFrames() const { return load(mLatencyFrames); }
    uint64_t rate() const { return load(mRate); }
    uint64_t samplePosition() const { return load(mSamplePosition); }
    int64_t expectedTime() const { return load(mExpectedTime); }
    int64_t latencyTime() const { return load(mLatencyTime); }
    int64_t period() const { return load(mPeriod); }
    int64_t wakeTime() const { return load(mWakeTime); }
    int64_t lastError() const { return load(mLastError); }
    uint32_t pendingSwitches() const { return load(mPendingSwitches); }
    int64_t integral() const { return load(mIntegral); }
    int64_t correctionLimit() const { return load(mCorrectionLimit); }
    int64_t integralLimit() const { return load(mIntegralLimit); }
    int64_t correction() const { return load(mCorrection); }

private:
    template <typename T>
    static T load(const std::atomic<T>& word) {
        return word.load(std::memory_order_relaxed);
    }
    template <typename T>
    static void store(std::atomic<T>& word, T value) {
        word.store(value, std::memory_order_relaxed);
    }

    uint32_t mTimerPeriod = 0;  // ms held with timeBeginPeriod, 0 for none
    std::atomic<uint8_t> mSynchronised{0};
    std::atomic<uint64_t> mLatencyFrames{0};  // at least the buffer frames
    std::atomic<uint64_t> mBufferFrames{0};   // 1 to 16,384
    std::atomic<uint64_t> mSamplePosition{0};  // frames switched since synchronisation
    std::atomic<int64_t> mExpectedTime{0};    // predicted start of the current buffer, ns
    std::atomic<uint64_t> mRate{0};           // 1 to 768,000
    std::atomic<int64_t> mLatencyTime{0};     // the latency frames in ns
    std::atomic<int64_t> mPeriod{0};          // the buffer frames in ns
    std::atomic<int64_t> mWakeTime{0};        // last measured time, ns
    std::atomic<int64_t> mLastError{0};       // wake time - expected time, ns
    std::atomic<uint32_t> mPendingSwitches{0};  // switches since the last measurement
    std::atomic<int64_t> mIntegral{0};        // within +- mIntegralLimit
    std::atomic<int64_t> mCorrectionLimit{0};  // period / 400
    std::atomic<int64_t> mIntegralLimit{0};   // period / 2
    std::atomic<int64_t> mCorrection{0};      // ns added to the expected time per switch
};
