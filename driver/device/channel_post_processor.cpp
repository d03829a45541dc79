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
