/*
 * Repairs what certain products report, through tables matched against the device identity. Raw
 * bytes are patched in a pool copy before the parse, fix-up routines run at the intake stage their
 * row names, and fixed rate lists are added to the format list. The stage matters: a routine that
 * edits the parsed tree needs the parse behind it, and one that must also reach synthesized
 * formats has to come after them.
 */
#include "driver/device/product_fixups.h"

#include <cstring>
#include <span>

#include "common/alternate_search.h"
#include "common/product_traits.h"
#include "driver/descriptors/usb_configuration.h"
#include "driver/device/format_cleanups.h"
#include "driver/device/rk_device.h"
#include "driver/frame/ke_pool.h"

namespace {

// Raw-byte repairs. These products present a 9-byte configuration descriptor
// followed directly by 9-byte interface descriptors, so bytes 14 and 15, 23
// and 24, 32 and 33 are bInterfaceClass and bInterfaceSubClass of the first
// three interfaces.
struct ByteWrite {
    uint32_t offset;
    uint8_t value;
};
// Makes the first interface audio control (class 1, subclass 1) and the next two audio streaming
// (class 1, subclass 2).
constexpr ByteWrite kDockitRepair[] = {{14, 1}, {15, 1}, {23, 1}, {24, 2}, {32, 1}, {33, 2}};
constexpr ByteWrite kStreamingFirstInterface[] = {{14, 1}, {15, 2}};

struct RawRepair {
    ProductKey product;
    std::span<const ByteWrite> writes;
};
constexpr RawRepair kRawRepairs[] = {
    {PROD_V26_DOCKIT, kDockitRepair},
    {PROD_V35_P01, kStreamingFirstInterface},
};

// The highest offset written plus one, whatever the order of the writes: the Dockit repair ends at
// offset 33 and needs 34 bytes, the other needs 16.
uint32_t requiredLength(std::span<const ByteWrite> writes) {
    uint32_t length = 0;
    for (const ByteWrite& w : writes)
        if (w.offset + 1 > length) length = w.offset + 1;
    return length;
}

// Format fix-ups.
using Fixup = void (*)(RKDevice&);

void stereoStreamFormat(RKDevice& device) {
    StreamFormat& format = device.getStreamFormat();
    format.InChannels = 2;
    format.OutChannels = 2;
}

// Alternate 1 of interfaces 1 and 2 of the first configuration states 2
// channels in its format descriptor; the packets carry 8.
void eightChannelFormats(RKDevice& device) {
    USBConfiguration* configuration = device.configurationAt(0);
    if (!configuration) return;
    for (uint8_t number : {uint8_t{1}, uint8_t{2}}) {
        USBInterface* alternate = configuration->findAlternateSetting(number, 1);
        // A missing alternate or format descriptor is passed over, so the other interface still
        // gets its 8 channels.
        USBAudioStreaming* format = alternate ? alternate->formatDescriptorAt(1) : nullptr;
        if (format) format->setChannels(8);
    }
}

// A device that offers 24-bit stereo at 96000 Hz in and at 44100 Hz out
// loses its 16-bit formats.
void preferFullResolution(RKDevice& device) {
    auto* record = static_cast<DescriptorSnapshot*>(poolAllocZeroed(sizeof(DescriptorSnapshot)));
    // Without memory only the removals are skipped; the channel completion below still runs.
    if (record) {
        device.fillDescriptorSnapshot(*record);
        if (findStreamingAlternateSetting(*record, 0, 96000, 24, 2, true, false).found)
            device.removeFormatsWithBits(16);
        if (findStreamingAlternateSetting(*record, 0, 44100, 24, 2, true, true).found)
            device.removeFormatsWithBits(16);
        poolFree(record, sizeof(DescriptorSnapshot));
    }
    StreamFormat& format = device.getStreamFormat();
    // A direction without channels takes the other's channels and resolution: in 0 and out 2 at 24
    // bits gives 2 at 24 for both. With both at 0 the channels stay 0.
    if (format.InChannels == 0) {
        format.InChannels = format.OutChannels;
        format.InResolution = format.OutResolution;
    }
    if (format.OutChannels == 0) {
        format.OutChannels = format.InChannels;
        format.OutResolution = format.InResolution;
    }
}

// The MIDI interface is not taken, and only formats of up to 2 channels stay.
void stripMidiAndWideFormats(RKDevice& device) {
    for (int c = 0; c < device.configurationCount(); ++c) {
        USBConfiguration* configuration = device.configurationAt(c);
        for (int i = 0; i < configuration->interfaceCount(); ++i) {
            USBInterface* interface = configuration->interfaceAt(i);
            if (!interface->isMidiStreaming()) continue;
            interface->setNumEndpoints(0);
            interface->setInterfaceClass(0);
            interface->setInterfaceSubclass(0);
            interface->setInterfaceProtocol(0);
        }
    }
    forEachStreamingFormat(
        device,
        [](USBAudioStreaming& format, uint32_t most) {
            // `most` is the 2 passed as the last argument below: a 2-channel format stays, a
            // 3-channel one is cleared.
            if (format.channels() > most) format.clear();
        },
        2);
}

// Runs after synthesis so that formats added there lose these rates and the mono layout too.
void dropHighRatesAndMono(RKDevice& device) {
    for (uint32_t rate : {32000u, 88200u, 96000u}) device.removeRate(rate);
    device.removeFormatsWithChannels(1);
}

struct FixupRow {
    IntakeStage stage;
    ProductKey product;
    Fixup fixup;
};
// A product may have several rows, in one stage or more; those of one stage run in table order.
constexpr FixupRow kFixups[] = {
    {IntakeStage::BeforeParse, PROD_MORLA_P01, stereoStreamFormat},
    {IntakeStage::BeforeParse, PROD_MORLA_P05, stereoStreamFormat},
    {IntakeStage::AfterParse, PROD_V02_P01, eightChannelFormats},
    {IntakeStage::AfterParse, PROD_V24_P01, preferFullResolution},
    {IntakeStage::AfterParse, PROD_V03_P01, stripMidiAndWideFormats},
    {IntakeStage::AfterSynthesis, PROD_V36_P01, dropHighRatesAndMono},
};

// Supported-format lists: each row adds its rates with one channel layout.
struct FormatRows {
    ProductKey product;
    bool highSpeed;
    std::span<const uint32_t> rates;
    uint32_t inChannels;
    uint32_t outChannels;
    uint32_t bits;
};
constexpr uint32_t kFullSpeedRates[] = {44100, 48000};
constexpr uint32_t kHighSpeedRates[] = {44100, 48000, 88200, 96000};
// At high speed both layouts apply, so four rates with two layouts make eight entries; at full
// speed there are two.
constexpr FormatRows kProductFormats[] = {
    {PROD_V20_VEY, false, kFullSpeedRates, 2, 2, 24},
    {PROD_V20_VEY, true, kHighSpeedRates, 16, 8, 24},
    {PROD_V20_VEY, true, kHighSpeedRates, 18, 8, 24},
};

constexpr ULONG kRepairedCopyTag = poolTag("QBrp");

}  // namespace

KePoolBuffer repairedConfigurationCopy(const RKDeviceId& id, const DescriptorReader& reader) {
    for (const RawRepair& repair : kRawRepairs) {
        if (!id.is(repair.product)) continue;
        // Checked before the allocation, so that each write below lands inside the copy.
        if (!reader.data() || reader.length() < requiredLength(repair.writes)) return {};
        KePoolBuffer copy(reader.length(), kRepairedCopyTag);
        // A failed allocation gives the same empty answer as a product without a repair.
        if (!copy) return {};
        auto* bytes = copy.as<uint8_t>();
        std::memcpy(bytes, reader.data(), reader.length());
        for (const ByteWrite& w : repair.writes) bytes[w.offset] = w.value;
        return copy;
    }
    return {};
}

void applyIntakeFixups(RKDevice& device, IntakeStage stage) {
    const RKDeviceId id = device.deviceId();
    for (const FixupRow& row : kFixups)
        if (row.stage == stage && id.is(row.product)) row.fixup(device);
}

bool needsSynthesizedFormats(const RKDeviceId& id) {
    return hasProductTrait(id, ProductTrait::SynthesizedFormats) || isFirmwareProtocolProduct(id);
}

void addProductFormats(RKDevice& device) {
    const RKDeviceId id = device.deviceId();
    for (const FormatRows& rows : kProductFormats) {
        // The bus speed must match as well as the product, and every matching row is used, not
        // only the first.
        if (!id.is(rows.product) || rows.highSpeed != device.isHighSpeed()) continue;
        for (uint32_t rate : rows.rates)
            device.addFormatEntry(rate, rows.inChannels, rows.bits, rows.outChannels, rows.bits);
    }
}
