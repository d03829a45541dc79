// The device states that the product rows of configuration done, converter
// choice and post-processor choice depend on: the KM246 front-panel mode,
// the stereo-mix word of the KM810 and KH500, the stream format and the
// output routing. Read under the dispatch mutex.
#pragma once

#include <cstdint>

class RKDevice;

enum class ModeCondition : uint8_t {
    Always,
    Km246StereoMix,     // switch byte: stereo-mix mode
    Km246SixOut,        // switch byte: 6-channel output mode (and not stereo mix)
    Km246FourOut,       // neither
    StereoMixWord,      // bit 0x40 of KH5K_WINDEX
    RateAtLeast176400,  // the stream rate
    OneInputChannel,
    OneOutputChannel,
    MonoToStereoInput,  // the capability record's flag
    OutputMap00,        // first two output routing entries 0, 0
    OutputMap10,        // 1, 0
    OutputMap11,        // 1, 1
};

bool holds(const RKDevice& device, ModeCondition condition);
