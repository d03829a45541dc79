// The per-product mixer control layouts: which groups a class-compliant
// device's mixer has, with the feature and selector units behind each
// control, and the input-monitoring switch. Data only; the builder
// (mixer_control_layout.cpp) turns a row into a MixerControlLayout by
// reading the device's current values. One row per product, keyed by the
// product's catalogue key; rows match vendor and product id only (the
// release is not looked at), and the first match is the device's.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "common/mixer_control_layout.h"
#include "common/product_catalogue.h"

// One control: name (channels; volume unit / mute unit); a unit of 0 is none.
struct MixerControlRow {
    const char* name = nullptr;  // null past the group's last control
    int16_t channels = 0;
    int16_t firstChannel = 0;
    uint8_t volumeUnit = 0;
    uint8_t muteUnit = 0;
};

enum class MixerGroupKind : uint8_t {
    None,         // the device has no such group
    Independent,  // every control is written
    Selector,     // only the selected control is written; the unit may be 0 (none)
};

struct MixerGroupRow {
    MixerGroupKind kind = MixerGroupKind::None;
    uint8_t selectorUnit = 0;
    bool readSelection = false;  // the current selection is read from the selector unit
    std::array<MixerControlRow, kMixerControlsPerGroup> controls = {};
};

// The input-monitoring switch of the devices that have one.
struct MixerMonitoringRow {
    bool present = false;
    bool asioControlled = false;
    bool on = false;
    bool readFromDevice = false;  // the current state is read with the product's vendor request
};

// What the builder does after the groups are filled.
enum class MixerLayoutFinish : uint8_t {
    None,
    // Input selection "Line" (one-hot 2) with both its current volumes 0,
    // applied to the device at once.
    SelectLineAndApply,
    // Input selection 1, and a digital-input selector of the two input
    // names with selection 1.
    DockingInputs,
};

// Whether a row applies to the device at hand.
enum class MixerLayoutCondition : uint8_t {
    Always,
    // Only when configuration 0 has no output alternate setting for
    // 32,000 Hz, 16 bits, 2 channels (continuous ranges accepted).
    NoStereo32kOutput,
};

struct MixerLayoutSpec {
    MixerGroupRow output = {};
    MixerGroupRow input = {};
    MixerGroupRow monitor = {};
    MixerMonitoringRow monitoring = {};
    MixerLayoutFinish finish = MixerLayoutFinish::None;
};

struct MixerLayoutRow {
    ProductKey product = {};
    const MixerLayoutSpec* layout = nullptr;
    MixerLayoutCondition condition = MixerLayoutCondition::Always;
};

// Every row, in table order.
std::span<const MixerLayoutRow> mixerLayoutRows();
// The first row whose product has this vendor and product id, or null.
const MixerLayoutRow* findMixerLayoutRow(uint16_t vendorId, uint16_t productId);
