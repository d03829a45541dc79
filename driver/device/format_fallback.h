// The order in which the interface choice tries stream formats when the
// device does not offer the one asked for: the request; 44100 Hz with 2
// inputs and 2 outputs of 16 bits; then, with the requested channel counts,
// 44100 Hz at 20, 24 and 32 bits, and 48000, 32000, 88200 and 96000 Hz each
// at 16, 20, 24 and 32 bits (21 formats in all).
#pragma once

#include <cstdint>

struct StreamTry {
    uint32_t rate;
    uint32_t inChannels;
    uint32_t outChannels;
    uint32_t inBits;
    uint32_t outBits;
};

class FormatFallback {
public:
    explicit FormatFallback(const StreamTry& request) : mRequest(request), mCurrent(request) {}

    const StreamTry& current() const { return mCurrent; }
    // Moves to the format after a failed try; false when none is left (the
    // current format then stays the last one tried).
    bool advance();

private:
    StreamTry mRequest;
    StreamTry mCurrent;
    uint32_t mTry = 0;   // tries made before the current one
    uint32_t mRate = 0;  // index into the rate steps
    uint32_t mBits = 0;  // index into the resolution steps
};
