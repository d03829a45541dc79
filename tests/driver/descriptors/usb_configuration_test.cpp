// The descriptor tree: configurations, interfaces and their alternates,
// association descriptors, the duplicate-alternate rule, summaries, and sets
// that break the rules.
#include <gtest/gtest.h>

#include <cstring>

#include "sim/descriptor_builder.h"
#include "sim/malformed_sets.h"
#include "tests/driver/descriptors/descriptor_model_fixture.h"

namespace {

using sim::DescriptorBuilder;

using ConfigurationTest = DescriptorModelTest;

TEST_F(ConfigurationTest, ReadsHeaderAndCopiesTheWholeSet) {
    // The four arguments come back below as the configuration value, the attributes, the maximum
    // power and the string index.
    DescriptorBuilder b(3, 0xC0, 0x32, 7);
    b.interface(0, 0, 1, 1).acHeader({1});
    b.interface(1, 0, 1, 2);
    const auto bytes = b.build();
    // The fixture owns what parse returns and deletes it in TearDown, so a test must not delete
    // it.
    USBConfiguration* c = parse(bytes);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->numInterfaces(), 2);
    EXPECT_EQ(c->configurationValue(), 3);
    EXPECT_EQ(c->configurationString(), 7);
    EXPECT_EQ(c->attributes(), 0xC0);
    EXPECT_EQ(c->maxPower(), 0x32);
    // The raw copy spans the header and everything behind it, not just the nine header bytes.
    ASSERT_EQ(c->rawLength(), bytes.size());
    EXPECT_EQ(std::memcmp(c->rawData(), bytes.data(), bytes.size()), 0);
    EXPECT_EQ(c->interfaceCount(), 2);
    EXPECT_EQ(c->findAudioControlInterface(), c->interfaceAt(0));
    EXPECT_EQ(c->interfaceAt(0)->audioControlCount(), 1);
    // findInterface goes by interface number and interfaceAt by position. They agree here because
    // the numbers run from 0 without a gap, and both answer null for 2.
    EXPECT_EQ(c->findInterface(1), c->interfaceAt(1));
    EXPECT_EQ(c->findInterface(2), nullptr);
    EXPECT_EQ(c->interfaceAt(2), nullptr);
}

TEST_F(ConfigurationTest, SkipsAssociationDescriptorsBeforeAndBetweenInterfaces) {
    DescriptorBuilder b;
    // One association descriptor stands before the first interface and another between two
    // interfaces. If either ended the parse, the interfaces behind it would be lost and the count
    // would fall below 3.
    b.association(0, 2, 1, 0, 0x20).interface(0, 0, 1, 1);
    b.association(1, 1, 1, 0, 0x20).interface(1, 0, 1, 3);
    b.interface(2, 0, 3, 0);
    USBConfiguration* c = parse(b.build());
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->interfaceCount(), 3);
    EXPECT_TRUE(c->interfaceAt(0)->isAudioControl());
    // The interfaces are told apart by class and subclass: 1 and 3 is MIDI streaming, and class 3
    // is HID.
    EXPECT_EQ(c->findMidiStreamingInterface(), c->interfaceAt(1));
    EXPECT_EQ(c->findHidInterface(), c->interfaceAt(2));
}

TEST_F(ConfigurationTest, AlternatesNestUnderAlternateZeroAndItsRawCopyCoversThem) {
    DescriptorBuilder b;
    b.interface(1, 0, 1, 2);
    b.interface(1, 1, 1, 2).asGeneral(1).formatTypeI(2, 16, {44100, 48000});
    b.audioEndpoint(0x01, 0x09, 196, 1).classEndpoint(0x01);
    b.interface(1, 2, 1, 2).asGeneral(1).formatTypeI(2, 24, {44100, 48000});
    b.audioEndpoint(0x01, 0x09, 294, 1).classEndpoint(0x01);
    b.interface(2, 0, 0xFF, 0);
    const auto bytes = b.build();
    USBConfiguration* c = parse(bytes);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->interfaceCount(), 2);
    // Alternate 0 is the interface object itself, and settings 1 and 2 are its children. Positions
    // therefore run one behind the setting numbers: alternateAt(0) is setting 1.
    USBInterface* i = c->interfaceAt(0);
    ASSERT_EQ(i->alternateCount(), 2);
    EXPECT_EQ(i->alternateAt(0)->alternateSetting(), 1);
    EXPECT_EQ(i->alternateAt(1)->alternateSetting(), 2);
    EXPECT_EQ(i->alternateAt(0)->parent(), i);
    EXPECT_EQ(i->alternateAt(0)->getConfiguration(), c);
    EXPECT_EQ(i->findAlternateSetting(0), i);
    EXPECT_EQ(i->findAlternateSetting(2), i->alternateAt(1));
    EXPECT_EQ(i->findAlternateSetting(3), nullptr);
    // A search that starts at an alternate doesn't climb to its parent, so setting 0 isn't found
    // from there.
    EXPECT_EQ(i->alternateAt(0)->findAlternateSetting(0), nullptr);
    // By interface number and alternate setting from the configuration.
    EXPECT_EQ(c->findAlternateSetting(1, 2), i->alternateAt(1));
    EXPECT_EQ(c->findAlternateSetting(1, 3), nullptr);
    // There is no interface 3, so the lookup ends with null before any setting matters.
    EXPECT_EQ(c->findAlternateSetting(3, 0), nullptr);
    // Interface 1 runs from byte 9 to interface 2's descriptor.
    const uint32_t interfaceOneLength = static_cast<uint32_t>(bytes.size() - 9 - 9);
    ASSERT_EQ(i->rawLength(), interfaceOneLength);
    EXPECT_EQ(std::memcmp(i->rawData(), bytes.data() + 9, interfaceOneLength), 0);
    EXPECT_EQ(i->rawReader().length(), interfaceOneLength);
    // Alternate 0 has no endpoint of its own, so the direction has to come from its alternates.
    // Endpoint address 0x01 has the top bit clear, which means out.
    EXPECT_TRUE(i->isAudioStreamingOut());
    EXPECT_FALSE(i->isAudioStreamingIn());
    EXPECT_EQ(c->findAudioStreamingOutInterface(), i);
    EXPECT_EQ(c->findVendorSpecificInterface(), c->interfaceAt(1));
}

TEST_F(ConfigurationTest, RepeatedAlternateZeroDoesNotNest) {
    DescriptorBuilder b;
    // The first descriptor becomes the interface and the other two become its alternates, although
    // their setting is 0 as well. Neither alternate may take the next one as its child, or a long
    // run of repeats would build a chain as deep as the run.
    for (int i = 0; i < 3; ++i) b.interface(0, 0, 1, 2);
    USBConfiguration* c = parse(b.build());
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->interfaceCount(), 1);
    USBInterface* first = c->interfaceAt(0);
    ASSERT_EQ(first->alternateCount(), 2);
    EXPECT_EQ(first->alternateAt(0)->alternateCount(), 0);
    EXPECT_EQ(first->alternateAt(1)->alternateCount(), 0);
}

TEST_F(ConfigurationTest, ClassSpecificEndpointAfterShortEndpointStaysInTheSetting) {
    DescriptorBuilder b;
    b.interface(1, 0, 1, 2, 0x20);
    b.interface(1, 1, 1, 2, 0x20).uac2AsGeneral(1, 2).uac2FormatTypeI(4, 32);
    // The class-specific descriptor stands between two endpoints. If it ended the setting,
    // endpoint 0x81 would be lost and the pipe count would be 1.
    b.endpoint(0x01, 0x05, 104, 1).uac2ClassEndpoint(0).endpoint(0x81, 0x11, 4, 4);
    b.interface(2, 0, 1, 2, 0x20);
    USBConfiguration* c = parse(b.build());
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->interfaceCount(), 2);
    USBInterface* alternate = c->interfaceAt(0)->findAlternateSetting(1);
    ASSERT_NE(alternate, nullptr);
    EXPECT_EQ(alternate->pipeCount(), 2);
    // The general descriptor and the format type descriptor both count as format descriptors,
    // which makes two.
    EXPECT_EQ(alternate->formatDescriptorCount(), 2);
}

// Two settings with the same single rate, channels and bits and one endpoint
// each: the smaller packet goes; equal sizes keep both.
struct DuplicateCase {
    uint16_t first;
    uint16_t second;
    // Number of alternates left after the parse.
    int kept;
    // Packet size of the remaining alternate, compared only when kept is 1.
    uint16_t survivor;
};
// Combines the fixture with the parameter, so the pool check runs after each case and an alternate
// dropped by the rule has to be freed as well.
class DuplicateRuleTest : public DescriptorModelTest, public ::testing::WithParamInterface<DuplicateCase> {};

TEST_P(DuplicateRuleTest, KeepsTheLargerPacket) {
    const DuplicateCase& c = GetParam();
    DescriptorBuilder b;
    b.interface(1, 0, 1, 2);
    // The two settings agree in rate, channels, bits and endpoint count, and differ in packet size
    // alone.
    b.interface(1, 1, 1, 2).asGeneral(1).formatTypeI(2, 24, {48000}).audioEndpoint(0x01, 0x09, c.first, 1);
    b.interface(1, 2, 1, 2).asGeneral(1).formatTypeI(2, 24, {48000}).audioEndpoint(0x01, 0x09, c.second, 1);
    USBConfiguration* configuration = parse(b.build());
    ASSERT_NE(configuration, nullptr);
    USBInterface* i = configuration->interfaceAt(0);
    ASSERT_EQ(i->alternateCount(), c.kept);
    // The survivor moves to position 0 whichever setting it was, so the check needs no setting
    // number.
    if (c.kept == 1) {
        EXPECT_EQ(i->alternateAt(0)->pipeAt(0)->rawMaxPacketSize(), c.survivor);
    }
}

// The sizes 288 and 294 come in both orders, because the rule has to work whether the larger
// packet is parsed first or second.
INSTANTIATE_TEST_SUITE_P(Sizes, DuplicateRuleTest,
                         ::testing::Values(DuplicateCase{288, 294, 1, 294}, DuplicateCase{294, 288, 1, 294},
                                           DuplicateCase{294, 294, 2, 0}));

TEST_F(ConfigurationTest, DuplicateRuleNeedsOneDiscreteRateAndTheSameEndpointCount) {
    // The settings form two pairs, 24 bits and 16 bits, that can't match each other. In each pair
    // the packets are 100 and 300, so the smaller one would go if the rule applied.
    DescriptorBuilder b;
    b.interface(1, 0, 1, 2);
    b.interface(1, 1, 1, 2).asGeneral(1).formatTypeI(2, 24, {44100, 48000}).audioEndpoint(0x01, 0x09, 100, 1);
    b.interface(1, 2, 1, 2).asGeneral(1).formatTypeI(2, 24, {48000}).audioEndpoint(0x01, 0x09, 300, 1);
    b.interface(1, 3, 1, 2).asGeneral(1).formatTypeI(2, 16, {32000}).audioEndpoint(0x01, 0x09, 100, 1);
    b.interface(1, 4, 1, 2).asGeneral(1).formatTypeI(2, 16, {32000}).audioEndpoint(0x01, 0x09, 300, 1);
    b.audioEndpoint(0x81, 0x11, 3, 1);
    USBConfiguration* c = parse(b.build());
    ASSERT_NE(c, nullptr);
    // Alternate 2 matches alternate 1, which lists two rates; alternate 4 has
    // one endpoint more than alternate 3.
    EXPECT_EQ(c->interfaceAt(0)->alternateCount(), 4);
}

TEST_F(ConfigurationTest, DuplicateRuleLeavesVendorInterfacesAlone) {
    DescriptorBuilder b;
    b.interface(1, 0, 0xFF, 2);
    // These two settings meet the rule in everything but the interface class, which is 0xFF
    // instead of 1, so the packet of 100 survives next to the one of 300.
    b.interface(1, 1, 0xFF, 2).asGeneral(1).formatTypeI(2, 24, {48000}).audioEndpoint(0x01, 0x09, 100, 1);
    b.interface(1, 2, 0xFF, 2).asGeneral(1).formatTypeI(2, 24, {48000}).audioEndpoint(0x01, 0x09, 300, 1);
    USBConfiguration* c = parse(b.build());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->interfaceAt(0)->alternateCount(), 2);
}

TEST_F(ConfigurationTest, SummaryCoversSixteenInterfacesAndFormatsInOrder) {
    DescriptorBuilder b;
    // Twenty interfaces are both stated and present, four more than a summary holds.
    b.statedNumInterfaces(20);
    for (uint8_t n = 0; n < 20; ++n) {
        b.interface(n, 0, 1, 2);
        // Two formats in one setting become two summary entries with the same setting number.
        // Interface 5 therefore has three entries from two alternates: 1, 1 and 2.
        b.interface(n, 1, 1, 2).asGeneral(1).formatTypeI(2, 16, {44100}).formatTypeI(2, 24, {48000});
        b.audioEndpoint(static_cast<uint8_t>(0x81), 0x05, static_cast<uint16_t>(100 + n), 1);
        b.interface(n, 2, 1, 2).asGeneral(1).formatTypeIContinuous(4, 24, 8000, 96000);
        b.audioEndpoint(static_cast<uint8_t>(0x01), 0x09, 400, 1).audioEndpoint(0x82, 0x11, 3, 1);
    }
    const RKDeviceId id{0x1234, 0x5678, 0x0100};
    USBConfiguration* c = parse(b.build(), id);
    ASSERT_NE(c, nullptr);
    auto summary = std::make_unique<ConfigurationSummary>();
    // The fill makes any field that summarize doesn't write recognisable.
    std::memset(summary.get(), 0xEE, sizeof(*summary));
    c->summarize(*summary, id);
    EXPECT_EQ(summary->interfaceCount, 16);
    EXPECT_EQ(summary->configurationValue, 1);
    const InterfaceSummary& five = summary->interfaces[5];
    EXPECT_EQ(five.interfaceNumber, 5);
    EXPECT_EQ(five.interfaceSubclass, 2);
    ASSERT_EQ(five.alternateCount, 3);
    EXPECT_EQ(five.alternates[0].alternateSetting, 1);
    EXPECT_EQ(five.alternates[0].format.bitResolution, 16);
    EXPECT_EQ(five.alternates[0].format.rates[0], 44100u);
    EXPECT_EQ(five.alternates[0].endpointCount, 1);
    // Each interface has its own packet size, 100 + n, so 105 shows that this entry was built from
    // interface 5.
    EXPECT_EQ(five.alternates[0].endpoints[0].maxPacketSize, 105);
    EXPECT_EQ(five.alternates[0].endpoints[0].address, 0x81);
    EXPECT_EQ(five.alternates[1].alternateSetting, 1);
    EXPECT_EQ(five.alternates[1].format.bitResolution, 24);
    EXPECT_EQ(five.alternates[2].alternateSetting, 2);
    EXPECT_EQ(five.alternates[2].format.continuous, 1);
    EXPECT_EQ(five.alternates[2].format.lowerRate, 8000u);
    EXPECT_EQ(five.alternates[2].format.upperRate, 96000u);
    // A continuous format reports its bounds and leaves the discrete count at 0.
    EXPECT_EQ(five.alternates[2].format.rateCount, 0);
    EXPECT_EQ(five.alternates[2].endpointCount, 2);
    // Entries past the count are left as they were.
    EXPECT_EQ(five.alternates[3].alternateSetting, 0xEE);
}

TEST_F(ConfigurationTest, SummaryLeavesANumberWithoutInterfaceAsItWas) {
    DescriptorBuilder b;
    // The header states three interfaces, but number 1 is absent.
    b.statedNumInterfaces(3);
    b.interface(0, 0, 1, 1).interface(2, 0, 1, 2);
    USBConfiguration* c = parse(b.build());
    ASSERT_NE(c, nullptr);
    auto summary = std::make_unique<ConfigurationSummary>();
    std::memset(summary.get(), 0xEE, sizeof(*summary));
    c->summarize(*summary, {});
    // The count follows the header, not the two interfaces that were found. Entries are placed by
    // interface number, so number 2 lands in entry 2 and entry 1 stays unwritten. Code that walks
    // the entries up to the count has to expect such a gap.
    EXPECT_EQ(summary->interfaceCount, 3);
    EXPECT_EQ(summary->interfaces[0].interfaceNumber, 0);
    EXPECT_EQ(summary->interfaces[0].alternateCount, 0);
    EXPECT_EQ(summary->interfaces[1].interfaceNumber, 0xEE);
    EXPECT_EQ(summary->interfaces[2].interfaceNumber, 2);
    EXPECT_EQ(summary->interfaces[3].interfaceNumber, 0xEE);
}

TEST_F(ConfigurationTest, ShortOrWrongHeaderFails) {
    // The three inputs fail for a length of 8, for descriptor type 4 where a configuration has 2,
    // and for having no bytes. The fixture's parse deletes the object each time, so the pool check
    // covers the failing path too.
    EXPECT_EQ(parse({8, 2, 9, 0, 0, 1, 0, 0x80, 50}), nullptr);
    EXPECT_EQ(parse({9, 4, 9, 0, 0, 1, 0, 0x80, 50}), nullptr);
    EXPECT_EQ(parse({}), nullptr);
}

TEST_F(ConfigurationTest, RawCopyTakesNoMoreThanTheReaderHolds) {
    DescriptorBuilder b;
    // The stated total of 65535 is far above the real size. totalLength repeats the stated value,
    // while the raw copy ends with the reader's data, so code that walks the raw bytes must go by
    // rawLength.
    b.interface(0, 0, 1, 1).statedTotalLength(0xFFFF);
    const auto bytes = b.build();
    USBConfiguration* c = parse(bytes);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->totalLength(), 0xFFFF);
    EXPECT_EQ(c->rawLength(), bytes.size());
}

TEST_F(ConfigurationTest, LongerConfigurationDescriptorIsReadPast) {
    // The header is 11 bytes long and the total is 11 + 9 = 20. If the parser moved on by a fixed
    // nine bytes, it would take 0xAA for the length of the next descriptor and miss the interface.
    std::vector<uint8_t> bytes = {11, 2, 20, 0, 1, 1, 0, 0x80, 50, 0xAA, 0xBB, 9, 4, 0, 0, 0, 1, 1, 0, 0};
    USBConfiguration* c = parse(bytes);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->interfaceCount(), 1);
}

// An interface descriptor shorter than nine bytes fails, is passed over by
// its own length, and takes none of its fields from the descriptor after it:
// the interface behind it parses with its own number and class.
TEST_F(ConfigurationTest, ShortInterfaceDescriptorIsSkippedByItsLength) {
    for (uint8_t length = 2; length <= 8; ++length) {
        SCOPED_TRACE(static_cast<int>(length));
        DescriptorBuilder b;
        std::vector<uint8_t> shortInterface = {length, 0x04, 0x07, 0x00, 0x00, 0x01, 0x01, 0x00};
        // Cuts the eight-byte pattern down to the length its first byte states, so the next
        // descriptor begins right where the short one says it ends.
        shortInterface.resize(length);
        b.raw(shortInterface);
        b.interface(1, 0, 1, 2);
        USBConfiguration* c = parse(b.build());
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(c->interfaceCount(), 1);
        EXPECT_EQ(c->interfaceAt(0)->number(), 1);
        EXPECT_TRUE(c->interfaceAt(0)->isAudioStreaming());
        // The short descriptor carries number 7 whenever it is long enough to hold it, so finding
        // that number would mean it had been accepted.
        EXPECT_EQ(c->findInterface(7), nullptr);
        // The reader stops exactly at the end, so the short descriptor was passed by its own
        // length with no bytes lost or left over.
        EXPECT_EQ(mReader.position(), mReader.length());
    }
}

// Every malformed set parses, or fails, without reading out of bounds or
// leaving allocations behind (the fixture checks the pool), and the reader
// never passes the end.
TEST_F(ConfigurationTest, HostileSetsParseSafely) {
    for (const sim::NamedSet& set : sim::malformedConfigurationSets()) {
        SCOPED_TRACE(set.name);
        USBConfiguration* c = parse(set.bytes);
        // This stands before the null check so that it also holds for sets whose parse fails.
        EXPECT_LE(mReader.position(), mReader.length());
        if (!c) continue;
        // make_unique value-initializes the summary. An entry whose interface is missing isn't
        // written by summarize, and it then reads as 0 alternates in the loop below.
        auto summary = std::make_unique<ConfigurationSummary>();
        c->summarize(*summary, {});
        EXPECT_LE(summary->interfaceCount, kSnapshotMaxInterfaces);
        EXPECT_LE(c->rawLength(), set.bytes.size());
        for (int i = 0; i < summary->interfaceCount; ++i)
            EXPECT_LE(summary->interfaces[i].alternateCount, kSnapshotMaxAlternates);
        // The model's own lists have a limit apart from the summary's, so both levels are checked.
        for (int i = 0; i < c->interfaceCount(); ++i)
            EXPECT_LE(c->interfaceAt(i)->alternateCount(), KeRefList::kCapacity);
    }
}

TEST_F(ConfigurationTest, HostileSetDetails) {
    // Answers a copy of the named set's bytes. An unknown name records a failure and gives no
    // bytes, which parse turns into null, so the ASSERT_NE behind each call ends the test before
    // the pointer is used.
    auto find = [](const char* name) {
        for (const sim::NamedSet& set : sim::malformedConfigurationSets())
            if (set.name == name) return set.bytes;
        ADD_FAILURE() << name;
        return std::vector<uint8_t>{};
    };
    // 3000 repeated "alternate 0": one interface, and the model keeps 64.
    USBConfiguration* repeated = parse(find("repeated-alternate-0"));
    ASSERT_NE(repeated, nullptr);
    ASSERT_GE(repeated->interfaceCount(), 1);
    EXPECT_EQ(repeated->interfaceAt(0)->alternateCount(), 64);

    // The pipe list and the HID list fill up independently. Entries beyond 64 are dropped without
    // failing the parse, and a full list doesn't stop the other from reaching its own 64.
    USBConfiguration* lists = parse(find("lists-beyond-64"));
    ASSERT_NE(lists, nullptr);
    EXPECT_EQ(lists->interfaceAt(0)->pipeCount(), 64);
    EXPECT_EQ(lists->interfaceAt(0)->hidDescriptorCount(), 64);

    // The same limit holds one level up, for the interfaces of a configuration, and for the
    // alternates of an interface.
    USBConfiguration* many = parse(find("alternates-and-interfaces-beyond-64"));
    ASSERT_NE(many, nullptr);
    EXPECT_EQ(many->interfaceCount(), 64);
    EXPECT_EQ(many->interfaceAt(0)->alternateCount(), 64);

    // Endpoint descriptors of other lengths are skipped whole when they are
    // at least 2 bytes long, so the endpoint behind them still parses.
    for (const char* name : {"endpoint-length-2", "endpoint-length-5", "endpoint-length-8", "endpoint-length-200"}) {
        SCOPED_TRACE(name);
        USBConfiguration* c = parse(find(name));
        ASSERT_NE(c, nullptr);
        // The endpoint with the odd length isn't counted, so the one pipe has to be the endpoint
        // behind it, at address 0x02. A skip by a fixed endpoint size instead of the stated length
        // would land in the wrong place.
        ASSERT_EQ(c->interfaceAt(0)->pipeCount(), 1);
        EXPECT_EQ(c->interfaceAt(0)->pipeAt(0)->address(), 0x02);
    }

    USBConfiguration* control = parse(find("control-longer-than-copy"));
    ASSERT_NE(control, nullptr);
    USBInterface* ac = control->interfaceAt(0);
    ASSERT_EQ(ac->audioControlCount(), 3);
    // length answers the size of the shortened copy here. The reader still has to move past the
    // whole descriptor, or neither the header behind it nor the second interface would be found.
    EXPECT_EQ(ac->audioControlAt(0)->length(), USBAudioControl::kCopySize);
    EXPECT_EQ(ac->audioControlAt(0)->subtype(), 0x06);
    EXPECT_EQ(ac->audioControlAt(1)->subtype(), 0x01);  // the header after it was found
    EXPECT_EQ(ac->audioControlAt(2)->length(), USBAudioControl::kCopySize);
    EXPECT_EQ(control->interfaceCount(), 2);

    USBConfiguration* absurd = parse(find("absurd-counts"));
    ASSERT_NE(absurd, nullptr);
    USBInterface* alternate = absurd->interfaceAt(0)->findAlternateSetting(1);
    ASSERT_NE(alternate, nullptr);
    // The rate count is bounded by the bytes present, so two rates remain here, and index 2
    // answers 0 instead of reading on.
    EXPECT_EQ(alternate->formatDescriptorAt(0)->rateCount(), 2u);
    EXPECT_EQ(alternate->formatDescriptorAt(0)->rateAt(1), 48000u);
    EXPECT_EQ(alternate->formatDescriptorAt(0)->rateAt(2), 0u);
    EXPECT_EQ(alternate->formatDescriptorAt(1)->upperRate(), 0u);
    ASSERT_EQ(alternate->pipeCount(), 1);
    EXPECT_EQ(alternate->pipeAt(0)->transactions(), 3);
}

}  // namespace
