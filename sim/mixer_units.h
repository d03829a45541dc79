// The mixer of a simulated USB Audio Class 1.0 interface: feature units with
// a mute (control 1, one byte) and a volume (control 2, two bytes, with a
// range) per channel, and selector units (one byte, the selected input),
// addressed to the audio-control interface by unit id (wIndex high byte).
// Every unit id answers; a volume starts at 0 within -96 dB to 0 dB in
// 1/256 dB steps, a mute off, a selector on input 1.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include "platform/usb/usb_function.h"

namespace sim {

class MixerUnits {
public:
    static constexpr int16_t kVolumeMinimum = -96 * 256;
    static constexpr int16_t kVolumeMaximum = 0;
    static constexpr int16_t kVolumeResolution = 256;

    // Answers a class request to the interface for a feature or selector
    // unit control; nullopt for anything else.
    std::optional<plat::usb::ControlResult> handle(const USB_SETUP_PACKET& setup, uint8_t* data, ULONG length);

    int16_t volume(uint8_t unit, uint8_t channel) const;
    uint8_t mute(uint8_t unit, uint8_t channel = 0) const;
    uint8_t selectedInput(uint8_t unit) const;
    void setVolume(uint8_t unit, uint8_t channel, int16_t value);
    void setMute(uint8_t unit, uint8_t channel, uint8_t value);
    void setSelectedInput(uint8_t unit, uint8_t input);

private:
    using Key = std::tuple<uint8_t, uint8_t, uint8_t>;  // unit, control, channel
    int16_t valueLocked(const Key& key) const;

    mutable std::mutex mLock;
    std::map<Key, int16_t> mValues;
};

}  // namespace sim
