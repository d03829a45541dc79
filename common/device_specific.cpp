#include "common/device_specific.h"

#include <cstring>
#include <span>

namespace {

// What one capability rule sets; the rules only add.
enum RuleFlag : uint32_t {
    kDigital192k = 1u << 0,
    kTraits01 = 1u << 1,
    kNeedsHighSpeed = 1u << 2,
    kHideMidi = 1u << 3,
    kClockFixed = 1u << 4,
    kMonoToStereo = 1u << 5,
};

struct CapabilityRule {
    std::span<const ProductKey> products;
    uint32_t flags;
    uint32_t initialWaitMs;  // 0 = unchanged
    uint32_t codecCount;     // 0 = unchanged
};

constexpr ProductKey kRule1[] = {PROD_MORLA_KM246, PROD_MORLA_KH500};
constexpr ProductKey kRule2[] = {PROD_MORLA_KM810, PROD_MORLA_KH500};
constexpr ProductKey kRule3[] = {PROD_V18_P02};
constexpr ProductKey kRule4[] = {PROD_ORVANE_VARSO_k64_USB, PROD_ORVANE_QRC2, PROD_ORVANE_P20, PROD_V16_P02,
                                 PROD_ORVANE_P07, PROD_ORVANE_P18, PROD_ORVANE_P03, PROD_ORVANE_P04,
                                 PROD_ORVANE_VERDANT};
constexpr ProductKey kRule5[] = {PROD_MORLA_P05, PROD_MORLA_KM104};
constexpr ProductKey kRule6[] = {PROD_MORLA_P02, PROD_MORLA_KM104};
constexpr ProductKey kRule7[] = {PROD_ORVANE_P05};
constexpr ProductKey kRule8[] = {PROD_V27_P03, PROD_V27_P04};
constexpr ProductKey kRule9[] = {PROD_MORLA_P03, PROD_MORLA_P07, PROD_MORLA_P06, PROD_ORVANE_P02,
                                 PROD_ORVANE_P07, PROD_ORVANE_P18, PROD_V42_P01, PROD_ORVANE_P03,
                                 PROD_ORVANE_P04, PROD_ORVANE_P06, PROD_ORVANE_VERDANT};
constexpr ProductKey kRule10[] = {PROD_MORLA_P04, PROD_MORLA_P08, PROD_MORLA_KM212, PROD_MORLA_KM400};
constexpr ProductKey kRule11[] = {PROD_V20_VEY};
constexpr ProductKey kRule12[] = {PROD_V25_TESSEL, PROD_V44_TESSEL};

constexpr CapabilityRule kCapabilityRules[] = {
    {kRule1, kDigital192k | kTraits01 | kNeedsHighSpeed, 0, 0},
    {kRule2, kNeedsHighSpeed | kHideMidi, 0, 0},
    {kRule3, kHideMidi, 0, 0},
    {kRule4, kDigital192k, 0, 0},
    {kRule5, 0, 150, 0},
    {kRule6, kTraits01, 0, 0},
    {kRule7, kTraits01, 600, 2},
    {kRule8, kClockFixed, 0, 0},
    {kRule9, kTraits01 | kNeedsHighSpeed, 0, 0},
    {kRule10, kNeedsHighSpeed, 0, 0},
    {kRule11, kTraits01, 0, 0},
    {kRule12, kMonoToStereo, 0, 0},
};

struct ClockIdRule {
    ProductKey product;
    uint32_t clockId;
};
constexpr ClockIdRule kUac2ClockIds[] = {
    {PROD_V41_P01, 41},
    {PROD_V41_P02, 41},
    {PROD_V22_P01, 40},
};

// Firmware channel counts that these products report but do not run.
constexpr ProductKey kFourByFour[] = {PROD_V18_P01, PROD_V18_P02, PROD_V13_P03};
constexpr ProductKey kFourInputsAreTwo[] = {PROD_HARLIX_P05, PROD_HARLIX_P09, PROD_HARLIX_P01, PROD_HARLIX_P07};

void apply(DeviceSpecific& record, const CapabilityRule& rule) {
    if (rule.flags & kDigital192k) record.m192kDigitalInput = 1;
    if (rule.flags & kTraits01) record.mTrait[0] = record.mTrait[1] = 1;
    if (rule.flags & kNeedsHighSpeed) record.mRequiresHighSpeed = 1;
    if (rule.flags & kHideMidi) record.mHideMidiInterface = 1;
    if (rule.flags & kClockFixed) record.mFixedClock = 1;
    if (rule.flags & kMonoToStereo) record.mMonoToStereoInput = 1;
    if (rule.initialWaitMs) record.mMilliSecsWaitAfterConfigInitial = rule.initialWaitMs;
    if (rule.codecCount) record.mCodecCount = rule.codecCount;
}

}  // namespace

void DeviceSpecific::clear() { std::memset(this, 0, sizeof(*this)); }

void DeviceSpecific::initDevSpec(uint16_t vendorId, uint16_t productId, uint16_t release) {
    clear();
    mVendorId = vendorId;
    mProductId = productId;
    mRelease = release;
    mHighSpeed = 0;
    const RKDeviceId self = id();
    for (const CapabilityRule& rule : kCapabilityRules)
        if (self.isAnyOf(rule.products)) apply(*this, rule);
}

void DeviceSpecific::setHighSpeed() {
    mHighSpeed = 1;
    const RKDeviceId self = id();
    for (const ClockIdRule& rule : kUac2ClockIds) {
        if (self.is(rule.product)) {
            mUac2ClockId = rule.clockId;
            break;
        }
    }
}

void DeviceSpecific::setChannelCounts(uint32_t inputChannels, uint32_t outputChannels) {
    mForcedInputChannels = inputChannels > kMaxForcedInputs ? kMaxForcedInputs : inputChannels;
    mForcedOutputChannels = outputChannels > kMaxForcedOutputs ? kMaxForcedOutputs : outputChannels;
    const RKDeviceId self = id();
    if (self.isAnyOf(kFourByFour)) mForcedInputChannels = mForcedOutputChannels = 4;
    if (self.isAnyOf(kFourInputsAreTwo) && mForcedInputChannels == 4) mForcedInputChannels = 2;
    if (!isHighSpeed()) {
        if (mForcedInputChannels > 2) mForcedInputChannels = 2;
        if (mForcedOutputChannels > 2) mForcedOutputChannels = 2;
    }
}
