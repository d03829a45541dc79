// Descriptor intake of the device object: the description record with its
// limits, the format list, and every product repair of the raw bytes and the
// formats, each as one table row over the product's simulated descriptors.
#include <gtest/gtest.h>

#include <functional>

#include "driver/device/product_fixups.h"
#include "driver/frame/ke_pool.h"
#include "sim/descriptor_builder.h"
#include "tests/driver/device/rk_device_fixture.h"

namespace {

using DescriptorIntakeTest = RKDeviceTest;

// Every Format Type I summary of a configuration: (interface number,
// alternate, channels, bits).
struct FormatSeen {
    // The rates keep their stored order and their zero entries, so a row can compare whole
    // vectors, as the PROD_V36_P01 fix-up does.
    int interface, alternate, channels, bits;
    std::vector<uint32_t> rates;
};
std::vector<FormatSeen> formatsOf(const DescriptorSnapshot& record, int configuration = 0) {
    std::vector<FormatSeen> seen;
    const ConfigurationSummary& c = record.configurations[configuration];
    for (int i = 0; i < c.interfaceCount; ++i) {
        const InterfaceSummary& in = c.interfaces[i];
        for (int a = 0; a < in.alternateCount; ++a) {
            const AlternateSummary& alt = in.alternates[a];
            FormatSeen f{in.interfaceNumber, alt.alternateSetting, alt.format.channels, alt.format.bitResolution, {}};
            for (int r = 0; r < alt.format.rateCount; ++r) f.rates.push_back(alt.format.rates[r]);
            seen.push_back(f);
        }
    }
    return seen;
}

// Parsing and summarizing have separate limits. The device object keeps all five configurations,
// while the record stops at four and holds those with values 1 to 4 in their order.
TEST_F(DescriptorIntakeTest, FiveConfigurationsAreParsedAndFourSummarized) {
    RKDevice* d = intake("PROD_V14_P03", true);
    EXPECT_EQ(d->configurationCount(), 5);
    ASSERT_NE(d->getDescriptorSnapshot(), nullptr);
    const DescriptorSnapshot& record = *d->getDescriptorSnapshot();
    EXPECT_EQ(record.configurationCount, 4);
    EXPECT_EQ(record.vendorId, PROD_V14_P03.vendorId);
    EXPECT_EQ(record.productId, PROD_V14_P03.productId);
    for (int c = 0; c < 4; ++c) EXPECT_EQ(record.configurations[c].configurationValue, c + 1);
}

TEST_F(DescriptorIntakeTest, EachTypeIDescriptorOfAnAlternateIsItsOwnSummary) {
    sim::DescriptorBuilder b;
    b.interface(0, 0, 1, 1).acHeader({1});
    b.interface(1, 0, 1, 2);
    b.interface(1, 1, 1, 2).asGeneral(1).formatTypeI(2, 16, {44100}).formatTypeI(2, 24, {48000});
    b.audioEndpoint(0x01, 0x09, 200, 1).classEndpoint(1);
    b.interface(1, 2, 1, 2).asGeneral(1).formatTypeI(2, 16, {96000}).formatTypeI(2, 24, {96000});
    b.audioEndpoint(0x01, 0x09, 600, 1).classEndpoint(1);
    sim::DescriptorSet set{deviceDescriptor(PROD_V43_P01), {b.build()}, {}};
    RKDevice* d = intake(set, true);
    auto formats = formatsOf(*d->getDescriptorSnapshot());
    // The size is asserted because the loop below indexes four rows; a shorter list would be read
    // past its end.
    ASSERT_EQ(formats.size(), 4u);
    const int alternates[] = {1, 1, 2, 2};
    const int bits[] = {16, 24, 16, 24};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(formats[i].interface, 1);
        EXPECT_EQ(formats[i].alternate, alternates[i]);
        EXPECT_EQ(formats[i].bits, bits[i]);
    }
}

TEST_F(DescriptorIntakeTest, FormatListOfTheProductThatHasOne) {
    RKDevice* d = intake("PROD_V20_VEY", true);
    // The count must hold before entries 3 and 4 are dereferenced, since formatAt gives null for
    // an index at or past the count, as index 8 shows.
    ASSERT_EQ(d->formatCount(), 8u);
    const FormatEntry* fifth = d->formatAt(4);
    EXPECT_EQ(fifth->rate, 44100u);
    EXPECT_EQ(fifth->inChannels, 18u);
    EXPECT_EQ(fifth->outChannels, 8u);
    EXPECT_EQ(fifth->inResolution, 24u);
    EXPECT_EQ(d->formatAt(3)->rate, 96000u);
    EXPECT_EQ(d->formatAt(3)->inChannels, 16u);
    EXPECT_EQ(d->formatAt(8), nullptr);

    // The same product taken in without high speed lists two formats instead of eight. The new
    // object is reached through the fixture's device member from here on, not through d.
    intake("PROD_V20_VEY", false);
    ASSERT_EQ(device->formatCount(), 2u);
    EXPECT_EQ(device->formatAt(1)->rate, 48000u);
    EXPECT_EQ(device->formatAt(1)->inChannels, 2u);

    // A product without a list of its own ends with zero entries, so nothing is carried over from
    // the intake before it.
    intake("PROD_V24_P01", true);
    EXPECT_EQ(device->formatCount(), 0u);
}

TEST_F(DescriptorIntakeTest, FormatListRefusesThe33rdEntryAndIsEmptiedByTheNextDeviceDescriptor) {
    RKDevice* d = intake("PROD_V24_P01", true);
    // Each rate differs by its index, so the entry at index 31 must read 44131. That shows the
    // refused entry did not overwrite the last one.
    for (uint32_t i = 0; i < kMaxFormatEntries; ++i) EXPECT_TRUE(d->addFormatEntry(44100 + i, 2, 24, 2, 24));
    EXPECT_FALSE(d->addFormatEntry(96000, 2, 24, 2, 24));
    EXPECT_EQ(d->formatCount(), kMaxFormatEntries);
    EXPECT_EQ(d->formatAt(31)->rate, 44100u + 31);
    const CatalogueEntry* entry = findCatalogueEntry("PROD_V24_P01");
    auto set = sim::productDescriptorSet(*entry, true);
    DescriptorReader reader(set.device.data(), static_cast<uint32_t>(set.device.size()));
    // This product adds no formats itself, so a count of zero after the second device descriptor
    // can only come from the list being emptied.
    d->setDeviceDescriptor(reader);
    EXPECT_EQ(d->formatCount(), 0u);
}

TEST_F(DescriptorIntakeTest, EmptyOrUnparsableConfigurationIsRefused) {
    RKDevice* d = intake("PROD_V24_P01", true);
    DescriptorReader empty;
    EXPECT_FALSE(d->addConfigurationDescriptor(empty));
    // The second byte is the descriptor type: 4 is an interface, where a configuration would have
    // 2. The length byte is consistent, so the type is what makes it unusable.
    const uint8_t notAConfiguration[] = {9, 4, 0, 0, 0, 1, 1, 0, 0};
    DescriptorReader wrong(notAConfiguration, sizeof notAConfiguration);
    EXPECT_FALSE(d->addConfigurationDescriptor(wrong));
    // The one configuration is the one from intake; neither refused call may add to the count.
    EXPECT_EQ(d->configurationCount(), 1);
}

// The raw-byte repairs write fixed positions of the first three interface
// descriptors, and only into sets long enough for them.
TEST_F(DescriptorIntakeTest, RawRepairsWriteOnlySetsLongEnough) {
    // The lengths sit on both sides of each product's limit. With a 9-byte configuration
    // descriptor and 9-byte interface descriptors back to back, the subclass of the third
    // interface is at 9 + 18 + 6 = 33, so 34 bytes are needed; that of the first is at 9 + 6 = 15,
    // so 16 are. The last row is long enough for both but its product has no raw repair.
    struct Case {
        ProductKey product;
        uint32_t length;
        bool repaired;
    } cases[] = {
        {PROD_V26_DOCKIT, 33, false}, {PROD_V26_DOCKIT, 34, true}, {PROD_V35_P01, 15, false},
        {PROD_V35_P01, 16, true},     {PROD_V24_P01, 64, false},
    };
    for (const Case& c : cases) {
        // A uniform fill makes a written byte stand out from an untouched one.
        std::vector<uint8_t> bytes(c.length, 0xEE);
        DescriptorReader reader(bytes.data(), c.length);
        const RKDeviceId id{c.product.vendorId, c.product.productId, defaultRelease(c.product)};
        // The repair works on a pool copy that the returned buffer owns. A buffer that tests false
        // means there was nothing to repair, and the caller goes on with its own bytes.
        const KePoolBuffer repaired = repairedConfigurationCopy(id, reader);
        EXPECT_EQ(static_cast<bool>(repaired), c.repaired) << c.length;
        if (repaired) {
            const uint8_t* copy = repaired.as<uint8_t>();
            EXPECT_EQ(repaired.size(), c.length);
            // Offset 14 is the class byte of the first interface, 9 + 5, and 1 is the audio class.
            // Offset 13 just before it is the endpoint count, which this repair must leave as it
            // was.
            EXPECT_EQ(copy[14], 1);
            EXPECT_EQ(copy[13], 0xEE);
        }
        EXPECT_EQ(bytes[14], 0xEE);  // the caller's bytes are never written
    }
}

// One row per product fix-up: the product's own descriptors, and what intake
// makes of them.
struct FixupCase {
    // The check runs on the device after a complete intake, so it sees both the parsed objects and
    // the description record.
    const char* product;
    bool highSpeed;
    std::function<void(RKDevice&)> check;
};

// Gives null when the configuration or the interface is absent.
USBInterface* interfaceOf(RKDevice& d, uint8_t number, int configuration = 0) {
    USBConfiguration* c = d.configurationAt(configuration);
    return c ? c->findInterface(number) : nullptr;
}

// An empty record gives false, so expecting the absence of a format proves little alone. The rows
// for PROD_V24_P01, PROD_V03_P01 and PROD_V25_TESSEL therefore also expect a format that must
// remain.
bool anyFormat(RKDevice& d, const std::function<bool(const FormatSeen&)>& matches) {
    for (const FormatSeen& f : formatsOf(*d.getDescriptorSnapshot()))
        if (matches(f)) return true;
    return false;
}

const FixupCase kFixups[] = {
    {"PROD_V26_DOCKIT", false,
     [](RKDevice& d) {
         EXPECT_TRUE(interfaceOf(d, 0)->isAudioControl());
         EXPECT_TRUE(interfaceOf(d, 1)->isAudioStreaming());
         EXPECT_TRUE(interfaceOf(d, 1)->isAudioStreamingOut());
         EXPECT_TRUE(interfaceOf(d, 2)->isAudioStreamingIn());
     }},
    {"PROD_V35_P01", false, [](RKDevice& d) { EXPECT_TRUE(interfaceOf(d, 0)->isAudioStreamingOut()); }},
    {"PROD_MORLA_P01", true,
     [](RKDevice& d) {
         EXPECT_EQ(d.getStreamFormat().InChannels, 2u);
         EXPECT_EQ(d.getStreamFormat().OutChannels, 2u);
     }},
    {"PROD_V02_P01", true,
     [](RKDevice& d) {
         // The channel count is read from the parsed descriptor here and from the record in the
         // next check, so the repair has to reach both.
         for (uint8_t n : {uint8_t{1}, uint8_t{2}})
             EXPECT_EQ(interfaceOf(d, n)->findAlternateSetting(1)->formatDescriptorAt(1)->channels(), 8);
         EXPECT_FALSE(anyFormat(d, [](const FormatSeen& f) { return f.channels == 2; }));
     }},
    {"PROD_V24_P01", true,
     [](RKDevice& d) {
         EXPECT_FALSE(anyFormat(d, [](const FormatSeen& f) { return f.bits == 16; }));
         EXPECT_TRUE(anyFormat(d, [](const FormatSeen& f) { return f.bits == 24; }));
     }},
    {"PROD_V03_P01", true,
     [](RKDevice& d) {
         // The interface stays in the configuration but loses its MIDI class and its endpoints, so
         // the search for a MIDI streaming interface finds nothing.
         USBInterface* midi = interfaceOf(d, 3);
         ASSERT_NE(midi, nullptr);
         EXPECT_FALSE(midi->isMidiStreaming());
         EXPECT_EQ(midi->numEndpoints(), 0);
         EXPECT_EQ(d.configurationAt(0)->findMidiStreamingInterface(), nullptr);
         EXPECT_FALSE(anyFormat(d, [](const FormatSeen& f) { return f.channels > 2; }));
         EXPECT_TRUE(anyFormat(d, [](const FormatSeen& f) { return f.channels == 2; }));
     }},
    {"PROD_V36_P01", true,
     [](RKDevice& d) {
         EXPECT_FALSE(anyFormat(d, [](const FormatSeen& f) { return f.channels == 1; }));
         // Unused rates are zeroed in place: the list keeps its four slots, and 44100 and 48000
         // stay at positions 1 and 2. A reader of the rates has to skip zeros.
         for (const FormatSeen& f : formatsOf(*d.getDescriptorSnapshot()))
             EXPECT_EQ(f.rates, (std::vector<uint32_t>{0, 44100, 48000, 0}));
     }},
    {"PROD_V25_TESSEL", false,
     [](RKDevice& d) {
         EXPECT_TRUE(anyFormat(d, [](const FormatSeen& f) { return f.interface == 2 && f.channels == 2; }));
         EXPECT_FALSE(anyFormat(d, [](const FormatSeen& f) { return f.channels == 1; }));
     }},
};

TEST_F(DescriptorIntakeTest, ProductFixups) {
    for (const FixupCase& c : kFixups) {
        // The product name is attached to failures inside the check. A failed assertion in a check
        // leaves only that lambda, but one in this loop ends the test and skips the remaining
        // rows.
        SCOPED_TRACE(c.product);
        RKDevice* d = intake(c.product, c.highSpeed);
        ASSERT_NE(d, nullptr);
        ASSERT_GT(d->configurationCount(), 0);
        c.check(*d);
    }
}

TEST_F(DescriptorIntakeTest, StereoFixUpOverridesTheStoredChannelCounts) {
    // Both counts are stored with values other than 2, so reading 2 back shows that the fix-up
    // wins over the registry.
    const std::u16string parameters = kParametersKeyPath;
    plat::registry().setDword(parameters, u"InChannels", 6);
    plat::registry().setDword(parameters, u"OutChannels", 8);
    intake("PROD_MORLA_P05", true);
    EXPECT_EQ(device->getStreamFormat().InChannels, 2u);
    EXPECT_EQ(device->getStreamFormat().OutChannels, 2u);
    delete device;  // its teardown saves the settings it runs with
    // The pointer is cleared because the object is gone. The counts are then stored again, since
    // the teardown has just written the running settings over them, and the product without the
    // fix-up must find 6 and 8.
    device = nullptr;
    plat::registry().setDword(parameters, u"InChannels", 6);
    plat::registry().setDword(parameters, u"OutChannels", 8);
    intake("PROD_V24_P01", true);
    EXPECT_EQ(device->getStreamFormat().InChannels, 6u);
    EXPECT_EQ(device->getStreamFormat().OutChannels, 8u);
}

TEST_F(DescriptorIntakeTest, SynthesizedFormatsAreAnnouncedForTheirProductsOnly) {
    intake("PROD_V16_P02", true);
    EXPECT_TRUE(logged("ENTER USB::buildDummyDescriptor"));
    // The log accumulates over intakes. Without clearing it, the ENTER line of the first product
    // would still be found and the refusal below would fail.
    plat::debugSink().clear();
    intake("PROD_V24_P01", true);
    // The check is announced as begun and done for a product without synthesized formats too; only
    // the ENTER line tells that formats are built.
    EXPECT_TRUE(logged("CHECK USB::buildDummyDescriptor"));
    EXPECT_FALSE(logged("ENTER USB::buildDummyDescriptor"));
    EXPECT_TRUE(logged("DONE USB::buildDummyDescriptor"));
}

TEST_F(DescriptorIntakeTest, CapabilityRecordIsSetUpOnceAndSettingsAtEveryIntake) {
    RKDevice* d = intake("PROD_MORLA_KM246", true);
    EXPECT_TRUE(d->mDeviceSpecific.isHighSpeed());
    EXPECT_TRUE(d->needsHighSpeedBus());
    // The rate is stored after the first intake, so 96000 can appear in the stream format only if
    // the second device descriptor makes the object read its settings again.
    plat::registry().setDword(std::u16string(kParametersKeyPath), u"Frequency", 96000);
    const CatalogueEntry* entry = findCatalogueEntry("PROD_MORLA_KM246");
    auto set = sim::productDescriptorSet(*entry, true);
    // The first intake's log is dropped so that a set-up line found below could come only from the
    // second call.
    plat::debugSink().clear();
    DescriptorReader reader(set.device.data(), static_cast<uint32_t>(set.device.size()));
    d->setDeviceDescriptor(reader);
    EXPECT_FALSE(logged("mDeviceSpecific.initDevSpec"));
    EXPECT_TRUE(d->mDeviceSpecific.isHighSpeed());  // the capability record is kept
    EXPECT_EQ(d->getStreamFormat().Frequency, 96000u);
}

}  // namespace
