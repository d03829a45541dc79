// The product table: one row per catalogue product with every trait flag and
// every per-product number the system's product rules use. Product behaviour
// is data here; the code asks the resolved record (ProductProfile) instead of
// comparing identities.
//
// Resolved once per device: the driver's device object keeps the profile of
// its identity from the device-descriptor intake on (RKDevice::product());
// the ASIO library and the control panel resolve the identity the driver
// reports. Plain constant data, no lock, callable at any IRQL.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>

#include "common/rk_device_id.h"

#define QB17_PRODUCT_TRAITS(T) \
    T(BulkStreaming) \
    T(MixedIsoBulk) \
    T(FirmwareProtocol) \
    T(LenientInput) \
    T(RequestsWhileStreaming) \
    T(QvMidi) \
    T(QvOnMidiInterface) \
    T(FixedStreamingInterfaces) \
    T(GeometryLatencyExtra) \
    T(Digital192kInput) \
    T(ClientTraitBytes) \
    T(RequiresHighSpeed) \
    T(HideMidiInterface) \
    T(FixedClock) \
    T(MonoToStereoInput) \
    T(FirmwareCountsFourByFour) \
    T(FourFirmwareInputsAreTwo) \
    T(FirmwareChannelCounts) \
    T(VendorProtocolFamily) \
    T(UpperCaseReset) \
    T(RateSentAgainAtConfiguration) \
    T(EvenOddEncoder16) \
    T(RoutedOutputEncoder) \
    T(Km246Modes) \
    T(Kh500Modes) \
    T(Km810Modes) \
    T(HighRateFourOut) \
    T(SwappedEncoderAndInputs) \
    T(HmlEncoder24) \
    T(HmlDecoder24) \
    T(HlmMonoConverters) \
    T(Km104InputMasks) \
    T(Km400InputMasks) \
    T(DigitalInputOnChannels7) \
    T(DigitalInputOnChannels9) \
    T(DigitalInputOnChannels9Dx) \
    T(DigitalInputOnChannels3) \
    T(DigitalInputOnChannels15) \
    T(MidiOnInterfaceZero) \
    T(SplitMidi) \
    T(FixedInputInterface) \
    T(SynthesizedFormats) \
    T(StoredVolumesAtStart) \
    T(ConfiguredDespiteFailure) \
    T(BulkInputNeedsForcedChannels) \
    T(NoRateRequest) \
    T(MeasuredRate) \
    T(ReconfiguredAtEveryFormat) \
    T(RateChangedInPlace) \
    T(StartedOnceKept) \
    T(AsioKeepsFormatAtHighSpeed) \
    T(AsioFourRates) \
    T(AsioStereoOutAtHighRates) \
    T(FirstStartEveryTime) \
    T(MetersAlwaysOn) \
    T(SettleBeforeStart) \
    T(CallbackBasedProcessing) \
    T(SecondConfiguration) \
    T(SwappedStreamingInterfaces) \
    T(StereoWhenUnset) \
    T(NoMidi) \
    T(SynthesizerStream) \
    T(Fixed16BitMsbAndHml24) \
    T(DockRateSequence) \
    T(ClassUnmuteAndOutputMode) \
    T(VendorAlternateRequest) \
    T(PortResetRecovery) \
    T(ClockCode) \
    T(StereoFirstFormat) \
    T(RegisterByte) \
    T(DeconfiguredAtFormatChange) \
    T(PhonoEqualiser) \
    T(ShortFrameCycle) \
    T(ExactPatternAt48And96k) \
    T(MonitoringClassMute) \
    T(MonitoringVendorSwitch) \
    T(MonitoringVendorOnOff) \
    T(RoutingAccessSwitch) \
    T(FirmwareScanWithoutProtocol) \
    T(LayoutDefaultsAtHighSpeed) \
    T(OverrideOnlyUnsetAtHighSpeed) \
    T(NoAsio32kAnd88k)

// The trait flags; what each means is given at the flag.
enum class ProductTrait : uint8_t {
    BulkStreaming,  // streams over bulk pipes, clocked by keep-alive requests (high speed only)
    MixedIsoBulk,  // isochronous output with feedback and bulk input (high speed only)
    FirmwareProtocol,  // answers the vendor firmware protocol
    LenientInput,  // input formats are taken without the strict rate check
    RequestsWhileStreaming,  // takes control requests without suspending the stream
    QvMidi,  // MIDI on the auxiliary QV pipe pair
    QvOnMidiInterface,  // the QV pipe pair sits on the MIDI interface
    FixedStreamingInterfaces,  // output on interface 0 alternate 1, input on interface 1 alternate 1
    GeometryLatencyExtra,  // the buffer geometry adds the model latency
    Digital192kInput,  // a measured digital-input rate of 192000 is accepted
    ClientTraitBytes,  // trait bytes 0 and 1 of the capability record
    RequiresHighSpeed,  // full speed is a hardware failure
    HideMidiInterface,  // no MIDI child device
    FixedClock,  // ClockSource and USB1Mode are forced to 0
    MonoToStereoInput,  // one-channel input formats are presented as two
    FirmwareCountsFourByFour,  // firmware channel counts become 4 in and 4 out
    FourFirmwareInputsAreTwo,  // a firmware input count of 4 becomes 2
    FirmwareChannelCounts,  // the firmware scan reads the channel counts
    VendorProtocolFamily,  // the vendor-protocol mixer family
    UpperCaseReset,  // the device reset is request 0x52, not 0x72
    RateSentAgainAtConfiguration,  // configuration done sends the rate again
    EvenOddEncoder16,  // 16-bit output in even/odd byte order
    RoutedOutputEncoder,  // 24-bit output encoder chosen by the output routing (high speed)
    Km246Modes,  // converters follow the front-panel mode
    Kh500Modes,  // converters follow the stereo-mix word (4 channels)
    Km810Modes,  // input decoder follows the stereo-mix word (6 channels)
    HighRateFourOut,  // four output channels at 176400 Hz and above
    SwappedEncoderAndInputs,  // 24-bit output bytes swapped, input channels 1 and 2 swapped
    HmlEncoder24,  // 24-bit output in high-mid-low byte order
    HmlDecoder24,  // 24-bit input in high-mid-low byte order
    HlmMonoConverters,  // one-channel 24-bit streams in high-low-mid byte order
    Km104InputMasks,  // input remap and mask; channels 3 and 4 muted without digital input
    Km400InputMasks,  // input remap and mask; channels 5 and 6 muted without digital input
    DigitalInputOnChannels7,  // channels 7 and 8 muted without digital input
    DigitalInputOnChannels9,  // channels 9 and 10 muted without digital input
    DigitalInputOnChannels9Dx,  // channels 9 and 10 muted without digital input, logged as the DX
    DigitalInputOnChannels3,  // channels 3 and 4 muted without digital input
    DigitalInputOnChannels15,  // channels 15 and 16 muted without digital input
    MidiOnInterfaceZero,  // without a MIDI interface, MIDI rides on interface 0 alternate 1
    SplitMidi,  // MIDI pipes on the interface before the MIDI-streaming one; 4 inputs on interface 10
    FixedInputInterface,  // input always on interface 1 alternate 1
    SynthesizedFormats,  // streaming formats synthesized from the capability record
    StoredVolumesAtStart,  // stored volumes sent before every stream
    ConfiguredDespiteFailure,  // configuration answers success with a recorded failure
    BulkInputNeedsForcedChannels,  // the bulk input pipe is used only with a firmware input count
    NoRateRequest,  // takes no sampling-frequency request
    MeasuredRate,  // the rate is measured by the device
    ReconfiguredAtEveryFormat,  // every new format reconfigures the device
    RateChangedInPlace,  // a rate-only change is made without reconfiguring
    StartedOnceKept,  // a format change keeps the first-start state
    AsioKeepsFormatAtHighSpeed,  // at high speed the ASIO library keeps the stream format at a new rate
    AsioFourRates,  // the ASIO library offers 44100, 48000, 88200 and 96000 Hz only
    AsioStereoOutAtHighRates,  // unremembered 88200 and 96000 Hz take 2 x 24-bit output, no input
    FirstStartEveryTime,  // the first-start steps run at every start
    MetersAlwaysOn,  // level meters always computed
    SettleBeforeStart,  // a pause before the stream starts
    CallbackBasedProcessing,  // isochronous streams served in the completion routines
    SecondConfiguration,  // runs configuration index 1
    SwappedStreamingInterfaces,  // input on interface 0, output on interface 1
    StereoWhenUnset,  // a channel count of 0 becomes 2 in the interface choice
    NoMidi,  // no MIDI interface is used
    SynthesizerStream,  // callback-based with channel maps and synthesizer input requests
    Fixed16BitMsbAndHml24,  // 16-bit streams MSB first, 24-bit output high-mid-low
    DockRateSequence,  // the rate is set by the docking sequence
    ClassUnmuteAndOutputMode,  // unmuted and told its output mode by class requests
    VendorAlternateRequest,  // a vendor request follows each alternate-setting change; chosen at open
    PortResetRecovery,  // the stream-broken recovery resets the port
    ClockCode,  // takes the vendor clock code
    StereoFirstFormat,  // the first descriptor intake sets 2 x 16 bits
    RegisterByte,  // keeps the device register byte
    DeconfiguredAtFormatChange,  // a format change deconfigures the device first
    PhonoEqualiser,  // equalises its phono inputs
    ShortFrameCycle,  // a 20-frame pattern cycle (160 at high speed)
    ExactPatternAt48And96k,  // no frame-count tolerance at 48000 and 96000 Hz
    MonitoringClassMute,  // input monitoring switched by the class mute of feature unit 6
    MonitoringVendorSwitch,  // input monitoring switched by the vendor request at index 3
    MonitoringVendorOnOff,  // input monitoring switched by vendor requests at indexes 3 (on) and 1 (off)
    RoutingAccessSwitch,  // routing access switched by vendor requests at indexes 4 (on) and 2 (off)
    FirmwareScanWithoutProtocol,  // the firmware is scanned without the firmware protocol
    LayoutDefaultsAtHighSpeed,  // the layout gives the counts a high-speed stream format leaves at 0
    OverrideOnlyUnsetAtHighSpeed,  // at high speed the channel override replaces only a count of 0
    NoAsio32kAnd88k,  // the ASIO library refuses 32000 and 88200 Hz
    Count,
};

// A set of trait flags.
struct ProductTraitSet {
    static constexpr unsigned kWords = (static_cast<unsigned>(ProductTrait::Count) + 63) / 64;
    uint64_t words[kWords] = {};

    constexpr ProductTraitSet() = default;
    constexpr ProductTraitSet(std::initializer_list<ProductTrait> traits) {
        for (ProductTrait t : traits) words[index(t) / 64] |= uint64_t{1} << (index(t) % 64);
    }
    constexpr bool has(ProductTrait t) const { return (words[index(t) / 64] >> (index(t) % 64)) & 1; }
    constexpr void add(const ProductTraitSet& other) {
        for (unsigned w = 0; w < kWords; ++w) words[w] |= other.words[w];
    }

private:
    static constexpr unsigned index(ProductTrait t) { return static_cast<unsigned>(t); }
};

struct ChannelPair {
    uint8_t in;
    uint8_t out;
};

// The per-product numbers; 0 means the product has none.
struct ProductNumbers {
    uint16_t initialWaitMs = 0;        // after the first select configuration of a start
    uint8_t codecCount = 0;            // WM8776 codecs whose registers the driver keeps
    uint8_t uac2ClockId = 0;           // clock entity of the rate requests at high speed
    uint16_t rateRequestRepeats = 0;   // a refused rate request is sent again this often
    ChannelPair layout = {};           // the descending search starts here (and high-speed defaults)
    ChannelPair highSpeedChannels = {};  // channel override at high speed, 0: the count is kept
    ChannelPair fullSpeedChannels = {};  // channel override at full speed, 0: the count is kept
    uint32_t fixedRate = 0;            // the only sampling rate; no rate request is sent
};

struct ProductRow {
    ProductKey product;
    ProductTraitSet traits;
    ProductNumbers numbers;
};

// What the table says of one identity: the flags of every row whose key
// covers it, and each number from the first such row that gives it.
struct ProductProfile {
    ProductTraitSet traits;
    ProductNumbers numbers;

    bool has(ProductTrait t) const { return traits.has(t); }
};

ProductProfile productProfile(const RKDeviceId& id);
bool hasProductTrait(const RKDeviceId& id, ProductTrait trait);
// The rows, in catalogue order.
std::span<const ProductRow> productRows();
// The trait's name as the code spells it, for test messages.
const char* productTraitName(ProductTrait trait);
