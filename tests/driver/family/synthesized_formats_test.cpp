// Synthesized format descriptors and display names, seen through descriptor
// intake of the simulated products: which alternates carry which formats
// after the fix-up (and which lost theirs), and the texts a device shows.
#include <gtest/gtest.h>

#include <cstring>

#include "driver/family/display_names.h"
#include "driver/family/synthesized_formats.h"
#include "tests/driver/device/rk_device_fixture.h"

namespace {

using SynthesizedFormatsTest = RKDeviceTest;

// The counts as the firmware scan leaves them.
void sixOutFourIn(RKDevice& d) {
    d.mDeviceSpecific.mForcedInputChannels = 4;
    d.mDeviceSpecific.mForcedOutputChannels = 6;
}

struct FormatCase {
    const char* product;
    bool highSpeed;
    void (*prepare)(RKDevice&);
    int configuration;
    uint8_t number, alternate;
    uint32_t rate, channels, bits;
    bool offered;
};

// clang-format off
const FormatCase kFormats[] = {
    // USB Audio 2.0 devices: their formats exist for the search only once synthesized.
    {"PROD_V22_P01", true, nullptr, 0, 1, 1, 192000, 4, 32, true},
    {"PROD_V22_P01", true, nullptr, 0, 2, 1, 192000, 2, 32, true},
    {"PROD_V41_P01", true, nullptr, 0, 1, 1, 176400, 2, 32, true},
    {"PROD_V41_P01", true, nullptr, 0, 2, 1, 192000, 2, 32, true},
    // The mixed family: alternate 1 of the fixed interfaces 0 (out) and 1 (in).
    {"PROD_MORLA_KM104", true, nullptr, 0, 0, 1, 96000, 4, 24, true},
    {"PROD_MORLA_KM104", true, nullptr, 0, 1, 1, 88200, 4, 24, true},
    {"PROD_MORLA_KM104", true, nullptr, 0, 1, 1, 176400, 4, 24, false},
    {"PROD_ORVANE_P02", true, nullptr, 0, 1, 1, 96000, 32, 24, true},
    // Firmware channel counts, 44100 Hz only for this product.
    {"PROD_HARLIX_P01", true, sixOutFourIn, 0, 0, 1, 44100, 6, 24, true},
    {"PROD_HARLIX_P01", true, sixOutFourIn, 0, 1, 1, 44100, 4, 24, true},
    {"PROD_HARLIX_P01", true, sixOutFourIn, 0, 1, 1, 48000, 4, 24, false},
    // Two-interface products: alternate 1 cleared, alternate 2 carries the
    // format, two channels at full speed.
    {"PROD_ORVANE_P17", true, nullptr, 0, 1, 2, 176400, 6, 24, true},
    {"PROD_ORVANE_P17", true, nullptr, 0, 2, 2, 176400, 4, 24, true},
    {"PROD_ORVANE_P17", true, nullptr, 0, 2, 2, 192000, 4, 24, false},
    {"PROD_MORLA_KM246", false, nullptr, 0, 1, 2, 48000, 2, 24, true},
    {"PROD_MORLA_KM246", false, nullptr, 0, 2, 2, 44100, 2, 24, true},
    {"PROD_MORLA_KM246", false, nullptr, 0, 2, 2, 88200, 2, 24, false},
    // Bulk streaming: three formats a direction.
    {"PROD_ORVANE_VARSO_k64_USB", true, nullptr, 0, 0, 1, 96000, 16, 24, true},
    {"PROD_ORVANE_VARSO_k64_USB", true, nullptr, 0, 1, 1, 48000, 32, 24, true},
    {"PROD_ORVANE_VARSO_k64_USB", true, nullptr, 0, 1, 1, 192000, 8, 24, true},
    {"PROD_ORVANE_VARSO_k64_USB", true, nullptr, 0, 1, 1, 44100, 16, 24, false},
    // At full speed this product keeps what the device says.
    {"PROD_ORVANE_QRC2_AP7000", false, nullptr, 0, 1, 1, 44100, 2, 16, true},
    {"PROD_ORVANE_QRC2_AP7000", false, nullptr, 0, 1, 2, 48000, 2, 24, true},
    // Eight output alternates; the third input alternate is cleared.
    {"PROD_V25_P02", true, nullptr, 0, 1, 6, 192000, 6, 24, true},
    {"PROD_V25_P02", true, nullptr, 0, 2, 2, 96000, 2, 24, true},
    // The second configuration of the Fieldbox; the first loses its interfaces.
    {"PROD_QUILSTAD_FIELD_BOX", true, nullptr, 1, 0, 6, 48000, 6, 24, true},
    {"PROD_QUILSTAD_FIELD_BOX", true, nullptr, 1, 1, 3, 48000, 4, 16, true},
    {"PROD_QUILSTAD_FIELD_BOX", true, nullptr, 1, 1, 3, 44100, 4, 16, false},
    // The fixed 14-byte descriptor.
    {"PROD_V26_DOCKIT", true, nullptr, 0, 1, 1, 48000, 2, 24, true},
};
// clang-format on

TEST_F(SynthesizedFormatsTest, AlternatesOfferThePerProductFormats) {
    for (const FormatCase& c : kFormats) {
        SCOPED_TRACE(::testing::Message() << c.product << (c.highSpeed ? " hs" : " fs") << " config "
                                          << c.configuration << " interface " << int{c.number} << " alternate "
                                          << int{c.alternate} << " " << c.rate << " " << c.channels << "/" << c.bits);
        RKDevice* d = intake(c.product, c.highSpeed, c.prepare);
        ASSERT_NE(d, nullptr);
        USBConfiguration* configuration = d->configurationAt(c.configuration);
        ASSERT_NE(configuration, nullptr);
        USBInterface* interface = configuration->findInterface(c.number);
        USBInterface* setting = configuration->findAlternateSetting(c.number, c.alternate);
        ASSERT_TRUE(interface && setting);
        EXPECT_TRUE(interface->isAudioStreaming());
        EXPECT_EQ(setting->matchesFormat(c.rate, c.channels, c.bits, d->deviceId()), c.offered);
        if (c.offered) {
            EXPECT_EQ(interface->findAlternateForFormat(c.rate, c.channels, c.bits, d->deviceId()), setting);
        }
    }
}

// A cleared alternate loses its endpoints and formats, so no search can
// choose it; the interface and the other alternates stay.
TEST_F(SynthesizedFormatsTest, ClearedAlternatesCannotBeChosen) {
    struct Case {
        const char* product;
        bool highSpeed;
        uint8_t number, keptAlternate;
    } cases[] = {
        {"PROD_ORVANE_P17", true, 1, 2},
        {"PROD_MORLA_KM246", false, 2, 2},
        {"PROD_ORVANE_QRC2_AP7000", true, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.product);
        RKDevice* d = intake(c.product, c.highSpeed);
        USBConfiguration* configuration = d->configurationAt(0);
        ASSERT_NE(configuration, nullptr);
        EXPECT_EQ(configuration->findAlternateSetting(c.number, 1), nullptr);
        USBInterface* kept = configuration->findAlternateSetting(c.number, c.keptAlternate);
        ASSERT_NE(kept, nullptr);
        EXPECT_NE(kept->findIsoInDataPipe() ? kept->findIsoInDataPipe() : kept->findIsoOutDataPipe(), nullptr);
        USBInterface* interface = configuration->findInterface(c.number);
        for (int i = 0; i < interface->alternateCount(); ++i) {
            USBInterface* a = interface->alternateAt(i);
            if (a->alternateSetting() == 0) {
                EXPECT_EQ(a->pipeCount(), 0);
                EXPECT_EQ(a->formatDescriptorCount(), 0);
            }
        }
    }
    RKDevice* d = intake("PROD_QUILSTAD_FIELD_BOX", true);
    USBConfiguration* first = d->configurationAt(0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->findAudioStreamingOutInterface(), nullptr);
    EXPECT_EQ(first->findAudioStreamingInInterface(), nullptr);
    EXPECT_EQ(first->findMidiStreamingInterface(), nullptr);
}

// The second format of setDummyFormats, and the -1 that leaves it out.
TEST_F(SynthesizedFormatsTest, SetDummyFormatsWritesOneOrTwoFormats) {
    RKDevice* d = intake("PROD_V43_P01", true);
    USBConfiguration* configuration = d->configurationAt(0);
    ASSERT_NE(configuration, nullptr);
    USBInterface* out = configuration->findAudioStreamingOutInterface();
    ASSERT_NE(out, nullptr);
    USB::setDummyFormats(out, 1, 8, 24, USBAudioStreaming::kRate96000, 4, 16, USBAudioStreaming::kRate32000);
    USBInterface* one = out->findAlternateSetting(1);
    EXPECT_TRUE(one->matchesFormat(96000, 8, 24, d->deviceId()));
    EXPECT_TRUE(one->matchesFormat(32000, 4, 16, d->deviceId()));
    EXPECT_FALSE(one->matchesFormat(48000, 8, 24, d->deviceId()));
    const int before = out->findAlternateSetting(2)->formatDescriptorCount();
    USB::setDummyFormats(out, 2, 6, 24, USBAudioStreaming::kRate44100, -1, 16, USBAudioStreaming::kRate32000);
    EXPECT_TRUE(out->findAlternateSetting(2)->matchesFormat(44100, 6, 24, d->deviceId()));
    EXPECT_FALSE(out->findAlternateSetting(2)->matchesFormat(32000, 4, 16, d->deviceId()));
    EXPECT_EQ(out->findAlternateSetting(2)->formatDescriptorCount(), before);
    USB::setDummyFormats(out, 9, 2, 16, USBAudioStreaming::kRate44100, -1, -1, -1);  // no such alternate
    USB::setDummyFormats(nullptr, 1, 2, 16, USBAudioStreaming::kRate44100, -1, -1, -1);
}

TEST(DisplayNamesTest, DefaultsForEmptyTextsAndTheProductsOwnNames) {
    struct Case {
        ProductKey product;
        const char *manufacturer, *product_;
        const char *shownManufacturer, *shownProduct;
    } cases[] = {
        {PROD_V21_TONARA_QUAY, "Device maker", "Device product", "", "Tonara Quay"},
        {PROD_V21_TONARA_QUAY, "", "", "", "Tonara Quay"},
        {PROD_V43_P01, "", "", "Unknown vendor", "USB Device"},
        {PROD_V43_P01, "Maker", "", "Maker", "USB Device"},
        {PROD_V26_DOCKIT, "Maker", "Box", "Maker", "Dockit"},
        {PROD_V21_ORLA, "Maker", "Box", "Calbrey", "Orla 5.1 USB"},
    };
    for (const Case& c : cases) {
        char manufacturer[256] = {}, product[256] = {};
        std::strcpy(manufacturer, c.manufacturer);
        std::strcpy(product, c.product_);
        applyDisplayNameOverrides(manufacturer, product, sizeof manufacturer,
                                  RKDeviceId{c.product.vendorId, c.product.productId, defaultRelease(c.product)});
        EXPECT_STREQ(manufacturer, c.shownManufacturer) << c.shownProduct;
        EXPECT_STREQ(product, c.shownProduct) << c.shownProduct;
    }
    // A slot shorter than the text keeps its last byte for the terminator.
    char small[6] = {}, other[6] = {};
    applyDisplayNameOverrides(small, other, sizeof small,
                              RKDeviceId{PROD_V21_ORLA.vendorId, PROD_V21_ORLA.productId, defaultRelease(PROD_V21_ORLA)});
    EXPECT_STREQ(small, "Calbr");
    EXPECT_STREQ(other, "Orla ");
}

}  // namespace
