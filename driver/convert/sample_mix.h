// The client-mix loops of the output pass: the first client's ring is read
// into the mix buffer with copySamples, every further one with addSamples,
// then clampSamples24 turns the sums into saturated driver samples; a single
// client is read with widenSamples24 instead. Client rings carry 24-bit
// samples right-justified (sign-extended in the low 24 bits); driver samples
// carry them in the top 24 bits with the low byte zero.
//
// Integer only, no allocation, no lock: called on the service thread or in
// completion routines at DISPATCH_LEVEL, on buffers the caller owns. The
// three copy routines have the argument order of the ring's copy routine
// (destination, source, samples).
#pragma once

#include <cstdint>

// Copies n samples; answers the bytes copied (4 x n, 0 for n <= 0).
int32_t copySamples(int32_t* destination, const int32_t* source, int32_t n);

// destination[i] += source[i], wrapping at 32 bits; nothing for n <= 0.
void addSamples(int32_t* destination, const int32_t* source, int32_t n);

// destination[i] = source[i] << 8, without clamping; nothing for n <= 0.
void widenSamples24(int32_t* destination, const int32_t* source, int32_t n);

// In place: below -0x800000 gives 0x80000000, 0x800000 or more gives
// 0x7FFFFF00, anything else is shifted left by 8; nothing for n <= 0.
void clampSamples24(int32_t* samples, int32_t n);
