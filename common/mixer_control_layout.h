// MixerControlLayout: the per-device mixer control layout of the
// class-compliant devices whose mixer the driver drives itself: an output,
// an input and a monitor group of up to eight controls each (volume and
// mute), a digital-input (sync) source selector and the input-monitoring and
// routing switches. The driver builds and owns one per device (RKDevice);
// control clients read it (RKIOCTL_GET_MIXER_LAYOUT) and send a changed copy
// (RKIOCTL_SET_MIXER_LAYOUT), and the ASIO library reads it for input
// monitoring, so the byte layout is fixed and checked below. Volumes are in
// the USB Audio Class unit (1/256 dB, signed 16-bit); unit fields are wIndex
// values (unit id << 8, interface 0).
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

inline constexpr int kMixerControlsPerGroup = 8;
inline constexpr int kMixerChannelsPerControl = 8;
inline constexpr int kMixerSyncSources = 8;
inline constexpr size_t kMixerNameBytes = 64;
// The channel count of a control that has the master channel only.
inline constexpr int16_t kMixerMasterOnly = -1;

struct MixerVolumeRange {
    int16_t minimum;
    int16_t current;  // "Volume" and the channel number in the registry
    int16_t maximum;
};

struct MixerControl {
    char name[kMixerNameBytes];  // zero-terminated
    // -1: the master control (channel 0) only; 0: no volume; 1 to 8 channels.
    int16_t channels;
    // Channel n of the control is feature-unit channel first + n + 1.
    int16_t firstChannel;
    uint32_t mutePresent;
    uint16_t muteIndex;
    uint8_t muteValue;  // "Mute"
    uint8_t reserved0;
    uint32_t volumePresent;
    uint32_t notGang;  // "NotGang": stored only; a change of it counts as a change
    uint16_t volumeIndex;
    MixerVolumeRange volumes[kMixerChannelsPerControl];
    uint16_t reserved1;
};

struct MixerControlGroup {
    uint32_t count;        // 0 to 8
    uint32_t independent;  // 1: every control is written; 0: only the selected one
    uint16_t selectorIndex;  // selector unit wIndex; 0 = none
    uint8_t selection;     // one-hot: bit k selects control k (selector input k + 1)
    uint8_t reserved;
    MixerControl controls[kMixerControlsPerGroup];
};

struct MixerControlLayout {
    MixerControlGroup output;   // "OutSelection"
    MixerControlGroup input;    // "InSelection"
    uint32_t syncSourceCount;   // 0 to 8
    uint8_t syncSelection;      // one-hot, "SyncSelection"
    char syncNames[kMixerSyncSources][kMixerNameBytes];
    uint8_t reserved0[3];
    MixerControlGroup monitor;  // "MonitorSelection"
    uint32_t monitoringSwitch;  // the device has an input-monitoring switch
    uint32_t monitoringAsioControlled;  // "InputMonitoringASIOControlled"
    uint8_t monitoringOn;               // "InputMonitoringOn"
    uint8_t reserved1[3];
    uint32_t routingAccess;     // "RoutingAccess"
    uint32_t loadedFromRegistry;
    // 1 when applying the record restarted the device.
    uint32_t result;
};

static_assert(std::is_standard_layout_v<MixerVolumeRange> && std::is_trivially_copyable_v<MixerVolumeRange>);
static_assert(sizeof(MixerVolumeRange) == 6);

static_assert(std::is_standard_layout_v<MixerControl> && std::is_trivially_copyable_v<MixerControl>);
static_assert(sizeof(MixerControl) == 136);
static_assert(offsetof(MixerControl, channels) == 64);
static_assert(offsetof(MixerControl, firstChannel) == 66);
static_assert(offsetof(MixerControl, mutePresent) == 68);
static_assert(offsetof(MixerControl, muteIndex) == 72);
static_assert(offsetof(MixerControl, muteValue) == 74);
static_assert(offsetof(MixerControl, volumePresent) == 76);
static_assert(offsetof(MixerControl, notGang) == 80);
static_assert(offsetof(MixerControl, volumeIndex) == 84);
static_assert(offsetof(MixerControl, volumes) == 86);
static_assert(offsetof(MixerControl, reserved1) == 134);

static_assert(std::is_standard_layout_v<MixerControlGroup> && std::is_trivially_copyable_v<MixerControlGroup>);
static_assert(sizeof(MixerControlGroup) == 1100);
static_assert(offsetof(MixerControlGroup, independent) == 4);
static_assert(offsetof(MixerControlGroup, selectorIndex) == 8);
static_assert(offsetof(MixerControlGroup, selection) == 10);
static_assert(offsetof(MixerControlGroup, controls) == 12);

static_assert(std::is_standard_layout_v<MixerControlLayout> && std::is_trivially_copyable_v<MixerControlLayout>);
static_assert(sizeof(MixerControlLayout) == 3844);
static_assert(offsetof(MixerControlLayout, input) == 1100);
static_assert(offsetof(MixerControlLayout, syncSourceCount) == 2200);
static_assert(offsetof(MixerControlLayout, syncSelection) == 2204);
static_assert(offsetof(MixerControlLayout, syncNames) == 2205);
static_assert(offsetof(MixerControlLayout, reserved0) == 2717);
static_assert(offsetof(MixerControlLayout, monitor) == 2720);
static_assert(offsetof(MixerControlLayout, monitoringSwitch) == 3820);
static_assert(offsetof(MixerControlLayout, monitoringAsioControlled) == 3824);
static_assert(offsetof(MixerControlLayout, monitoringOn) == 3828);
static_assert(offsetof(MixerControlLayout, routingAccess) == 3832);
static_assert(offsetof(MixerControlLayout, loadedFromRegistry) == 3836);
static_assert(offsetof(MixerControlLayout, result) == 3840);
