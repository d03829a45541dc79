// The device capability record: what the product traits decide about one
// device, filled from its identity. The driver keeps one per device object
// (`mDeviceSpecific`); the ASIO library and the control panel build their own
// from the identity the driver reports, for the buffer geometry.
//
// A plain 44-byte record with no virtual operations. Flags are bytes of 0 or 1.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/product_traits.h"
#include "common/rk_device_id.h"

struct DeviceSpecific {
    uint16_t mVendorId;
    uint16_t mProductId;
    uint16_t mRelease;
    uint8_t mHighSpeed;
    uint8_t mTrait[3];               // reported to clients by index; no product sets index 2
    uint8_t m192kDigitalInput;       // a measured digital-input rate of 192000 is accepted
    uint8_t mReserved;
    uint8_t mRequiresHighSpeed;      // full speed is a hardware failure (STATUS_NOT_SUPPORTED)
    uint8_t mFixedClock;             // ClockSource and USB1Mode are forced to 0
    uint8_t mMonoToStereoInput;      // one-channel input formats are presented as two
    uint8_t mPad0;
    uint32_t mMilliSecsWaitAfterConfigInitial;  // after the first select configuration of a start
    uint32_t mMilliSecsWaitAfterConfig;         // after every select configuration; no product sets it
    uint32_t mCodecCount;            // WM8776 codecs whose registers the driver keeps (0 or 2)
    uint32_t mUac2ClockId;           // clock entity of the UAC2 rate requests; 0 without one
    uint8_t mHideMidiInterface;      // no MIDI child device
    uint8_t mPad1[3];
    uint32_t mForcedInputChannels;   // from the firmware, 0 = none; at most 32
    uint32_t mForcedOutputChannels;  // from the firmware, 0 = none; at most 16

    static constexpr uint32_t kMaxForcedInputs = 32;
    static constexpr uint32_t kMaxForcedOutputs = 16;

    void clear();
    // Zeroes the record, stores the identity and applies the product rules.
    void initDevSpec(uint16_t vendorId, uint16_t productId, uint16_t release);
    // The bus reported high speed at device start; also sets the UAC2 clock id.
    void setHighSpeed();
    // Channel counts that the firmware reports (or, in the control panel, the
    // current stream counts), with the product limits applied.
    void setChannelCounts(uint32_t inputChannels, uint32_t outputChannels);

    uint32_t getInputChannels() const { return mForcedInputChannels; }
    uint32_t getOutputChannels() const { return mForcedOutputChannels; }
    bool isHighSpeed() const { return mHighSpeed != 0; }
    RKDeviceId id() const { return RKDeviceId{mVendorId, mProductId, mRelease}; }

    // Vendor and product equal, and the release too unless kAnyRelease is given.
    bool isDevice(uint16_t vendorId, uint16_t productId, uint16_t release = kAnyRelease) const {
        return id().isDevice(vendorId, productId, release);
    }
    bool isDevice(const ProductKey& key) const { return id().is(key); }
    bool isBulkStreamingDevice() const { return isBulkStreamingProduct(id(), isHighSpeed()); }
    bool isMixedIsoBulkDevice() const { return isMixedIsoBulkProduct(id(), isHighSpeed()); }
    bool isFirmwareProtocolDevice() const { return isFirmwareProtocolProduct(id()); }
};
static_assert(sizeof(DeviceSpecific) == 44);
static_assert(offsetof(DeviceSpecific, mHighSpeed) == 6);
static_assert(offsetof(DeviceSpecific, mTrait) == 7);
static_assert(offsetof(DeviceSpecific, m192kDigitalInput) == 10);
static_assert(offsetof(DeviceSpecific, mRequiresHighSpeed) == 12);
static_assert(offsetof(DeviceSpecific, mMonoToStereoInput) == 14);
static_assert(offsetof(DeviceSpecific, mMilliSecsWaitAfterConfigInitial) == 16);
static_assert(offsetof(DeviceSpecific, mMilliSecsWaitAfterConfig) == 20);
static_assert(offsetof(DeviceSpecific, mCodecCount) == 24);
static_assert(offsetof(DeviceSpecific, mUac2ClockId) == 28);
static_assert(offsetof(DeviceSpecific, mHideMidiInterface) == 32);
static_assert(offsetof(DeviceSpecific, mForcedInputChannels) == 36);
static_assert(offsetof(DeviceSpecific, mForcedOutputChannels) == 40);
