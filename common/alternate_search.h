// The alternate-setting search over a device description record: the first
// streaming alternate setting of one configuration that carries a format.
// Built into the driver (an intake fix-up, the mixer control layout) and the
// ASIO library (its stream-format choice), which reads the record from a
// control code. Stateless; the record is the caller's. Every count read from
// the record is bounded by its array, so a damaged record cannot send the
// search outside it.
#pragma once

#include <cstdint>

#include "common/descriptor_snapshot.h"

// The result; the indexes are positions in the record, not USB numbers. With
// found 0 the other fields carry no meaning beyond the rate, bits and channels
// that were asked for.
struct AlternateSearchResult {
    uint8_t found;
    uint16_t configurationIndex;
    uint16_t interfaceIndex;
    uint16_t alternateIndex;
    uint32_t rate;
    uint8_t bitResolution;
    uint8_t channels;
};

// More channels than this are never chosen: rings, peak arrays and the
// post-processor's work frame hold 32.
inline constexpr uint32_t kMaxStreamChannels = 32;

// The first alternate summary of the configuration whose Format Type I summary
// has exactly these bits and channels and covers the rate (a discrete entry,
// or a continuous range unless refuseContinuous), and whose endpoints suit the
// direction: an output endpoint for an output search, an input endpoint for
// an input search, with a raw wMaxPacketSize above 3. Products with fixed
// streaming interfaces take interface 0 alternate 1 for output and interface
// 1 alternate 1 for input instead; the vendor bulk products find input only
// on interface 1.
AlternateSearchResult findStreamingAlternateSetting(const DescriptorSnapshot& record, uint32_t configurationIndex,
                                                    uint32_t rate, uint32_t bits, uint32_t channels,
                                                    bool refuseContinuous, bool output);
