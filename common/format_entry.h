// One supported stream format of a product, as the generic commands
// ELU_GetFormatCount and ELU_GetFormat report them: rate, then channels and
// bits of each direction. The driver's device object keeps a list of at most
// kMaxFormatEntries, filled once the descriptors are read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

struct FormatEntry {
    uint32_t rate;
    uint32_t inChannels;
    uint32_t inResolution;
    uint32_t outChannels;
    uint32_t outResolution;
};

inline constexpr uint32_t kMaxFormatEntries = 32;

static_assert(std::is_standard_layout_v<FormatEntry> && std::is_trivially_copyable_v<FormatEntry>);
static_assert(sizeof(FormatEntry) == 20);
static_assert(offsetof(FormatEntry, inChannels) == 4);
static_assert(offsetof(FormatEntry, inResolution) == 8);
static_assert(offsetof(FormatEntry, outChannels) == 12);
static_assert(offsetof(FormatEntry, outResolution) == 16);
