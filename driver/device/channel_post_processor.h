// ChannelPostProcessor: the per-channel remap and mask of interleaved frames.
// The device object keeps an input and an output instance; their maps are the
// routing maps stored with the settings. Configuration sets the map, masks
// and mode under the dispatch mutex; the input pass sets channels, frames and
// data and applies it, without a lock.
#pragma once

#include <cstdint>

struct ChannelPostProcessor {
    static constexpr uint32_t kChannels = 32;
    static constexpr int32_t kOpenMask = -1;  // all bits pass

    enum Mode : uint32_t { kOff = 0, kRemap = 1, kMask = 2, kRemapAndMask = 3 };

    int32_t map[kChannels];   // source channel of each channel
    int32_t mask[kChannels];  // bit mask of each channel
    uint32_t channels;        // channels per frame of the data, at most 32
    uint32_t frames;          // frames to process
    int32_t* data;            // interleaved samples, changed in place
    uint32_t mode;

    // Identity map, open masks, mode off, no data.
    void init();
    // Identity map, then open masks.
    void resetMap();
    // Open masks; the map is left as it is.
    void resetMasks();
    // Mode 1 remaps each frame (out[c] = in[map[c]]), mode 2 masks it in
    // place, mode 3 remaps with the source channel's mask; any other mode
    // leaves the data. A route outside the frame gives 0; at most 32
    // channels of a frame are processed.
    void apply();
};
