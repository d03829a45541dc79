// The product table. One row per catalogue product, in catalogue order: its
// trait flags and its numbers. A new product is a new row; a new rule is a
// new flag or number here and one question in the code.
#include "common/product_table.h"

namespace {

using enum ProductTrait;
using T = ProductTraitSet;

// clang-format off
constexpr ProductRow kRows[] = {
    {PROD_ORVANE_BELMOC, T{SwappedEncoderAndInputs, ShortFrameCycle}, {}},
    {PROD_ORVANE_P01, T{BulkStreaming, FirmwareProtocol, QvMidi, LayoutDefaultsAtHighSpeed, AsioKeepsFormatAtHighSpeed, AsioFourRates}, {.layout = {16, 8}}},
    {PROD_ORVANE_P02, T{MixedIsoBulk, FirmwareProtocol, QvMidi, FixedStreamingInterfaces, ClientTraitBytes, RequiresHighSpeed, MidiOnInterfaceZero, OverrideOnlyUnsetAtHighSpeed}, {.highSpeedChannels = {16, 4}, .fullSpeedChannels = {2, 2}}},
    {PROD_ORVANE_P03, T{FirmwareProtocol, LenientInput, RequestsWhileStreaming, QvOnMidiInterface, Digital192kInput, ClientTraitBytes, RequiresHighSpeed}, {.highSpeedChannels = {6, 4}, .fullSpeedChannels = {2, 2}}},
    {PROD_ORVANE_P04, T{FirmwareProtocol, LenientInput, RequestsWhileStreaming, QvOnMidiInterface, Digital192kInput, ClientTraitBytes, RequiresHighSpeed}, {.highSpeedChannels = {2, 2}, .fullSpeedChannels = {2, 2}}},
    {PROD_ORVANE_P05, T{MixedIsoBulk, FirmwareProtocol, QvMidi, ClientTraitBytes, MidiOnInterfaceZero, PhonoEqualiser}, {.initialWaitMs = 600, .codecCount = 2, .highSpeedChannels = {6, 4}, .fullSpeedChannels = {2, 2}}},
    {PROD_ORVANE_P06, T{FirmwareProtocol, LenientInput, RequestsWhileStreaming, QvOnMidiInterface, ClientTraitBytes, RequiresHighSpeed}, {.highSpeedChannels = {8, 8}, .fullSpeedChannels = {2, 2}}},
    {PROD_ORVANE_P07, T{FirmwareProtocol, RequestsWhileStreaming, QvOnMidiInterface, Digital192kInput, ClientTraitBytes, RequiresHighSpeed}, {.highSpeedChannels = {6, 4}, .fullSpeedChannels = {2, 2}}},
    {PROD_ORVANE_P08, T{}, {}},
    {PROD_ORVANE_P09, T{}, {}},
    {PROD_ORVANE_P10, T{}, {}},
    {PROD_ORVANE_P11, T{}, {}},
    {PROD_ORVANE_P12, T{}, {}},
    {PROD_ORVANE_P13, T{}, {}},
    {PROD_ORVANE_P14, T{BulkStreaming, FirmwareProtocol, QvMidi, LayoutDefaultsAtHighSpeed}, {.layout = {6, 6}}},
    {PROD_ORVANE_P15, T{BulkStreaming, FirmwareProtocol, QvMidi, LayoutDefaultsAtHighSpeed}, {.layout = {2, 2}}},
    {PROD_ORVANE_P16, T{BulkStreaming, FirmwareProtocol, LenientInput, RequestsWhileStreaming, QvMidi, LayoutDefaultsAtHighSpeed}, {.layout = {8, 16}}},
    {PROD_ORVANE_P17, T{FirmwareProtocol, RequestsWhileStreaming}, {}},
    {PROD_ORVANE_P18, T{FirmwareProtocol, RequestsWhileStreaming, Digital192kInput, ClientTraitBytes, RequiresHighSpeed}, {.highSpeedChannels = {2, 2}, .fullSpeedChannels = {2, 2}}},
    {PROD_ORVANE_P19, T{BulkStreaming, FirmwareProtocol, QvMidi, LayoutDefaultsAtHighSpeed}, {.layout = {16, 16}}},
    {PROD_ORVANE_P20, T{Digital192kInput, SynthesizedFormats, MeasuredRate, FirstStartEveryTime, FirmwareScanWithoutProtocol}, {}},
    {PROD_ORVANE_P21, T{BulkStreaming, FirmwareProtocol, LenientInput, LayoutDefaultsAtHighSpeed}, {.layout = {16, 2}}},
    {PROD_ORVANE_P22, T{BulkStreaming, FirmwareProtocol, LenientInput, QvMidi, LayoutDefaultsAtHighSpeed}, {.layout = {8, 8}}},
    {PROD_ORVANE_P23, T{BulkStreaming, FirmwareProtocol, LenientInput, QvMidi, LayoutDefaultsAtHighSpeed}, {.layout = {8, 8}}},
    {PROD_ORVANE_QRC2, T{Digital192kInput, SynthesizedFormats, MeasuredRate, FirstStartEveryTime, FirmwareScanWithoutProtocol}, {}},
    {PROD_ORVANE_QRC2_AP7000, T{}, {}},
    {PROD_ORVANE_QRC2_UC3, T{FirmwareProtocol, RequestsWhileStreaming}, {}},
    {PROD_ORVANE_TARN_VALE_ZEPH_2D, T{BulkStreaming, FirmwareProtocol, QvMidi, DigitalInputOnChannels7, LayoutDefaultsAtHighSpeed}, {.layout = {8, 10}}},
    {PROD_ORVANE_TARN_VALE_ZEPH_4D, T{BulkStreaming, FirmwareProtocol, QvMidi, DigitalInputOnChannels9, LayoutDefaultsAtHighSpeed}, {.layout = {10, 10}}},
    {PROD_ORVANE_TARN_VALE_ZEPH_DX, T{BulkStreaming, FirmwareProtocol, QvMidi, DigitalInputOnChannels9Dx, LayoutDefaultsAtHighSpeed}, {.layout = {10, 10}}},
    {PROD_ORVANE_VARSO_k64_USB, T{BulkStreaming, FirmwareProtocol, QvMidi, Digital192kInput, LayoutDefaultsAtHighSpeed, AsioKeepsFormatAtHighSpeed}, {.layout = {16, 16}}},
    {PROD_ORVANE_VERDANT, T{FirmwareProtocol, RequestsWhileStreaming, QvOnMidiInterface, Digital192kInput, ClientTraitBytes, RequiresHighSpeed, HighRateFourOut, CallbackBasedProcessing}, {.highSpeedChannels = {6, 6}, .fullSpeedChannels = {2, 2}}},
    {PROD_HARLIX_P01, T{MixedIsoBulk, FirmwareProtocol, LenientInput, QvMidi, FourFirmwareInputsAreTwo, FirmwareChannelCounts, MidiOnInterfaceZero, FixedInputInterface}, {.highSpeedChannels = {2, 4}, .fullSpeedChannels = {2, 2}}},
    {PROD_HARLIX_P02, T{MixedIsoBulk, FirmwareProtocol, LenientInput, QvMidi, FirmwareChannelCounts, MidiOnInterfaceZero, FixedInputInterface}, {.highSpeedChannels = {2, 4}, .fullSpeedChannels = {2, 2}}},
    {PROD_HARLIX_P03, T{MixedIsoBulk, FirmwareProtocol, LenientInput, QvMidi, FixedStreamingInterfaces, FirmwareChannelCounts, MidiOnInterfaceZero, FixedInputInterface, BulkInputNeedsForcedChannels}, {.highSpeedChannels = {4, 4}, .fullSpeedChannels = {2, 2}}},
    {PROD_HARLIX_P04, T{MixedIsoBulk, FirmwareProtocol, LenientInput, FixedStreamingInterfaces, FirmwareChannelCounts, FixedInputInterface, BulkInputNeedsForcedChannels}, {.highSpeedChannels = {4, 4}, .fullSpeedChannels = {2, 2}}},
    {PROD_HARLIX_P05, T{MixedIsoBulk, FirmwareProtocol, LenientInput, QvMidi, FourFirmwareInputsAreTwo, FirmwareChannelCounts, MidiOnInterfaceZero, FixedInputInterface}, {.highSpeedChannels = {2, 4}, .fullSpeedChannels = {2, 2}}},
    {PROD_HARLIX_P06, T{MixedIsoBulk, FirmwareProtocol, LenientInput, QvMidi, FixedStreamingInterfaces, FirmwareChannelCounts, MidiOnInterfaceZero, FixedInputInterface, BulkInputNeedsForcedChannels}, {.highSpeedChannels = {4, 4}, .fullSpeedChannels = {2, 2}}},
    {PROD_HARLIX_P07, T{MixedIsoBulk, FirmwareProtocol, LenientInput, QvMidi, FourFirmwareInputsAreTwo, FirmwareChannelCounts, MidiOnInterfaceZero, FixedInputInterface}, {.highSpeedChannels = {2, 4}, .fullSpeedChannels = {2, 2}}},
    {PROD_HARLIX_P08, T{MixedIsoBulk, FirmwareProtocol, LenientInput, QvMidi, FixedStreamingInterfaces, FirmwareChannelCounts, MidiOnInterfaceZero, FixedInputInterface, BulkInputNeedsForcedChannels}, {.highSpeedChannels = {4, 4}, .fullSpeedChannels = {2, 2}}},
    {PROD_HARLIX_P09, T{MixedIsoBulk, FirmwareProtocol, LenientInput, QvMidi, FourFirmwareInputsAreTwo, FirmwareChannelCounts, MidiOnInterfaceZero, FixedInputInterface}, {.highSpeedChannels = {2, 4}, .fullSpeedChannels = {2, 2}}},
    {PROD_MORLA_KH500, T{FirmwareProtocol, RequestsWhileStreaming, QvOnMidiInterface, GeometryLatencyExtra, Digital192kInput, ClientTraitBytes, RequiresHighSpeed, HideMidiInterface, VendorProtocolFamily, UpperCaseReset, Kh500Modes, DigitalInputOnChannels3}, {}},
    {PROD_MORLA_KM104, T{MixedIsoBulk, FirmwareProtocol, QvMidi, ClientTraitBytes, RoutedOutputEncoder, Km104InputMasks, MidiOnInterfaceZero}, {.initialWaitMs = 150, .highSpeedChannels = {4, 4}, .fullSpeedChannels = {2, 2}}},
    {PROD_MORLA_KM212, T{FirmwareProtocol, LenientInput, RequestsWhileStreaming, QvOnMidiInterface, GeometryLatencyExtra, RequiresHighSpeed, VendorProtocolFamily, UpperCaseReset}, {}},
    {PROD_MORLA_KM246, T{FirmwareProtocol, RequestsWhileStreaming, QvOnMidiInterface, GeometryLatencyExtra, Digital192kInput, ClientTraitBytes, RequiresHighSpeed, VendorProtocolFamily, UpperCaseReset, Km246Modes, DigitalInputOnChannels3}, {}},
    {PROD_MORLA_KM400, T{MixedIsoBulk, FirmwareProtocol, QvMidi, FixedStreamingInterfaces, RequiresHighSpeed, RoutedOutputEncoder, Km400InputMasks, MidiOnInterfaceZero}, {.highSpeedChannels = {6, 4}, .fullSpeedChannels = {2, 2}}},
    {PROD_MORLA_KM810, T{FirmwareProtocol, LenientInput, RequestsWhileStreaming, QvOnMidiInterface, GeometryLatencyExtra, RequiresHighSpeed, HideMidiInterface, VendorProtocolFamily, UpperCaseReset, Km810Modes}, {}},
    {PROD_MORLA_P01, T{FirmwareProtocol, LenientInput, QvMidi, MidiOnInterfaceZero}, {.highSpeedChannels = {2, 2}, .fullSpeedChannels = {2, 2}}},
    {PROD_MORLA_P02, T{MixedIsoBulk, FirmwareProtocol, QvMidi, ClientTraitBytes, DigitalInputOnChannels3, MidiOnInterfaceZero}, {.highSpeedChannels = {4, 4}, .fullSpeedChannels = {2, 2}}},
    {PROD_MORLA_P03, T{MixedIsoBulk, FirmwareProtocol, QvMidi, FixedStreamingInterfaces, ClientTraitBytes, RequiresHighSpeed, DigitalInputOnChannels15, MidiOnInterfaceZero, ConfiguredDespiteFailure}, {.highSpeedChannels = {16, 4}, .fullSpeedChannels = {2, 2}}},
    {PROD_MORLA_P04, T{MixedIsoBulk, FirmwareProtocol, LenientInput, FixedStreamingInterfaces, RequiresHighSpeed}, {.highSpeedChannels = {16, 2}, .fullSpeedChannels = {2, 2}}},
    {PROD_MORLA_P05, T{FirmwareProtocol, LenientInput, QvMidi, MidiOnInterfaceZero}, {.initialWaitMs = 150, .highSpeedChannels = {2, 2}, .fullSpeedChannels = {2, 2}}},
    {PROD_MORLA_P06, T{MixedIsoBulk, FirmwareProtocol, FixedStreamingInterfaces, ClientTraitBytes, RequiresHighSpeed, DigitalInputOnChannels15, MidiOnInterfaceZero, ConfiguredDespiteFailure}, {.highSpeedChannels = {16, 4}, .fullSpeedChannels = {2, 2}}},
    {PROD_MORLA_P07, T{MixedIsoBulk, FirmwareProtocol, QvMidi, FixedStreamingInterfaces, ClientTraitBytes, RequiresHighSpeed, DigitalInputOnChannels15, MidiOnInterfaceZero, ConfiguredDespiteFailure}, {.highSpeedChannels = {16, 4}, .fullSpeedChannels = {2, 2}}},
    {PROD_MORLA_P08, T{MixedIsoBulk, FirmwareProtocol, LenientInput, QvMidi, FixedStreamingInterfaces, RequiresHighSpeed, RoutedOutputEncoder, MidiOnInterfaceZero}, {.highSpeedChannels = {2, 4}, .fullSpeedChannels = {2, 2}}},
    {PROD_QUILSTAD_FIELD_BOX, T{HmlDecoder24, SynthesizedFormats, CallbackBasedProcessing, SecondConfiguration, SwappedStreamingInterfaces, StereoWhenUnset, NoMidi, SynthesizerStream, Fixed16BitMsbAndHml24}, {.fixedRate = 48000}},
    {PROD_SORVEL_P01, T{BulkStreaming, FirmwareProtocol, LenientInput, QvMidi, LayoutDefaultsAtHighSpeed}, {.layout = {4, 4}}},
    {PROD_SORVEL_P02, T{BulkStreaming, FirmwareProtocol, QvMidi, LayoutDefaultsAtHighSpeed}, {.layout = {6, 6}}},
    {PROD_SORVEL_P03, T{}, {}},
    {PROD_SORVEL_P04, T{BulkStreaming, FirmwareProtocol, LenientInput, QvMidi, LayoutDefaultsAtHighSpeed}, {.layout = {6, 4}}},
    {PROD_SORVEL_P05, T{BulkStreaming, FirmwareProtocol, LenientInput, QvMidi, LayoutDefaultsAtHighSpeed}, {.layout = {2, 10}}},
    {PROD_SORVEL_P06, T{}, {}},
    {PROD_SORVEL_P07, T{}, {}},
    {PROD_SORVEL_P08, T{BulkStreaming, FirmwareProtocol, LenientInput, QvMidi, LayoutDefaultsAtHighSpeed}, {.layout = {6, 4}}},
    {PROD_SORVEL_P09, T{}, {}},
    {PROD_SORVEL_P10, T{}, {}},
    {PROD_SORVEL_P11, T{BulkStreaming, FirmwareProtocol, LenientInput, QvMidi, LayoutDefaultsAtHighSpeed}, {.layout = {6, 4}}},
    {PROD_SORVEL_P12, T{}, {}},
    {PROD_SORVEL_P13, T{}, {}},
    {PROD_SORVEL_PYROND_QCUBE44, T{}, {}},
    {PROD_V01_P01, T{}, {}},
    {PROD_V02_P01, T{}, {}},
    {PROD_V03_P01, T{}, {}},
    {PROD_V03_P02, T{}, {}},
    {PROD_V03_P03, T{ClassUnmuteAndOutputMode}, {}},
    {PROD_V03_P04, T{ReconfiguredAtEveryFormat}, {}},
    {PROD_V05_P01, T{}, {}},
    {PROD_V06_P01, T{RateChangedInPlace, MonitoringClassMute}, {.rateRequestRepeats = 301}},
    {PROD_V06_P02, T{RateChangedInPlace}, {.rateRequestRepeats = 301}},
    {PROD_V06_P03, T{RateChangedInPlace}, {.rateRequestRepeats = 301}},
    {PROD_V07_P01, T{}, {}},
    {PROD_V08_P01, T{MixedIsoBulk, FirmwareProtocol, LenientInput, QvMidi, MidiOnInterfaceZero}, {.highSpeedChannels = {4, 4}, .fullSpeedChannels = {2, 2}}},
    {PROD_V09_P01, T{}, {}},
    {PROD_V09_P03, T{}, {}},
    {PROD_V10_P01, T{}, {}},
    {PROD_V11_LARK_MINIM, T{}, {}},
    {PROD_V12_P01, T{}, {}},
    {PROD_V12_RANGE, T{}, {}},
    {PROD_V13_P01, T{ReconfiguredAtEveryFormat}, {}},
    {PROD_V13_P02, T{StereoFirstFormat}, {}},
    {PROD_V13_P03, T{MixedIsoBulk, FirmwareProtocol, LenientInput, QvMidi, FixedStreamingInterfaces, FirmwareCountsFourByFour, FirmwareChannelCounts, MidiOnInterfaceZero, FixedInputInterface}, {.highSpeedChannels = {4, 4}, .fullSpeedChannels = {2, 2}}},
    {PROD_V14_P01, T{}, {}},
    {PROD_V14_P02, T{}, {}},
    {PROD_V14_P03, T{}, {}},
    {PROD_V14_P04, T{}, {}},
    {PROD_V16_P01, T{ClockCode}, {}},
    {PROD_V16_P02, T{Digital192kInput, SynthesizedFormats}, {}},
    {PROD_V17_P01, T{}, {}},
    {PROD_V17_P02, T{}, {}},
    {PROD_V18_P01, T{MixedIsoBulk, FirmwareProtocol, LenientInput, QvMidi, FixedStreamingInterfaces, FirmwareCountsFourByFour, FirmwareChannelCounts, MidiOnInterfaceZero, FixedInputInterface}, {.highSpeedChannels = {4, 4}, .fullSpeedChannels = {2, 2}}},
    {PROD_V18_P02, T{MixedIsoBulk, FirmwareProtocol, FixedStreamingInterfaces, HideMidiInterface, FirmwareCountsFourByFour, FirmwareChannelCounts, DigitalInputOnChannels3, MidiOnInterfaceZero, FixedInputInterface, PortResetRecovery}, {.highSpeedChannels = {4, 4}, .fullSpeedChannels = {2, 2}}},
    {PROD_V19_P01, T{HlmMonoConverters, SettleBeforeStart, AsioStereoOutAtHighRates}, {}},
    {PROD_V19_P02, T{RateSentAgainAtConfiguration, HlmMonoConverters, ReconfiguredAtEveryFormat, StartedOnceKept, SettleBeforeStart, AsioStereoOutAtHighRates}, {}},
    {PROD_V20_P01, T{EvenOddEncoder16}, {}},
    {PROD_V20_P03, T{EvenOddEncoder16}, {}},
    {PROD_V20_P04, T{ReconfiguredAtEveryFormat}, {}},
    {PROD_V20_P06, T{}, {}},
    {PROD_V20_P07, T{}, {}},
    {PROD_V20_P08, T{NoRateRequest}, {}},
    {PROD_V20_VEY, T{BulkStreaming, FirmwareProtocol, QvMidi, ClientTraitBytes, MetersAlwaysOn, RegisterByte, LayoutDefaultsAtHighSpeed, AsioKeepsFormatAtHighSpeed, AsioFourRates}, {.layout = {16, 8}}},
    {PROD_V21_BREVANT, T{NoRateRequest}, {}},
    {PROD_V21_ORLA, T{NoRateRequest}, {}},
    {PROD_V21_TONARA_QUAY, T{NoRateRequest}, {}},
    {PROD_V22_P01, T{SynthesizedFormats, CallbackBasedProcessing}, {.uac2ClockId = 40, .layout = {2, 4}}},
    {PROD_V23_P01, T{}, {}},
    {PROD_V23_P02, T{}, {}},
    {PROD_V24_KOVANE, T{NoRateRequest}, {}},
    {PROD_V24_P01, T{RateChangedInPlace, VendorAlternateRequest, MonitoringVendorSwitch}, {}},
    {PROD_V24_P02, T{FirmwareProtocol, LenientInput, QvMidi}, {}},
    {PROD_V25_P02, T{SynthesizedFormats}, {}},
    {PROD_V25_TESSEL, T{MonoToStereoInput, StoredVolumesAtStart, FirstStartEveryTime}, {}},
    {PROD_V26_DOCKIT, T{HmlEncoder24, HmlDecoder24, SynthesizedFormats, ReconfiguredAtEveryFormat, StartedOnceKept, DockRateSequence}, {}},
    {PROD_V26_P01, T{HmlEncoder24, HmlDecoder24}, {}},
    {PROD_V27_P01, T{SplitMidi}, {}},
    {PROD_V27_P02, T{SplitMidi, ReconfiguredAtEveryFormat}, {}},
    {PROD_V27_P03, T{MixedIsoBulk, FirmwareProtocol, QvMidi, FixedStreamingInterfaces, FixedClock, MidiOnInterfaceZero}, {.highSpeedChannels = {6, 4}, .fullSpeedChannels = {2, 2}}},
    {PROD_V27_P04, T{MixedIsoBulk, FirmwareProtocol, QvMidi, FixedStreamingInterfaces, FixedClock, MidiOnInterfaceZero}, {.highSpeedChannels = {10, 4}, .fullSpeedChannels = {2, 2}}},
    {PROD_V27_P05, T{MixedIsoBulk, FirmwareProtocol, LenientInput, QvMidi, FixedStreamingInterfaces, MidiOnInterfaceZero}, {.highSpeedChannels = {2, 2}, .fullSpeedChannels = {2, 2}}},
    {PROD_V28_P01, T{RateChangedInPlace}, {}},
    {PROD_V28_P02, T{RateChangedInPlace}, {}},
    {PROD_V29_VOCETTA, T{}, {}},
    {PROD_V30_P01, T{RateSentAgainAtConfiguration, ReconfiguredAtEveryFormat, CallbackBasedProcessing}, {}},
    {PROD_V30_P02, T{RateSentAgainAtConfiguration, ReconfiguredAtEveryFormat, CallbackBasedProcessing}, {}},
    {PROD_V30_P03, T{RateSentAgainAtConfiguration, HlmMonoConverters, ReconfiguredAtEveryFormat, ExactPatternAt48And96k, MonitoringVendorOnOff, RoutingAccessSwitch}, {}},
    {PROD_V31_OMBRINO, T{FirmwareProtocol, LenientInput, MetersAlwaysOn}, {}},
    {PROD_V32_P01, T{MixedIsoBulk, FirmwareProtocol, LenientInput, FixedStreamingInterfaces, FirmwareChannelCounts}, {}},
    {PROD_V34_P01, T{FirstStartEveryTime}, {}},
    {PROD_V35_P01, T{SynthesizedFormats, NoRateRequest}, {}},
    {PROD_V36_P01, T{ReconfiguredAtEveryFormat, DeconfiguredAtFormatChange, NoAsio32kAnd88k}, {}},
    {PROD_V37_P01, T{FirmwareProtocol, LenientInput}, {}},
    {PROD_V37_P02, T{FirmwareProtocol, LenientInput}, {}},
    {PROD_V38_P01, T{FirmwareProtocol, LenientInput, QvMidi}, {}},
    {PROD_V38_P02, T{FirmwareProtocol, LenientInput, QvMidi}, {}},
    {PROD_V38_P03, T{FirmwareProtocol, LenientInput, QvMidi}, {}},
    {PROD_V39_P01, T{ShortFrameCycle}, {}},
    {PROD_V39_P02, T{BulkStreaming, FirmwareProtocol, QvMidi, LayoutDefaultsAtHighSpeed}, {.layout = {4, 4}}},
    {PROD_V39_P03, T{BulkStreaming, FirmwareProtocol, QvMidi, LayoutDefaultsAtHighSpeed}, {.layout = {6, 6}}},
    {PROD_V40_P01, T{BulkStreaming, FirmwareProtocol, LenientInput, LayoutDefaultsAtHighSpeed}, {.layout = {2, 2}}},
    {PROD_V41_P01, T{SynthesizedFormats}, {.uac2ClockId = 41}},
    {PROD_V41_P02, T{SynthesizedFormats}, {.uac2ClockId = 41}},
    {PROD_V42_P01, T{FirmwareProtocol, LenientInput, RequestsWhileStreaming, QvOnMidiInterface, ClientTraitBytes, RequiresHighSpeed}, {.highSpeedChannels = {4, 4}, .fullSpeedChannels = {2, 2}}},
    {PROD_V43_P01, T{}, {}},
    {PROD_V44_TESSEL, T{MonoToStereoInput, StoredVolumesAtStart, FirstStartEveryTime}, {}},
};
// clang-format on

#define QB17_TRAIT_NAME(name) #name,
// Builds the texts by turning each name in QB17_PRODUCT_TRAITS into a string literal, in the order
// of that list. productTraitName uses a trait's numeric value as the index, so the enum has to
// number its traits from zero in this same order. The comma inside the macro separates the
// elements, and the one left after the last is allowed in an initialiser.
constexpr const char* kTraitNames[] = {QB17_PRODUCT_TRAITS(QB17_TRAIT_NAME)};
#undef QB17_TRAIT_NAME
// Count serves as the number of traits, so it has to equal the number of names. A trait that
// reaches only the enum or only the list stops the build here. The check compares lengths and says
// nothing about order.
static_assert(sizeof kTraitNames / sizeof kTraitNames[0] == static_cast<size_t>(ProductTrait::Count));

// Each product row becomes `+1` and its other columns are swallowed by the variadic part, so a new
// column in the table needs no change here.
#define QB17_COUNT_PRODUCT(name, ...) +1
// With two products the right side would read `0 +1 +1`, which is 2. The leading 0 keeps the
// expression valid even for an empty table, and no brackets are needed because + binds tighter
// than ==. A product added to the catalogue without a row here, or the reverse, fails to compile.
// Only the totals are compared: naming one product twice and leaving another out would still pass,
// so check the names when adding rows.
static_assert(sizeof kRows / sizeof kRows[0] == 0 QB17_PRODUCT_TABLE(QB17_COUNT_PRODUCT));
#undef QB17_COUNT_PRODUCT

// Merges one number: `into` is the profile being built, `from` is the value in the row now
// matching. It works for types that can be tested with `!`; pairs of channel counts have their own
// overload below, which the compiler prefers to this template for ChannelPair arguments.
template <class V>
void takeFirst(V& into, const V& from) {
    // Zero stands for "not given". Starting from 0, a row with 600 sets 600, and a later matching
    // row with 150 then leaves it alone. It follows that a row cannot force a number to zero:
    // writing 0 is the same as leaving the field out, and a later row may still fill it.
    if (!into) into = from;
}
// Treats the two counts as one value, so the input count of one row is never combined with the
// output count of another.
void takeFirst(ChannelPair& into, const ChannelPair& from) {
    // A pair is unset only when both counts are zero. {0, 4} therefore counts as given, and a
    // later {2, 2} does not replace it; testing each count on its own would produce {2, 4}, a
    // layout that neither row describes.
    if (!into.in && !into.out) into = from;
}

}  // namespace

// Gathers what the table says about one device by walking all rows and merging every one whose key
// covers it. Flags add up, while for each number the first row that gives one wins. A device with
// product 0x0130 and release 0x0200 of VENDOR_ORVANE collects the five flags of PROD_ORVANE_QRC2
// plus FirmwareProtocol and RequestsWhileStreaming from PROD_ORVANE_QRC2_UC3. Nothing is cached,
// so each call repeats the walk.
ProductProfile productProfile(const RKDeviceId& id) {
    // The merge counts on a fresh profile with no flags and with numbers at zero; a default other
    // than zero would look like a value already given and block every row. A device that matches
    // no row gets this untouched profile back, not an error.
    ProductProfile profile;
    // Row order settles conflicts between numbers, the earlier row winning. The keys that overlap
    // now, the three for product 0x0130 and the two of VENDOR_V12, give no numbers, so order does
    // not yet affect a result. Once overlapping rows do carry numbers, the specific row has to
    // stand before the general one for its number to win.
    for (const ProductRow& row : kRows) {
        // Skips this row only and keeps looking. Stopping at the first match would lose the flags
        // of PROD_ORVANE_QRC2_UC3, because the general PROD_ORVANE_QRC2 row comes before it.
        if (!id.is(row.product)) continue;
        // Flags are only ever added, so a narrow row cannot take back what a broader one gave.
        // PROD_ORVANE_QRC2_AP7000 has an empty set, and a device with that release still carries
        // all the flags of PROD_ORVANE_QRC2. A flag that must not hold for one release does not
        // belong in the general row.
        profile.traits.add(row.traits);
        // Must be a reference: the calls below write through it into the profile, and with a copy
        // the numbers would be lost at the end of each pass.
        ProductNumbers& n = profile.numbers;
        // Refers straight into the constant table, so the row is read in place and cannot be
        // altered here.
        const ProductNumbers& r = row.numbers;
        // Given by three rows: 600 for PROD_ORVANE_P05 and 150 for PROD_MORLA_KM104 and
        // PROD_MORLA_P05. For other products it stays 0, which callers should read as "the table
        // gives no value".
        takeFirst(n.initialWaitMs, r.initialWaitMs);
        // Only PROD_ORVANE_P05 gives a count, 2. A 0 here means unspecified and not a device
        // without codecs.
        takeFirst(n.codecCount, r.codecCount);
        // Comes from the rows of PROD_V22_P01 (40) and the two VENDOR_V41 products (41). As 0
        // means unset, the table has no way to state a clock id of 0.
        takeFirst(n.uac2ClockId, r.uac2ClockId);
        // Set to 301 by the three VENDOR_V06 rows, each of which also has RateChangedInPlace. The
        // flag does not imply the number: PROD_V24_P01 and the VENDOR_V28 rows have the flag and
        // leave this at 0.
        takeFirst(n.rateRequestRepeats, r.rateRequestRepeats);
        // Every row with LayoutDefaultsAtHighSpeed also gives a layout, and a new row with that
        // flag should do the same, or the layout stays {0, 0}. The reverse does not hold:
        // PROD_V22_P01 gives {2, 4} without the flag.
        takeFirst(n.layout, r.layout);
        // Kept apart from the layout above; no row gives both. In PROD_ORVANE_P02 the pair {16, 4}
        // means 16 in and 4 out.
        takeFirst(n.highSpeedChannels, r.highSpeedChannels);
        // Rows that give high-speed counts also give these, always {2, 2}. The two pairs are
        // nevertheless merged separately, so if overlapping rows each gave just one of them, the
        // profile would combine the two.
        takeFirst(n.fullSpeedChannels, r.fullSpeedChannels);
        // Only PROD_QUILSTAD_FIELD_BOX sets this, to 48000. The fields are listed by hand, so a
        // number added to ProductNumbers needs its own takeFirst call here; without it the rows
        // could carry the value and the profile would still show the default, with no compile
        // error.
        takeFirst(n.fixedRate, r.fixedRate);
    }
    // Returned by value, so the caller's profile is its own and changing it does not touch the
    // table or later results.
    return profile;
}

// Builds the whole profile to answer a single question, so the answer takes every matching row
// into account and not just the most specific. Code that asks about several traits of one device
// does less work by keeping one productProfile result and calling has() on it.
bool hasProductTrait(const RKDeviceId& id, ProductTrait trait) { return productProfile(id).has(trait); }

// Gives the raw rows, unmerged: overlapping products appear separately, and a row's flags may be
// fewer than those a matching device ends up with. Use productProfile for a device and this for
// listing the table. The span takes its length from the array and stays valid for the whole run of
// the program, as kRows has static storage.
std::span<const ProductRow> productRows() { return kRows; }

// Never returns null: a value without a name gives "?", so the result can go straight into a log
// line or a format string.
const char* productTraitName(ProductTrait trait) {
    // The conversion to an unsigned type lets one comparison cover both ends, since a negative
    // value would turn into a huge index and fail the test.
    const auto i = static_cast<size_t>(trait);
    // The bound comes from the array itself, so the read stays inside it. ProductTrait::Count
    // equals that bound and therefore yields "?", while the last real trait, one below it, still
    // gets its name. The returned text is a string literal that the caller must not free.
    return i < sizeof kTraitNames / sizeof kTraitNames[0] ? kTraitNames[i] : "?";
}
