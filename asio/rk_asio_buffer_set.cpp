/*
 * Holds one direction's audio and converts it between the planar halves and the interleaved
 * scratch buffer. resize must come first, as it sets the dimensions that the conversions index by.
 * deinterleave spreads scratch data over a half for the host, and the interleave calls gather a
 * half back into scratch, overwriting what was there.
 */
#include "asio/rk_asio_buffer_set.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

int32_t* allocate(uint32_t bytes) { return static_cast<int32_t*>(malloc(bytes)); }

void freeAndClear(int32_t*& p) {
    free(p);
    p = nullptr;
}

}  // namespace

void RKAsioBufferSet::init(bool hasSpare) {
    release();
    mHasSpare = hasSpare ? 1 : 0;
}

void RKAsioBufferSet::release() {
    freeAndClear(mHalfA);
    freeAndClear(mHalfB);
    freeAndClear(mScratch);
    freeAndClear(mSpare);
    mChannels = mFrames = mSamples = mCapacity = 0;
    mHasSpare = 0;
}

bool RKAsioBufferSet::resize(uint32_t channels, uint32_t frames, bool doubleBuffered) {
    // The host's size and the device's channel counts are bounded by the
    // callers (at most 32 channels, the driver's buffer frames).
    const uint64_t bytes64 = uint64_t{channels} * frames * sizeof(int32_t);
    if (bytes64 > UINT32_MAX) return false;
    const uint32_t bytes = static_cast<uint32_t>(bytes64);
    // The capacity counts bytes per buffer and never shrinks here: 2 channels of 512 frames need
    // 4096 bytes, and a later 2 x 256 (2048) keeps those blocks. Contents are zeroed below, so
    // nothing is copied on growth.
    if (mCapacity < bytes) {
        freeAndClear(mHalfA);
        freeAndClear(mHalfB);
        freeAndClear(mScratch);
        freeAndClear(mSpare);
        mCapacity = bytes;
    }
    mChannels = channels;
    mFrames = frames;
    mSamples = channels * frames;
    bool ok = true;
    if (mSamples != 0) {
        // Whatever is missing, also a buffer an earlier resize failed to get.
        auto need = [&](int32_t*& p, bool wanted) {
            if (wanted && !p) p = allocate(mCapacity);
            ok = ok && (!wanted || p);
        };
        need(mScratch, true);
        need(mHalfA, true);
        need(mHalfB, doubleBuffered);
        need(mSpare, mHasSpare != 0);
    }
    for (int32_t* p : {mScratch, mHalfA, mHalfB, mSpare})
        if (p) memset(p, 0, mCapacity);
    return ok;
}

int32_t* RKAsioBufferSet::channelBuffer(int which, int32_t channel, bool wrapToFirst) const {
    if (channel < 0) return nullptr;
    uint32_t c = static_cast<uint32_t>(channel);
    // With no channels at all, channel 0 is still out of range and falls to the next test.
    if (c >= mChannels && wrapToFirst) c = 0;
    if (c >= mChannels) return mHasSpare ? mSpare : nullptr;
    int32_t* base = half(which);
    return base ? base + size_t{c} * mFrames : nullptr;
}

void RKAsioBufferSet::deinterleave(int which) {
    int32_t* h = half(which);
    if (!mScratch || !h) return;
    for (uint32_t c = 0; c < mChannels; ++c) {
        int32_t* out = h + size_t{c} * mFrames;
        const int32_t* in = mScratch + c;
        // With 2 channels, channel 1 reads scratch samples 1, 3, 5 and so on.
        for (uint32_t f = 0; f < mFrames; ++f) out[f] = in[size_t{f} * mChannels];
    }
}

template <int Shift>
int32_t* RKAsioBufferSet::interleaveShifted(int which, uint32_t* samples) {
    // Written before the buffer check, so the count is set even when null is returned.
    if (samples) *samples = mSamples;
    const int32_t* h = half(which);
    if (!mScratch || !h) return nullptr;
    for (uint32_t c = 0; c < mChannels; ++c) {
        const int32_t* in = h + size_t{c} * mFrames;
        int32_t* out = mScratch + c;
        for (uint32_t f = 0; f < mFrames; ++f) out[size_t{f} * mChannels] = in[f] >> Shift;
    }
    return mScratch;
}

int32_t* RKAsioBufferSet::interleave(int which, uint32_t* samples) { return interleaveShifted<0>(which, samples); }

int32_t* RKAsioBufferSet::interleaveOutput(int which, uint32_t* samples) {
    // A sample of 0x12345600 leaves as 0x00123456.
    return interleaveShifted<8>(which, samples);
}
