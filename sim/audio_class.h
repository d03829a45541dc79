// The audio-class requests a simulated interface answers: the sampling
// frequency of a USB Audio Class 1 endpoint (3 bytes) and of a USB Audio
// Class 2 clock entity (4 bytes), SET_CUR and GET_CUR.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/usb/usb_function.h"

namespace sim {

class AudioClassState {
public:
    explicit AudioClassState(uint32_t initialRate) : mInitialRate(initialRate) {}

    // Answers the request when it is one of the above; nullopt otherwise.
    std::optional<plat::usb::ControlResult> handle(const USB_SETUP_PACKET& setup, uint8_t* data, ULONG length);

    uint32_t endpointRate(uint8_t endpoint) const;
    uint32_t clockRate(uint8_t clockId) const;
    // The rate of the latest SET_CUR of any endpoint or clock: the rate the
    // device's sample clock runs at.
    uint32_t lastRate() const;
    // The next GET_CUR answers exactly these bytes (a device that leaves one out).
    void setNextAnswer(std::vector<uint8_t> bytes);
    // SET_CUR of the sampling frequency fails this many times with a stall.
    void failSetCur(int times);
    int setCurCount() const;

private:
    mutable std::mutex mLock;
    uint32_t mInitialRate;
    std::map<uint8_t, uint32_t> mEndpointRates;
    std::map<uint8_t, uint32_t> mClockRates;
    std::optional<std::vector<uint8_t>> mNextAnswer;
    int mFailSetCur = 0;
    int mSetCurs = 0;
    uint32_t mLastRate = 0;
};

}  // namespace sim
