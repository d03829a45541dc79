#include "sim/products.h"

#include <algorithm>
#include <cctype>

#include "platform/usb/usb_spec.h"
#include "sim/descriptor_builder.h"

namespace sim {
namespace {

// How a product lays out its interfaces; see products.h.
enum class Layout {
    ClassCompliant,    // USB Audio 1.0: control, streaming out, streaming in
    Uac2,              // USB Audio 2.0 at high speed, 1.0 at full speed
    VendorBulk,        // bulk audio both ways, 4-byte keep-alive, auxiliary pipes
    IsoInBulkOut,      // bulk audio out with keep-alive, isochronous audio in
    MixedIsoBulk,      // isochronous out, bulk in, isochronous feedback in
    FirmwareProtocol,  // one vendor streaming interface with the auxiliary pipe pair
    TwoInterface,      // control, out (alternates 1, 2), in (alternates 1, 2), optional MIDI
    Dockit,            // vendor codes that intake repairs in the raw bytes
    OutputVendor,      // one vendor output interface that intake repairs
    FieldBox,          // two configurations; the second has six alternates a direction
    EightAlternates,   // vendor streaming interfaces with many alternates
    SplitMidi,         // MIDI data beside its MIDI interface; a second input interface
};

enum Feature : uint32_t {
    kFeedback = 1u << 0,             // asynchronous output with an explicit feedback endpoint
    kMidi = 1u << 1,                 // a class-compliant MIDI-streaming interface
    kHid = 1u << 2,                  // a HID interface with an interrupt IN endpoint
    kAlt16 = 1u << 3,                // a 16-bit alternate beside the main resolution
    kMonoAlt = 1u << 4,              // a one-channel input alternate
    kQuadAlt = 1u << 5,              // a four-channel 16-bit alternate
    kTwoConfigs = 1u << 6,
    kFiveConfigs = 1u << 7,
    kNoStrings = 1u << 8,            // no manufacturer or product text
    kClassCodes = 1u << 9,           // two-interface layout with class codes and formats
    kVendorMidi = 1u << 10,          // two-interface layout: vendor MIDI interface with a bulk pair
    kClassMidi = 1u << 11,           // two-interface layout: class-compliant MIDI interface
    kHighRateAlt = 1u << 12,         // an output alternate without formats, for high rates
    kUnderstatedChannels = 1u << 13, // formats state 2 channels, packets carry 8
    kFirmwareChannels = 1u << 14,    // the firmware reports the channels as pairs
};

enum RateBit : uint32_t {
    r32 = 0x1, r44 = 0x2, r48 = 0x4, r88 = 0x8, r96 = 0x10, r176 = 0x20, r192 = 0x40,
};
constexpr uint32_t kFs = r44 | r48;
constexpr uint32_t kHs = r44 | r48 | r88 | r96;
constexpr uint32_t kHs192 = kHs | r176 | r192;

struct Profile {
    Layout layout;
    uint8_t outChannels;  // 0: no output
    uint8_t inChannels;   // 0: no input
    uint8_t bits;
    uint32_t fsRates;
    uint32_t hsRates;
    uint32_t features;
    uint8_t featureUnit;  // of the output path; the input path's is 3 more
    uint8_t clockId;      // USB Audio 2.0 clock source
};

struct ProfileRow {
    ProductKey product;
    Profile profile;
};

// One row per catalogue product, in catalogue order, written from what each
// product is: its interface layout, channels, resolution, rates and extras.
// The families share a profile.
constexpr Profile kClassCompliantProduct = {Layout::ClassCompliant, 2, 2, 24, kFs, kHs, kAlt16, 2, 0};
constexpr Profile kVendorBulkProduct = {Layout::VendorBulk, 2, 2, 24, kFs, kHs, kAlt16, 2, 0};
constexpr Profile kMixedIsoBulkProduct = {Layout::MixedIsoBulk, 2, 2, 24, kFs, kHs, kAlt16, 2, 0};
constexpr Profile kPipesOnMidiProduct = {Layout::TwoInterface, 2, 2, 24, kFs, kHs192, kVendorMidi, 2, 0};
constexpr Profile kFirmwareProtocolProduct = {Layout::FirmwareProtocol, 2, 2, 24, kFs, kHs, kAlt16, 2, 0};
// Four channels each way; the firmware says so when asked.
constexpr Profile kFirmwareCountsProduct = {Layout::MixedIsoBulk, 4, 4, 24, kFs, kHs, kFirmwareChannels, 2, 0};

// clang-format off
constexpr ProfileRow kProfiles[] = {
    {PROD_ORVANE_BELMOC, kClassCompliantProduct},
    {PROD_ORVANE_P01, kVendorBulkProduct},
    {PROD_ORVANE_P02, kMixedIsoBulkProduct},
    {PROD_ORVANE_P03, {Layout::TwoInterface, 4, 6, 24, kFs, kHs192, kVendorMidi, 2, 0}},
    {PROD_ORVANE_P04, kPipesOnMidiProduct},
    {PROD_ORVANE_P05, kMixedIsoBulkProduct},
    {PROD_ORVANE_P06, {Layout::TwoInterface, 8, 8, 24, kFs, kFs, kVendorMidi, 2, 0}},
    {PROD_ORVANE_P07, {Layout::TwoInterface, 4, 6, 24, kFs, kHs192, kVendorMidi, 2, 0}},
    {PROD_ORVANE_P08, kClassCompliantProduct},
    {PROD_ORVANE_P09, kClassCompliantProduct},
    {PROD_ORVANE_P10, kClassCompliantProduct},
    {PROD_ORVANE_P11, kClassCompliantProduct},
    {PROD_ORVANE_P12, kClassCompliantProduct},
    {PROD_ORVANE_P13, kClassCompliantProduct},
    {PROD_ORVANE_P14, kVendorBulkProduct},
    {PROD_ORVANE_P15, kVendorBulkProduct},
    {PROD_ORVANE_P16, kVendorBulkProduct},
    {PROD_ORVANE_P17, {Layout::TwoInterface, 6, 4, 24, kFs, kHs | r176, kClassCodes, 2, 0}},
    {PROD_ORVANE_P18, kPipesOnMidiProduct},
    {PROD_ORVANE_P19, kVendorBulkProduct},
    {PROD_ORVANE_P20, {Layout::TwoInterface, 2, 2, 24, kFs, kHs192, kClassCodes | kClassMidi, 2, 0}},
    {PROD_ORVANE_P21, kVendorBulkProduct},
    {PROD_ORVANE_P22, kVendorBulkProduct},
    {PROD_ORVANE_P23, kVendorBulkProduct},
    {PROD_ORVANE_QRC2, {Layout::TwoInterface, 2, 2, 24, kFs, kHs192, kClassCodes | kClassMidi, 2, 0}},
    {PROD_ORVANE_QRC2_AP7000, {Layout::TwoInterface, 2, 2, 24, kFs, kHs192, kClassCodes | kClassMidi, 2, 0}},
    {PROD_ORVANE_QRC2_UC3, {Layout::TwoInterface, 2, 2, 24, kFs, kHs192, kClassCodes | kClassMidi, 2, 0}},
    {PROD_ORVANE_TARN_VALE_ZEPH_2D, kVendorBulkProduct},
    {PROD_ORVANE_TARN_VALE_ZEPH_4D, kVendorBulkProduct},
    {PROD_ORVANE_TARN_VALE_ZEPH_DX, kVendorBulkProduct},
    {PROD_ORVANE_VARSO_k64_USB, kVendorBulkProduct},
    {PROD_ORVANE_VERDANT, {Layout::TwoInterface, 6, 6, 24, kFs, kHs192, kVendorMidi, 2, 0}},
    {PROD_HARLIX_P01, kFirmwareCountsProduct},
    {PROD_HARLIX_P02, {Layout::MixedIsoBulk, 4, 2, 24, kFs, kHs, kFirmwareChannels, 2, 0}},
    {PROD_HARLIX_P03, kFirmwareCountsProduct},
    {PROD_HARLIX_P04, kFirmwareCountsProduct},
    {PROD_HARLIX_P05, kFirmwareCountsProduct},
    {PROD_HARLIX_P06, kFirmwareCountsProduct},
    {PROD_HARLIX_P07, kFirmwareCountsProduct},
    {PROD_HARLIX_P08, kFirmwareCountsProduct},
    {PROD_HARLIX_P09, kFirmwareCountsProduct},
    {PROD_MORLA_KH500, {Layout::TwoInterface, 4, 4, 24, kFs, kHs192, kVendorMidi, 2, 0}},
    {PROD_MORLA_KM104, kMixedIsoBulkProduct},
    {PROD_MORLA_KM212, {Layout::TwoInterface, 2, 2, 24, kFs, kHs, kVendorMidi, 2, 0}},
    {PROD_MORLA_KM246, {Layout::TwoInterface, 4, 6, 24, kFs, kHs192, kVendorMidi, 2, 0}},  // its 4-out mode
    {PROD_MORLA_KM400, kMixedIsoBulkProduct},
    {PROD_MORLA_KM810, {Layout::TwoInterface, 2, 6, 24, kFs, kHs, kVendorMidi, 2, 0}},
    {PROD_MORLA_P01, kFirmwareProtocolProduct},
    {PROD_MORLA_P02, kMixedIsoBulkProduct},
    {PROD_MORLA_P03, kMixedIsoBulkProduct},
    {PROD_MORLA_P04, kMixedIsoBulkProduct},
    {PROD_MORLA_P05, kFirmwareProtocolProduct},
    {PROD_MORLA_P06, kMixedIsoBulkProduct},
    {PROD_MORLA_P07, kMixedIsoBulkProduct},
    {PROD_MORLA_P08, kMixedIsoBulkProduct},
    {PROD_QUILSTAD_FIELD_BOX, {Layout::FieldBox, 8, 8, 24, r48, r48, kTwoConfigs, 2, 0}},
    {PROD_SORVEL_P01, kVendorBulkProduct},
    {PROD_SORVEL_P02, kVendorBulkProduct},
    {PROD_SORVEL_P03, kClassCompliantProduct},
    {PROD_SORVEL_P04, kVendorBulkProduct},
    {PROD_SORVEL_P05, kVendorBulkProduct},
    {PROD_SORVEL_P06, kClassCompliantProduct},
    {PROD_SORVEL_P07, kClassCompliantProduct},
    {PROD_SORVEL_P08, kVendorBulkProduct},
    {PROD_SORVEL_P09, kClassCompliantProduct},
    {PROD_SORVEL_P10, kClassCompliantProduct},
    {PROD_SORVEL_P11, kVendorBulkProduct},
    {PROD_SORVEL_P12, kClassCompliantProduct},
    {PROD_SORVEL_P13, kClassCompliantProduct},
    {PROD_SORVEL_PYROND_QCUBE44, kClassCompliantProduct},
    {PROD_V01_P01, kClassCompliantProduct},
    {PROD_V02_P01, {Layout::ClassCompliant, 2, 2, 16, kFs, kHs, kUnderstatedChannels, 2, 0}},
    {PROD_V03_P01, {Layout::ClassCompliant, 2, 2, 16, kFs, kHs, kMidi | kQuadAlt, 2, 0}},
    {PROD_V03_P02, kClassCompliantProduct},
    {PROD_V03_P03, {Layout::ClassCompliant, 2, 2, 16, kFs, kHs, 0, 0x12, 0}},
    {PROD_V03_P04, kClassCompliantProduct},
    {PROD_V05_P01, {Layout::ClassCompliant, 2, 2, 24, kFs, kHs, kAlt16 | kMidi, 2, 0}},
    {PROD_V06_P01, {Layout::ClassCompliant, 2, 2, 24, kFs, kHs, kFeedback | kAlt16, 6, 0}},
    {PROD_V06_P02, {Layout::ClassCompliant, 2, 2, 24, kFs, kHs, kFeedback | kAlt16, 6, 0}},
    {PROD_V06_P03, {Layout::ClassCompliant, 2, 2, 24, kFs, kHs, kFeedback | kAlt16, 6, 0}},
    {PROD_V07_P01, kClassCompliantProduct},
    {PROD_V08_P01, kMixedIsoBulkProduct},
    {PROD_V09_P01, kClassCompliantProduct},
    {PROD_V09_P03, kClassCompliantProduct},
    {PROD_V10_P01, kClassCompliantProduct},
    {PROD_V11_LARK_MINIM, {Layout::ClassCompliant, 2, 2, 16, kFs, kFs, kNoStrings, 2, 0}},
    {PROD_V12_P01, kClassCompliantProduct},
    {PROD_V12_RANGE, kClassCompliantProduct},
    {PROD_V13_P01, kClassCompliantProduct},
    {PROD_V13_P02, {Layout::ClassCompliant, 2, 2, 16, kFs | r96, kHs, 0, 2, 0}},
    {PROD_V13_P03, kFirmwareCountsProduct},
    {PROD_V14_P01, {Layout::ClassCompliant, 2, 2, 16, kFs, kHs, kHid, 11, 0}},
    {PROD_V14_P02, {Layout::ClassCompliant, 2, 2, 24, kFs, kHs, kAlt16 | kTwoConfigs, 2, 0}},
    {PROD_V14_P03, {Layout::ClassCompliant, 2, 2, 16, kFs, kHs, kFiveConfigs, 2, 0}},
    {PROD_V14_P04, kClassCompliantProduct},
    {PROD_V16_P01, {Layout::ClassCompliant, 2, 2, 16, r32 | kFs | r96, r32 | kHs, 0, 2, 0}},
    {PROD_V16_P02, {Layout::ClassCompliant, 2, 2, 24, kFs, kHs, kAlt16 | kHighRateAlt, 2, 0}},
    {PROD_V17_P01, kClassCompliantProduct},
    {PROD_V17_P02, kClassCompliantProduct},
    {PROD_V18_P01, kFirmwareCountsProduct},
    {PROD_V18_P02, kFirmwareCountsProduct},
    {PROD_V19_P01, {Layout::ClassCompliant, 1, 1, 24, kFs, kHs, 0, 2, 0}},
    {PROD_V19_P02, {Layout::ClassCompliant, 1, 1, 24, kFs, kHs, 0, 2, 0}},
    {PROD_V20_P01, kClassCompliantProduct},
    {PROD_V20_P03, kClassCompliantProduct},
    {PROD_V20_P04, kClassCompliantProduct},
    {PROD_V20_P06, {Layout::ClassCompliant, 4, 2, 16, kFs, kHs, 0, 2, 0}},
    {PROD_V20_P07, kClassCompliantProduct},
    {PROD_V20_P08, kClassCompliantProduct},
    {PROD_V20_VEY, kVendorBulkProduct},
    {PROD_V21_BREVANT, {Layout::ClassCompliant, 2, 0, 16, kFs, kFs, 0, 2, 0}},
    {PROD_V21_ORLA, {Layout::ClassCompliant, 6, 2, 16, kFs, kFs, 0, 2, 0}},
    {PROD_V21_TONARA_QUAY, kClassCompliantProduct},
    {PROD_V22_P01, {Layout::Uac2, 4, 2, 32, kFs, kHs192, 0, 2, 40}},
    {PROD_V23_P01, kClassCompliantProduct},
    {PROD_V23_P02, kClassCompliantProduct},
    {PROD_V24_KOVANE, {Layout::ClassCompliant, 6, 2, 16, kFs, kFs, 0, 2, 0}},
    {PROD_V24_P01, {Layout::ClassCompliant, 2, 2, 24, kFs | r96, kHs, kAlt16, 2, 0}},
    {PROD_V24_P02, kFirmwareProtocolProduct},
    {PROD_V25_P02, {Layout::EightAlternates, 8, 2, 24, kFs, r44 | r48 | r96 | r192, 0, 2, 0}},
    {PROD_V25_TESSEL, {Layout::ClassCompliant, 2, 1, 16, kFs, kFs, 0, 9, 0}},
    {PROD_V26_DOCKIT, {Layout::Dockit, 2, 2, 24, kFs, kFs, 0, 2, 0}},
    {PROD_V26_P01, kClassCompliantProduct},
    {PROD_V27_P01, {Layout::SplitMidi, 2, 2, 24, kFs, kHs, 0, 2, 0}},
    {PROD_V27_P02, {Layout::SplitMidi, 2, 2, 24, kFs, kHs, 0, 2, 0}},
    {PROD_V27_P03, kMixedIsoBulkProduct},
    {PROD_V27_P04, kMixedIsoBulkProduct},
    {PROD_V27_P05, kMixedIsoBulkProduct},
    {PROD_V28_P01, kClassCompliantProduct},
    {PROD_V28_P02, kClassCompliantProduct},
    {PROD_V29_VOCETTA, {Layout::ClassCompliant, 0, 2, 16, kFs, kFs, 0, 2, 0}},
    {PROD_V30_P01, kClassCompliantProduct},
    {PROD_V30_P02, kClassCompliantProduct},
    {PROD_V30_P03, {Layout::ClassCompliant, 1, 1, 24, kFs, kHs, 0, 2, 0}},
    {PROD_V31_OMBRINO, kFirmwareProtocolProduct},
    {PROD_V32_P01, kFirmwareCountsProduct},
    {PROD_V34_P01, kClassCompliantProduct},
    {PROD_V35_P01, {Layout::OutputVendor, 2, 0, 24, kFs, kFs, 0, 2, 0}},
    {PROD_V36_P01, {Layout::ClassCompliant, 2, 2, 16, r32 | kFs | r96, r32 | kFs | r96, kMonoAlt, 2, 0}},
    {PROD_V37_P01, kFirmwareProtocolProduct},
    {PROD_V37_P02, kFirmwareProtocolProduct},
    {PROD_V38_P01, kFirmwareProtocolProduct},
    {PROD_V38_P02, kFirmwareProtocolProduct},
    {PROD_V38_P03, kFirmwareProtocolProduct},
    {PROD_V39_P01, kClassCompliantProduct},
    {PROD_V39_P02, kVendorBulkProduct},
    {PROD_V39_P03, kVendorBulkProduct},
    {PROD_V40_P01, {Layout::IsoInBulkOut, 2, 2, 24, kFs, kHs, 0, 2, 0}},
    {PROD_V41_P01, {Layout::Uac2, 2, 2, 32, kFs, kHs192, kFeedback, 2, 41}},
    {PROD_V41_P02, {Layout::Uac2, 2, 2, 32, kFs, kHs192, kFeedback, 2, 41}},
    {PROD_V42_P01, {Layout::TwoInterface, 4, 4, 24, kFs, kHs, kVendorMidi, 2, 0}},
    {PROD_V43_P01, kClassCompliantProduct},
    {PROD_V44_TESSEL, {Layout::ClassCompliant, 2, 1, 16, kFs, kFs, 0, 9, 0}},
};

// clang-format on

#define QB17_COUNT_PRODUCT(name, ...) +1
static_assert(sizeof kProfiles / sizeof kProfiles[0] == 0 QB17_PRODUCT_TABLE(QB17_COUNT_PRODUCT));
#undef QB17_COUNT_PRODUCT

bool sameKey(const ProductKey& a, const ProductKey& b) {
    return a.vendorId == b.vendorId && a.productId == b.productId && a.release == b.release &&
           a.anyProduct == b.anyProduct;
}

// The row of this catalogue entry.
const Profile& profileOf(const ProductKey& key) {
    for (const ProfileRow& row : kProfiles)
        if (sameKey(row.product, key)) return row.profile;
    return kClassCompliantProduct;
}

// Endpoint addresses.
constexpr uint8_t kOutData = 0x01;
constexpr uint8_t kFeedbackIn = 0x81;
constexpr uint8_t kInData = 0x82;
constexpr uint8_t kMidiOut = 0x03;
constexpr uint8_t kMidiIn = 0x83;
constexpr uint8_t kHidIn = 0x84;

// Endpoint attributes.
constexpr uint8_t kIsoAsync = USB_ENDPOINT_TYPE_ISOCHRONOUS | USB_ENDPOINT_SYNC_ASYNC;
constexpr uint8_t kIsoAdaptive = USB_ENDPOINT_TYPE_ISOCHRONOUS | USB_ENDPOINT_SYNC_ADAPTIVE;
constexpr uint8_t kIsoSync = USB_ENDPOINT_TYPE_ISOCHRONOUS | USB_ENDPOINT_SYNC_SYNC;
constexpr uint8_t kIsoFeedback = USB_ENDPOINT_TYPE_ISOCHRONOUS | USB_ENDPOINT_USAGE_FEEDBACK;
constexpr uint8_t kBulk = USB_ENDPOINT_TYPE_BULK;
constexpr uint8_t kInterrupt = USB_ENDPOINT_TYPE_INTERRUPT;

// Class codes.
constexpr uint8_t kAudio = USB_CLASS_AUDIO;
constexpr uint8_t kControl = USB_SUBCLASS_AUDIOCONTROL;
constexpr uint8_t kStreaming = USB_SUBCLASS_AUDIOSTREAMING;
constexpr uint8_t kMidiStreaming = USB_SUBCLASS_MIDISTREAMING;
constexpr uint8_t kVendor = USB_CLASS_VENDOR;
constexpr uint8_t kHidClass = USB_CLASS_HID;
constexpr uint8_t kUac2Protocol = USB_PROTOCOL_UAC2;

// Terminal types and ids.
constexpr uint16_t kUsbStreaming = 0x0101;
constexpr uint16_t kSpeaker = 0x0301;
constexpr uint16_t kMicrophone = 0x0201;
constexpr uint8_t kOutInputTerminal = 1;
constexpr uint8_t kOutOutputTerminal = 3;
constexpr uint8_t kInInputTerminal = 4;
constexpr uint8_t kInOutputTerminal = 6;

constexpr uint32_t kRates[] = {32000, 44100, 48000, 88200, 96000, 176400, 192000};

std::vector<uint32_t> ratesOf(uint32_t mask) {
    std::vector<uint32_t> rates;
    for (size_t i = 0; i < std::size(kRates); ++i)
        if (mask & (1u << i)) rates.push_back(kRates[i]);
    return rates;
}

// The wMaxPacketSize for frames of this width at the highest rate: one
// packet a frame at full speed (at most 1023 bytes), one a microframe at
// high speed (1024 bytes a transaction, up to three).
uint32_t packetBytes(uint32_t frameBytes, uint32_t maxRate, bool highSpeed) {
    return (maxRate / (highSpeed ? 8000 : 1000) + 1) * frameBytes;
}

uint16_t isoPacket(uint32_t frameBytes, uint32_t maxRate, bool highSpeed, uint32_t extraBytes = 0) {
    uint32_t bytes = packetBytes(frameBytes, maxRate, highSpeed) + extraBytes;
    if (!highSpeed) return static_cast<uint16_t>(std::min<uint32_t>(bytes, 1023));
    if (bytes <= 1024) return static_cast<uint16_t>(bytes);
    uint32_t transactions = std::min<uint32_t>((bytes + 1023) / 1024, 3);
    uint32_t each = std::min<uint32_t>((bytes + transactions - 1) / transactions, 1024);
    return static_cast<uint16_t>(((transactions - 1) << 11) | each);
}

struct Format {
    uint8_t channels;
    uint8_t bits;
    std::vector<uint32_t> rates;
};

// The formats of one direction; at full speed only the rates whose packets fit.
std::vector<Format> formatsOf(uint8_t channels, bool input, const Profile& p, bool highSpeed) {
    std::vector<Format> formats;
    if (!channels) return formats;
    auto add = [&](uint8_t c, uint8_t bits) {
        Format f{c, bits, {}};
        const uint32_t wire = p.features & kUnderstatedChannels ? 8 : c;
        for (uint32_t rate : ratesOf(highSpeed ? p.hsRates : p.fsRates))
            if (highSpeed || packetBytes(wire * subframeBytes(bits), rate, false) <= 1023) f.rates.push_back(rate);
        if (!f.rates.empty()) formats.push_back(f);
    };
    add(channels, p.bits);
    if ((p.features & kAlt16) && p.bits != 16) add(channels, 16);
    if (input && (p.features & kMonoAlt)) add(1, p.bits);
    if (p.features & kQuadAlt) add(4, 16);
    return formats;
}

uint16_t packetFor(const Format& f, const Profile& p, bool highSpeed) {
    const uint32_t wire = p.features & kUnderstatedChannels ? 8 : f.channels;
    return isoPacket(wire * subframeBytes(f.bits), f.rates.back(), highSpeed);
}

void controlInterface(DescriptorBuilder& b, const Profile& p, uint8_t outIf, uint8_t inIf) {
    b.interface(0, 0, kAudio, kControl);
    if (outIf && inIf)
        b.acHeader({outIf, inIf});
    else
        b.acHeader({static_cast<uint8_t>(outIf ? outIf : inIf)});
    if (outIf) {
        b.inputTerminal(kOutInputTerminal, kUsbStreaming, p.outChannels);
        b.featureUnit(p.featureUnit, kOutInputTerminal, p.outChannels);
        b.outputTerminal(kOutOutputTerminal, kSpeaker, p.featureUnit);
    }
    if (inIf) {
        const uint8_t unit = static_cast<uint8_t>(p.featureUnit + 3);
        b.inputTerminal(kInInputTerminal, kMicrophone, p.inChannels);
        b.featureUnit(unit, kInInputTerminal, p.inChannels);
        b.outputTerminal(kInOutputTerminal, kUsbStreaming, unit);
    }
}

void streamingOut(DescriptorBuilder& b, uint8_t number, const std::vector<Format>& formats, const Profile& p,
                  bool highSpeed) {
    const bool feedback = p.features & kFeedback;
    b.interface(number, 0, kAudio, kStreaming);
    uint8_t alternate = 1;
    for (const Format& f : formats) {
        b.interface(number, alternate++, kAudio, kStreaming);
        b.asGeneral(kOutInputTerminal).formatTypeI(f.channels, f.bits, f.rates);
        b.audioEndpoint(kOutData, feedback ? kIsoAsync : kIsoAdaptive, packetFor(f, p, highSpeed), 1, 0,
                        feedback ? kFeedbackIn : 0);
        b.classEndpoint(0x01);
        if (feedback) b.audioEndpoint(kFeedbackIn, kIsoFeedback, highSpeed ? 4 : 3, highSpeed ? 4 : 1, 3, 0);
    }
    if (p.features & kHighRateAlt) {
        b.interface(number, alternate, kAudio, kStreaming);
        b.audioEndpoint(kOutData, kIsoAdaptive, isoPacket(2 * 3, 192000, highSpeed), 1);
    }
}

void streamingIn(DescriptorBuilder& b, uint8_t number, const std::vector<Format>& formats, const Profile& p,
                 bool highSpeed, uint8_t address = kInData) {
    b.interface(number, 0, kAudio, kStreaming);
    uint8_t alternate = 1;
    for (const Format& f : formats) {
        b.interface(number, alternate++, kAudio, kStreaming);
        b.asGeneral(kInOutputTerminal).formatTypeI(f.channels, f.bits, f.rates);
        b.audioEndpoint(address, kIsoAsync, packetFor(f, p, highSpeed), 1);
        b.classEndpoint(0x01);
    }
}

void midiInterface(DescriptorBuilder& b, uint8_t number, bool highSpeed) {
    b.interface(number, 0, kAudio, kMidiStreaming);
    b.msHeader().midiInJack(1, 1).midiInJack(2, 2).midiOutJack(1, 3, 2).midiOutJack(2, 4, 1);
    b.audioEndpoint(kMidiOut, kBulk, highSpeed ? 512 : 64, 0).midiClassEndpoint({1});
    b.audioEndpoint(kMidiIn, kBulk, highSpeed ? 512 : 64, 0).midiClassEndpoint({3});
}

void hidInterface(DescriptorBuilder& b, uint8_t number, bool highSpeed) {
    b.interface(number, 0, kHidClass, 0);
    b.hid(0x32);
    b.endpoint(kHidIn, kInterrupt, 8, highSpeed ? 7 : 10);
}

std::vector<uint8_t> classCompliant(const Profile& p, bool highSpeed, uint8_t value) {
    DescriptorBuilder b(value);
    uint8_t next = 1;
    const uint8_t outIf = p.outChannels ? next++ : 0;
    const uint8_t inIf = p.inChannels ? next++ : 0;
    controlInterface(b, p, outIf, inIf);
    if (outIf) streamingOut(b, outIf, formatsOf(p.outChannels, false, p, highSpeed), p, highSpeed);
    if (inIf) streamingIn(b, inIf, formatsOf(p.inChannels, true, p, highSpeed), p, highSpeed);
    if (p.features & kMidi) midiInterface(b, next++, highSpeed);
    if (p.features & kHid) hidInterface(b, next++, highSpeed);
    return b.build();
}

std::vector<uint8_t> uac2(const Profile& p) {
    const uint8_t clock = p.clockId;
    const bool feedback = p.features & kFeedback;
    const std::vector<uint32_t> rates = ratesOf(p.hsRates);
    DescriptorBuilder b;
    b.association(0, 3, kAudio, 0, kUac2Protocol);
    b.interface(0, 0, kAudio, kControl, kUac2Protocol);
    b.uac2Header().uac2ClockSource(clock);
    b.uac2InputTerminal(kOutInputTerminal, kUsbStreaming, clock, p.outChannels);
    b.uac2OutputTerminal(kOutOutputTerminal, kSpeaker, kOutInputTerminal, clock);
    b.uac2InputTerminal(kInInputTerminal, kMicrophone, clock, p.inChannels);
    b.uac2OutputTerminal(kInOutputTerminal, kUsbStreaming, kInInputTerminal, clock);
    struct Slot {
        uint8_t subslot, bits;
    };
    const Slot slots[] = {{4, 32}, {3, 24}};
    b.interface(1, 0, kAudio, kStreaming, kUac2Protocol);
    uint8_t alternate = 1;
    for (const Slot& s : slots) {
        b.interface(1, alternate++, kAudio, kStreaming, kUac2Protocol);
        b.uac2AsGeneral(kOutInputTerminal, p.outChannels).uac2FormatTypeI(s.subslot, s.bits);
        b.endpoint(kOutData, feedback ? kIsoAsync : kIsoSync, isoPacket(p.outChannels * s.subslot, rates.back(), true),
                   1);
        b.uac2ClassEndpoint(0);
        if (feedback) b.endpoint(kFeedbackIn, kIsoFeedback, 4, 4);
    }
    b.interface(2, 0, kAudio, kStreaming, kUac2Protocol);
    alternate = 1;
    for (const Slot& s : slots) {
        b.interface(2, alternate++, kAudio, kStreaming, kUac2Protocol);
        b.uac2AsGeneral(kInOutputTerminal, p.inChannels).uac2FormatTypeI(s.subslot, s.bits);
        b.endpoint(kInData, kIsoAsync, isoPacket(p.inChannels * s.subslot, rates.back(), true), 1);
        b.uac2ClassEndpoint(0);
    }
    return b.build();
}

// The auxiliary pipe pair of the firmware-protocol products: interrupt OUT
// and interrupt IN of 9-byte packets.
void auxiliaryPipes(DescriptorBuilder& b) {
    b.endpoint(0x03, kInterrupt, 16, 1);
    b.endpoint(0x84, kInterrupt, 16, 1);
}

std::vector<uint8_t> firmwareProtocol(bool highSpeed) {
    const uint16_t packet = isoPacket(2 * 3, highSpeed ? 96000 : 48000, highSpeed);
    DescriptorBuilder b;
    b.interface(0, 0, kVendor, 0);
    b.interface(1, 0, kVendor, 0);
    b.interface(1, 1, kVendor, 0);
    b.endpoint(kOutData, kIsoAsync, packet, 1);
    b.endpoint(kInData, kIsoAsync, packet, 1);
    auxiliaryPipes(b);
    return b.build();
}

// Bulk audio both ways (or isochronous input), the 4-byte keep-alive
// endpoint, and the auxiliary pipes: bulk OUT number 4 and interrupt IN.
std::vector<uint8_t> vendorBulk(bool isochronousInput) {
    DescriptorBuilder b;
    b.interface(0, 0, kVendor, 0);
    b.interface(0, 1, kVendor, 0);
    b.endpoint(kOutData, kBulk, 512, 0);
    b.endpoint(0x03, kIsoAsync, 4, 4);
    b.endpoint(0x04, kBulk, 512, 0);
    b.endpoint(0x85, kInterrupt, 64, 1);
    b.interface(1, 0, kVendor, 0);
    b.interface(1, 1, kVendor, 0);
    if (isochronousInput)
        b.endpoint(kInData, kIsoAsync, isoPacket(2 * 3, 96000, true), 1);
    else
        b.endpoint(kInData, kBulk, 512, 0);
    return b.build();
}

// Isochronous output, bulk input and a feedback endpoint that the driver
// takes as the input interface's isochronous data pipe.
std::vector<uint8_t> mixedIsoBulk() {
    DescriptorBuilder b;
    b.interface(0, 0, kVendor, 0);
    b.interface(0, 1, kVendor, 0);
    b.endpoint(kOutData, kIsoAsync, isoPacket(16 * 3, 96000, true), 1);
    auxiliaryPipes(b);
    b.interface(1, 0, kVendor, 0);
    b.interface(1, 1, kVendor, 0);
    b.endpoint(kInData, kBulk, 512, 0);
    b.endpoint(0x85, kIsoFeedback, 64, 4);
    return b.build();
}

std::vector<uint8_t> twoInterface(const Profile& p, bool highSpeed) {
    const bool classCodes = p.features & kClassCodes;
    const uint8_t cls = classCodes ? kAudio : kVendor;
    const std::vector<uint32_t> rates = ratesOf(highSpeed ? p.hsRates : p.fsRates);
    const std::vector<uint32_t> rates16 = ratesOf(kFs);
    const uint32_t topRate = highSpeed ? rates.back() : 48000;
    DescriptorBuilder b;
    if (classCodes) {
        controlInterface(b, p, 1, 2);
    } else {
        b.interface(0, 0, kVendor, kControl);
    }
    for (uint8_t number : {uint8_t{1}, uint8_t{2}}) {
        const bool out = number == 1;
        const uint8_t channels = out ? p.outChannels : p.inChannels;
        const uint8_t address = out ? kOutData : kInData;
        const uint8_t terminal = out ? kOutInputTerminal : kInOutputTerminal;
        b.interface(number, 0, cls, kStreaming);
        b.interface(number, 1, cls, kStreaming);
        if (classCodes) b.asGeneral(terminal).formatTypeI(2, 16, rates16);
        b.audioEndpoint(address, kIsoAsync, isoPacket(2 * 2, 48000, highSpeed), 1);
        if (classCodes) b.classEndpoint(0x01);
        b.interface(number, 2, cls, kStreaming);
        if (classCodes) b.asGeneral(terminal).formatTypeI(channels, 24, highSpeed ? rates : ratesOf(kFs));
        b.audioEndpoint(address, kIsoAsync,
                        isoPacket(std::max<uint32_t>(channels, highSpeed ? 8 : 2) * 3, topRate, highSpeed), 1);
        if (classCodes) b.classEndpoint(0x01);
    }
    if (p.features & kVendorMidi) {
        b.interface(3, 0, kVendor, kMidiStreaming);
        b.endpoint(0x05, kBulk, highSpeed ? 512 : 64, 0);
        b.endpoint(0x86, kBulk, highSpeed ? 512 : 64, 0);
    } else if (p.features & kClassMidi) {
        midiInterface(b, 3, highSpeed);
    }
    return b.build();
}

// A nine-byte configuration descriptor followed directly by the first three
// interface descriptors, whose vendor codes intake rewrites in place.
std::vector<uint8_t> dockit(bool highSpeed) {
    DescriptorBuilder b;
    b.interface(0, 0, kVendor, kControl);
    b.interface(1, 0, kVendor, kStreaming);
    b.interface(1, 1, kVendor, kStreaming);
    b.asGeneral(kOutInputTerminal).formatTypeI(2, 16, {44100, 48000});
    b.audioEndpoint(kOutData, kIsoAdaptive, isoPacket(2 * 3, 48000, highSpeed), 1).classEndpoint(0x01);
    b.interface(2, 0, kAudio, kStreaming);
    b.interface(2, 1, kAudio, kStreaming);
    b.asGeneral(kInOutputTerminal).formatTypeI(2, 24, {32000, 44100, 48000, 96000});
    b.audioEndpoint(kInData, kIsoAsync, isoPacket(2 * 3, 96000, highSpeed), 1).classEndpoint(0x01);
    return b.build();
}

std::vector<uint8_t> outputVendor(bool highSpeed) {
    DescriptorBuilder b;
    b.interface(0, 0, kVendor, 0);
    b.interface(0, 1, kVendor, 0);
    b.endpoint(kOutData, kIsoAdaptive, isoPacket(2 * 2, 48000, highSpeed), 1);
    b.interface(0, 2, kVendor, 0);
    b.endpoint(kOutData, kIsoAdaptive, isoPacket(2 * 3, 48000, highSpeed), 1);
    return b.build();
}

// Input on interface 0 and output on interface 1 of the second
// configuration; each packet carries a 54-byte header.
std::vector<uint8_t> fieldBox(bool highSpeed) {
    struct Shape {
        uint8_t channels, bits;
    };
    const Shape shapes[] = {{2, 16}, {2, 24}, {4, 16}, {4, 24}, {8, 16}, {6, 24}};
    DescriptorBuilder b(2);
    for (uint8_t number : {uint8_t{0}, uint8_t{1}}) {
        b.interface(number, 0, kVendor, 0);
        uint8_t alternate = 1;
        for (const Shape& s : shapes) {
            b.interface(number, alternate++, kVendor, 0);
            b.endpoint(number == 0 ? kInData : kOutData, kIsoAsync,
                       isoPacket(s.channels * subframeBytes(s.bits), 48000, highSpeed, 54), 1);
        }
    }
    return b.build();
}

std::vector<uint8_t> eightAlternates(const Profile& p, bool highSpeed) {
    struct Shape {
        uint8_t channels, bits;
    };
    const Shape outShapes[] = {{8, 16}, {8, 24}, {2, 16}, {2, 24}, {6, 16}, {6, 24}, {4, 16}, {4, 24}};
    const Shape inShapes[] = {{2, 16}, {2, 24}, {2, 32}};
    const uint32_t topRate = highSpeed ? 192000 : 48000;
    DescriptorBuilder b;
    b.interface(0, 0, kAudio, kControl);
    b.acHeader({1, 2});
    b.inputTerminal(kOutInputTerminal, kUsbStreaming, p.outChannels);
    b.outputTerminal(kOutOutputTerminal, kSpeaker, kOutInputTerminal);
    b.interface(1, 0, kVendor, kStreaming);
    uint8_t alternate = 1;
    for (const Shape& s : outShapes) {
        b.interface(1, alternate++, kVendor, kStreaming);
        b.endpoint(kOutData, kIsoAsync, isoPacket(s.channels * subframeBytes(s.bits), topRate, highSpeed), 1);
    }
    b.interface(2, 0, kVendor, kStreaming);
    alternate = 1;
    for (const Shape& s : inShapes) {
        b.interface(2, alternate++, kVendor, kStreaming);
        b.endpoint(kInData, kIsoAsync, isoPacket(s.channels * subframeBytes(s.bits), topRate, highSpeed), 1);
    }
    return b.build();
}

// The MIDI data pipes sit on the vendor interface before the MIDI
// interface; interface 10 is a second, four-channel input.
std::vector<uint8_t> splitMidi(const Profile& p, bool highSpeed) {
    DescriptorBuilder b;
    controlInterface(b, p, 1, 2);
    streamingOut(b, 1, formatsOf(p.outChannels, false, p, highSpeed), p, highSpeed);
    streamingIn(b, 2, formatsOf(p.inChannels, true, p, highSpeed), p, highSpeed);
    b.interface(3, 0, kVendor, 0);
    b.endpoint(kMidiOut, kBulk, highSpeed ? 512 : 64, 0);
    b.endpoint(kMidiIn, kBulk, highSpeed ? 512 : 64, 0);
    b.interface(4, 0, kAudio, kMidiStreaming);
    b.msHeader().midiInJack(1, 1).midiOutJack(1, 2, 1);
    for (uint8_t number = 5; number < 10; ++number) b.interface(number, 0, kVendor, 0);
    Profile quad = p;
    quad.inChannels = 4;
    streamingIn(b, 10, formatsOf(4, true, quad, highSpeed), quad, highSpeed, 0x84);
    return b.build();
}

std::vector<std::vector<uint8_t>> configurationsOf(const Profile& p, bool highSpeed) {
    switch (p.layout) {
        case Layout::ClassCompliant: {
            std::vector<std::vector<uint8_t>> sets = {classCompliant(p, highSpeed, 1)};
            const int more = (p.features & kFiveConfigs) ? 4 : (p.features & kTwoConfigs) ? 1 : 0;
            Profile plain = p;
            plain.bits = 16;
            plain.features &= ~(kAlt16 | kTwoConfigs | kFiveConfigs);
            for (int i = 0; i < more; ++i) sets.push_back(classCompliant(plain, highSpeed, static_cast<uint8_t>(2 + i)));
            return sets;
        }
        case Layout::Uac2: {
            if (highSpeed) return {uac2(p)};
            // The same resolution as at high speed: the driver's synthesized
            // formats for these products name it at both speeds.
            Profile fs = p;
            fs.features = (p.features & kFeedback) | kAlt16;
            return {classCompliant(fs, false, 1)};
        }
        case Layout::VendorBulk: return {highSpeed ? vendorBulk(false) : firmwareProtocol(false)};
        case Layout::IsoInBulkOut: return {highSpeed ? vendorBulk(true) : firmwareProtocol(false)};
        case Layout::MixedIsoBulk: return {highSpeed ? mixedIsoBulk() : firmwareProtocol(false)};
        case Layout::FirmwareProtocol: return {firmwareProtocol(highSpeed)};
        case Layout::TwoInterface: return {twoInterface(p, highSpeed)};
        case Layout::Dockit: return {dockit(highSpeed)};
        case Layout::OutputVendor: return {outputVendor(highSpeed)};
        case Layout::FieldBox: {
            Profile first = kClassCompliantProduct;
            first.features = kMidi;
            return {classCompliant(first, highSpeed, 1), fieldBox(highSpeed)};
        }
        case Layout::EightAlternates: return {eightAlternates(p, highSpeed)};
        case Layout::SplitMidi: return {splitMidi(p, highSpeed)};
    }
    return {};
}

// The frames of the vendor alternates that carry no formats: the two-interface
// products' alternate 1 is 16-bit stereo and alternate 2 their 24-bit
// channels (stereo at full speed); the firmware-count products' output is
// their 24-bit channels at high speed; the firmware-protocol products'
// streaming alternate carries 24-bit stereo both ways, as its packets do.
std::vector<VendorAlternateFrame> vendorFramesOf(const Profile& p, bool highSpeed) {
    std::vector<VendorAlternateFrame> frames;
    if (p.layout == Layout::TwoInterface && !(p.features & kClassCodes)) {
        for (uint8_t number : {uint8_t{1}, uint8_t{2}}) {
            const uint8_t channels = number == 1 ? p.outChannels : p.inChannels;
            frames.push_back({number, 1, 2, 2});
            frames.push_back({number, 2, highSpeed ? channels : uint8_t{2}, 3});
        }
    }
    if (p.layout == Layout::MixedIsoBulk && (p.features & kFirmwareChannels) && highSpeed)
        frames.push_back({0, 1, p.outChannels, 3});
    if (p.layout == Layout::FirmwareProtocol) frames.push_back({1, 1, 2, 3});
    return frames;
}

// "VENDOR_ORVANE" -> "Orvane", "PROD_MORLA_KM246" -> "MORLA KM246".
std::u16string vendorText(std::string_view name) {
    std::string_view word = name.substr(name.find('_') + 1);
    std::u16string text;
    for (size_t i = 0; i < word.size(); ++i)
        text += static_cast<char16_t>(i == 0 ? word[i] : std::tolower(static_cast<unsigned char>(word[i])));
    return text;
}

std::u16string productText(std::string_view name) {
    std::u16string text;
    for (char c : name.substr(name.find('_') + 1)) text += static_cast<char16_t>(c == '_' ? ' ' : c);
    return text;
}

const char* vendorName(uint16_t vendorId) {
    for (const VendorEntry& vendor : vendorCatalogue())
        if (vendor.vendorId == vendorId) return vendor.name;
    return "VENDOR_UNKNOWN";
}

std::vector<uint8_t> deviceDescriptor(const ProductKey& key, uint16_t release, bool association, bool strings,
                                      size_t configurations) {
    const uint8_t cls = association ? 0xEF : 0x00;
    const uint8_t sub = association ? 0x02 : 0x00;
    const uint8_t proto = association ? 0x01 : 0x00;
    return {18, 0x01, 0x00, 0x02, cls, sub, proto, 64,
            static_cast<uint8_t>(key.vendorId & 0xFF), static_cast<uint8_t>(key.vendorId >> 8),
            static_cast<uint8_t>(key.productId & 0xFF), static_cast<uint8_t>(key.productId >> 8),
            static_cast<uint8_t>(release & 0xFF), static_cast<uint8_t>(release >> 8),
            static_cast<uint8_t>(strings ? 1 : 0), static_cast<uint8_t>(strings ? 2 : 0), 3,
            static_cast<uint8_t>(configurations)};
}

}  // namespace

std::vector<std::string> catalogueProductNames() {
    std::vector<std::string> names;
    for (const CatalogueEntry& entry : productCatalogue()) names.emplace_back(entry.name);
    return names;
}

DescriptorSet productDescriptorSet(const CatalogueEntry& entry, bool highSpeed) {
    const uint16_t release = defaultRelease(entry.key);
    const Profile& profile = profileOf(entry.key);
    DescriptorSet set;
    set.configurations = configurationsOf(profile, highSpeed);
    const bool strings = !(profile.features & kNoStrings);
    const bool association = profile.layout == Layout::Uac2 && highSpeed;
    set.device = deviceDescriptor(entry.key, release, association, strings, set.configurations.size());
    if (strings) {
        set.strings[1] = vendorText(vendorName(entry.key.vendorId));
        set.strings[2] = productText(entry.name);
    }
    set.strings[3] = u"QB17-0001";
    return set;
}

bool makeSimProduct(std::string_view name, bool highSpeed, SimProduct& out) {
    const CatalogueEntry* entry = findCatalogueEntry(name);
    if (!entry) return false;
    out.identity = {entry->name, entry->key.vendorId, entry->key.productId, defaultRelease(entry->key), highSpeed};
    out.descriptors = productDescriptorSet(*entry, highSpeed);
    const Profile& profile = profileOf(entry->key);
    out.vendorFrames = vendorFramesOf(profile, highSpeed);
    out.firmware = {};
    if (profile.features & kFirmwareChannels) out.firmware = {profile.inChannels, profile.outChannels};
    return true;
}

}  // namespace sim
