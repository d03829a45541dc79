// DeviceSettings: the one settings record of a device — the performance mode
// with its buffer geometry, the stream format clients asked for, and the
// device-mode tail. The record is copied whole to clients
// (RKIOCTL_GET_STREAM_FORMAT), so its 76-byte layout is fixed. The driver's
// RKDevice owns one and changes it under the kernel device's dispatch mutex;
// the real-time service reads the geometry words without a lock. The ASIO
// library and the control panel read the record the driver reports and use
// the geometry and device-mode routines from this same source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "common/buffer_geometry.h"
#include "common/device_specific.h"
#include "common/stream_format.h"

// The stereo-mix word {wValue, wIndex} sent with VENDOR_REQ_STEREO_MIX; the
// registry names of its halves are "KH5K_WVALUE" and "KH5K_WINDEX".
struct StereoMixWord {
    uint16_t wValue = 12;  // KH5K_WVALUE
    uint16_t wIndex = 12;  // KH5K_WINDEX
};

struct DeviceModeSettings {
    uint32_t mReserved;            // never written by the settings code
    uint32_t mDigitalInputRate;    // rate locked on the digital input; 0 when none
    uint32_t USB1Mode;             // 0 or 1
    uint32_t DigitalOutMode;       // 0 consumer, 1 professional S/PDIF channel status
    uint32_t DigitalOutSelector;   // digital output source
    StereoMixWord mStereoMixWord;  // KH5K_WVALUE, KH5K_WINDEX
    uint32_t ClockSource;          // 0 or 1

    // The reset values; the reserved word is left as it is.
    void setDefaults();
    // USB1Mode and DigitalOutMode above 1 become 0; a fixed-clock device gets
    // ClockSource and USB1Mode 0.
    void validate(const DeviceSpecific& devSpec);
    // A value above 1 becomes 0.
    void setClockSource(uint32_t value);
};

struct DeviceSettings {
    uint32_t PerformanceMode;         // 1 to 6 (unchecked here)
    uint32_t OutputWriteOffset;       // the geometry words, see BufferGeometry
    uint32_t BufferSize;
    uint32_t PeriodCount;
    uint32_t InputLatency;
    uint32_t OutputLatency;
    StreamFormat mStreamFormat;       // its Frequency is the geometry's rate word
    DeviceModeSettings mDeviceModeSettings;

    uint32_t getPerformanceMode() const { return PerformanceMode; }
    // Stores the mode unchecked; RKDevice::setPerformanceMode checks 1 to 6.
    void setPerformanceMode(uint32_t mode) { PerformanceMode = mode; }

    // The first 28 bytes as a BufferGeometry, and back (the rate word is the
    // stream format's and is not written by setGeometry).
    BufferGeometry geometry() const;
    void setGeometry(const BufferGeometry& geometry);

    // Whether `other` differs in the buffer frames; in the input or output
    // latency; in the input or output channel count.
    bool bufferSizeDiffers(const DeviceSettings& other) const { return BufferSize != other.BufferSize; }
    bool latenciesDiffer(const DeviceSettings& other) const {
        return InputLatency != other.InputLatency || OutputLatency != other.OutputLatency;
    }
    bool channelsDiffer(const DeviceSettings& other) const {
        return mStreamFormat.InChannels != other.mStreamFormat.InChannels ||
               mStreamFormat.OutChannels != other.mStreamFormat.OutChannels;
    }
};

static_assert(std::is_standard_layout_v<StereoMixWord> && std::is_trivially_copyable_v<StereoMixWord>);
static_assert(sizeof(StereoMixWord) == 4);
static_assert(offsetof(StereoMixWord, wValue) == 0 && offsetof(StereoMixWord, wIndex) == 2);

static_assert(std::is_standard_layout_v<DeviceModeSettings> && std::is_trivially_copyable_v<DeviceModeSettings>);
static_assert(sizeof(DeviceModeSettings) == 28);
static_assert(offsetof(DeviceModeSettings, mReserved) == 0);
static_assert(offsetof(DeviceModeSettings, mDigitalInputRate) == 4);
static_assert(offsetof(DeviceModeSettings, USB1Mode) == 8);
static_assert(offsetof(DeviceModeSettings, DigitalOutMode) == 12);
static_assert(offsetof(DeviceModeSettings, DigitalOutSelector) == 16);
static_assert(offsetof(DeviceModeSettings, mStereoMixWord) == 20);
static_assert(offsetof(DeviceModeSettings, ClockSource) == 24);

static_assert(std::is_standard_layout_v<DeviceSettings> && std::is_trivially_copyable_v<DeviceSettings>);
static_assert(sizeof(DeviceSettings) == 76);
static_assert(offsetof(DeviceSettings, PerformanceMode) == 0);
static_assert(offsetof(DeviceSettings, OutputWriteOffset) == 4);
static_assert(offsetof(DeviceSettings, BufferSize) == 8);
static_assert(offsetof(DeviceSettings, PeriodCount) == 12);
static_assert(offsetof(DeviceSettings, InputLatency) == 16);
static_assert(offsetof(DeviceSettings, OutputLatency) == 20);
static_assert(offsetof(DeviceSettings, mStreamFormat) == 24);
static_assert(offsetof(DeviceSettings, mStreamFormat) + offsetof(StreamFormat, Frequency) ==
              offsetof(BufferGeometry, Frequency));
static_assert(offsetof(DeviceSettings, mDeviceModeSettings) == 48);

// The defaults of a device without stored settings; the same values are the
// registry defaults of a load.
inline constexpr uint32_t kDefaultFrequency = 44100;
inline constexpr uint32_t kDefaultChannels = 2;
inline constexpr uint32_t kDefaultResolution = 16;
inline constexpr uint32_t kDefaultConfiguration = 0;
// Geometry words before the first computation.
inline constexpr uint32_t kInitialWriteOffset = 953;
inline constexpr uint32_t kInitialBufferSize = 256;

// Entries of each channel post-processor's routing map; entry i names the
// source channel of channel i.
inline constexpr size_t kRoutingEntries = 32;
using RoutingMap = int32_t[kRoutingEntries];

// Bytes of the per-device mixer control layout that follows the settings in
// RKDevice.
inline constexpr size_t kMixerControlLayoutBytes = 3844;

// The geometry of the device's family (see buffer_geometry.h) written into
// the settings' geometry words; mode and rate are not changed.
void computeBufferGeometry(DeviceSettings& settings, const DeviceSpecific& devSpec);

// The identity routing entry i.
inline int32_t defaultRoutingEntry(size_t i) { return static_cast<int32_t>(i); }

// Defaults for a device that has no stored settings yet: 44100 Hz, 2 x 16
// bits each way, mode 4, configuration 0, device-mode defaults, identity
// routing, then deviceSettingsUpdate. Logs "deviceSettingsSetDefaults\n".
void deviceSettingsSetDefaults(DeviceSettings& settings, const DeviceSpecific& devSpec, RoutingMap& inputMap,
                               RoutingMap& outputMap);

// Device set-up: logs "deviceSettingsInit\n", applies the defaults and
// zeroes the mixer control layout that the caller keeps beside the record
// (the whole span: kMixerControlLayoutBytes in RKDevice).
void deviceSettingsInit(DeviceSettings& settings, const DeviceSpecific& devSpec, RoutingMap& inputMap,
                        RoutingMap& outputMap, std::span<std::byte> mixerControlLayout);

// Runs after every load and before every save: the fixed format of the
// products that have one, the geometry, the device-mode validation.
void deviceSettingsUpdate(DeviceSettings& settings, const DeviceSpecific& devSpec);

