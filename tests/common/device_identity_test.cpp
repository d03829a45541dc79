// The product catalogue, device identities and the product-trait lists, and
// the device-descriptor record.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "common/product_traits.h"
#include "common/bytes_per_sample.h"
#include "common/device_descriptor_record.h"
#include "common/rk_device_id.h"
#include "sim/malformed_sets.h"

namespace {

// Checks how products are named, matched and classified, and how a raw device descriptor becomes a
// record with an id. idOf turns a catalogue key into a concrete id: a key with kAnyRelease takes
// the release argument, while a key with its own release keeps that and ignores the argument. The
// trait table feeds such ids to the product lists, and the descriptor tests run the same kind of
// lookup on an id parsed from bytes. A last table maps sample resolutions to byte counts.
RKDeviceId idOf(const ProductKey& key, uint16_t release = 0x0100) {
    return RKDeviceId{key.vendorId, key.productId, key.release == kAnyRelease ? release : key.release};
}

TEST(ProductCatalogue, NamesAndIdPairsAreDistinct) {
    std::set<std::string> names;
    std::set<std::pair<uint16_t, uint16_t>> pairs;
    bool smallVendor = false;
    for (const CatalogueEntry& e : productCatalogue()) {
        EXPECT_TRUE(names.insert(e.name).second) << e.name;
        const std::string name = e.name;
        // These two entries share one product id and differ only in release, so the pair set would
        // refuse the second. Their names still have to be distinct.
        const bool sharesQrc2 = name == "PROD_ORVANE_QRC2_AP7000" || name == "PROD_ORVANE_QRC2_UC3";
        if (!sharesQrc2) {
            EXPECT_TRUE(pairs.insert({e.key.vendorId, e.key.productId}).second) << e.name;
        }
        if (e.key.vendorId < 0x1000) smallVendor = true;
    }
    // Exact counts: adding or removing a product or a vendor means changing these numbers too.
    EXPECT_EQ(productCatalogue().size(), 153u);
    EXPECT_EQ(vendorCatalogue().size(), 46u);
    EXPECT_TRUE(smallVendor);
    // Filled before the product loop, which then requires every product's vendor id to have a
    // vendor entry of its own.
    std::set<uint16_t> vendors;
    for (const VendorEntry& v : vendorCatalogue()) EXPECT_TRUE(vendors.insert(v.vendorId).second) << v.name;
    for (const CatalogueEntry& e : productCatalogue()) EXPECT_TRUE(vendors.count(e.key.vendorId)) << e.name;
    // ASSERT ends the test here on a null result, before the next line dereferences it.
    ASSERT_NE(findCatalogueEntry("PROD_MORLA_KM246"), nullptr);
    EXPECT_EQ(findCatalogueEntry("PROD_MORLA_KM246")->key.productId, PROD_MORLA_KM246.productId);
    // The start of a real name finds nothing, so the lookup needs the whole name.
    EXPECT_EQ(findCatalogueEntry("PROD_MORLA"), nullptr);
}

TEST(ProductCatalogue, QrcReleasesAndTheVendorRange) {
    EXPECT_EQ(PROD_ORVANE_QRC2_AP7000.productId, PROD_ORVANE_QRC2.productId);
    EXPECT_EQ(PROD_ORVANE_QRC2_UC3.productId, PROD_ORVANE_QRC2.productId);
    EXPECT_EQ(PROD_ORVANE_QRC2_AP7000.release, 0x0100);
    EXPECT_EQ(PROD_ORVANE_QRC2_UC3.release, 0x0200);
    // One id at release 0x0200 tried against three keys with the same product id: the general key
    // and the 0x0200 key match, the 0x0100 key does not.
    const RKDeviceId uc3{VENDOR_ORVANE, PROD_ORVANE_QRC2.productId, 0x0200};
    EXPECT_TRUE(uc3.is(PROD_ORVANE_QRC2));
    EXPECT_TRUE(uc3.is(PROD_ORVANE_QRC2_UC3));
    EXPECT_FALSE(uc3.is(PROD_ORVANE_QRC2_AP7000));
    // The range key accepts an arbitrary product id such as 0x7777, but only under its own vendor.
    EXPECT_TRUE((RKDeviceId{VENDOR_V12, 0x7777, 1}.is(PROD_V12_RANGE)));
    EXPECT_FALSE((RKDeviceId{VENDOR_V13, 0x7777, 1}.is(PROD_V12_RANGE)));
    EXPECT_EQ(defaultRelease(PROD_ORVANE_QRC2_UC3), 0x0200);
    EXPECT_EQ(defaultRelease(PROD_MORLA_KM246), 0x0100);
}

TEST(RKDeviceId, MatchesAndIsDevice) {
    RKDeviceId id{};
    id.set(0x1111, 0x2222, 0x0200);
    EXPECT_TRUE(id.matches(0x1111, 0x2222));
    EXPECT_FALSE(id.matches(0x1111, 0x2223));
    // kAnyRelease leaves the release out of the comparison; a given release has to be equal, so
    // 0x0100 fails against the stored 0x0200.
    EXPECT_TRUE(id.isDevice(0x1111, 0x2222, kAnyRelease));
    EXPECT_TRUE(id.isDevice(0x1111, 0x2222, 0x0200));
    EXPECT_FALSE(id.isDevice(0x1111, 0x2222, 0x0100));
}

// Every trait list for a product, at a release and a speed.
struct TraitCase {
    ProductKey product;
    // Counts only for a product whose key has kAnyRelease, because idOf lets a key's own release
    // win.
    uint16_t release;
    bool highSpeed;
    // Expected answers, in the order in which AnswersEveryList asks for them.
    bool bulk, mixed, firmware, lenient, requests, qvMidi, qvOnMidi;
};

class TraitTable : public ::testing::TestWithParam<TraitCase> {};

TEST_P(TraitTable, AnswersEveryList) {
    const TraitCase& c = GetParam();
    const RKDeviceId id = idOf(c.product, c.release);
    // Only the bulk and mixed lists take the speed; the five below depend on the id alone.
    EXPECT_EQ(isBulkStreamingProduct(id, c.highSpeed), c.bulk);
    EXPECT_EQ(isMixedIsoBulkProduct(id, c.highSpeed), c.mixed);
    EXPECT_EQ(isFirmwareProtocolProduct(id), c.firmware);
    EXPECT_EQ(isLenientInputProduct(id), c.lenient);
    EXPECT_EQ(allowsRequestsWhileStreamingProduct(id), c.requests);
    EXPECT_EQ(isQvMidiProduct(id), c.qvMidi);
    EXPECT_EQ(isQvOnMidiInterfaceProduct(id), c.qvOnMidi);
}

constexpr bool T = true, F = false;
// Some products appear twice with one input changed. PROD_ORVANE_VARSO_k64_USB is bulk and
// PROD_MORLA_KM104 mixed only at high speed, while PROD_ORVANE_QRC2 gains the firmware protocol
// and requests while streaming at release 0x0200 but has neither at 0x0100.
INSTANTIATE_TEST_SUITE_P(
    Products, TraitTable,
    ::testing::Values(
        //        product                  release  hs   bulk mixed fw  lenient req qv  qvOnMidi
        TraitCase{PROD_ORVANE_VARSO_k64_USB, 0x0100, T, T, F, T, F, F, T, F},
        TraitCase{PROD_ORVANE_VARSO_k64_USB, 0x0100, F, F, F, T, F, F, T, F},
        TraitCase{PROD_ORVANE_QRC2, 0x0200, T, F, F, T, F, T, F, F},
        TraitCase{PROD_ORVANE_QRC2, 0x0100, T, F, F, F, F, F, F, F},
        TraitCase{PROD_MORLA_KM246, 0x0100, T, F, F, T, F, T, F, T},
        TraitCase{PROD_MORLA_KM104, 0x0100, T, F, T, T, F, F, T, F},
        TraitCase{PROD_MORLA_KM104, 0x0100, F, F, F, T, F, F, T, F},
        TraitCase{PROD_HARLIX_P01, 0x0100, T, F, T, T, T, F, T, F},
        TraitCase{PROD_V40_P01, 0x0100, T, T, F, T, T, F, F, F},
        TraitCase{PROD_ORVANE_P16, 0x0100, T, T, F, T, T, T, T, F},
        TraitCase{PROD_V24_P02, 0x0100, T, F, F, T, T, F, T, F},
        TraitCase{PROD_V42_P01, 0x0100, T, F, F, T, T, T, F, T},
        TraitCase{PROD_V18_P02, 0x0100, T, F, T, T, F, F, F, F},
        TraitCase{PROD_SORVEL_P02, 0x0100, T, T, F, T, F, F, T, F},
        TraitCase{PROD_ORVANE_P17, 0x0100, T, F, F, T, F, T, F, F},
        TraitCase{PROD_V03_P03, 0x0100, T, F, F, F, F, F, F, F},
        TraitCase{PROD_V12_RANGE, 0x0100, T, F, F, F, F, F, F, F}));

TEST(DeviceDescriptorRecord, ReadsTheSixteenBytesAfterLengthAndType) {
    const uint8_t bytes[] = {18, 1, 0x00, 0x02, 0xEF, 0x02, 0x01, 64, 0x5A, 0x0B, 0x46, 0x02, 0x00, 0x01, 1, 2, 3, 2};
    // The reader starts at the length byte 18 and the type byte 1, so parse has to consume both
    // before the fields.
    DescriptorReader r(bytes, sizeof(bytes));
    DeviceDescriptorRecord record;
    record.parse(r);
    EXPECT_EQ(record.bcdUSB, 0x0200);
    EXPECT_EQ(record.bDeviceClass, 0xEF);
    EXPECT_EQ(record.bMaxPacketSize0, 64);
    EXPECT_EQ(record.idVendor, 0x0B5A);
    EXPECT_EQ(record.idProduct, 0x0246);
    EXPECT_EQ(record.bcdDevice, 0x0100);
    EXPECT_EQ(record.iSerialNumber, 3);
    EXPECT_EQ(record.bNumConfigurations, 2);
    // The record has no length and type, so its offsets are two lower than the descriptor's: the
    // vendor id at descriptor bytes 8 and 9 lands at 6 and 7. Words stay low byte first, 0x5A
    // before 0x0B for 0x0B5A.
    const uint8_t* raw = reinterpret_cast<const uint8_t*>(&record);
    EXPECT_EQ(raw[6], 0x5A);
    EXPECT_EQ(raw[8], 0x46);
    EXPECT_EQ(raw[10], 0x00);
    EXPECT_EQ(raw[11], 0x01);
}

TEST(DeviceDescriptorRecord, ShortWrongTypeOrCutOffLeavesItZero) {
    for (const sim::NamedSet& set : sim::malformedDeviceDescriptors()) {
        SCOPED_TRACE(set.name);
        // The reader gets the number of bytes really present, whatever the descriptor's own length
        // byte claims.
        DescriptorReader r(set.bytes.data(), static_cast<uint32_t>(set.bytes.size()));
        DeviceDescriptorRecord record;
        // With this fill, a parse that gave up without writing would leave 0xAB behind and fail
        // the comparison with zero.
        std::memset(&record, 0xAB, sizeof(record));
        record.parse(r);
        const DeviceDescriptorRecord zero = {};
        EXPECT_EQ(std::memcmp(&record, &zero, sizeof(record)), 0);
        // The id of a refused descriptor is all zero and must not be taken for a firmware protocol
        // product.
        EXPECT_FALSE(isFirmwareProtocolProduct(record.id()));
        EXPECT_LE(r.position(), r.length());
    }
}

TEST(BytesPerSample, ByResolution) {
    // 20 bits take three bytes, as 24 do. A resolution that is not supported gives 0 and is not
    // rounded up, so 18 yields 0 and not 3.
    const std::pair<uint32_t, uint32_t> cases[] = {{16, 2}, {20, 3}, {24, 3}, {32, 4}, {18, 0}, {8, 0}, {0, 0}};
    for (auto [bits, bytes] : cases) EXPECT_EQ(bytesPerSample(bits), bytes) << bits;
}

}  // namespace
