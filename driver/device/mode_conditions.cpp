/*
 * Answers whether one condition of a product row holds by reading the device's settings, switch
 * byte and output routing at each call. Nothing is cached, so an answer can change when that state
 * does. Exactly one of the three KM246 modes holds at a time.
 */
#include "driver/device/mode_conditions.h"

#include "driver/device/rk_device.h"

namespace {
constexpr uint16_t kStereoMixBit = 0x40;
constexpr uint32_t kHighRates = 176400;
}  // namespace

bool holds(const RKDevice& device, ModeCondition condition) {
    const StreamFormat& format = device.mSettings.mStreamFormat;
    const int32_t* map = device.mOutputPostProcessor.map;
    switch (condition) {
        case ModeCondition::Always: return true;
        case ModeCondition::Km246StereoMix: return device.mKm2xxData.isStereoMixMode();
        case ModeCondition::Km246SixOut:
            // Stereo mix wins over the six-channel bit: switch byte 0x18 has both set and holds
            // only as Km246StereoMix, while 0x08 holds as Km246SixOut.
            return !device.mKm2xxData.isStereoMixMode() && device.mKm2xxData.is6ChannelOutMode();
        case ModeCondition::Km246FourOut:
            return !device.mKm2xxData.isStereoMixMode() && !device.mKm2xxData.is6ChannelOutMode();
        case ModeCondition::StereoMixWord:
            return (device.mSettings.mDeviceModeSettings.mStereoMixWord.wIndex & kStereoMixBit) != 0;
        case ModeCondition::RateAtLeast176400: return format.Frequency >= kHighRates;
        case ModeCondition::OneInputChannel: return format.InChannels == 1;
        case ModeCondition::OneOutputChannel: return format.OutChannels == 1;
        case ModeCondition::MonoToStereoInput: return device.mDeviceSpecific.mMonoToStereoInput != 0;
        case ModeCondition::OutputMap00: return map[0] == 0 && map[1] == 0;
        case ModeCondition::OutputMap10: return map[0] == 1 && map[1] == 0;
        case ModeCondition::OutputMap11: return map[0] == 1 && map[1] == 1;
    }
    // Reached only for a value outside the enumerators.
    return false;
}
