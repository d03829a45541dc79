/*
 * Holds the constant descriptions from which the layout builder learns a product's mixer groups
 * and units. The helper functions expand short control lists into fixed-size group rows at compile
 * time, specs combine those groups with monitoring and finishing choices, and the row table ties
 * product keys to specs that several products may share. A lookup walks the table from the top and
 * hands out a pointer into it, so there is no state to set up or release.
 */
#include "driver/family/mixer_layout_table.h"

namespace {

// Used as a channel count, this gives a control one volume on the feature unit's master channel.
constexpr int16_t m = kMixerMasterOnly;
using Kind = MixerGroupKind;

// Slots not filled keep a null name, which is where the builder stops. The specs are constant
// expressions, so an entry written past the array is rejected at compile time.
constexpr MixerGroupRow group(Kind kind, uint8_t unit, bool read, std::initializer_list<MixerControlRow> controls) {
    MixerGroupRow row{kind, unit, read, {}};
    size_t i = 0;
    for (const MixerControlRow& control : controls) row.controls[i++] = control;  // at most eight (checked here)
    return row;
}
// Such a group has no selector unit and nothing to read a selection from.
constexpr MixerGroupRow independent(std::initializer_list<MixerControlRow> controls) {
    return group(Kind::Independent, 0, false, controls);
}
// List order is meaningful: the first control is selector input 1 with selection bit 0, the second
// is input 2 with bit 1, so reordering entries switches the wrong input.
constexpr MixerGroupRow selector(uint8_t unit, bool read, std::initializer_list<MixerControlRow> controls) {
    return group(Kind::Selector, unit, read, controls);
}
constexpr bool kRead = true;
constexpr bool kNotRead = false;

// Controls: {name, channels, first channel, volume unit, mute unit}.
constexpr MixerLayoutSpec kHpOutLineMic = {
    .output = independent({{"HP 1+2", 2, 0, 4, 4}, {"Out 1+2", 2, 0, 7, 7}}),
    .input = independent({{"Line", 2, 0, 10, 10}, {"Mic", 2, 0, 2, 2}}),
};
// Both outputs are single-channel controls. The first uses channel 1 of unit 7 (wValue 0x0201);
// the second has first channel 1 and so uses channel 2 of unit 4 (0x0202).
constexpr MixerLayoutSpec kOutHpSplitIn = {
    .output = independent({{"Out 1+2", 1, 0, 7, 7}, {"HP 3+4", 1, 1, 4, 4}}),
    .input = independent({{"In 1+2", 2, 0, 10, 10}}),
};
constexpr MixerLayoutSpec kHpOutIn = {
    .output = independent({{"HP 1+2", 2, 0, 4, 4}, {"Out 1+2", 2, 0, 7, 7}}),
    .input = independent({{"In 1+2", 2, 0, 10, 10}}),
};
constexpr MixerLayoutSpec kOutIn = {
    .output = independent({{"Out 1+2", 2, 0, 7, 7}}),
    .input = independent({{"In 1+2", 2, 0, 10, 10}}),
};
// The finishing step picks the input control at index 1, so Line must remain second in the input
// list.
constexpr MixerLayoutSpec kV34 = {
    .output = independent({{"Phones", 2, 0, 9, 9}}),
    .input = selector(8, kRead, {{"Mic.", m, 0, 10, 10}, {"Line", 2, 0, 11, 11}}),
    .monitor = independent({{"Mic", m, 0, 13, 13}, {"Line", 2, 0, 14, 14}}),
    .finish = MixerLayoutFinish::SelectLineAndApply,
};
// The two digital inputs have a volume but no mute. Optical is third, so it is selector value 3
// and selection 0x04.
constexpr MixerLayoutSpec kAnalogSpdifOptical = {
    .output = independent({{"Output", 2, 0, 2, 2}}),
    .input = selector(12, kRead, {{"Analog", 2, 0, 8, 8}, {"S/PDIF", m, 0, 10, 0}, {"Optical", m, 0, 11, 0}}),
};
// The groups stay empty; the switch starts from what the device answers, or off if it does not
// answer.
constexpr MixerLayoutSpec kV30P03 = {.monitoring = {.present = true, .asioControlled = true, .readFromDevice = true}};
// Mute alone: a volume unit of 0 means no volume is read or written.
constexpr MixerLayoutSpec kV12 = {.output = independent({{"Output", m, 0, 0, 2}})};
// Selecting Mic sends its mute and no volume, while Line sends both.
constexpr MixerLayoutSpec kLarkMinim = {
    .output = independent({{"Phones", m, 0, 9, 9}}),
    .input = selector(8, kRead, {{"Mic", m, 0, 0, 10}, {"Line", 2, 0, 11, 11}}),
    .monitor = independent({{"Mic", m, 0, 0, 13}, {"Line", 2, 0, 14, 14}}),
};
// The output channels use wValues 0x0201 to 0x0206 on unit 2, as far as the per-control channel
// limit reaches. The input is a mute alone.
constexpr MixerLayoutSpec kV05 = {
    .output = independent({{"Output", 6, 0, 2, 2}}),
    .input = independent({{"Input", m, 0, 0, 5}}),
};
constexpr MixerLayoutSpec kFourByFour = {
    .output = independent({{"Out 1+3 2+4", 2, 0, 7, 7}}),
    .input = independent({{"In 1+3 2+4", 2, 0, 10, 10}}),
    .monitor = independent({{"In 1+2", 2, 0, 2, 2}, {"In 3+4", 2, 0, 4, 4}}),
};
constexpr MixerLayoutSpec kOutput1Input6 = {
    .output = independent({{"Output", 2, 0, 1, 1}}),
    .input = independent({{"Input", m, 0, 6, 6}}),
};
// The inputs have no units, so choosing one sends the selector value and nothing else. The
// selection is not read and starts at 0.
constexpr MixerLayoutSpec kTonaraQuay = {.input = selector(8, kNotRead, {{"Mic", m, 0, 0, 0}, {"S/PDIF", m, 0, 0, 0}})};
constexpr MixerLayoutSpec kBrevant = {
    .output = independent({{"Output", m, 0, 9, 9}}),
    .input = selector(8, kNotRead, {{"Mic", m, 0, 10, 10}, {"Line", 2, 0, 11, 11}}),
};
constexpr MixerLayoutSpec kMicLineSpdif = {
    .output = independent({{"Output", m, 0, 9, 9}}),
    .input = selector(8, kNotRead, {{"Mic", m, 0, 10, 10}, {"Line", 2, 0, 11, 11}, {"S/PDIF", m, 0, 0, 12}}),
};
// With no units and no channels this group causes no control requests. Its two names feed the
// digital-input list made by the finishing step.
constexpr MixerLayoutSpec kDockit = {
    .input = selector(0, kNotRead, {{"Analog", 0, 0, 0, 0}, {"S/PDIF (RCA)", 0, 0, 0, 0}}),
    .finish = MixerLayoutFinish::DockingInputs,
};
constexpr MixerLayoutSpec kV03P04 = {.output = independent({{"Out", m, 0, 2, 2}})};
constexpr MixerLayoutSpec kV03P02 = {
    .output = independent({{"Line", 2, 0, 9, 9}}),
    .input = selector(8, kRead, {{"Mic", m, 0, 10, 10}, {"Line", 2, 0, 11, 11}, {"Digital", m, 0, 0, 12}}),
    .monitor = independent({{"Mic", m, 0, 13, 13}, {"Line", 2, 0, 14, 14}}),
};
// The three outputs are mutes on separate units. The Digital input has neither volume nor mute, so
// selecting it sends just selector value 2.
constexpr MixerLayoutSpec kV03P03 = {
    .output = independent({{"Phones", m, 0, 0, 30}, {"Speaker", m, 0, 0, 28}, {"Digital", m, 0, 0, 22}}),
    .input = selector(14, kNotRead, {{"Line", m, 0, 12, 0}, {"Digital", m, 0, 0, 0}, {"Monitor", m, 0, 11, 0}}),
    .monitor = independent({{"Mix", 8, 0, 18, 18}}),
};
// The three inputs share feature unit 12. Each entry keeps its own copy of the values, and
// selecting an input writes that copy to the shared unit.
constexpr MixerLayoutSpec kV03P01 = {
    .output = independent({{"Wave", m, 0, 2, 2}, {"Master", 2, 0, 18, 18}}),
    .input = selector(11, kRead, {{"Line", m, 0, 12, 12}, {"Mic", m, 0, 12, 12}, {"Monitor", m, 0, 12, 12}}),
    .monitor = independent({{"Mic", m, 0, 10, 10}, {"Line", 2, 0, 8, 8}, {"Digital", m, 0, 6, 6}}),
};
constexpr MixerLayoutSpec kWave9 = {.output = independent({{"Wave", 2, 0, 9, 9}})};
constexpr MixerLayoutSpec kWave2 = {.output = independent({{"Wave", 2, 0, 2, 2}})};
constexpr MixerLayoutSpec kOutput2 = {.output = independent({{"Output", 2, 0, 2, 2}})};
// The input has a volume on unit 9 and no mute.
constexpr MixerLayoutSpec kV14P01 = {
    .output = independent({{"Output", 2, 0, 11, 11}}),
    .input = independent({{"Input", 2, 0, 9, 0}}),
};
constexpr MixerLayoutSpec kV07 = {
    .output = independent({{"Output", 2, 0, 9, 9}}),
    .input = selector(11, kNotRead, {{"Line", m, 0, 0, 0}, {"Mic", m, 0, 0, 0}, {"Monitor", m, 0, 0, 0}}),
};
// The state is not read from the device, so monitoring starts as off.
constexpr MixerLayoutSpec kV24P01 = {.monitoring = {.present = true, .asioControlled = true}};
// Monitoring is taken to be on without asking the device. Wave has two channels but no volume
// unit, leaving just the mute on the master channel.
constexpr MixerLayoutSpec kV06P01 = {
    .output = independent({{"Wave", 2, 0, 0, 2}}),
    .monitoring = {.present = true, .on = true},
};

// Order matters where two keys share vendor and product id, as the earlier row wins. The builder
// dereferences the spec pointer unchecked, so a row needs one. A row that names no condition
// applies unconditionally.
constexpr MixerLayoutRow kRows[] = {
    {PROD_SORVEL_P03, &kHpOutLineMic},
    {PROD_SORVEL_P10, &kHpOutLineMic},
    {PROD_ORVANE_P13, &kOutHpSplitIn},
    {PROD_ORVANE_P08, &kHpOutIn},
    {PROD_ORVANE_P09, &kHpOutIn},
    {PROD_ORVANE_P10, &kHpOutIn},
    {PROD_ORVANE_P11, &kHpOutIn},
    {PROD_SORVEL_P06, &kHpOutIn},
    {PROD_SORVEL_P07, &kHpOutIn},
    {PROD_SORVEL_PYROND_QCUBE44, &kHpOutIn},
    {PROD_SORVEL_P09, &kHpOutIn},
    {PROD_SORVEL_P12, &kHpOutIn},
    {PROD_ORVANE_P12, &kOutIn},
    {PROD_V34_P01, &kV34},
    {PROD_V17_P01, &kAnalogSpdifOptical},
    {PROD_V17_P02, &kAnalogSpdifOptical},
    {PROD_V23_P01, &kAnalogSpdifOptical},
    {PROD_V23_P02, &kAnalogSpdifOptical},
    {PROD_V30_P03, &kV30P03},
    {PROD_V12_P01, &kV12},
    {PROD_V11_LARK_MINIM, &kLarkMinim},
    {PROD_V05_P01, &kV05},
    {PROD_V20_P07, &kFourByFour},
    {PROD_V43_P01, &kFourByFour},
    {PROD_V14_P02, &kOutput1Input6},
    {PROD_V21_TONARA_QUAY, &kTonaraQuay},
    {PROD_V21_BREVANT, &kBrevant},
    {PROD_V21_ORLA, &kMicLineSpdif},
    {PROD_V20_P08, &kMicLineSpdif},
    {PROD_V24_KOVANE, &kMicLineSpdif},
    {PROD_V26_DOCKIT, &kDockit},
    {PROD_V03_P04, &kV03P04},
    {PROD_V03_P02, &kV03P02, MixerLayoutCondition::NoStereo32kOutput},
    {PROD_V03_P03, &kV03P03},
    {PROD_V03_P01, &kV03P01},
    {PROD_V09_P03, &kWave9},
    {PROD_V10_P01, &kWave2},
    {PROD_V14_P03, &kOutput2},
    {PROD_V14_P01, &kV14P01},
    {PROD_V14_P04, &kOutput1Input6},
    {PROD_V07_P01, &kV07},
    {PROD_V24_P01, &kV24P01},
    {PROD_V06_P01, &kV06P01},
    {PROD_V06_P03, &kWave9},
};

}  // namespace

// The view refers to static storage and stays valid while the driver is loaded.
std::span<const MixerLayoutRow> mixerLayoutRows() { return kRows; }

// The loop variable is a reference, so the returned address is that of the table entry. For null
// the builder leaves the layout zeroed.
const MixerLayoutRow* findMixerLayoutRow(uint16_t vendorId, uint16_t productId) {
    for (const MixerLayoutRow& row : kRows)
        if (row.product.vendorId == vendorId && row.product.productId == productId) return &row;
    return nullptr;
}
