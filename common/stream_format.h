// StreamFormat: the format a client asks for and the device runs. It is the
// 24-byte record that a client sends to set a format (RKIOCTL_SET_STREAM_FORMAT),
// that the audio-adapter child exchanges, and that lies at byte 24 of
// DeviceSettings; its layout is fixed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

struct StreamFormat {
    uint32_t Frequency;       // sample rate in Hz; also the rate word of BufferGeometry
    uint32_t InChannels;      // 0: the input direction is not used
    uint32_t OutChannels;     // 0: the output direction is not used
    uint32_t InResolution;    // bits per input sample
    uint32_t OutResolution;   // bits per output sample
    uint32_t uConfiguration;  // configuration index (registry value "Configuration")
};

static_assert(std::is_standard_layout_v<StreamFormat> && std::is_trivially_copyable_v<StreamFormat>);
static_assert(sizeof(StreamFormat) == 24);
static_assert(offsetof(StreamFormat, Frequency) == 0);
static_assert(offsetof(StreamFormat, InChannels) == 4);
static_assert(offsetof(StreamFormat, OutChannels) == 8);
static_assert(offsetof(StreamFormat, InResolution) == 12);
static_assert(offsetof(StreamFormat, OutResolution) == 16);
static_assert(offsetof(StreamFormat, uConfiguration) == 20);
