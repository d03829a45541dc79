// The mixing steps of the output pass that work on plain buffers: the walk
// over a client list and the peak meters. On the service thread or at
// DISPATCH_LEVEL; integer only, no allocation. The caller holds the
// stream-files lock over the list.
#pragma once

#include <cstdint>

class KeRefList;
class RKDeviceFile;

// Mixes `frames` frames of `channels` channels of every ready client of
// `list` read at `position` into `destination` (the first copied, the rest
// added); while `exclusive` is set only that client is mixed. A client
// whose read fails contributes nothing; a destination no client was copied
// into is zeroed. The clamped form then saturates the sums into driver
// samples; the other leaves them right-justified.
void rtsMixClientRings(KeRefList& list, int32_t* destination, uint32_t position, uint32_t frames,
                       uint32_t channels, RKDeviceFile* exclusive);
void rtsMixClientRingsNoClamp(KeRefList& list, int32_t* destination, uint32_t position, uint32_t frames,
                              uint32_t channels, RKDeviceFile* exclusive);

// Raises each of `channels` (at most 32) peaks to the largest absolute
// sample of its channel; the most negative sample counts at full scale.
void updatePeaks(const int32_t* samples, uint32_t channels, uint32_t frames, int32_t* peaks);
// The same over right-justified 24-bit sums, each peak raised to the
// clamped driver sample of the largest absolute value.
void km246UpdatePeaks(const int32_t* samples, uint32_t channels, uint32_t frames, int32_t* peaks);
