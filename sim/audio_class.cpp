/*
 * Answers the sampling-frequency control requests of a USB audio device, both for endpoints and
 * for clock entities. A request that handle() does not recognise gets nullopt; otherwise it writes
 * or reads a rate in one of two maps, and the rate getters look into the same maps. setNextAnswer
 * and failSetCur change how later requests are answered. One mutex guards this state, so each
 * getter sees a request's effect whole.
 */
#include "sim/audio_class.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {
constexpr uint8_t kClassInterfaceOut = USB_DIR_OUT | USB_TYPE_CLASS | USB_RECIP_INTERFACE;  // 0x21
constexpr uint8_t kClassInterfaceIn = USB_DIR_IN | USB_TYPE_CLASS | USB_RECIP_INTERFACE;    // 0xA1
constexpr uint8_t kClassEndpointOut = USB_DIR_OUT | USB_TYPE_CLASS | USB_RECIP_ENDPOINT;    // 0x22
constexpr uint8_t kClassEndpointIn = USB_DIR_IN | USB_TYPE_CLASS | USB_RECIP_ENDPOINT;      // 0xA2
constexpr uint16_t kSamplingFrequency = 0x0100;
}  // namespace

std::optional<plat::usb::ControlResult> AudioClassState::handle(const USB_SETUP_PACKET& s, uint8_t* data,
                                                                ULONG length) {
    if (s.wValue != kSamplingFrequency) return std::nullopt;
    bool endpoint = s.bmRequestType == kClassEndpointOut || s.bmRequestType == kClassEndpointIn;
    bool clock = s.bmRequestType == kClassInterfaceOut || s.bmRequestType == kClassInterfaceIn;
    if (!endpoint && !clock) return std::nullopt;
    // A clock entity's frequency is four bytes; a one-byte request with the
    // same control number is a feature unit's mute.
    if (clock && length < 4) return std::nullopt;
    bool set = (s.bmRequestType & USB_DIR_IN) == 0;
    // A Class 2 clock read is CUR (0x01); devices also take the Class 1 GET_CUR (0x81).
    bool known = set ? s.bRequest == UAC_SET_CUR
                     : (s.bRequest == UAC_GET_CUR || (clock && s.bRequest == UAC2_CUR));
    if (!known) return std::nullopt;
    ULONG width = endpoint ? 3 : 4;
    // An endpoint address sits in the low byte of wIndex, a clock id in the high byte: 0x2900 on a
    // clock request gives key 0x29.
    uint8_t key = endpoint ? static_cast<uint8_t>(s.wIndex) : static_cast<uint8_t>(s.wIndex >> 8);
    std::lock_guard<std::mutex> g(mLock);
    auto& rates = endpoint ? mEndpointRates : mClockRates;
    if (set) {
        // Counted before any check below, so refused and short requests count too.
        mSetCurs++;
        if (mFailSetCur > 0) {
            // A refusal is used up even by a request that is too short, and leaves the stored
            // rates as they were.
            mFailSetCur--;
            return plat::usb::ControlResult{USBD_STATUS_HALTED, 0, false};
        }
        if (length < width || !data) return plat::usb::ControlResult{USBD_STATUS_HALTED, 0, false};
        uint32_t rate = 0;
        // Low byte first: 44 AC 00 gives 0xAC44, which is 44100.
        for (ULONG i = 0; i < width; ++i) rate |= static_cast<uint32_t>(data[i]) << (8 * i);
        rates[key] = rate;
        mLastRate = rate;
        return plat::usb::ControlResult{USBD_STATUS_SUCCESS, width, false};
    }
    std::vector<uint8_t> answer;
    if (mNextAnswer) {
        // Serves one read of either kind, whatever its key, and need not be `width` bytes long.
        answer = *mNextAnswer;
        mNextAnswer.reset();
    } else {
        auto it = rates.find(key);
        uint32_t rate = it == rates.end() ? mInitialRate : it->second;
        for (ULONG i = 0; i < width; ++i) answer.push_back(static_cast<uint8_t>(rate >> (8 * i)));
    }
    // A short read gets the leading bytes and still succeeds.
    ULONG n = std::min<ULONG>(length, static_cast<ULONG>(answer.size()));
    if (n && data) memcpy(data, answer.data(), n);
    return plat::usb::ControlResult{USBD_STATUS_SUCCESS, n, false};
}

uint32_t AudioClassState::endpointRate(uint8_t endpoint) const {
    std::lock_guard<std::mutex> g(mLock);
    auto it = mEndpointRates.find(endpoint);
    return it == mEndpointRates.end() ? mInitialRate : it->second;
}

uint32_t AudioClassState::clockRate(uint8_t clockId) const {
    std::lock_guard<std::mutex> g(mLock);
    auto it = mClockRates.find(clockId);
    return it == mClockRates.end() ? mInitialRate : it->second;
}

uint32_t AudioClassState::lastRate() const {
    std::lock_guard<std::mutex> g(mLock);
    // Zero means no rate yet, so setting a rate of 0 also reads back here as the initial rate.
    return mLastRate ? mLastRate : mInitialRate;
}

void AudioClassState::setNextAnswer(std::vector<uint8_t> bytes) {
    std::lock_guard<std::mutex> g(mLock);
    mNextAnswer = std::move(bytes);
}

void AudioClassState::failSetCur(int times) {
    std::lock_guard<std::mutex> g(mLock);
    mFailSetCur = times;
}

int AudioClassState::setCurCount() const {
    std::lock_guard<std::mutex> g(mLock);
    return mSetCurs;
}

}  // namespace sim
