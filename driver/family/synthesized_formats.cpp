#include "driver/family/synthesized_formats.h"

#include <initializer_list>
#include <span>

#include "common/product_catalogue.h"
#include "driver/descriptors/usb_configuration.h"
#include "platform/kernel/dbg.h"

namespace {

using Rate = USBAudioStreaming::RateFlag;
constexpr uint32_t r32 = Rate::kRate32000, r44 = Rate::kRate44100, r48 = Rate::kRate48000, r88 = Rate::kRate88200,
                   r96 = Rate::kRate96000, r176 = Rate::kRate176400, r192 = Rate::kRate192000;
// The rates are bit flags joined into sets. 32000 Hz is in neither of these two; the step that
// wants it adds r32 itself.
constexpr uint32_t kUpTo96k = r44 | r48 | r88 | r96;
constexpr uint32_t kUpTo192k = kUpTo96k | r176 | r192;

// Format Type I, 2 channels, 3-byte subframes, 24 bits, 44100 and 48000 Hz.
constexpr uint8_t kFixedStereo24[] = {0x0E, 0x24, 0x02, 0x01, 0x02, 0x03, 0x18,
                                      0x02, 0x44, 0xAC, 0x00, 0x80, 0xBB, 0x00};

struct Shape {
    uint8_t channels, bits;
};

// Bulk-streaming products at high speed: interface 0 (output) and 1 (input)
// channels and rates, and the extra formats an interface also offers.
struct ExtraFormat {
    uint8_t interfaces;  // bit n: interface n
    uint8_t channels;
    uint32_t rates;
};
// The rates hold for both directions. The channel counts and extras are used at high speed; at
// full speed bulkStreaming writes plain stereo instead.
struct BulkRow {
    ProductKey product;
    uint8_t outChannels, inChannels;
    uint32_t rates;
    // The list only refers to its elements. They live as long as the table because the rows are
    // initialized in place; a row assembled elsewhere and copied in would be left with a dangling
    // list.
    std::initializer_list<ExtraFormat> extras;
};
// Bit masks for ExtraFormat: 0x2 is interface 1 alone, 0x3 is interfaces 0 and 1.
constexpr uint8_t kIf1 = 0x2, kBothIfs = 0x3;
// With several extras, one alternate setting ends up with several formats. The row with three of
// them offers 16 channels at 88.2 and 96 kHz, 32 at 44.1 and 48, and 8 at 176.4 and 192, in both
// directions.
const BulkRow kBulkRows[] = {
    {PROD_V20_VEY, 8, 16, kUpTo96k, {{kIf1, 18, kUpTo96k}}},
    {PROD_ORVANE_P01, 8, 16, kUpTo96k, {{kIf1, 32, kUpTo96k}}},
    {PROD_ORVANE_P19, 16, 16, kUpTo96k, {}},
    {PROD_V40_P01, 2, 2, kUpTo96k, {}},
    {PROD_ORVANE_P14, 6, 6, kUpTo96k, {}},
    {PROD_SORVEL_P01, 4, 4, r96, {}},
    {PROD_SORVEL_P02, 6, 6, kUpTo96k, {}},
    {PROD_SORVEL_P04, 4, 6, kUpTo96k, {}},
    {PROD_SORVEL_P08, 4, 6, kUpTo96k, {}},
    {PROD_SORVEL_P11, 4, 6, kUpTo96k, {}},
    {PROD_SORVEL_P05, 10, 2, kUpTo96k, {}},
    {PROD_ORVANE_VARSO_k64_USB, 16, 16, r88 | r96, {{kBothIfs, 32, r44 | r48}, {kBothIfs, 8, r176 | r192}}},
    {PROD_ORVANE_P15, 2, 2, kUpTo96k, {}},
    {PROD_ORVANE_P16, 16, 8, r44, {}},
    {PROD_ORVANE_TARN_VALE_ZEPH_2D, 10, 8, kUpTo96k, {}},
    {PROD_ORVANE_TARN_VALE_ZEPH_4D, 10, 10, kUpTo96k, {}},
    {PROD_ORVANE_TARN_VALE_ZEPH_DX, 10, 10, kUpTo96k, {}},
    {PROD_ORVANE_P23, 8, 8, kUpTo96k, {}},
    {PROD_ORVANE_P22, 8, 8, r48, {}},
    {PROD_ORVANE_P21, 2, 16, kUpTo96k, {}},
    {PROD_V39_P02, 4, 4, kUpTo96k, {}},
    {PROD_V39_P03, 6, 6, kUpTo96k, {}},
};

// Products whose formats are the channel counts their firmware reports, on
// alternate 1 of interfaces 0 and 1: rates at both speeds and added at high
// speed.
struct FirmwareCountRow {
    ProductKey product;
    uint32_t rates, highSpeedRates;
};
// High-speed rates of 0 leave the product with the same rates at both speeds.
constexpr FirmwareCountRow kFirmwareCountRows[] = {
    {PROD_HARLIX_P01, r44, 0},       {PROD_HARLIX_P02, r44, 0},         {PROD_HARLIX_P05, r44, 0},
    {PROD_HARLIX_P07, r44, 0},       {PROD_HARLIX_P09, r44, 0},         {PROD_HARLIX_P04, r44, r88},
    {PROD_V32_P01, r44 | r48, r88 | r96},  {PROD_HARLIX_P03, r44 | r48, r88 | r96}, {PROD_HARLIX_P06, r44 | r48, r88 | r96},
    {PROD_HARLIX_P08, r44 | r48, r88 | r96}, {PROD_V18_P01, r44 | r48, r88 | r96},  {PROD_V13_P03, r44 | r48, r88 | r96},
    {PROD_V18_P02, r44 | r48, r88 | r96},
};

// Fixed channel counts on alternate 1 of interfaces 0 (output) and 1
// (input), 24 bits, 44100 and 48000 Hz and at high speed 88200 and 96000;
// two channels each at full speed.
struct FixedCountRow {
    ProductKey product;
    uint8_t outChannels, inChannels;
};
// Kept apart from the next table because run() asks this one earlier, before the class marking and
// the two-interface products.
constexpr FixedCountRow kFirstInterfacesRows[] = {
    {PROD_V27_P05, 2, 2},
    {PROD_V27_P03, 4, 6},
    {PROD_V27_P04, 4, 10},
};
constexpr FixedCountRow kMixedFamilyRows[] = {
    {PROD_MORLA_P02, 4, 4},  {PROD_MORLA_KM104, 4, 4},  {PROD_V08_P01, 4, 4},    {PROD_ORVANE_P05, 4, 6},
    {PROD_MORLA_KM400, 4, 6}, {PROD_MORLA_P03, 4, 16}, {PROD_MORLA_P07, 4, 16}, {PROD_MORLA_P06, 4, 16},
    {PROD_ORVANE_P02, 4, 16}, {PROD_MORLA_P04, 2, 16}, {PROD_MORLA_P08, 4, 2},
};

// Two-interface products: alternate 2 of interfaces 1 and 2 carries the
// format; rates beyond 44100 and 48000 at high speed only.
struct TwoInterfaceRow {
    ProductKey product;
    uint8_t channels1, channels2;
    uint32_t highSpeedRates;
};
// The channel counts apply at high speed; at full speed both interfaces get two channels. A last
// value of 0 keeps 44100 and 48000 Hz at high speed too.
constexpr TwoInterfaceRow kTwoInterfaceRows[] = {
    {PROD_ORVANE_P17, 6, 4, r88 | r96 | r176},
    {PROD_ORVANE_P07, 4, 6, r88 | r96 | r176 | r192},
    {PROD_ORVANE_P03, 4, 6, r88 | r96 | r176 | r192},
    {PROD_ORVANE_P06, 8, 8, 0},
    {PROD_ORVANE_P04, 2, 2, r88 | r96 | r176 | r192},
    {PROD_ORVANE_P18, 2, 2, r88 | r96 | r176 | r192},
    {PROD_ORVANE_VERDANT, 6, 6, r88 | r96 | r176 | r192},
    {PROD_V42_P01, 4, 4, r88 | r96},
    {PROD_MORLA_KM212, 2, 2, r88 | r96},
    {PROD_MORLA_KM246, 6, 6, r88 | r96 | r176 | r192},
    {PROD_MORLA_KM810, 2, 6, r88 | r96},
    {PROD_MORLA_KH500, 4, 4, r88 | r96 | r176 | r192},
};

// Nearly the products of the two-interface table, but not the same set: one product there is
// absent here, and PROD_ORVANE_QRC2_UC3 is here with its own branch in run(). A new product may
// need an entry in both.
constexpr ProductKey kRqm192Compatible[] = {
    PROD_ORVANE_P07,  PROD_ORVANE_P18,  PROD_ORVANE_P03, PROD_ORVANE_P04,      PROD_ORVANE_P06,
    PROD_ORVANE_VERDANT, PROD_MORLA_KM212, PROD_MORLA_KM246, PROD_MORLA_KH500, PROD_MORLA_KM810,
    PROD_ORVANE_QRC2_UC3, PROD_V42_P01,
};

// A Format Type I header with these discrete rates in place of whatever the
// descriptor held.
void writeFormat(USBAudioStreaming* descriptor, uint8_t channels, uint8_t bits, uint32_t rates) {
    // Accepting null lets callers pass on the result of finding or creating a descriptor without a
    // check.
    if (!descriptor) return;
    descriptor->buildFormatTypeI(channels, bits);
    descriptor->addRates(rates);
}

// Callers name the row type explicitly, since it cannot be deduced from an array passed where a
// span is expected. The first match wins, and the pointer leads into the static table.
template <class Row>
const Row* rowOf(std::span<const Row> rows, const RKDeviceId& id) {
    for (const Row& row : rows)
        if (id.is(row.product)) return &row;
    return nullptr;
}

// The work of one product on the configuration list.
class Synthesis {
public:
    Synthesis(const KeRefList& configurations, const DeviceSpecific& devSpec)
        : mConfigurations(configurations), mId(devSpec.id()), mHighSpeed(devSpec.isHighSpeed()), mDevSpec(devSpec) {}

    void run();

private:
    // An index past the end gives null, and the lookups below pass that on, so a step can name a
    // configuration the device lacks. The cast relies on the list holding USBConfiguration
    // objects.
    USBConfiguration* configuration(int index = 0) const {
        return index < mConfigurations.count() ? static_cast<USBConfiguration*>(mConfigurations.get(index)) : nullptr;
    }
    USBInterface* interface(uint8_t number, int config = 0) const {
        USBConfiguration* c = configuration(config);
        return c ? c->findInterface(number) : nullptr;
    }
    USBInterface* alternate(uint8_t number, uint8_t setting, int config = 0) const {
        USBConfiguration* c = configuration(config);
        return c ? c->findAlternateSetting(number, setting) : nullptr;
    }
    static void mark(USBInterface* interface) {
        if (interface) interface->markAsAudioStreaming();
    }
    // Sets the interface class and nothing more, unlike mark(), which calls markAsAudioStreaming.
    static void classMark(USBInterface* interface) {
        if (interface) interface->setInterfaceClass(USB_CLASS_AUDIO);
    }
    static void clear(USBInterface* interface) {
        if (interface) interface->clear();
    }
    // Descriptor 0 of the setting, created when missing.
    static void format(USBInterface* setting, uint8_t channels, uint8_t bits, uint32_t rates) {
        if (setting) writeFormat(setting->getOrAddFormatDescriptor(0), channels, bits, rates);
    }
    // Appends instead of reusing descriptor 0. It has to follow format() on the same setting, or
    // format() would overwrite the extra one as the first descriptor.
    static void extraFormat(USBInterface* setting, uint8_t channels, uint8_t bits, uint32_t rates) {
        if (setting) writeFormat(setting->addFormatDescriptor(), channels, bits, rates);
    }
    static void fixedFormat(USBInterface* setting) {
        USBAudioStreaming* descriptor = setting ? setting->getOrAddFormatDescriptor(0) : nullptr;
        if (!descriptor) return;
        // Emptied first so that nothing of the device's own descriptor mixes with the parsed one.
        descriptor->clear();
        DescriptorReader reader(kFixedStereo24, sizeof kFixedStereo24);
        descriptor->parse(reader);
    }
    uint8_t channels(uint8_t highSpeedChannels) const { return mHighSpeed ? highSpeedChannels : 2; }
    // For 44.1 and 48 kHz with 88.2 and 96 added, a full-speed device gets two rates and a
    // high-speed device four.
    uint32_t withHighSpeed(uint32_t rates, uint32_t highSpeedRates) const {
        return mHighSpeed ? rates | highSpeedRates : rates;
    }

    void fieldBox();
    void eightAlternates();
    bool bulkStreaming();
    bool firmwareCounts();
    bool fixedCounts(std::span<const FixedCountRow> rows);
    void fixedInterfaces(uint8_t outChannels, uint8_t inChannels, uint32_t rates);
    void twoInterface(uint8_t channels1, uint8_t channels2, uint32_t highSpeedRates);
    bool qrc2Ap7000();
    bool twoInterfaceWithHighRate();
    void lastChoices();

    const KeRefList& mConfigurations;
    const RKDeviceId mId;
    const bool mHighSpeed;
    const DeviceSpecific& mDevSpec;
};

// The order is part of the logic: the class marking falls through to later steps, and the generic
// firmware-protocol case must come after the named products or it would take them over.
void Synthesis::run() {
    if (mId.is(PROD_V22_P01)) {
        mark(interface(1));
        mark(alternate(1, 1));
        // Channels and rates here do not depend on the speed: four on interface 1 and two on
        // interface 2, both 32 bits up to 192 kHz.
        format(alternate(1, 1), 4, 32, kUpTo192k);
        mark(interface(2));
        mark(alternate(2, 1));
        format(alternate(2, 1), 2, 32, kUpTo192k);
        return;
    }
    if (mId.is(PROD_QUILSTAD_FIELD_BOX)) return fieldBox();
    // No later step matches this product.
    if (mId.is(PROD_V25_P02)) return eightAlternates();
    // The chain stops at the first step that reports a match. A bulk-streaming device ends here
    // even if it has no table row.
    if (bulkStreaming() || firmwareCounts() || fixedCounts(kFirstInterfacesRows)) return;

    // Does not return: this sets the interface classes, and the formats come from the
    // two-interface table or the UC3 branch further down.
    if (isRqm192Compatible(mId)) {
        DbgPrint("found rqm192 or compatible\n");
        for (uint8_t number : {uint8_t{1}, uint8_t{2}}) {
            classMark(interface(number));
            classMark(alternate(number, 1));
            classMark(alternate(number, 2));
        }
        classMark(interface(3));
    }
    if (const TwoInterfaceRow* row = rowOf<TwoInterfaceRow>(kTwoInterfaceRows, mId)) {
        twoInterface(row->channels1, row->channels2, row->highSpeedRates);
        return;
    }
    if (fixedCounts(kMixedFamilyRows)) {
        // fixedCounts has already written the 16-channel input format as descriptor 0, so the
        // 32-channel one becomes an additional choice on the same setting.
        if (mId.is(PROD_ORVANE_P02) && mHighSpeed) extraFormat(alternate(1, 1), 32, 24, kUpTo96k);
        return;
    }
    // Declines at full speed, and the device then goes on to the steps below.
    if (qrc2Ap7000()) return;
    if (mId.is(PROD_ORVANE_QRC2_UC3)) {
        DbgPrint("QRC2 - UC3\n");
        twoInterface(2, 2, r88 | r96 | r176 | r192);
        return;
    }
    if (twoInterfaceWithHighRate()) return;
    // A fallback for devices no earlier step took: stereo, 24 bits, on interface 1 alone.
    if (mDevSpec.isFirmwareProtocolDevice()) {
        mark(interface(1));
        mark(alternate(1, 1));
        format(alternate(1, 1), 2, 24, withHighSpeed(r44 | r48, r88 | r96));
        return;
    }
    lastChoices();
}

void Synthesis::fieldBox() {
    // Works on configuration 0, whereas the formats below go to the configuration at index 1.
    for (uint8_t number = 0; number <= 3; ++number) clear(interface(number));
    constexpr Shape shapes[] = {{2, 16}, {2, 24}, {4, 16}, {4, 24}, {8, 16}, {6, 24}};
    for (uint8_t number : {uint8_t{0}, uint8_t{1}}) {
        USBInterface* streaming = interface(number, 1);
        if (!streaming) continue;
        mark(streaming);
        uint8_t setting = 1;
        // A shape's position gives its alternate setting, from 1 for stereo 16 bits to 6 for six
        // channels 24 bits. The three -1 values mean no second format.
        for (const Shape& s : shapes) USB::setDummyFormats(streaming, setting++, s.channels, s.bits, r48, -1, -1, -1);
    }
}

void Synthesis::eightAlternates() {
    // 88200 and 176400 Hz are left out, so kUpTo192k would not do here.
    constexpr uint32_t rates = r44 | r48 | r96 | r192;
    constexpr Shape outShapes[] = {{8, 16}, {8, 24}, {2, 16}, {2, 24}, {6, 16}, {6, 24}, {4, 16}, {4, 24}};
    constexpr Shape inShapes[] = {{2, 16}, {2, 24}};
    mark(interface(1));
    uint8_t setting = 1;
    // The number advances even when a setting is missing, which keeps later shapes on their own
    // alternates: alternate 3 is stereo 16 bits whether or not alternate 2 exists.
    for (const Shape& s : outShapes) format(alternate(1, setting++), s.channels, s.bits, rates);
    mark(interface(2));
    setting = 1;
    for (const Shape& s : inShapes) format(alternate(2, setting++), s.channels, s.bits, rates);
    // The input has two shapes, so its third alternate is emptied.
    clear(alternate(2, 3));
}

bool Synthesis::bulkStreaming() {
    if (!mDevSpec.isBulkStreamingDevice()) return false;
    mark(interface(0));
    mark(interface(1));
    if (!mHighSpeed) {
        // Full speed ignores the product table and gives both directions the same stereo format.
        for (uint8_t number : {uint8_t{0}, uint8_t{1}}) format(alternate(number, 1), 2, 24, r44 | r48);
        return true;
    }
    const BulkRow* row = rowOf<BulkRow>(kBulkRows, mId);
    // The interfaces are marked but get no format, and true still keeps the remaining steps of
    // run() from being tried.
    if (!row) return true;
    format(alternate(0, 1), row->outChannels, 24, row->rates);
    format(alternate(1, 1), row->inChannels, 24, row->rates);
    // Extras come after the main format has taken descriptor 0. A mask of 0x2 fails against 1 << 0
    // and matches 1 << 1, so it adds to interface 1 alone.
    for (const ExtraFormat& extra : row->extras)
        for (uint8_t number : {uint8_t{0}, uint8_t{1}})
            if (extra.interfaces & (1u << number)) extraFormat(alternate(number, 1), extra.channels, 24, extra.rates);
    return true;
}

bool Synthesis::firmwareCounts() {
    const FirmwareCountRow* row = rowOf<FirmwareCountRow>(kFirmwareCountRows, mId);
    if (!row) return false;
    // The reported counts are used at both speeds, without the reduction to two channels that
    // fixedCounts makes; just the rates depend on the speed.
    fixedInterfaces(static_cast<uint8_t>(mDevSpec.getOutputChannels()),
                    static_cast<uint8_t>(mDevSpec.getInputChannels()),
                    withHighSpeed(row->rates, row->highSpeedRates));
    return true;
}

bool Synthesis::fixedCounts(std::span<const FixedCountRow> rows) {
    const FixedCountRow* row = rowOf<FixedCountRow>(rows, mId);
    if (!row) return false;
    // A row of 4 and 16 channels gives 4 out and 16 in with four rates at high speed, and 2 and 2
    // with two rates at full speed.
    fixedInterfaces(channels(row->outChannels), channels(row->inChannels), withHighSpeed(r44 | r48, r88 | r96));
    return true;
}

// Interfaces 0 (output) and 1 (input) and their alternates 1 marked, each
// alternate with a 24-bit format.
void Synthesis::fixedInterfaces(uint8_t outChannels, uint8_t inChannels, uint32_t rates) {
    for (uint8_t number : {uint8_t{0}, uint8_t{1}}) {
        mark(interface(number));
        mark(alternate(number, 1));
        format(alternate(number, 1), number == 0 ? outChannels : inChannels, 24, rates);
    }
}

void Synthesis::twoInterface(uint8_t channels1, uint8_t channels2, uint32_t highSpeedRates) {
    const uint32_t rates = withHighSpeed(r44 | r48, highSpeedRates);
    for (uint8_t number : {uint8_t{1}, uint8_t{2}}) {
        // Alternate 1 is emptied so that alternate 2 is the one carrying the synthesized format.
        clear(alternate(number, 1));
        USBInterface* setting = alternate(number, 2);
        mark(setting);
        format(setting, channels(number == 1 ? channels1 : channels2), 24, rates);
    }
}

// At full speed these products have nothing synthesized here.
bool Synthesis::qrc2Ap7000() {
    if (!mHighSpeed || !(mId.is(PROD_ORVANE_QRC2_AP7000) || mId.is(PROD_ORVANE_P20))) return false;
    DbgPrint("QRC2 - AP7000\n");
    // Alternate 1 is emptied on both interfaces, but just interface 1 receives a format, on
    // alternate 2.
    clear(alternate(2, 1));
    clear(alternate(1, 1));
    mark(interface(1));
    mark(alternate(1, 2));
    format(alternate(1, 2), 2, 24, kUpTo192k);
    return true;
}

bool Synthesis::twoInterfaceWithHighRate() {
    if (!mHighSpeed || !mId.is(PROD_V16_P02)) return false;
    // Clears the first two alternates of both interfaces; the format then goes to alternate 3 of
    // interface 1, with 32000 Hz added to the usual set.
    for (uint8_t number : {uint8_t{2}, uint8_t{1}}) {
        clear(alternate(number, 1));
        clear(alternate(number, 2));
    }
    mark(interface(1));
    mark(alternate(1, 3));
    format(alternate(1, 3), 2, 24, r32 | kUpTo192k);
    return true;
}

void Synthesis::lastChoices() {
    // Needs both interfaces to exist, although just alternate 1 of interface 1 is changed.
    if (mId.is(PROD_V26_DOCKIT) && interface(0) && interface(1)) fixedFormat(alternate(1, 1));
    if (mId.is(PROD_V35_P01)) {
        mark(interface(0));
        clear(alternate(0, 1));
        mark(alternate(0, 2));
        fixedFormat(alternate(0, 2));
    }
    // The remaining part requires high speed and a nonzero clock id; without either, these
    // products are left as they are.
    if (!(mId.is(PROD_V41_P01) || mId.is(PROD_V41_P02)) || !mHighSpeed || !mDevSpec.mUac2ClockId) return;
    const struct {
        uint8_t number;
        const char* log;
    } sides[] = {{1, "INIT XMOS OUT\n"}, {2, "INIT XMOS IN\n"}};
    for (const auto& side : sides) {
        mark(interface(side.number));
        USBInterface* setting = alternate(side.number, 1);
        USBAudioStreaming* descriptor = setting ? setting->getOrAddFormatDescriptor(0) : nullptr;
        // The interface stays marked even when its setting or descriptor is missing, and the other
        // side is still tried.
        if (!descriptor) continue;
        descriptor->clear();
        DbgPrint("%s", side.log);
        writeFormat(descriptor, 2, 32, kUpTo192k);
    }
}

}  // namespace

namespace USB {

void buildDummyDescriptor(const KeRefList& configurations, const DeviceSpecific& devSpec) {
    DbgPrint("USB::buildDummyDescriptor %04X %04X  %04X %d\n", devSpec.mVendorId, devSpec.mProductId,
             devSpec.mRelease, devSpec.mHighSpeed);
    // The object keeps references to both arguments, which is fine for a temporary that finishes
    // its work within this statement.
    Synthesis(configurations, devSpec).run();
}

void setDummyFormats(USBInterface* interface, uint8_t alternate, int channels, int bits, int rates,
                     int secondChannels, int secondBits, int secondRates) {
    USBInterface* setting = interface ? interface->findAlternateSetting(alternate) : nullptr;
    if (!setting) return;
    setting->markAsAudioStreaming();
    writeFormat(setting->getOrAddFormatDescriptor(0), static_cast<uint8_t>(channels), static_cast<uint8_t>(bits),
                static_cast<uint32_t>(rates));
    // A -1 in one of the three is enough to leave the setting with a single format.
    if (secondChannels == -1 || secondBits == -1 || secondRates == -1) return;
    // An existing second descriptor is rewritten, so repeating the call does not pile up formats.
    USBAudioStreaming* second =
        setting->formatDescriptorCount() > 1 ? setting->formatDescriptorAt(1) : setting->addFormatDescriptor();
    writeFormat(second, static_cast<uint8_t>(secondChannels), static_cast<uint8_t>(secondBits),
                static_cast<uint32_t>(secondRates));
}

}  // namespace USB

bool isRqm192Compatible(const RKDeviceId& id) {
    for (const ProductKey& key : kRqm192Compatible)
        if (id.is(key)) return true;
    return false;
}
