/*
 * Derives a device's capabilities from its identity through the product profile. initDevSpec comes
 * first because it wipes the record, and setHighSpeed must precede setChannelCounts, which limits
 * the counts by the bus speed.
 */
#include "common/device_specific.h"

#include <cstring>

#include "common/product_table.h"

void DeviceSpecific::clear() { std::memset(this, 0, sizeof(*this)); }

void DeviceSpecific::initDevSpec(uint16_t vendorId, uint16_t productId, uint16_t release) {
    clear();
    mVendorId = vendorId;
    mProductId = productId;
    mRelease = release;
    mHighSpeed = 0;
    using enum ProductTrait;
    // id() reads the three identity fields, so they must be stored before this lookup.
    const ProductProfile product = productProfile(id());
    m192kDigitalInput = product.has(Digital192kInput);
    mTrait[0] = mTrait[1] = product.has(ClientTraitBytes);
    mRequiresHighSpeed = product.has(RequiresHighSpeed);
    mHideMidiInterface = product.has(HideMidiInterface);
    mFixedClock = product.has(FixedClock);
    mMonoToStereoInput = product.has(MonoToStereoInput);
    mMilliSecsWaitAfterConfigInitial = product.numbers.initialWaitMs;
    mCodecCount = product.numbers.codecCount;
}

void DeviceSpecific::setHighSpeed() {
    mHighSpeed = 1;
    // A profile without a clock id leaves the field alone, which is 0 after initDevSpec.
    if (const uint32_t clockId = productProfile(id()).numbers.uac2ClockId) mUac2ClockId = clockId;
}

void DeviceSpecific::setChannelCounts(uint32_t inputChannels, uint32_t outputChannels) {
    mForcedInputChannels = inputChannels > kMaxForcedInputs ? kMaxForcedInputs : inputChannels;
    mForcedOutputChannels = outputChannels > kMaxForcedOutputs ? kMaxForcedOutputs : outputChannels;
    const ProductProfile product = productProfile(id());
    // The order matters: a product with both traits gets 4 by 4 here, then 2 inputs and 4 outputs,
    // and without high speed 2 by 2.
    if (product.has(ProductTrait::FirmwareCountsFourByFour)) mForcedInputChannels = mForcedOutputChannels = 4;
    if (product.has(ProductTrait::FourFirmwareInputsAreTwo) && mForcedInputChannels == 4) mForcedInputChannels = 2;
    if (!isHighSpeed()) {
        if (mForcedInputChannels > 2) mForcedInputChannels = 2;
        if (mForcedOutputChannels > 2) mForcedOutputChannels = 2;
    }
}
