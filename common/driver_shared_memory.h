// The head of the driver's shared memory RkDriverSM: the part that the driver
// maps, read-only, into a client's process on LUIOCTL_MAP_SHARED_MEMORY. It
// holds the interface version and the driver's input sample ring; the
// driver alone writes it. Nothing of the driver's kernel-only state lies in
// these pages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "common/audio_sm.h"
#include "common/control_interface.h"

struct RkDriverSMHead {
    uint32_t version;   // RK_INTERFACE_VERSION
    uint32_t reserved;  // 0
    AudioSM input;      // the driver's input ring
};
static_assert(std::is_standard_layout_v<RkDriverSMHead> && std::is_trivially_copyable_v<RkDriverSMHead>);
static_assert(offsetof(RkDriverSMHead, version) == 0);
static_assert(offsetof(RkDriverSMHead, reserved) == 4);
static_assert(offsetof(RkDriverSMHead, input) == 8);
static_assert(sizeof(RkDriverSMHead) == 528576);

// mParam2 of LUIOCTL_MAP_SHARED_MEMORY: the whole head, nothing more.
constexpr uint32_t RK_DRIVER_SM_MAPPED_BYTES = sizeof(RkDriverSMHead);
