// One direction's ASIO double buffers: two planar halves (channel after
// channel, 32-bit samples), an interleaved scratch buffer for the exchange
// with the driver's rings and, for outputs, one spare buffer handed to host
// records of channels beyond the set. Owned by the driver object, which
// resizes it in createBuffers (host thread) while no switch runs, and whose
// buffer thread converts between the halves and the scratch buffer. No lock.
#pragma once

#include <cstdint>

class RKAsioBufferSet {
public:
    RKAsioBufferSet() = default;
    ~RKAsioBufferSet() { release(); }
    RKAsioBufferSet(const RKAsioBufferSet&) = delete;
    RKAsioBufferSet& operator=(const RKAsioBufferSet&) = delete;

    // Empties the set; `hasSpare` gives it the spare buffer.
    void init(bool hasSpare);
    // Frees every buffer and zeroes the record, the has-spare flag included.
    void release();
    // Grows the allocation when channels x frames samples do not fit, then
    // zeroes every buffer. False when a needed buffer could not be allocated
    // (what was allocated stays; the missing ones read as null).
    bool resize(uint32_t channels, uint32_t frames, bool doubleBuffered);

    // The buffer of `channel` in `half` (0 or 1); a channel beyond the set
    // becomes channel 0 when `wrapToFirst`, else gives the spare buffer (null
    // without one). Null when that half is missing.
    int32_t* channelBuffer(int half, int32_t channel, bool wrapToFirst) const;

    // half[c][f] = scratch[f][c], and the reverse; interleaveOutput also
    // shifts each sample right by 8 bits (24-bit samples in the low bits).
    // Both return the scratch buffer (null when a buffer is missing) and its
    // sample count in `samples`.
    void deinterleave(int half);
    int32_t* interleave(int half, uint32_t* samples);
    int32_t* interleaveOutput(int half, uint32_t* samples);

    uint32_t channels() const { return mChannels; }
    uint32_t frames() const { return mFrames; }
    uint32_t samples() const { return mSamples; }
    uint32_t capacity() const { return mCapacity; }
    int32_t* scratch() const { return mScratch; }
    bool hasSpare() const { return mHasSpare != 0; }

private:
    int32_t* half(int which) const { return which == 0 ? mHalfA : mHalfB; }
    template <int Shift>
    int32_t* interleaveShifted(int which, uint32_t* samples);

    uint32_t mChannels = 0;
    uint32_t mFrames = 0;
    uint32_t mSamples = 0;
    uint32_t mCapacity = 0;  // bytes of each buffer
    int32_t* mHalfA = nullptr;
    int32_t* mHalfB = nullptr;
    int32_t* mScratch = nullptr;
    int32_t* mSpare = nullptr;
    int32_t mHasSpare = 0;
};
