/*
 * Rewrites interleaved 32-bit samples in place, frame by frame, through a routing table, a bit
 * mask table or both. apply trusts data, mode and the counts as they stand, so init has to run
 * before the first call.
 */
#include "driver/device/channel_post_processor.h"

void ChannelPostProcessor::init() {
    resetMap();
    channels = 0;
    frames = 0;
    data = nullptr;
    mode = kOff;
}

void ChannelPostProcessor::resetMap() {
    for (uint32_t c = 0; c < kChannels; ++c) map[c] = static_cast<int32_t>(c);
    resetMasks();
}

void ChannelPostProcessor::resetMasks() {
    for (uint32_t c = 0; c < kChannels; ++c) mask[c] = kOpenMask;
}

void ChannelPostProcessor::apply() {
    if (!data) return;
    if (mode != kRemap && mode != kMask && mode != kRemapAndMask) return;
    // More channels than the work frame holds are never processed.
    const uint32_t n = channels < kChannels ? channels : kChannels;
    int32_t* frame = data;
    // The step is the full channel count, not n: with 40 channels the last 8 of each frame keep
    // their samples.
    for (uint32_t f = 0; f < frames; ++f, frame += channels) {
        if (mode == kMask) {
            for (uint32_t c = 0; c < n; ++c) frame[c] &= mask[c];
            continue;
        }
        // Outputs are gathered here first because routes may cross: with map[0] = 1 and map[1] =
        // 0, writing straight into frame would destroy channel 0 before channel 1 reads it.
        int32_t work[kChannels];
        for (uint32_t c = 0; c < n; ++c) {
            const int32_t source = map[c];
            // A route outside the frame gives silence.
            if (source < 0 || static_cast<uint32_t>(source) >= n) {
                work[c] = 0;
                continue;
            }
            work[c] = mode == kRemap ? frame[source] : frame[source] & mask[source];
        }
        for (uint32_t c = 0; c < n; ++c) frame[c] = work[c];
    }
}
