// The alternate-setting search over a description record built by hand, as
// the ASIO library receives it: format matching with and without continuous
// ranges, the endpoint rules of the bulk and fixed-interface products, and a
// damaged record whose counts exceed its arrays.
#include "common/alternate_search.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "common/product_catalogue.h"

namespace {

// Builds a description record step by step. The helpers raise the counts as they fill the arrays,
// so a test gets a consistent record unless it changes the counts itself.
struct Record {
    std::unique_ptr<DescriptorSnapshot> r = std::make_unique<DescriptorSnapshot>();

    explicit Record(const ProductKey& product) {
        // The helpers rely on this: interfaceCount, alternateCount and rateCount must start at
        // zero for them to count up from.
        std::memset(r.get(), 0, sizeof *r);
        r->vendorId = product.vendorId;
        r->productId = product.productId;
        r->release = defaultRelease(product);
        r->configurationCount = 1;
    }
    // index is the position in the array and number the interface number stored there; the two
    // need not agree. The count grows just enough to cover the position, so interface(1, 1) after
    // interface(0, 0) makes it 2. Only configuration 0 is filled.
    InterfaceSummary& interface(int index, uint8_t number) {
        ConfigurationSummary& c = r->configurations[0];
        if (c.interfaceCount <= index) c.interfaceCount = static_cast<uint8_t>(index + 1);
        c.interfaces[index].interfaceNumber = number;
        return c.interfaces[index];
    }
    // An alternate with one format and one endpoint.
    AlternateSummary& alternate(InterfaceSummary& in, uint8_t number, uint8_t bits, uint8_t channels,
                                std::initializer_list<uint32_t> rates, uint8_t endpoint, uint16_t packet) {
        // The old count is the position of the new entry, so alternates lie in the order of the
        // calls, whatever their setting numbers. No bound is checked here; callers must stay
        // within the arrays.
        AlternateSummary& a = in.alternates[in.alternateCount++];
        a.alternateSetting = number;
        a.format.bitResolution = bits;
        a.format.channels = channels;
        for (uint32_t rate : rates) a.format.rates[a.format.rateCount++] = rate;
        a.endpointCount = 1;
        // The packet size comes first here and the address second, the reverse of the parameters.
        // In a USB endpoint address the top bit marks input: 0x82 is IN, 0x01 is OUT.
        a.endpoints[0] = {packet, endpoint, 0};
        return a;
    }
    const DescriptorSnapshot& operator*() const { return *r; }
};

TEST(AlternateSearchTest, ContinuousRangeIsRefusedWhenAskedAndTheNextDiscreteFormatFound) {
    Record rec(PROD_V24_P01);
    InterfaceSummary& out = rec.interface(0, 1);
    // No discrete rates: this alternate offers 48000 only through its range of 8000 to 96000.
    AlternateSummary& range = rec.alternate(out, 1, 24, 2, {}, 0x01, 200);
    range.format.continuous = 1;
    range.format.lowerRate = 8000;
    range.format.upperRate = 96000;
    rec.alternate(out, 2, 24, 2, {44100}, 0x01, 200);
    rec.alternate(out, 3, 24, 2, {44100, 48000}, 0x01, 200);

    // With the sixth argument true the range at position 0 is passed over, position 1 has only
    // 44100, and position 2 lists 48000. The result is the array position 2, not the setting
    // number 3.
    AlternateSearchResult refused = findStreamingAlternateSetting(*rec, 0, 48000, 24, 2, true, true);
    EXPECT_EQ(refused.found, 1);
    EXPECT_EQ(refused.interfaceIndex, 0);
    EXPECT_EQ(refused.alternateIndex, 2);
    // With ranges allowed the first alternate wins, and the rate reported is the 48000 asked for,
    // not a limit of the range.
    AlternateSearchResult taken = findStreamingAlternateSetting(*rec, 0, 48000, 24, 2, false, true);
    EXPECT_EQ(taken.alternateIndex, 0);
    EXPECT_EQ(taken.rate, 48000u);
    EXPECT_EQ(taken.bitResolution, 24);
    EXPECT_EQ(taken.channels, 2);
    // Wrong direction, bits or channels find nothing.
    EXPECT_EQ(findStreamingAlternateSetting(*rec, 0, 48000, 24, 2, false, false).found, 0);
    EXPECT_EQ(findStreamingAlternateSetting(*rec, 0, 48000, 16, 2, false, true).found, 0);
    EXPECT_EQ(findStreamingAlternateSetting(*rec, 0, 48000, 24, 4, false, true).found, 0);
    // The record has one configuration, so index 1 names none.
    EXPECT_EQ(findStreamingAlternateSetting(*rec, 1, 48000, 24, 2, false, true).found, 0);
}

TEST(AlternateSearchTest, EndpointsOfThreeBytesOrNoneNeverQualify) {
    Record rec(PROD_V24_P01);
    InterfaceSummary& in = rec.interface(0, 2);
    rec.alternate(in, 1, 24, 2, {48000}, 0x82, 3);
    // The packet size would do; the returned reference is used to take the endpoint away again,
    // leaving its data in the array but the count at 0.
    rec.alternate(in, 2, 24, 2, {48000}, 0x82, 4).endpointCount = 0;
    // The same format with one byte more than the first alternate, which is enough to qualify.
    rec.alternate(in, 3, 24, 2, {48000}, 0x82, 4);
    AlternateSearchResult result = findStreamingAlternateSetting(*rec, 0, 48000, 24, 2, true, false);
    EXPECT_EQ(result.found, 1);
    EXPECT_EQ(result.alternateIndex, 2);
}

TEST(AlternateSearchTest, BulkProductFindsInputOnlyOnInterfaceOne) {
    Record rec(PROD_ORVANE_P01);
    InterfaceSummary& zero = rec.interface(0, 0);
    // Matches the input request in format and direction and comes first in the record, so only a
    // rule about the interface can make the search go on to interface 1.
    rec.alternate(zero, 1, 24, 16, {44100}, 0x82, 512);
    rec.alternate(zero, 2, 24, 8, {44100}, 0x01, 512);
    InterfaceSummary& one = rec.interface(1, 1);
    rec.alternate(one, 1, 24, 16, {44100}, 0x82, 512);
    AlternateSearchResult input = findStreamingAlternateSetting(*rec, 0, 44100, 24, 16, true, false);
    EXPECT_EQ(input.found, 1);
    EXPECT_EQ(input.interfaceIndex, 1);
    // Output is still found on interface 0, at the 8-channel alternate.
    AlternateSearchResult output = findStreamingAlternateSetting(*rec, 0, 44100, 24, 8, true, true);
    EXPECT_EQ(output.found, 1);
    EXPECT_EQ(output.interfaceIndex, 0);
}

TEST(AlternateSearchTest, FixedInterfaceProductTakesItsInterfacesWhateverTheEndpoints) {
    Record rec(PROD_HARLIX_P03);
    InterfaceSummary& zero = rec.interface(0, 0);
    // Format and direction fit and it comes first, yet the expected result is position 1, whose
    // setting number is 1. The choice therefore depends on the setting number and not on the
    // order.
    rec.alternate(zero, 2, 24, 4, {48000}, 0x01, 600);  // the wrong alternate
    rec.alternate(zero, 1, 24, 4, {48000}, 0x82, 2);    // an IN endpoint of 2 bytes
    InterfaceSummary& one = rec.interface(1, 1);
    // An OUT endpoint of 1 byte, where the request below is for input: for this product neither
    // direction nor packet size may rule the interface out.
    rec.alternate(one, 1, 24, 4, {48000}, 0x01, 1);
    AlternateSearchResult output = findStreamingAlternateSetting(*rec, 0, 48000, 24, 4, true, true);
    EXPECT_EQ(output.found, 1);
    EXPECT_EQ(output.interfaceIndex, 0);
    EXPECT_EQ(output.alternateIndex, 1);
    AlternateSearchResult input = findStreamingAlternateSetting(*rec, 0, 48000, 24, 4, true, false);
    EXPECT_EQ(input.found, 1);
    EXPECT_EQ(input.interfaceIndex, 1);
}

// The configuration index is checked against the record's own count: the
// slot just past it is not searched, however well its data would match.
TEST(AlternateSearchTest, ConfigurationIndexEqualToTheCountIsRefused) {
    Record rec(PROD_V24_P01);
    rec.r->configurationCount = 1;
    // Filled by hand because interface() reaches only configuration 0.
    ConfigurationSummary& past = rec.r->configurations[1];
    past.interfaceCount = 1;
    InterfaceSummary& in = past.interfaces[0];
    in.interfaceNumber = 1;
    rec.alternate(in, 1, 24, 2, {48000}, 0x01, 200);
    EXPECT_EQ(findStreamingAlternateSetting(*rec, 1, 48000, 24, 2, true, true).found, 0);
    // The data stays the same and only the count changes, so finding it now shows that the count
    // caused the refusal above.
    rec.r->configurationCount = 2;
    AlternateSearchResult within = findStreamingAlternateSetting(*rec, 1, 48000, 24, 2, true, true);
    EXPECT_EQ(within.found, 1);
    EXPECT_EQ(within.configurationIndex, 1);
}

TEST(AlternateSearchTest, CountsBeyondTheArraysAreBoundedAndWideFormatsRefused) {
    Record rec(PROD_V24_P01);
    rec.r->configurationCount = 200;
    ConfigurationSummary& c = rec.r->configurations[0];
    c.interfaceCount = 250;
    // The loop runs over the real arrays, not the claimed counts. The rates stay zero from the
    // constructor, so the formats agree in bits and channels but not in rate.
    for (InterfaceSummary& in : c.interfaces) {
        in.alternateCount = 255;
        for (AlternateSummary& a : in.alternates) {
            a.endpointCount = 99;
            a.format.rateCount = 200;
            a.format.bitResolution = 24;
            a.format.channels = 2;
        }
    }
    // No entry within the arrays holds 44100: the search ends without
    // reading past them (checked under the address sanitizer).
    EXPECT_EQ(findStreamingAlternateSetting(*rec, 3, 44100, 24, 2, true, true).found, 0);
    // Index 4 is well below the claimed 200 configurations, so the count alone does not keep the
    // search from it.
    EXPECT_EQ(findStreamingAlternateSetting(*rec, 4, 44100, 24, 2, true, true).found, 0);
    // Places one match deep in the arrays, with the endpoint at position 3 behind three empty
    // ones. Bounding the counts must not cut off entries that do exist.
    c.interfaces[15].alternates[15].format.rates[15] = 44100;
    c.interfaces[15].alternates[15].endpoints[3] = {512, 0x01, 0};
    AlternateSearchResult last = findStreamingAlternateSetting(*rec, 0, 44100, 24, 2, true, true);
    EXPECT_EQ(last.found, 1);
    EXPECT_EQ(last.interfaceIndex, 15);
    EXPECT_EQ(last.alternateIndex, 15);

    Record wide(PROD_V24_P01);
    InterfaceSummary& out = wide.interface(0, 1);
    // Record and request agree in rate, bits, channels and direction, and still nothing may be
    // found: at 40 channels an exact match is not enough.
    wide.alternate(out, 1, 24, 40, {48000}, 0x01, 900);
    EXPECT_EQ(findStreamingAlternateSetting(*wide, 0, 48000, 24, 40, true, true).found, 0);
}

}  // namespace
