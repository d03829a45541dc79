/*
 * Turns a product's table row into a mixer layout holding the device's current values, and sends
 * the differences in a requested layout back as control requests. Building zeroes the layout,
 * fills the output, input and monitor groups through mixerInitControl, which reads volumes and
 * mutes, then runs the row's finishing step. Applying first copies the driver-owned fields into
 * the request, because the later writes take unit and channel numbers from it, then handles the
 * product switches, the three groups and last the digital-input selection. Requests funnel through
 * mixerRequest, and a failed write is not reported: `changed` speaks of differing values, not of
 * delivery.
 */
#include "driver/family/mixer_control_layout.h"

#include <bit>
#include <cstring>

#include "common/alternate_search.h"
#include "common/product_catalogue.h"
#include "common/product_table.h"
#include "driver/device/rk_device.h"
#include "driver/device/usb_control.h"
#include "driver/family/mixer_layout_table.h"
#include "driver/frame/kernel_device.h"

// The size is fixed by a constant elsewhere, so adding or widening a field stops the build here
// until the two agree.
static_assert(sizeof(MixerControlLayout) == kMixerControlLayoutBytes);

namespace {

// USB Audio Class 1.0 requests and feature-unit control selectors.
constexpr UCHAR kSetCur = 0x01;
// The read codes have bit 7 set: GET_CUR is SET_CUR with 0x80 added.
constexpr UCHAR kGetCur = 0x81;
constexpr UCHAR kGetMin = 0x82;
constexpr UCHAR kGetMax = 0x83;
// The selector sits in the high byte of wValue and the channel in the low byte, where 0 is the
// master channel and real channels count from 1. The volume of channel 2 is thus 0x0202.
constexpr USHORT kMuteControl = 0x0100;    // mute, master channel
constexpr USHORT kVolumeControl = 0x0200;  // volume, master channel
constexpr USHORT kSelectorValue = 0;

// The input-monitoring and routing switches of the products that have them.
constexpr UCHAR kVendorSwitchRequest = 0x01;
constexpr UCHAR kVendorSwitchRead = 0x81;
constexpr USHORT kMonitoringReadIndex = 1;
// Shared by two kinds of product: one sends on and off to this index as data 1 and 0, the other
// uses it for on and index 1 for off.
constexpr USHORT kMonitoringOnIndex = 3;
constexpr USHORT kV30MonitoringOffIndex = 1;
constexpr USHORT kV30RoutingOnIndex = 4;
constexpr USHORT kV30RoutingOffIndex = 2;
// A class request's wIndex has the unit in the high byte and the interface in the low byte, so
// this is unit 6 on interface 0.
constexpr USHORT kV06MonitoringMuteIndex = 0x0600;

// The layout goes by vendor and product id; the product rows it asks do not
// depend on the release.
bool hasTrait(USHORT vendorId, USHORT productId, ProductTrait trait) {
    return hasProductTrait(RKDeviceId{vendorId, productId, 0}, trait);
}

// One request, repeated until it succeeds. A request that cannot be sent at
// all (bad arguments, wrong level, the device gone) is not repeated.
bool mixerRequest(RKKernelDevice* kd, UCHAR direction, UCHAR type, UCHAR request, USHORT value, USHORT index,
                  void* data, ULONG length) {
    // Success is judged by the status, not by the number of bytes moved, so readers must fill
    // their buffer with a usable value beforehand. The length is set anew for each attempt because
    // deviceRequest receives its address.
    for (int attempt = 0; attempt < kMixerRequestRepeats; ++attempt) {
        ULONG moved = length;
        const NTSTATUS status = deviceRequest(kd, direction, type, kRecipientInterface, request, value, index, data,
                                              &moved, false, kDefaultRequestRetries, false);
        if (NT_SUCCESS(status)) return true;
        if (status == STATUS_INVALID_PARAMETER || status == STATUS_INVALID_LEVEL ||
            status == STATUS_DEVICE_NOT_CONNECTED)
            return false;
    }
    return false;
}

// A class GET_x into the field; bytes the device does not send keep the
// field's old value, and a read that never succeeds leaves it whole.
template <class T>
void classRead(RKKernelDevice* kd, UCHAR request, USHORT value, USHORT index, T& field) {
    // Reading into a copy keeps failed attempts away from the field. Since the copy starts with
    // the old value, a one-byte answer to a two-byte volume replaces just the low byte.
    T read = field;
    if (mixerRequest(kd, kRequestDeviceToHost, kRequestTypeClass, request, value, index, &read, sizeof read))
        field = read;
}

// The type of the data sets the transfer length, so callers name it: UCHAR for mutes and
// selectors, int16_t for volumes. The outcome is dropped.
template <class T>
void classWrite(RKKernelDevice* kd, USHORT value, USHORT index, T data) {
    mixerRequest(kd, kRequestHostToDevice, kRequestTypeClass, kSetCur, value, index, &data, sizeof data);
}

// The index names the switch and the data byte its state; wValue stays 0.
void vendorWrite(RKKernelDevice* kd, USHORT index, UCHAR data) {
    mixerRequest(kd, kRequestHostToDevice, kRequestTypeVendor, kVendorSwitchRequest, 0, index, &data, sizeof data);
}

// The feature-unit volume wValue of channel n of the control.
USHORT volumeValue(const MixerControl& control, int n) {
    // The added 1 skips the master channel. For a control with first channel 1, n = 0 gives 0x0200
    // + 1 + 0 + 1 = 0x0202, the unit's second channel.
    if (control.channels == kMixerMasterOnly) return kVolumeControl;
    return static_cast<USHORT>(kVolumeControl + control.firstChannel + n + 1);
}

// The channels whose volumes a control has: 1 for the master control.
int volumeChannels(const MixerControl& control) {
    if (control.channels == kMixerMasterOnly) return 1;
    // No channels, or a negative count other than the master marker, means no volume requests. The
    // cap below keeps loops inside the control's volume array.
    if (control.channels <= 0) return 0;
    return control.channels < kMixerChannelsPerControl ? control.channels : kMixerChannelsPerControl;
}

// Cuts the count to the array size, so an index below the result is valid in `controls`.
uint32_t groupCount(const MixerControlGroup& group) {
    return group.count < kMixerControlsPerGroup ? group.count : kMixerControlsPerGroup;
}

// Clearing the whole field removes the tail of a longer old name and supplies the terminator,
// since the loop stops one byte short of the end. A null source gives an empty name.
void copyName(char (&destination)[kMixerNameBytes], const char* source) {
    memset(destination, 0, sizeof destination);
    for (size_t i = 0; source && source[i] && i + 1 < sizeof destination; ++i) destination[i] = source[i];
}

// What a client cannot change: everything that says what the group is and
// where its controls lie.
void takeStructure(const MixerControlGroup& current, MixerControlGroup& requested) {
    // finishLayout passes one group as both arguments; copying a name onto itself with memcpy
    // would be undefined behaviour.
    if (&current == &requested) return;
    requested.count = current.count;
    requested.independent = current.independent;
    requested.selectorIndex = current.selectorIndex;
    // The loop covers the unused slots too, not just the first `count`. Selection, notGang, mute
    // values and current volumes stay as requested, since those are what a client may change.
    for (int i = 0; i < kMixerControlsPerGroup; ++i) {
        const MixerControl& from = current.controls[i];
        MixerControl& to = requested.controls[i];
        memcpy(to.name, from.name, sizeof to.name);
        to.channels = from.channels;
        // The first channel decides which feature-unit channel a write
        // reaches, so it is the driver's too.
        to.firstChannel = from.firstChannel;
        to.mutePresent = from.mutePresent;
        to.muteIndex = from.muteIndex;
        to.volumePresent = from.volumePresent;
        to.volumeIndex = from.volumeIndex;
    }
}

// A group of kind None keeps the zeros from buildMixerControlLayout, and a count of 0 makes
// mixerApplyGroup skip it later.
void fillGroup(RKKernelDevice* kd, MixerControlGroup& group, const MixerGroupRow& row) {
    if (row.kind == MixerGroupKind::None) return;
    uint32_t count = 0;
    for (const MixerControlRow& control : row.controls) {
        if (!control.name) break;
        // Shifting turns a unit into a wIndex on interface 0: unit 10 becomes 0x0A00. Unit 0 stays
        // 0, which mixerInitControl takes as an absent control.
        mixerInitControl(kd, group.controls[count++], control.name, control.channels, control.firstChannel,
                         static_cast<USHORT>(control.volumeUnit << 8), static_cast<USHORT>(control.muteUnit << 8));
    }
    group.count = count;
    if (row.kind == MixerGroupKind::Independent) {
        group.independent = 1;
        group.selectorIndex = 0;
        return;
    }
    group.independent = 0;
    group.selectorIndex = static_cast<USHORT>(row.selectorUnit << 8);
    // Without a unit, or when the row does not ask for the read, the selection stays 0 until a
    // finishing step or a request sets it.
    if (row.readSelection && group.selectorIndex) mixerReadSelector(kd, group.selectorIndex, group.selection);
}

void finishLayout(RKKernelDevice* kd, MixerControlLayout& layout, MixerLayoutFinish finish) {
    switch (finish) {
    case MixerLayoutFinish::None:
        return;
    case MixerLayoutFinish::SelectLineAndApply: {
        constexpr int kLine = 1;
        layout.input.selection = 1u << kLine;
        // A volume of 0 is 0 dB in this class.
        layout.input.controls[kLine].volumes[0].current = 0;
        layout.input.controls[kLine].volumes[1].current = 0;
        bool changed = false;
        bool restart = false;
        // The group is compared with itself, so nothing differs; the forced write behind the
        // selector sends the mute regardless. With the V34 row, selection 2 sends input 2 to unit
        // 8, then the Line mute and two zero volumes to unit 11. The two result flags are not
        // needed here.
        mixerApplyGroup(kd, layout.input, layout.input, changed, restart);
        return;
    }
    case MixerLayoutFinish::DockingInputs:
        layout.input.selection = 1;
        layout.syncSourceCount = layout.input.count;
        // Bounded by both the group's count and the room for names. The source count then serves
        // as the bit width that mixerSelectorValueValid checks against.
        for (uint32_t i = 0; i < layout.input.count && i < kMixerSyncSources; ++i)
            copyName(layout.syncNames[i], layout.input.controls[i].name);
        layout.syncSelection = 1;
        return;
    }
}

// The monitoring request of the products that have the switch.
void sendMonitoring(RKKernelDevice* kd, USHORT vendorId, USHORT productId, bool on) {
    // The first matching trait decides the request, and a product with none of them gets none.
    // This branch drives a mute, so its value is inverted: monitoring on writes 0.
    if (hasTrait(vendorId, productId, ProductTrait::MonitoringClassMute)) {
        classWrite<UCHAR>(kd, kMuteControl, kV06MonitoringMuteIndex, on ? 0 : 1);
    } else if (hasTrait(vendorId, productId, ProductTrait::MonitoringVendorSwitch)) {
        vendorWrite(kd, kMonitoringOnIndex, on ? 1 : 0);
    } else if (hasTrait(vendorId, productId, ProductTrait::MonitoringVendorOnOff)) {
        vendorWrite(kd, on ? kMonitoringOnIndex : kV30MonitoringOffIndex, on ? 1 : 0);
    }
}

}  // namespace

// The width is the number of digital inputs, one bit per input. Two inputs admit 0 to 3, so no
// selection and both bits at once pass as well.
bool mixerSelectorValueValid(uint32_t width, uint32_t value) {
    if (width == 0) return value == 0;
    if (width < 8) return value < (1u << width);
    return width == 8;
}

// With a count of 3, selection 0x04 has bit 2 set and names input 3, while 0x08 and 0x06 both give
// 0.
uint32_t mixerSelectedInput(uint32_t count, uint8_t selection) {
    if (std::popcount(selection) != 1) return 0;
    const uint32_t bit = static_cast<uint32_t>(std::countr_zero(selection));
    return bit < count ? bit + 1 : 0;
}

// Separates the one case of mixerSelectedInput's 0 that must be refused. Zero or several bits are
// not out of range: they are kept as a selection that writes no control.
bool mixerSelectionOutOfRange(uint32_t count, uint8_t selection) {
    return std::popcount(selection) == 1 && static_cast<uint32_t>(std::countr_zero(selection)) >= count;
}

void mixerInitControl(RKKernelDevice* kd, MixerControl& control, const char* name, int16_t channels,
                      int16_t firstChannel, USHORT volumeIndex, USHORT muteIndex) {
    copyName(control.name, name);
    // Channels and unit indexes must be stored before the reads below, which build their requests
    // from them. Values that cannot be read keep what the control held, zero in a freshly built
    // layout.
    control.channels = channels;
    control.firstChannel = firstChannel;
    control.volumeIndex = volumeIndex;
    control.muteIndex = muteIndex;
    control.volumePresent = volumeIndex != 0;
    if (control.volumePresent) mixerReadVolume(kd, control);
    control.mutePresent = muteIndex != 0;
    if (control.mutePresent) mixerReadMute(kd, control);
}

void mixerReadVolume(RKKernelDevice* kd, MixerControl& control) {
    for (int n = 0; n < volumeChannels(control); ++n) {
        const USHORT value = volumeValue(control, n);
        // The three reads succeed or fail separately, so one triple can mix fresh and old values.
        // The numbers are signed steps of 1/256 dB.
        MixerVolumeRange& range = control.volumes[n];
        classRead(kd, kGetCur, value, control.volumeIndex, range.current);
        classRead(kd, kGetMin, value, control.volumeIndex, range.minimum);
        classRead(kd, kGetMax, value, control.volumeIndex, range.maximum);
    }
}

void mixerReadMute(RKKernelDevice* kd, MixerControl& control) {
    // A control without channels has no mute to ask for. Otherwise the master mute stands for the
    // whole control, however many channels it has.
    if (control.channels == 0) return;
    classRead(kd, kGetCur, kMuteControl, control.muteIndex, control.muteValue);
}

void mixerReadSelector(RKKernelDevice* kd, USHORT selectorIndex, uint8_t& selection) {
    uint8_t input = 0;
    if (!mixerRequest(kd, kRequestDeviceToHost, kRequestTypeClass, kGetCur, kSelectorValue, selectorIndex, &input,
                      sizeof input))
        return;
    selection = input >= 1 && input <= 8 ? static_cast<uint8_t>(1u << (input - 1)) : 0;
}

// Presence, units and channels are taken from `requested`, so takeStructure must have run on it
// first; mixerApplyGroup sees to that.
void mixerWriteControl(RKKernelDevice* kd, const MixerControl& current, const MixerControl& requested,
                       bool& changed, bool force) {
    // The flag has no request of its own; a difference is reported so that the caller knows the
    // layout changed.
    if (current.notGang != requested.notGang) changed = true;
    if (requested.mutePresent && (force || current.muteValue != requested.muteValue)) {
        if (requested.muteIndex) classWrite<UCHAR>(kd, kMuteControl, requested.muteIndex, requested.muteValue);
        changed = true;
    }
    if (!requested.volumePresent) return;
    for (int n = 0; n < volumeChannels(requested); ++n) {
        const int16_t volume = requested.volumes[n].current;
        // The comparison decides the report, not the write: unchanged volumes are sent again too.
        if (force || current.volumes[n].current != volume) changed = true;
        if (requested.volumeIndex) classWrite<int16_t>(kd, volumeValue(requested, n), requested.volumeIndex, volume);
    }
}

// The last parameter has no name because a group does not ask for a restart; that comes from the
// digital-input handling.
void mixerApplyGroup(RKKernelDevice* kd, const MixerControlGroup& current, MixerControlGroup& requested,
                     bool& changed, bool&) {
    takeStructure(current, requested);
    const uint32_t count = groupCount(current);
    if (count == 0) return;
    if (current.independent == 1) {
        for (uint32_t i = 0; i < count; ++i)
            mixerWriteControl(kd, current.controls[i], requested.controls[i], changed, false);
        return;
    }
    // Modes other than 0 and 1 are left alone: their structure is copied but nothing is sent.
    if (current.independent != 0) return;
    // A selection naming a control the group does not have is no selection.
    if (mixerSelectionOutOfRange(count, requested.selection)) {
        // Returning here also leaves the group's control values unsent, as there is no valid
        // control to send them for.
        requested.selection = current.selection;
        return;
    }
    if (requested.selection != current.selection) changed = true;
    const uint32_t n = mixerSelectedInput(count, requested.selection);
    // No selection, or several bits, is recorded as a change above but has no control to write.
    if (n == 0) return;
    if (current.selectorIndex) {
        // The input is switched before its control is written, and the write is forced so the mute
        // goes out even when its value is unchanged. Forcing also sets `changed` if the control
        // has a mute or volume, even for an identical request.
        classWrite<UCHAR>(kd, kSelectorValue, current.selectorIndex, static_cast<UCHAR>(n));
        mixerWriteControl(kd, current.controls[n - 1], requested.controls[n - 1], changed, true);
    } else {
        mixerWriteControl(kd, current.controls[n - 1], requested.controls[n - 1], changed, false);
    }
}

// Sends nothing itself. The accepted value stays in the request, and the flags tell the caller
// what has to follow.
void mixerApplySelector(USHORT vendorId, USHORT productId, const MixerControlLayout& current,
                        MixerControlLayout& requested, bool& changed, bool& restart) {
    if (requested.syncSelection == current.syncSelection) return;
    if (mixerSelectorValueValid(requested.syncSourceCount, requested.syncSelection)) {
        changed = true;
        if (hasTrait(vendorId, productId, ProductTrait::DockRateSequence)) restart = true;
    } else {
        requested.syncSelection = current.syncSelection;
    }
}

bool applyMixerControlLayout(RKKernelDevice* kd, USHORT vendorId, USHORT productId, const MixerControlLayout& cur,
                             MixerControlLayout& req, bool& changed, bool& restart) {
    changed = restart = false;
    // These fields describe the device, so the client's copies are overwritten before anything
    // below relies on them.
    req.syncSourceCount = cur.syncSourceCount;
    memcpy(req.syncNames, cur.syncNames, sizeof req.syncNames);
    req.monitoringSwitch = cur.monitoringSwitch;

    // On these products the input group and the digital-input selection move together. An
    // out-of-range selection is excluded here because mixerApplyGroup will put it back, and the
    // digital selection must not follow it. Choosing input 2 sets both to 2, which
    // mixerApplySelector then accepts.
    if (hasTrait(vendorId, productId, ProductTrait::DockRateSequence) && req.input.selection != cur.input.selection &&
        !mixerSelectionOutOfRange(groupCount(cur.input), req.input.selection)) {
        restart = changed = true;
        req.syncSelection = req.input.selection;
    }
    if (cur.monitoringSwitch && req.monitoringSwitch) {
        // Who controls monitoring is just recorded; the on/off state below is what reaches the
        // device.
        if (req.monitoringAsioControlled != cur.monitoringAsioControlled) changed = true;
        if (req.monitoringOn != cur.monitoringOn) {
            changed = true;
            sendMonitoring(kd, vendorId, productId, req.monitoringOn != 0);
        }
    }
    if (hasTrait(vendorId, productId, ProductTrait::RoutingAccessSwitch)) {
        if (req.routingAccess != cur.routingAccess) changed = true;
        const bool on = req.routingAccess != 0;
        // Sent on each apply, even without a difference: the builder reads no routing state, so
        // equality with `cur` does not show what the device holds.
        vendorWrite(kd, on ? kV30RoutingOnIndex : kV30RoutingOffIndex, on ? 1 : 0);
    }
    mixerApplyGroup(kd, cur.monitor, req.monitor, changed, restart);
    mixerApplyGroup(kd, cur.input, req.input, changed, restart);
    mixerApplyGroup(kd, cur.output, req.output, changed, restart);
    // Runs last so that it also checks a selection copied from the input group above.
    mixerApplySelector(vendorId, productId, cur, req, changed, restart);
    return changed || restart;
}

void buildMixerControlLayout(RKKernelDevice* kd, USHORT vendorId, USHORT productId, MixerControlLayout& layout) {
    // Later reads leave their fields alone on failure, so these zeros are the values a silent
    // device ends up with.
    memset(&layout, 0, sizeof layout);
    const MixerLayoutRow* row = findMixerLayoutRow(vendorId, productId);
    if (!row) return;
    if (row->condition == MixerLayoutCondition::NoStereo32kOutput) {
        // Without a device or descriptor record the condition cannot be tested, and the row is
        // used. Finding such an output setting returns with the layout still all zero.
        const DescriptorSnapshot* record = kd && kd->m_pDevice ? kd->m_pDevice->getDescriptorSnapshot() : nullptr;
        if (record && findStreamingAlternateSetting(*record, 0, 32000, 16, 2, false, true).found) return;
    }
    const MixerLayoutSpec& spec = *row->layout;
    fillGroup(kd, layout.output, spec.output);
    fillGroup(kd, layout.input, spec.input);
    fillGroup(kd, layout.monitor, spec.monitor);
    if (spec.monitoring.present) {
        layout.monitoringSwitch = 1;
        layout.monitoringAsioControlled = spec.monitoring.asioControlled ? 1 : 0;
        layout.monitoringOn = spec.monitoring.on ? 1 : 0;
        if (spec.monitoring.readFromDevice) {
            // Starts from the row's default, which therefore stands when the read fails.
            UCHAR on = layout.monitoringOn;
            if (mixerRequest(kd, kRequestDeviceToHost, kRequestTypeVendor, kVendorSwitchRead, 0, kMonitoringReadIndex,
                             &on, sizeof on))
                layout.monitoringOn = on;
        }
    }
    // Must follow the group filling, because it changes or copies entries of the input group.
    finishLayout(kd, layout, spec.finish);
}
