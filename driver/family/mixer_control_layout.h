// The per-device mixer control layout at work: building it from the
// product's row (mixer_layout_table.h) and the device's current values, and
// applying a requested layout against the current one with USB Audio Class
// 1.0 feature-unit and selector-unit requests and the products' vendor
// requests.
//
// Callers: configuration done (build, then apply the stored layout) and
// RKDevice::setMixerLayout (RKIOCTL_SET_MIXER_LAYOUT), at PASSIVE_LEVEL under
// the kernel device's dispatch mutex. Every request goes through
// deviceRequest with five retries, recipient interface, and is repeated up to
// kMixerRequestRepeats times until one succeeds; a read that never succeeds
// leaves its field as it was, and a write that never succeeds is given up
// silently.
//
// Trust: the current layout is the driver's own. A requested layout comes
// from a client: its names, counts, presence flags, unit ids and channel
// numbers are replaced by the current layout's before anything is sent, a
// one-hot selection naming a control beyond the group is put back, and an
// invalid digital-input selection is put back.
#pragma once

#include "common/mixer_control_layout.h"
#include "platform/kernel/wdm.h"

class RKKernelDevice;

inline constexpr int kMixerRequestRepeats = 100;

// Zeroes the layout and fills it for the device from its product's row,
// reading the current values; a device without a row keeps an all-zero
// layout.
void buildMixerControlLayout(RKKernelDevice* kernelDevice, USHORT vendorId, USHORT productId,
                             MixerControlLayout& layout);

// Applies `requested` against `current` (both the device's; `requested` is
// changed in place to what was applied). `changed`: something differs;
// `restart`: the device must be restarted for it. Returns changed or restart.
bool applyMixerControlLayout(RKKernelDevice* kernelDevice, USHORT vendorId, USHORT productId,
                             const MixerControlLayout& current, MixerControlLayout& requested, bool& changed,
                             bool& restart);

// One control entry: name, channels, first channel and the units; volume
// present when the volume wIndex is not 0 (then read), mute present when the
// mute wIndex is not 0 (then read).
void mixerInitControl(RKKernelDevice* kernelDevice, MixerControl& control, const char* name, int16_t channels,
                      int16_t firstChannel, USHORT volumeIndex, USHORT muteIndex);
// GET_CUR, GET_MIN and GET_MAX of each channel's volume (the master channel
// for a count of -1) into the triples.
void mixerReadVolume(RKKernelDevice* kernelDevice, MixerControl& control);
// GET_CUR of the mute (master channel) into the mute value.
void mixerReadMute(RKKernelDevice* kernelDevice, MixerControl& control);
// GET_CUR of the selector unit: an answer n of 1 to 8 becomes the one-hot
// selection 1 << (n - 1), anything else 0. A read that never succeeds
// leaves the selection as it was.
void mixerReadSelector(RKKernelDevice* kernelDevice, USHORT selectorIndex, uint8_t& selection);
// Writes the requested control's mute (when changed or forced) and every
// volume (always) and reports a difference in `changed`. The requested
// control carries the current one's structure.
void mixerWriteControl(RKKernelDevice* kernelDevice, const MixerControl& current, const MixerControl& requested,
                       bool& changed, bool force);
// One group: the structure from the current group, then the writes its mode
// asks for.
void mixerApplyGroup(RKKernelDevice* kernelDevice, const MixerControlGroup& current, MixerControlGroup& requested,
                     bool& changed, bool& restart);
// The digital-input selector: a valid new selection is a change (and a
// restart on the docking product); an invalid one is put back.
void mixerApplySelector(USHORT vendorId, USHORT productId, const MixerControlLayout& current,
                        MixerControlLayout& requested, bool& changed, bool& restart);
// Width 0: only 0; 1 to 7: below 2^width; 8: any; other widths: none.
bool mixerSelectorValueValid(uint32_t width, uint32_t value);

// The selector input (1 to count) that a one-hot selection names; 0 for no
// selection, more than one bit, or a bit at or beyond the group's count.
uint32_t mixerSelectedInput(uint32_t count, uint8_t selection);
// True for a one-hot selection whose bit lies at or beyond the group's count.
bool mixerSelectionOutOfRange(uint32_t count, uint8_t selection);
