#include "sim/mixer_units.h"

#include <cstring>

namespace sim {

namespace {
constexpr uint8_t kClassInterfaceOut = USB_DIR_OUT | USB_TYPE_CLASS | USB_RECIP_INTERFACE;
constexpr uint8_t kClassInterfaceIn = USB_DIR_IN | USB_TYPE_CLASS | USB_RECIP_INTERFACE;
constexpr uint8_t kSetCur = 0x01;
constexpr uint8_t kGetCur = 0x81;
constexpr uint8_t kGetMin = 0x82;
constexpr uint8_t kGetMax = 0x83;
constexpr uint8_t kGetRes = 0x84;
constexpr uint8_t kSelector = 0;  // the control number of a selector unit's key
constexpr uint8_t kMute = 1;
constexpr uint8_t kVolume = 2;

plat::usb::ControlResult stall() { return {USBD_STATUS_HALTED, 0, false}; }
}  // namespace

int16_t MixerUnits::valueLocked(const Key& key) const {
    auto it = mValues.find(key);
    if (it != mValues.end()) return it->second;
    return std::get<1>(key) == kSelector ? 1 : 0;
}

std::optional<plat::usb::ControlResult> MixerUnits::handle(const USB_SETUP_PACKET& s, uint8_t* data, ULONG length) {
    if (s.bmRequestType != kClassInterfaceOut && s.bmRequestType != kClassInterfaceIn) return std::nullopt;
    const uint8_t unit = static_cast<uint8_t>(s.wIndex >> 8);
    const bool selector = s.wValue == 0;
    const uint8_t control = selector ? kSelector : static_cast<uint8_t>(s.wValue >> 8);
    const uint8_t channel = selector ? 0 : static_cast<uint8_t>(s.wValue);
    if (control != kSelector && control != kMute && control != kVolume) return std::nullopt;
    const ULONG width = control == kVolume ? 2 : 1;
    const bool set = (s.bmRequestType & USB_DIR_IN) == 0;
    std::lock_guard<std::mutex> g(mLock);
    const Key key{unit, control, channel};
    if (set) {
        if (s.bRequest != kSetCur) return stall();
        if (!data || length < width) return stall();
        int16_t value = 0;
        if (width == 2) {
            memcpy(&value, data, 2);
            if (value < kVolumeMinimum || value > kVolumeMaximum) return stall();
        } else {
            value = data[0];
        }
        mValues[key] = value;
        return plat::usb::ControlResult{USBD_STATUS_SUCCESS, width, false};
    }
    int16_t answer;
    switch (s.bRequest) {
    case kGetCur:
        answer = valueLocked(key);
        break;
    case kGetMin:
    case kGetMax:
    case kGetRes:
        if (control != kVolume) return stall();
        answer = s.bRequest == kGetMin ? kVolumeMinimum : s.bRequest == kGetMax ? kVolumeMaximum : kVolumeResolution;
        break;
    default:
        return stall();
    }
    const ULONG n = length < width ? length : width;
    if (n && data) memcpy(data, &answer, n);
    return plat::usb::ControlResult{USBD_STATUS_SUCCESS, n, false};
}

int16_t MixerUnits::volume(uint8_t unit, uint8_t channel) const {
    std::lock_guard<std::mutex> g(mLock);
    return valueLocked({unit, kVolume, channel});
}

uint8_t MixerUnits::mute(uint8_t unit, uint8_t channel) const {
    std::lock_guard<std::mutex> g(mLock);
    return static_cast<uint8_t>(valueLocked({unit, kMute, channel}));
}

uint8_t MixerUnits::selectedInput(uint8_t unit) const {
    std::lock_guard<std::mutex> g(mLock);
    return static_cast<uint8_t>(valueLocked({unit, kSelector, 0}));
}

void MixerUnits::setVolume(uint8_t unit, uint8_t channel, int16_t value) {
    std::lock_guard<std::mutex> g(mLock);
    mValues[{unit, kVolume, channel}] = value;
}

void MixerUnits::setMute(uint8_t unit, uint8_t channel, uint8_t value) {
    std::lock_guard<std::mutex> g(mLock);
    mValues[{unit, kMute, channel}] = value;
}

void MixerUnits::setSelectedInput(uint8_t unit, uint8_t input) {
    std::lock_guard<std::mutex> g(mLock);
    mValues[{unit, kSelector, 0}] = input;
}

}  // namespace sim
