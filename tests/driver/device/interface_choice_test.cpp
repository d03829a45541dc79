// Interface and format choice and configuration done on the device object:
// the fallback order of the format search, the product channel rules, the
// wire description, the converter and post-processor choice by product,
// resolution, mode, speed and rate, and configuration done's early end on a
// recorded hardware failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "driver/device/format_fallback.h"
#include "sim/descriptor_builder.h"
#include "tests/driver/device/rk_device_fixture.h"

namespace {

using InterfaceChoiceTest = RKDeviceTest;

// Compares all five fields, so two tries that differ only in one direction's channels or
// resolution count as different.
bool sameTry(const StreamTry& a, const StreamTry& b) {
    return a.rate == b.rate && a.inChannels == b.inChannels && a.outChannels == b.outChannels &&
           a.inBits == b.inBits && a.outBits == b.outBits;
}

TEST(FormatFallbackTest, TriesTheRequestThenStereo16ThenEveryRateAndResolution) {
    const StreamTry request{96000, 6, 4, 24, 24};
    // The expected list holds 1 request, 1 stereo try, 3 resolutions at 44100 and 4 rates times 4
    // resolutions, which makes 21. Only the second try gives up the requested channels; the later
    // ones keep 6 in and 4 out.
    std::vector<StreamTry> expected = {request, {44100, 2, 2, 16, 16}};
    // 16 bits is left out at 44100 Hz with the requested channels: the search goes from stereo at
    // 16 bits straight to 20 bits.
    for (uint32_t bits : {20u, 24u, 32u}) expected.push_back({44100, 6, 4, bits, bits});
    // The rates are tried in this order, which is not ascending: 32000 comes after 48000. A
    // request that is itself in the grid comes up again; here 96000 at 24 bits is both the first
    // and the twentieth try.
    for (uint32_t rate : {48000u, 32000u, 88200u, 96000u})
        for (uint32_t bits : {16u, 20u, 24u, 32u}) expected.push_back({rate, 6, 4, bits, bits});
    FormatFallback fallback(request);
    // The object already stands on the request when constructed, so current() has to be read
    // before the first advance() or the request would be missing from the list.
    std::vector<StreamTry> tried = {fallback.current()};
    while (fallback.advance()) tried.push_back(fallback.current());
    // This must stop the test on a mismatch, because the loop below indexes the expected list by
    // the tried list's length.
    ASSERT_EQ(tried.size(), 21u);
    for (size_t i = 0; i < tried.size(); ++i) EXPECT_TRUE(sameTry(tried[i], expected[i])) << "try " << i + 1;
    // After advance() has returned false, current() still gives the last try and does not go back
    // to the request.
    EXPECT_TRUE(sameTry(fallback.current(), {96000, 6, 4, 32, 32}));
}

// A class-compliant device with one output and (optionally) one input
// interface, each with one alternate per format.
struct Offer {
    // An offer's position in its list decides its alternate setting: the first is alternate 1, the
    // second alternate 2. Tests that check an alternate number depend on that.
    uint8_t channels, bits;
    std::vector<uint32_t> rates;
};
// Builds one configuration with an audio-control interface 0 and the streaming interfaces after
// it. The product is always PROD_V43_P01; a test that needs another one replaces the device
// descriptor in the returned set.
sim::DescriptorSet classDevice(const std::vector<Offer>& out, const std::vector<Offer>& in) {
    sim::DescriptorBuilder b;
    // The header lists interfaces 1 and 2 even when one direction has no offers and only interface
    // 1 follows.
    b.interface(0, 0, 1, 1).acHeader({1, 2});
    uint8_t number = 1;
    for (const auto* offers : {&out, &in}) {
        // A direction without offers gets no interface and uses up no number, so an input-only
        // device would have its input on interface 1.
        if (offers->empty()) continue;
        // Direction is told by comparing addresses, not contents, so equal offer lists for output
        // and input are still kept apart.
        const bool input = offers == &in;
        // Alternate 0 has neither format nor endpoint: it is the idle setting that takes no bus
        // bandwidth, and a stream needs one of the alternates from 1 up.
        b.interface(number, 0, 1, 2);
        uint8_t alternate = 1;
        for (const Offer& o : *offers) {
            b.interface(number, alternate++, 1, 2).asGeneral(1).formatTypeI(o.channels, o.bits, o.rates);
            // Bit 7 of the address marks an IN endpoint. Both attribute values mean isochronous:
            // 0x05 is asynchronous, for the input, and 0x09 is adaptive, for the output.
            b.audioEndpoint(input ? 0x82 : 0x01, input ? 0x05 : 0x09, 400, 1).classEndpoint(1);
        }
        ++number;
    }
    return {RKDeviceTest::deviceDescriptor(PROD_V43_P01), {b.build()}, {}};
}

// Sets one resolution for both directions. The argument order is rate, input, output, the same as
// in the structure, so input channels come before output channels.
void setFormat(RKDevice& d, uint32_t rate, uint32_t in, uint32_t out, uint32_t bits) {
    d.getStreamFormat() = {rate, in, out, bits, bits, 0};
}

TEST_F(InterfaceChoiceTest, SearchEndsAtTheFirstFormatTheDeviceOffers) {
    // Each row can be traced through the fallback order. For the first, 96000/24 fails, then 44100
    // stereo at 16 bits, then 44100 at 20, 24 and 32, then 48000 at 16 and 20; 48000 at 24 is the
    // eighth try. In the second row the second try already fits, although 48000 at 24 bits is also
    // offered.
    struct Case {
        const char* what;
        std::vector<Offer> out, in;
        StreamFormat request;
        StreamFormat expected;
        bool found;
    } cases[] = {
        {"only 48 kHz 24-bit: found on the eighth try", {{2, 24, {48000}}}, {{2, 24, {48000}}},
         {96000, 2, 2, 24, 24, 0}, {48000, 2, 2, 24, 24, 0}, true},
        {"44.1 and 48 kHz at 16 and 24 bits: the first fallback", {{2, 16, {44100, 48000}}, {2, 24, {44100, 48000}}},
         {{2, 16, {44100, 48000}}, {2, 24, {44100, 48000}}}, {96000, 2, 2, 24, 24, 0}, {44100, 2, 2, 16, 16, 0}, true},
        {"the request itself", {{2, 24, {44100, 96000}}}, {{2, 24, {96000}}}, {96000, 2, 2, 24, 24, 0},
         {96000, 2, 2, 24, 24, 0}, true},
        {"output only: no input channels", {{2, 24, {44100}}}, {}, {44100, 2, 2, 24, 24, 0},
         {44100, 0, 2, 0, 24, 0}, true},
        {"nothing fits: the last format of the descending search", {{2, 24, {11025}}}, {{2, 24, {11025}}},
         {44100, 2, 2, 24, 24, 0}, {96000, 0, 2, 32, 32, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RKDevice* d = intake(classDevice(c.out, c.in), true);
        // The request is written into the device's own stream format, and the search overwrites it
        // there with its result, so the same structure is read back below.
        d->getStreamFormat() = c.request;
        // This holds for the row where nothing fits too; failure shows only in the null interfaces
        // checked further down.
        ASSERT_TRUE(d->findInterfacesInConfig());
        const StreamFormat& f = d->getStreamFormat();
        EXPECT_EQ(f.Frequency, c.expected.Frequency);
        EXPECT_EQ(f.InChannels, c.expected.InChannels);
        EXPECT_EQ(f.OutChannels, c.expected.OutChannels);
        EXPECT_EQ(f.InResolution, c.expected.InResolution);
        EXPECT_EQ(f.OutResolution, c.expected.OutResolution);
        if (c.found) {
            ASSERT_NE(d->m_pcOutInterface, nullptr);
            // Alternate 0 carries no format, so a choice of it would mean that no stream can run.
            EXPECT_NE(d->m_pcOutInterface->alternateSetting(), 0);
            // An input interface must be chosen exactly when the device offers input. For an
            // output-only device the search succeeds with a null input interface and 0 input
            // channels.
            EXPECT_EQ(d->m_pcInInterface != nullptr, !c.in.empty());
        } else {
            EXPECT_EQ(d->m_pcOutInterface, nullptr);
            EXPECT_EQ(d->m_pcInInterface, nullptr);
        }
    }
}

// The last-resort search starts at the product's own channel layout (8 and
// 8 for a product without one) and takes the first pair the device offers.
// The offers, 16 bits at 44100 Hz only, lie outside the request's fallbacks
// and the products' retry formats.
TEST_F(InterfaceChoiceTest, DescendingSearchStartsAtTheProductsLayout) {
    // Rows 1 and 2 have the same offers, as do rows 3 and 4, so only the product can make the
    // results differ. In the last pair both devices offer 16 inputs, but only PROD_V20_VEY's
    // layout starts high enough to take them; the other starts at 8 and takes 8.
    struct Case {
        ProductKey product;
        std::vector<Offer> out, in;
        uint32_t inChannels, outChannels;
    } cases[] = {
        // At full speed the firmware-protocol family's alternate 1 of
        // interface 1 carries its synthesized 24-bit stereo format instead.
        {PROD_SORVEL_P05, {{4, 16, {44100}}, {8, 16, {44100}}}, {{2, 16, {44100}}, {8, 16, {44100}}}, 2, 8},
        {PROD_V43_P01, {{4, 16, {44100}}, {8, 16, {44100}}}, {{2, 16, {44100}}, {8, 16, {44100}}}, 8, 8},
        {PROD_V20_VEY, {{8, 16, {44100}}}, {{8, 16, {44100}}, {16, 16, {44100}}}, 16, 8},
        {PROD_V43_P01, {{8, 16, {44100}}}, {{8, 16, {44100}}, {16, 16, {44100}}}, 8, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.product.vendorId << ":" << c.product.productId);
        sim::DescriptorSet set = classDevice(c.out, c.in);
        // The product identity has to be in place before intake, since the helper above always
        // builds the set as PROD_V43_P01.
        set.device = deviceDescriptor(c.product);
        RKDevice* d = intake(set, false);
        // Six channels match no offer at any rate or resolution, and the stereo 16-bit fallback
        // fails as well because no row offers a 16-bit stereo output. That leaves the descending
        // search to find the format.
        setFormat(*d, 44100, 6, 6, 24);
        ASSERT_TRUE(d->findInterfacesInConfig());
        EXPECT_EQ(d->getStreamFormat().Frequency, 44100u);
        EXPECT_EQ(d->getStreamFormat().InResolution, 16u);
        EXPECT_EQ(d->getStreamFormat().InChannels, c.inChannels);
        EXPECT_EQ(d->getStreamFormat().OutChannels, c.outChannels);
        EXPECT_NE(d->m_pcInInterface, nullptr);
        EXPECT_NE(d->m_pcOutInterface, nullptr);
    }
}

// A true result does not mean that a format was found. A caller has to look at the two interface
// pointers; false is what the search returns when there is no configuration at all.
TEST_F(InterfaceChoiceTest, FailedSearchLeavesNoAlternatesAndStillAnswersTrue) {
    RKDevice* d = intake(classDevice({{2, 24, {11025}}}, {{2, 24, {11025}}}), true);
    setFormat(*d, 44100, 2, 2, 24);
    EXPECT_TRUE(d->findInterfacesInConfig());
    EXPECT_EQ(d->m_pcInInterface, nullptr);
    EXPECT_EQ(d->m_pcOutInterface, nullptr);
}

TEST_F(InterfaceChoiceTest, MoreThan32ChannelsAreNeverChosen) {
    RKDevice* d = intake(classDevice({{40, 24, {48000}}, {2, 24, {48000}}}, {}), true);
    // The request matches alternate 1 exactly, so only the limit of 32 channels can keep that
    // alternate from being chosen.
    setFormat(*d, 48000, 0, 40, 24);
    ASSERT_TRUE(d->findInterfacesInConfig());
    EXPECT_LE(d->getStreamFormat().OutChannels, 32u);
    ASSERT_NE(d->m_pcOutInterface, nullptr);
    // Alternate 2 is the second offer, the stereo one, which shows that the search went on past
    // the 40-channel alternate.
    EXPECT_EQ(d->m_pcOutInterface->alternateSetting(), 2);
}

TEST_F(InterfaceChoiceTest, WithoutAnyConfigurationThereIsNoChoice) {
    sim::DescriptorSet set{deviceDescriptor(PROD_V43_P01, 0), {}, {}};
    RKDevice* d = intake(set, true);
    EXPECT_FALSE(d->findInterfacesInConfig());
}

TEST_F(InterfaceChoiceTest, ProductChannelRulesShapeTheSearch) {
    // Each row compares what was asked for with what the search looks for. PROD_MORLA_KM104 turns
    // 2 and 2 into 4 and 4 at high speed, but 8 and 8 into 2 and 2 at full speed. The request is
    // always 16 bits, so a 24 in the expected line also comes from the product's rule.
    struct Case {
        const char* product;
        bool highSpeed;
        uint32_t in, out;       // requested
        // One nonzero count is enough for both to be set on the device: with 8 and 0 a request for
        // 2 in and 2 out becomes 8 in and 0 out.
        uint32_t forcedIn, forcedOut;  // firmware counts, 0 for none
        const char* searched;   // the first search's line
    } cases[] = {
        {"PROD_ORVANE_P19", true, 0, 2, 0, 0, "tryFindInterfaces fr:44100 in:16/16 out:2/16"},
        {"PROD_ORVANE_P19", false, 0, 2, 0, 0, "tryFindInterfaces fr:44100 in:0/16 out:2/16"},
        {"PROD_V22_P01", true, 0, 2, 0, 0, "tryFindInterfaces fr:44100 in:0/16 out:2/16"},
        {"PROD_MORLA_KM104", true, 2, 2, 0, 0, "tryFindInterfaces fr:44100 in:4/24 out:4/24"},
        {"PROD_MORLA_KM104", false, 8, 8, 0, 0, "tryFindInterfaces fr:44100 in:2/24 out:2/24"},
        {"PROD_HARLIX_P01", true, 2, 2, 0, 0, "tryFindInterfaces fr:44100 in:2/24 out:4/24"},
        {"PROD_ORVANE_P02", true, 0, 6, 0, 0, "tryFindInterfaces fr:44100 in:16/24 out:6/24"},
        {"PROD_MORLA_P04", true, 2, 2, 0, 0, "tryFindInterfaces fr:44100 in:16/24 out:2/24"},
        {"PROD_V24_P01", true, 2, 2, 8, 0, "tryFindInterfaces fr:44100 in:8/24 out:0/24"},
        {"PROD_QUILSTAD_FIELD_BOX", true, 0, 0, 0, 0, "tryFindInterfaces fr:44100 in:2/16 out:2/16"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.product);
        // Static variables can be used in the lambda below without a capture. They keep their
        // values between rows, so both are assigned again before each intake.
        static uint32_t forcedIn, forcedOut;
        forcedIn = c.forcedIn;
        forcedOut = c.forcedOut;
        RKDevice* d = intake(c.product, c.highSpeed, [](RKDevice& dev) {
            if (forcedIn || forcedOut) dev.mDeviceSpecific.setChannelCounts(forcedIn, forcedOut);
        });
        setFormat(*d, 44100, c.in, c.out, 16);
        // Clearing the log here keeps lines from the intake or from the previous row from
        // satisfying the check.
        plat::debugSink().clear();
        // The result is ignored on purpose: the row is about the formats searched for, not about
        // whether this simulated product offers them.
        d->findInterfacesInConfig();
        EXPECT_TRUE(logged(c.searched)) << plat::debugSink().text();
    }
}

// A vendor bulk device whose streaming interfaces carry formats (as the
// synthesized descriptors present them): output on interface 0 with its
// 4-byte keep-alive endpoint, input on interface 1.
TEST_F(InterfaceChoiceTest, VendorBulkDeviceTakesItsFixedInterfacesAndKeepAlivePipe) {
    sim::DescriptorBuilder b;
    b.interface(0, 0, 1, 2);
    b.interface(0, 1, 1, 2).asGeneral(1).formatTypeI(8, 24, {44100});
    // The keep-alive endpoint 0x03 is isochronous and stands between two bulk endpoints, so taking
    // simply the first or the last endpoint would give the wrong pipe.
    b.endpoint(0x01, 0x02, 512, 0).endpoint(0x03, 0x05, 4, 4).endpoint(0x04, 0x02, 512, 0);
    b.interface(1, 0, 1, 2);
    b.interface(1, 1, 1, 2).asGeneral(1).formatTypeI(16, 24, {44100});
    b.endpoint(0x82, 0x02, 512, 0);
    RKDevice* d = intake(sim::DescriptorSet{deviceDescriptor(PROD_ORVANE_P01), {b.build()}, {}}, true);
    // The request equals what the two interfaces offer, 16 in and 8 out at 24 bits, so no fallback
    // is needed.
    setFormat(*d, 44100, 16, 8, 24);
    ASSERT_TRUE(d->findInterfacesInConfig());
    ASSERT_NE(d->m_pcOutInterface, nullptr);
    EXPECT_EQ(d->m_pcOutInterface->number(), 0);
    ASSERT_NE(d->m_pcInInterface, nullptr);
    EXPECT_EQ(d->m_pcInInterface->number(), 1);
    ASSERT_NE(d->mKeepAlive.m_pcOutPipeKeepAlive, nullptr);
    EXPECT_EQ(d->mKeepAlive.m_pcOutPipeKeepAlive->address(), 0x03);
    // Without a MIDI-streaming or vendor interface MIDI rides on alternate 1
    // of interface 0.
    ASSERT_NE(d->m_pcMidiInterface, nullptr);
    EXPECT_EQ(d->m_pcMidiInterface->number(), 0);
    EXPECT_EQ(d->m_pcMidiInterface->alternateSetting(), 1);
}

TEST_F(InterfaceChoiceTest, MidiInterfaceChoice) {
    struct Case {
        const char* product;
        int number;  // -1: none
    } cases[] = {
        {"PROD_V05_P01", 3},            // class MIDI streaming
        {"PROD_V27_P01", 3},            // the interface before the MIDI-streaming one
        {"PROD_QUILSTAD_FIELD_BOX", -1},
        {"PROD_V24_P01", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.product);
        RKDevice* d = intake(c.product, true);
        // Only the MIDI choice is checked, so neither the result nor the stream format matters
        // here.
        d->findInterfacesInConfig();
        if (c.number < 0) {
            EXPECT_EQ(d->m_pcMidiInterface, nullptr);
        } else {
            ASSERT_NE(d->m_pcMidiInterface, nullptr);
            EXPECT_EQ(d->m_pcMidiInterface->number(), c.number);
        }
    }
}

TEST(DevIOTest, WireDescription) {
    struct Case {
        uint32_t sw, hw, bits;
        // Frame bytes are wire channels times bytes per sample: 6 channels of 24 bits give 6 x 3 =
        // 18. The chunk limit is 65536 divided by the wire channels, rounded down, so 6 gives
        // 10922; with no wire channels it is 0x8000. 20 bits travel in 3 bytes, while 18 bits have
        // no wire size and give 0.
        DevIO expected;  // frame bytes, bytes per sample, hw, sw, chunk frames
    } cases[] = {
        {2, 6, 24, {18, 3, 6, 2, 10922}}, {2, 0, 16, {0, 2, 0, 2, 0x8000}}, {2, 2, 16, {4, 2, 2, 2, 0x8000}},
        {8, 8, 32, {32, 4, 8, 8, 8192}},  {4, 4, 20, {12, 3, 4, 4, 16384}}, {2, 2, 18, {0, 0, 2, 2, 0x8000}},
    };
    for (const Case& c : cases) {
        DevIO io = {};
        // The arguments run software channels, wire channels, bits, while the expected structure
        // lists the wire channels before the software channels.
        io.initHardware(c.sw, c.hw, c.bits);
        EXPECT_EQ(io.mFrameBytes, c.expected.mFrameBytes) << c.hw << " " << c.bits;
        EXPECT_EQ(io.mBytesPerSample, c.expected.mBytesPerSample);
        EXPECT_EQ(io.mHWChannels, c.expected.mHWChannels);
        EXPECT_EQ(io.mSWChannels, c.expected.mSWChannels);
        EXPECT_EQ(io.mMaxChunkFrames, c.expected.mMaxChunkFrames);
    }
}

// Converters, wire channels and post-processor by product and state.
struct ConverterCase {
    const char* product;
    bool highSpeed;
    uint32_t rate, in, out, inBits, outBits;
    // With 6 channels in and out on the software side, 0x10 leaves 2 and 2 on the wire, 0x08
    // leaves 4 in and 6 out, and 0x00 leaves 6 in and 4 out.
    uint8_t switchByte;      // KM246 front panel
    // The rows that narrow the wire to 2 inputs have bit 0x40 set (0x4C and 0x40); the value 12
    // has it clear and leaves the wire channels as requested.
    uint16_t stereoMixIndex;  // KH5K_WINDEX
    // Each entry picks a source pair for one output pair, 0 for channels 0 and 1, 1 for channels 2
    // and 3. So 0,0 gives Map0101, 1,0 gives Map2301 and 1,1 gives Map2323, while 0,1 is the
    // straight order and needs no mapping encoder.
    int32_t map0, map1;       // first output routing entries
    IsoEncoder encoder;
    IsoDecoder decoder;
    // Where a converter's name has two counts, an encoder goes from software to wire and a decoder
    // from wire to software: 6to2 leaves 2 output channels on the wire. The 1to2 decoder is the
    // exception, with both recorded input counts staying at 1.
    uint32_t inHw, outHw;
};

// Rows for the same product mostly differ in one condition, which shows what decides:
// PROD_ORVANE_VERDANT drops to 4 wire outputs at 192000 but not at 96000, and PROD_V19_P02 uses
// its own byte order for mono but not for stereo. 20-bit samples use the 24-bit converters; 18 and
// 8 bits have none.
const ConverterCase kConverterCases[] = {
    {"PROD_V24_P01", true, 48000, 2, 2, 24, 24, 0, 12, 0, 1, IsoEncoder::usbEncode24STD, IsoDecoder::usbDecode24STD, 2, 2},
    {"PROD_V24_P01", true, 48000, 2, 2, 16, 16, 0, 12, 0, 1, IsoEncoder::usbEncode16STD, IsoDecoder::usbDecode16STD, 2, 2},
    {"PROD_V24_P01", true, 48000, 2, 2, 20, 20, 0, 12, 0, 1, IsoEncoder::usbEncode24STD, IsoDecoder::usbDecode24STD, 2, 2},
    {"PROD_V24_P01", true, 48000, 2, 2, 32, 32, 0, 12, 0, 1, IsoEncoder::usbEncode32STD, IsoDecoder::usbDecode32STD, 2, 2},
    {"PROD_V24_P01", true, 48000, 2, 2, 18, 8, 0, 12, 0, 1, IsoEncoder::None, IsoDecoder::None, 2, 2},
    {"PROD_V20_P01", true, 48000, 2, 2, 16, 16, 0, 12, 0, 1, IsoEncoder::usbEncode16STD_EvenOdd8, IsoDecoder::usbDecode16STD, 2, 2},
    {"PROD_V25_TESSEL", false, 48000, 1, 2, 16, 16, 0, 12, 0, 1, IsoEncoder::usbEncode16STD, IsoDecoder::usbDecode16STD_1to2, 1, 2},
    {"PROD_V25_TESSEL", false, 48000, 1, 2, 24, 24, 0, 12, 0, 1, IsoEncoder::usbEncode24STD, IsoDecoder::usbDecode24STD, 1, 2},
    {"PROD_QUILSTAD_FIELD_BOX", true, 48000, 8, 8, 16, 16, 0, 12, 0, 1, IsoEncoder::usbEncode16MSB, IsoDecoder::usbDecode16MSB, 8, 8},
    {"PROD_QUILSTAD_FIELD_BOX", true, 48000, 8, 8, 24, 24, 0, 12, 0, 1, IsoEncoder::usbEncode24_HML, IsoDecoder::usbDecode24_HML, 8, 8},
    {"PROD_MORLA_KM104", true, 48000, 4, 4, 24, 24, 0, 12, 0, 0, IsoEncoder::usbEncode24STD_Map0101, IsoDecoder::usbDecode24STD, 4, 4},
    {"PROD_MORLA_KM104", true, 48000, 4, 4, 24, 24, 0, 12, 1, 0, IsoEncoder::usbEncode24STD_Map2301, IsoDecoder::usbDecode24STD, 4, 4},
    {"PROD_MORLA_KM400", true, 48000, 4, 4, 24, 24, 0, 12, 1, 1, IsoEncoder::usbEncode24STD_Map2323, IsoDecoder::usbDecode24STD, 4, 4},
    {"PROD_MORLA_P08", true, 48000, 4, 4, 24, 24, 0, 12, 0, 1, IsoEncoder::usbEncode24STD, IsoDecoder::usbDecode24STD, 4, 4},
    {"PROD_MORLA_KM104", false, 48000, 2, 2, 24, 24, 0, 12, 0, 0, IsoEncoder::usbEncode24STD, IsoDecoder::usbDecode24STD, 2, 2},
    {"PROD_MORLA_KM246", true, 48000, 6, 6, 24, 24, 0x10, 12, 0, 1, IsoEncoder::usbEncode24STD_6to2, IsoDecoder::usbDecode24STD_2to6, 2, 2},
    {"PROD_MORLA_KM246", true, 48000, 6, 6, 24, 24, 0x08, 12, 0, 1, IsoEncoder::usbEncode24STD, IsoDecoder::usbDecode24STD_4to6, 4, 6},
    {"PROD_MORLA_KM246", true, 48000, 6, 6, 24, 24, 0x00, 12, 0, 1, IsoEncoder::usbEncode24STD_6to4, IsoDecoder::usbDecode24STD, 6, 4},
    {"PROD_MORLA_KH500", true, 48000, 4, 4, 24, 24, 0, 0x4C, 0, 1, IsoEncoder::usbEncode24STD_4to2, IsoDecoder::usbDecode24STD_2to4, 2, 2},
    {"PROD_MORLA_KH500", true, 48000, 4, 4, 24, 24, 0, 12, 0, 1, IsoEncoder::usbEncode24STD, IsoDecoder::usbDecode24STD, 4, 4},
    {"PROD_MORLA_KM810", true, 48000, 6, 2, 24, 24, 0, 0x40, 0, 1, IsoEncoder::usbEncode24STD, IsoDecoder::usbDecode24STD_2to6, 2, 2},
    {"PROD_MORLA_KM810", true, 48000, 6, 2, 24, 24, 0, 12, 0, 1, IsoEncoder::usbEncode24STD, IsoDecoder::usbDecode24STD, 6, 2},
    {"PROD_ORVANE_VERDANT", true, 192000, 6, 6, 24, 24, 0, 12, 0, 1, IsoEncoder::usbEncode24STD_6to4, IsoDecoder::usbDecode24STD, 6, 4},
    {"PROD_ORVANE_VERDANT", true, 96000, 6, 6, 24, 24, 0, 12, 0, 1, IsoEncoder::usbEncode24STD, IsoDecoder::usbDecode24STD, 6, 6},
    {"PROD_ORVANE_BELMOC", false, 48000, 2, 2, 24, 24, 0, 12, 0, 1, IsoEncoder::usbEncode24STD_Swap, IsoDecoder::usbDecode24STD, 2, 2},
    {"PROD_V26_P01", true, 48000, 2, 2, 24, 24, 0, 12, 0, 1, IsoEncoder::usbEncode24_HML, IsoDecoder::usbDecode24_HML, 2, 2},
    {"PROD_V19_P02", true, 48000, 1, 1, 24, 24, 0, 12, 0, 1, IsoEncoder::usbEncode24_HLM, IsoDecoder::usbDecode24_HLM, 1, 1},
    {"PROD_V19_P02", true, 48000, 2, 2, 24, 24, 0, 12, 0, 1, IsoEncoder::usbEncode24STD, IsoDecoder::usbDecode24STD, 2, 2},
};

TEST_F(InterfaceChoiceTest, ConvertersAndWireChannelsByProductResolutionModeSpeedAndRate) {
    for (const ConverterCase& c : kConverterCases) {
        SCOPED_TRACE(std::string(c.product) + " " + std::to_string(c.inBits) + "/" + std::to_string(c.outBits) +
                     (c.highSpeed ? " hs" : " fs"));
        RKDevice* d = intake(c.product, c.highSpeed);
        // All the state that the choice depends on is set after intake and before
        // configurationDone, which reads it once. No interface search runs, so the requested
        // channels reach the choice unchanged.
        d->getStreamFormat() = {c.rate, c.in, c.out, c.inBits, c.outBits, 0};
        d->mKm2xxData.mSwitchByte = c.switchByte;
        d->getDeviceModeSettings().mStereoMixWord.wIndex = c.stereoMixIndex;
        d->mOutputPostProcessor.map[0] = c.map0;
        d->mOutputPostProcessor.map[1] = c.map1;
        d->configurationDone(2);
        // The device holds function pointers and the table holds enum values, so both are turned
        // into names. The std::string makes the comparison go by content, and a failure prints the
        // converter's name.
        EXPECT_EQ(isoEncoderName(d->mIsoOutEncoder), std::string(isoEncoderName(c.encoder)));
        EXPECT_EQ(isoDecoderName(d->mIsoInDecoder), std::string(isoDecoderName(c.decoder)));
        EXPECT_EQ(d->mDeviceData.mIns.mHWChannels, c.inHw);
        EXPECT_EQ(d->mDeviceData.mOuts.mHWChannels, c.outHw);
        // The software side keeps the requested channels even where the wire carries fewer; the
        // converter bridges the difference.
        EXPECT_EQ(d->mDeviceData.mIns.mSWChannels, c.in);
        EXPECT_EQ(d->mDeviceData.mOuts.mSWChannels, c.out);
    }
}

TEST_F(InterfaceChoiceTest, InputPostProcessorByProductAndDigitalLock) {
    struct Case {
        const char* product;
        bool highSpeed;
        uint32_t digitalRate;
        // The mode does not follow from the masks alone: with a digital rate PROD_MORLA_KM104
        // keeps mode 3 with every mask open, whereas PROD_MORLA_P07 falls from mode 2 to 0.
        uint32_t mode;
        // The closed channels may lie beyond the 4 channels of the format, such as 14 and 15, so
        // the masks are set regardless of the channel count.
        std::vector<int> closed;  // masks that are 0
        bool swapped;             // map entries 0 and 1 exchanged
    } cases[] = {
        {"PROD_V24_P01", true, 0, 0, {}, false},
        {"PROD_MORLA_KM104", true, 0, 3, {2, 3}, false},
        {"PROD_MORLA_KM104", true, 48000, 3, {}, false},
        {"PROD_MORLA_KM104", false, 0, 0, {}, false},
        {"PROD_MORLA_KM400", true, 0, 3, {4, 5}, false},
        {"PROD_ORVANE_TARN_VALE_ZEPH_2D", true, 0, 2, {6, 7}, false},
        {"PROD_ORVANE_TARN_VALE_ZEPH_DX", true, 0, 2, {8, 9}, false},
        {"PROD_MORLA_KM246", true, 0, 2, {2, 3}, false},
        {"PROD_MORLA_P07", true, 0, 2, {14, 15}, false},
        {"PROD_MORLA_P07", true, 44100, 0, {}, false},
        {"PROD_ORVANE_BELMOC", false, 0, 1, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.product) + (c.highSpeed ? " hs" : " fs") + " " + std::to_string(c.digitalRate));
        RKDevice* d = intake(c.product, c.highSpeed);
        d->getStreamFormat() = {48000, 4, 4, 24, 24, 0};
        // A mask of -1 passes a sample unchanged and 0 silences it. This stale value must be gone
        // afterwards: channel 5 has to read 0 for PROD_MORLA_KM400 and -1 in the other rows.
        d->mInputPostProcessor.mask[5] = 0x1234;  // left from an earlier choice
        d->getDeviceModeSettings().mDigitalInputRate = c.digitalRate;
        d->chooseInputPostprocessor();
        const ChannelPostProcessor& p = d->mInputPostProcessor;
        EXPECT_EQ(p.mode, c.mode);
        EXPECT_EQ(p.channels, 4u);
        // All 32 entries are checked, so a mask closed by mistake outside the active channels is
        // noticed too.
        for (int ch = 0; ch < 32; ++ch) {
            const bool closed = std::find(c.closed.begin(), c.closed.end(), ch) != c.closed.end();
            EXPECT_EQ(p.mask[ch], closed ? 0 : -1) << ch;
        }
        EXPECT_EQ(p.map[0], c.swapped ? 1 : 0);
        EXPECT_EQ(p.map[1], c.swapped ? 0 : 1);
    }
}

TEST_F(InterfaceChoiceTest, ConfigurationDoneStopsAfterTheSelectorAndSyncModeOnAHardwareFailure) {
    RKDevice* d = intake("PROD_V24_P01", true);
    d->getStreamFormat() = {48000, 2, 2, 24, 24, 0};
    // A nonzero rate is needed here, or the check for 0 below would pass even if configurationDone
    // never reset it.
    d->getDeviceModeSettings().mDigitalInputRate = 44100;
    // The failure has to be recorded before configurationDone, which looks for it after the
    // selector and sync-mode steps and then returns.
    d->onHardwareDeviceFailure(STATUS_IO_DEVICE_ERROR);
    plat::debugSink().clear();
    d->configurationDone(2);
    EXPECT_EQ(d->getDeviceModeSettings().mDigitalInputRate, 0u);
    // The newline in the expected text separates the entry line from the later line that goes on
    // with the channels and resolutions.
    EXPECT_TRUE(logged("RKDevice::configurationDone\n"));
    EXPECT_TRUE(logged("RKDevice::updateQvInputSelector"));
    EXPECT_TRUE(logged("RKDevice::writeSyncMode"));
    EXPECT_FALSE(logged("RKDevice::configurationDone in:"));
    EXPECT_FALSE(logged("DevIO::initHardware"));
    // The converters are still null after the early end, so streaming code must not assume that
    // configurationDone has chosen them.
    EXPECT_EQ(d->mIsoOutEncoder, nullptr);
    EXPECT_EQ(d->mIsoInDecoder, nullptr);
    EXPECT_EQ(d->mDeviceData.mIns.mBytesPerSample, 2u);  // as constructed: 2 x 16 bits

    // The same call on a device without a failure runs to its end, which shows that the missing
    // steps above came from the failure. The fixture's device is used from here on, because d was
    // taken from the earlier intake.
    intake("PROD_V24_P01", true);
    device->getStreamFormat() = {48000, 2, 2, 24, 24, 0};
    plat::debugSink().clear();
    device->configurationDone(2);
    EXPECT_TRUE(logged("RKDevice::configurationDone in:2/24 out:2/24\n"));
    // The 24-bit format replaces the constructed 2 bytes per sample with 3.
    EXPECT_EQ(device->mDeviceData.mIns.mBytesPerSample, 3u);
    EXPECT_EQ(device->mIsoOutEncoder, &usbEncode24STD);
}

TEST_F(InterfaceChoiceTest, HardwareFailureRecordKeepsNotConnectedAndIgnoresSetupRuns) {
    RKDevice* d = intake("PROD_V24_P01", true);
    d->onHardwareDeviceFailure(STATUS_IO_DEVICE_ERROR);
    // An ordinary failure is replaced by a later one, so the record holds the latest status and
    // not the first.
    d->onHardwareDeviceFailure(STATUS_UNSUCCESSFUL);
    EXPECT_EQ(d->hardwareFailureStatus(), STATUS_UNSUCCESSFUL);
    d->onHardwareDeviceFailure(STATUS_DEVICE_NOT_CONNECTED);
    // Once the device is recorded as not connected, a later failure no longer changes the record.
    d->onHardwareDeviceFailure(STATUS_UNSUCCESSFUL);
    EXPECT_EQ(d->hardwareFailureStatus(), STATUS_DEVICE_NOT_CONNECTED);
    // The third argument marks a setup run, in which failures are logged but not recorded, so
    // hasHardwareFailure() stays false.
    RKDevice setup(nullptr, nullptr, true);
    setup.onHardwareDeviceFailure(STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(setup.hasHardwareFailure());
    EXPECT_TRUE(logged("RKDevice::onHardwareDeviceFailure - ignore during installation"));
}

TEST_F(InterfaceChoiceTest, GetSettingsReportsAMeasuredDigitalRateAndKeepsIt) {
    RKDevice* d = intake("PROD_V24_P01", true);
    // With no digital rate measured yet, the copy has to report this set frequency unchanged.
    d->getStreamFormat().Frequency = 48000;
    DeviceSettings copy = {};
    d->getSettings(&copy);
    EXPECT_EQ(copy.mStreamFormat.Frequency, 48000u);
    d->getDeviceModeSettings().mDigitalInputRate = 96000;
    d->getSettings(&copy);
    EXPECT_EQ(copy.mStreamFormat.Frequency, 96000u);
    // Asking for the settings is not a pure read: a measured digital rate is written into the
    // device's own stream format as well as into the copy.
    EXPECT_EQ(d->getStreamFormat().Frequency, 96000u);
    // The comparison covers every byte, padding included, so the caller gets an exact image of the
    // settings after the rate has been updated.
    EXPECT_EQ(memcmp(&copy, &d->settings(), sizeof copy), 0);
}

}  // namespace
