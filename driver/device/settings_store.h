// Registry persistence of a device's settings: the stream format, the
// performance mode, the device-mode values and the two routing maps under the
// driver's Parameters key, and the name and "Version" gate of the per-device
// mixer-layout key below it.
//
// The key paths are absolute (the driver's Parameters key is
// kParametersKeyPath of driver_entry.h).
// Callers: device set-up (load), RKDevice::saveSettings (save), both under
// the kernel device's dispatch mutex. Registry access runs at PASSIVE_LEVEL
// only: above it these routines do nothing at all. Values that cannot be read
// take their defaults and values that cannot be written are skipped; the
// registry helpers log both.
#pragma once

#include "common/device_settings.h"
#include "common/mixer_control_layout.h"
#include "driver/frame/ke_string.h"
#include "platform/kernel/wdm.h"

// The "Version" that this driver writes into a per-device mixer-layout key;
// a key with any other value (or none) is ignored whole.
inline constexpr ULONG kMixerLayoutVersion = 2096400;

// Reads the settings in the stored order (Frequency, OutChannels, InChannels,
// OutResolution, InResolution, PerformanceMode, BufferSize, Configuration,
// the device-mode values, the routing), each with its default, then runs
// deviceSettingsUpdate. A stored mode outside 1 to 6 is kept (it computes as
// mode 4); a routing entry outside 0 to 31 takes the identity entry. Without
// a key path only deviceSettingsUpdate runs. Fields that are not stored (the
// reserved word and the measured digital-input rate) are left alone.
void deviceSettingsLoad(DeviceSettings& settings, const WCHAR* parametersKeyPath, const DeviceSpecific& devSpec,
                        RoutingMap& inputMap, RoutingMap& outputMap);

// Runs deviceSettingsUpdate, then writes Frequency, InChannels, InResolution,
// OutChannels, OutResolution, PerformanceMode, BufferSize, Configuration, the
// device-mode values and the routing. The other geometry words are not
// stored. Without a key path only deviceSettingsUpdate runs.
void deviceSettingsSave(DeviceSettings& settings, const WCHAR* parametersKeyPath, const DeviceSpecific& devSpec,
                        const RoutingMap& inputMap, const RoutingMap& outputMap);

// The device-mode values under the key: "ClockSource" (through
// setClockSource), "USB1Mode", "DigitalOutMode", "DigitalOutSelector",
// "KH5K_WVALUE" and "KH5K_WINDEX" (low 16 bits). Load defaults: 0, except
// KH5K_WINDEX 12.
void deviceModeSettingsLoad(DeviceModeSettings& mode, const WCHAR* keyPath);
void deviceModeSettingsSave(const DeviceModeSettings& mode, const WCHAR* keyPath);

// The per-device mixer-layout key: the Parameters path with its trailing
// backslash, then "_", the vendor id, "_" and the product id in upper-case
// hexadecimal without leading zeros ("...\Parameters\_B5A_101"). Allocates
// `path` (the caller frees it); false, with nothing held, when the
// allocation fails or the name does not fit.
bool mixerLayoutKeyPath(KeUnicodeString& path, const WCHAR* parametersKeyPathWithBackslash, USHORT vendorId,
                        USHORT productId);
// True when the key's "Version" is kMixerLayoutVersion; false when it is
// missing, different, or the call is above PASSIVE_LEVEL.
bool mixerLayoutVersionMatches(const WCHAR* deviceKeyPath);
// Writes "Version" = kMixerLayoutVersion, the first value of every save.
void mixerLayoutWriteVersion(const WCHAR* deviceKeyPath);

// The per-device mixer control layout under its key (mixerLayoutKeyPath of
// the Parameters path with its trailing backslash): the selections, the
// monitoring and routing words, and per control of each group ("Out", "In",
// "Monitor", controls 0 to 7) its mute, NotGang and eight current volumes.
// A load first sets the layout's loaded-from-registry word, and clears it
// again and reads nothing more when "Version" is missing or different;
// missing values read as 0. A save writes "Version" first and then every
// value. Only the values named are touched: names, counts, units and ranges
// are the driver's.
void mixerLayoutLoad(MixerControlLayout& layout, const WCHAR* parametersKeyPathWithBackslash, USHORT vendorId,
                     USHORT productId);
void mixerLayoutSave(const MixerControlLayout& layout, const WCHAR* parametersKeyPathWithBackslash, USHORT vendorId,
                     USHORT productId);
// One control entry under the device's key: prefix and index, then "Mute"
// (loads as 1 only when the stored value is exactly 1), "NotGang" and
// "Volume" with the channel 0 to 7 (the signed value, sign-extended).
void mixerControlLoad(MixerControl& control, const WCHAR* deviceKeyPath, const WCHAR* prefix, ULONG index);
void mixerControlSave(const MixerControl& control, const WCHAR* deviceKeyPath, const WCHAR* prefix, ULONG index);

// Bytes of a KM2xx mixer image stored as REG_BINARY under Parameters.
inline constexpr ULONG kMixerImageBytes = 1376;
// The Parameters value that holds the connected model's mixer image:
// "KM246_BIN", "KM810_BIN", "KH500_BIN" or "KM212_BIN"; null for every other
// device, which stores no image.
const WCHAR* mixerImageValueName(const DeviceSpecific& devSpec);
