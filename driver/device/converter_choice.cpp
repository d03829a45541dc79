// The choice of the isochronous output encoder, the input decoder and the
// input post-processor, from the stream format and the product rows below.
// Called by configuration done, and on their own by the generic command
// handler and the codec register write, all under the dispatch mutex; the
// service passes read the results without a lock while a stream runs.
#include "common/product_table.h"
#include "driver/device/mode_conditions.h"
#include "driver/device/rk_device.h"
#include "driver/device/unavailable.h"

namespace {

// Rows for every device.
constexpr ProductTrait kAnyDevice = ProductTrait::Count;

// A product rule: for a product with the trait (any device for kAnyDevice),
// at that resolution, at high speed only when asked, when the condition
// holds.
struct ConverterRow {
    uint32_t bits;
    ProductTrait trait;
    bool highSpeedOnly;
    ModeCondition condition;
    bool change;  // false: the rule only logs
    uint8_t converter;
    const char* log;
    const char* detail;
};

template <class E>
constexpr ConverterRow row(uint32_t bits, ProductTrait trait, bool hs, ModeCondition condition,
                           E converter, const char* log = nullptr, const char* detail = nullptr) {
    return {bits, trait, hs, condition, true, static_cast<uint8_t>(converter), log, detail};
}
constexpr ConverterRow logOnly(uint32_t bits, ProductTrait trait, const char* log) {
    return {bits, trait, false, ModeCondition::Always, false, 0, log, nullptr};
}

bool applies(const RKDevice& device, const ConverterRow& r, uint32_t bits) {
    if (r.bits != bits) return false;
    if (r.trait != kAnyDevice && !device.hasTrait(r.trait)) return false;
    if (r.highSpeedOnly && !device.isHighSpeed()) return false;
    return holds(device, r.condition);
}

void logRow(const ConverterRow& r) {
    if (r.log) DbgPrint("%s", r.log);
    if (r.detail) DbgPrint("%s", r.detail);
}

using E = IsoEncoder;
using D = IsoDecoder;
using C = ModeCondition;
using T = ProductTrait;

constexpr const char* kKm246Encoder = "ISO OUT ENCODER PROD_MORLA_KM246 \n";
constexpr const char* kKh500Encoder = "ISO OUT ENCODER PROD_MORLA_KH500 \n";
constexpr const char* kTwoOutMapping = "...2 channel out mode - use mapping converter\n";

// The encoder of each resolution when no rule applies.
constexpr E encoderFor(uint32_t bits) {
    switch (bits) {
        case 16: return E::usbEncode16STD;
        case 20:
        case 24: return E::usbEncode24STD;
        case 32: return E::usbEncode32STD;
        default: return E::None;
    }
}

// The first row that applies chooses.
constexpr ConverterRow kEncoderFirstMatch[] = {
    row(24, T::RoutedOutputEncoder, true, C::OutputMap00, E::usbEncode24STD_Map0101),
    row(24, T::RoutedOutputEncoder, true, C::OutputMap10, E::usbEncode24STD_Map2301),
    row(24, T::RoutedOutputEncoder, true, C::OutputMap11, E::usbEncode24STD_Map2323),
    row(24, T::RoutedOutputEncoder, true, C::Always, E::usbEncode24STD),
    row(24, T::Km246Modes, true, C::Km246StereoMix, E::usbEncode24STD_6to2, kKm246Encoder, kTwoOutMapping),
    row(24, T::Km246Modes, true, C::Km246SixOut, E::usbEncode24STD, kKm246Encoder,
        "...6 channel out mode - use default converter\n"),
    row(24, T::Km246Modes, true, C::Km246FourOut, E::usbEncode24STD_6to4, kKm246Encoder,
        "...4 channel out mode - use mapping converter\n"),
    row(24, T::Kh500Modes, true, C::StereoMixWord, E::usbEncode24STD_4to2, kKh500Encoder, kTwoOutMapping),
    row(24, T::Kh500Modes, true, C::Always, E::usbEncode24STD, kKh500Encoder,
        "...4 channel out mode - use default converter\n"),
    row(24, T::HighRateFourOut, false, C::RateAtLeast176400, E::usbEncode24STD_6to4,
        "...verdant 4 channel out mode - use mapping converter\n"),
    row(24, T::Fixed16BitMsbAndHml24, false, C::Always, E::usbEncode24_HML, "choose usbEncode24_HML as output encoder"),
};

// Every row that applies chooses, in order: the last one wins.
constexpr ConverterRow kEncoderOverrides[] = {
    row(16, T::EvenOddEncoder16, false, C::Always, E::usbEncode16STD_EvenOdd8),
    row(16, T::Fixed16BitMsbAndHml24, false, C::Always, E::usbEncode16MSB, "choose usbEncode16MSB as output encoder"),
    row(24, T::SwappedEncoderAndInputs, false, C::Always, E::usbEncode24STD_Swap, "mIsoOutEncoder = usbEncode24STD_Swap;\n"),
    row(24, T::HmlEncoder24, false, C::Always, E::usbEncode24_HML),
    row(24, T::HlmMonoConverters, false, C::OneOutputChannel, E::usbEncode24_HLM),
};

constexpr D decoderFor(uint32_t bits) {
    switch (bits) {
        case 16: return D::usbDecode16STD;
        case 20:
        case 24: return D::usbDecode24STD;
        case 32: return D::usbDecode32STD;
        default: return D::None;
    }
}

constexpr const char* kKm246Decoder = "set mIsoInDecoder for PROD_MORLA_KM246 \n";

constexpr ConverterRow kDecoderOverrides[] = {
    row(16, kAnyDevice, false, C::MonoToStereoInput, D::usbDecode16STD_1to2),
    row(16, T::Fixed16BitMsbAndHml24, false, C::Always, D::usbDecode16MSB, "choose usbDecode16MSB as input decoder for Quilstad\n"),
    row(24, T::HmlDecoder24, false, C::Always, D::usbDecode24_HML, "choose usbDecode24_HML as input decoder\n"),
    row(24, T::HlmMonoConverters, false, C::OneInputChannel, D::usbDecode24_HLM),
    row(24, T::Km246Modes, false, C::Km246StereoMix, D::usbDecode24STD_2to6, kKm246Decoder),
    row(24, T::Km246Modes, false, C::Km246SixOut, D::usbDecode24STD_4to6, kKm246Decoder),
    row(24, T::Km246Modes, false, C::Km246FourOut, D::usbDecode24STD, kKm246Decoder),
    logOnly(24, T::Kh500Modes, "set mIsoInDecoder for PROD_MORLA_KH500\n"),
    row(24, T::Kh500Modes, false, C::StereoMixWord, D::usbDecode24STD_2to4),
    logOnly(24, T::Km810Modes, "set mIsoInDecoder for PROD_MORLA_KM810\n"),
    row(24, T::Km810Modes, false, C::StereoMixWord, D::usbDecode24STD_2to6, "...stereo mix mode\n"),
};

// Input masks of the post-processor: channels whose input is muted while no
// digital input is locked, or a remap-and-mask mode the product always runs.
// High speed only.
struct MaskRule {
    ProductTrait trait;
    bool withoutDigitalInputOnly;
    uint32_t mode;
    uint8_t firstMasked;  // this channel and the next; kNoMask: none
    const char* log;
};
constexpr uint8_t kNoMask = 0xFF;
constexpr MaskRule kMaskRules[] = {
    {T::Km104InputMasks, false, ChannelPostProcessor::kRemapAndMask, kNoMask, nullptr},
    {T::Km104InputMasks, true, ChannelPostProcessor::kRemapAndMask, 2, "postprocessKM104_10_NoDigital\n"},
    {T::Km400InputMasks, false, ChannelPostProcessor::kRemapAndMask, kNoMask, nullptr},
    {T::Km400InputMasks, true, ChannelPostProcessor::kRemapAndMask, 4, "PROD_MORLA_KM400 no digital\n"},
    {T::DigitalInputOnChannels7, true, ChannelPostProcessor::kMask, 6, "Zero Input On Digital PROD_ORVANE_TARN_VALE_ZEPH_2D\n"},
    {T::DigitalInputOnChannels9, true, ChannelPostProcessor::kMask, 8, "Zero Input On Digital PROD_ORVANE_TARN_VALE_ZEPH_4D\n"},
    {T::DigitalInputOnChannels9Dx, true, ChannelPostProcessor::kMask, 8, "Zero Input On Digital PROD_ORVANE_TARN_VALE_ZEPH_DX\n"},
    {T::DigitalInputOnChannels3, true, ChannelPostProcessor::kMask, 2, "Zero Input On Digital\n"},
    {T::DigitalInputOnChannels15, true, ChannelPostProcessor::kMask, 14, "Zero Input On Digital KM1441/KM1100/KM1300\n"},
};

}  // namespace

void RKDevice::chooseIsoOutEncoder() {
    const uint32_t bits = mSettings.mStreamFormat.OutResolution;
    IsoEncoder encoder = encoderFor(bits);
    for (const ConverterRow& r : kEncoderFirstMatch) {
        if (!applies(*this, r, bits)) continue;
        logRow(r);
        encoder = static_cast<IsoEncoder>(r.converter);
        break;
    }
    for (const ConverterRow& r : kEncoderOverrides) {
        if (!applies(*this, r, bits)) continue;
        logRow(r);
        if (r.change) encoder = static_cast<IsoEncoder>(r.converter);
    }
    mIsoOutEncoder = isoEncoderRoutine(encoder);
}

void RKDevice::chooseIsoInDecoder() {
    const uint32_t bits = mSettings.mStreamFormat.InResolution;
    IsoDecoder decoder = decoderFor(bits);
    for (const ConverterRow& r : kDecoderOverrides) {
        if (!applies(*this, r, bits)) continue;
        logRow(r);
        if (r.change) decoder = static_cast<IsoDecoder>(r.converter);
    }
    mIsoInDecoder = isoDecoderRoutine(decoder);
}

void RKDevice::chooseInputPostprocessor() {
    ChannelPostProcessor& post = mInputPostProcessor;
    mRiaaLoop[0] = mRiaaLoop[1] = nullptr;
    post.mode = ChannelPostProcessor::kOff;
    post.resetMasks();
    post.channels = mSettings.mStreamFormat.InChannels;
    if (hasTrait(ProductTrait::SwappedEncoderAndInputs)) {
        DbgPrint("input postprocessor: change routing for belmoc\n");
        post.mode = ChannelPostProcessor::kRemap;
        post.map[0] = 1;
        post.map[1] = 0;
    }
    if (!isHighSpeed()) return;
    const bool digitalLocked = mSettings.mDeviceModeSettings.mDigitalInputRate != 0;
    for (const MaskRule& rule : kMaskRules) {
        if (!hasTrait(rule.trait) || (rule.withoutDigitalInputOnly && digitalLocked)) continue;
        if (rule.log) DbgPrint("%s", rule.log);
        post.mode = rule.mode;
        if (rule.firstMasked != kNoMask) post.mask[rule.firstMasked] = post.mask[rule.firstMasked + 1] = 0;
    }
    // The phono interface equalises its inputs when its codec asks for it.
    if (hasTrait(ProductTrait::PhonoEqualiser)) reportUnavailable("LuQuadPoleFilterData::createRIAA");
}
