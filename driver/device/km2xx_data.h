// The switch and status state of the vendor-protocol family (KM212, KM246,
// KM810, KH500) that the device object keeps as mKm2xxData. The switch byte
// is the device's own (read with VENDOR_REQ_DEVICE_BYTE, wIndex 1); its mode
// bits choose the wire channel counts and converters at configuration.
// The live mixer record joins this state with the mixer model.
#pragma once

#include <cstdint>

struct KM2xxData {
    static constexpr uint8_t kSixChannelOut = 0x08;
    static constexpr uint8_t kStereoMix = 0x10;

    uint8_t mSwitchByte;
    uint16_t mStatusWord;
    uint8_t swStartCplState;

    bool isStereoMixMode() const { return (mSwitchByte & kStereoMix) != 0; }
    bool is6ChannelOutMode() const { return (mSwitchByte & kSixChannelOut) != 0; }
};
