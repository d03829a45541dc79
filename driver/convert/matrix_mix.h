// The inner loops of the KM246 family's software matrix mixer: one call
// fills one output channel of interleaved frames from the N input channels
// of the same frames, weighted by that channel's row of the gain matrix.
// The output pass calls them per output channel and chunk, on the service
// thread or at DISPATCH_LEVEL, on buffers it owns; integer only, no
// allocation, no lock.
//
// Inputs are right-justified 24-bit sums (any 32-bit value is accepted);
// outputs are driver samples (audio in the top 24 bits, low byte zero).
// Unity gain is 0x400000: an input x then gives x << 8.
#pragma once

#include <cstddef>
#include <cstdint>

// The fields follow each other without gaps.
#pragma pack(push, 4)
struct Km246MixArgs {
    int32_t* output;         // the channel's sample in frame 0; frames are N samples apart
    const int32_t* input;    // frame 0 of the N input channels
    uint32_t frames;
    const int64_t* gainRow;  // N gains, one per input channel
};
#pragma pack(pop)
static_assert(offsetof(Km246MixArgs, input) == 8);
static_assert(offsetof(Km246MixArgs, frames) == 16);
static_assert(offsetof(Km246MixArgs, gainRow) == 20);
static_assert(sizeof(Km246MixArgs) == 28);

// For each frame: the exact sum of input x gain over the N channels; within
// [-2^45, 2^45) the output is bits 14 to 45 of the sum with the low byte
// cleared, above it 0x7FFFFF00, below it 0x80000000. Whatever the gains,
// nothing overflows. frames 0 does nothing.
void km246MixOutput_2CH(const Km246MixArgs* args);
void km246MixOutput_4CH(const Km246MixArgs* args);
void km246MixOutput_6CH(const Km246MixArgs* args);
