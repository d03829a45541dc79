// The capability record: the rule table of initDevSpec, the high-speed
// clock ids and the firmware channel counts.
#include <gtest/gtest.h>

#include <cstring>

#include "common/device_specific.h"

namespace {

// Checks how vendor, product and release ids become a capability record, and how speed and channel
// counts change it afterwards. recordFor runs initDevSpec on a record full of 0x5C; the release
// argument is used only when the key has kAnyRelease. A fresh record counts as not high speed, so
// tests that need high speed call setHighSpeed next, and do so before setChannelCounts, whose
// limits depend on the speed.
DeviceSpecific recordFor(const ProductKey& key, uint16_t release = 0x0100) {
    DeviceSpecific d;
    std::memset(&d, 0x5C, sizeof(d));  // initDevSpec must not depend on a zeroed record
    d.initDevSpec(key.vendorId, key.productId, key.release == kAnyRelease ? release : key.release);
    return d;
}

struct CapabilityCase {
    ProductKey product;
    // Expected flags, each 0 or 1, in the column order of the table below.
    uint8_t trait0, trait1, digital192k, requiresHighSpeed, fixedClock, monoToStereo, hideMidi;
    // The wait is in milliseconds and concerns the initial configuration only; the wait after
    // later ones is expected to be 0 in every row.
    uint32_t initialWait, codecCount;
};

class InitDevSpecTable : public ::testing::TestWithParam<CapabilityCase> {};

TEST_P(InitDevSpecTable, AppliesTheRules) {
    const CapabilityCase& c = GetParam();
    const DeviceSpecific d = recordFor(c.product);
    EXPECT_EQ(d.mVendorId, c.product.vendorId);
    EXPECT_EQ(d.mProductId, c.product.productId);
    EXPECT_EQ(d.mHighSpeed, 0);
    EXPECT_EQ(d.mTrait[0], c.trait0);
    EXPECT_EQ(d.mTrait[1], c.trait1);
    // Expected 0 for every product, as is mReserved, so init has to clear the 0x5C fill even where
    // no rule applies.
    EXPECT_EQ(d.mTrait[2], 0);
    EXPECT_EQ(d.m192kDigitalInput, c.digital192k);
    EXPECT_EQ(d.mReserved, 0);
    EXPECT_EQ(d.mRequiresHighSpeed, c.requiresHighSpeed);
    EXPECT_EQ(d.mFixedClock, c.fixedClock);
    EXPECT_EQ(d.mMonoToStereoInput, c.monoToStereo);
    EXPECT_EQ(d.mHideMidiInterface, c.hideMidi);
    EXPECT_EQ(d.mMilliSecsWaitAfterConfigInitial, c.initialWait);
    EXPECT_EQ(d.mMilliSecsWaitAfterConfig, 0u);
    EXPECT_EQ(d.mCodecCount, c.codecCount);
    // The clock id and both channel counts stay 0 until setHighSpeed and setChannelCounts supply
    // them.
    EXPECT_EQ(d.mUac2ClockId, 0u);
    EXPECT_EQ(d.getInputChannels(), 0u);
    EXPECT_EQ(d.getOutputChannels(), 0u);
}

// The rules combine independently: PROD_MORLA_KM104 and PROD_MORLA_P05 share the 150 ms wait but
// not the first two traits. PROD_ORVANE_QRC2_UC3 gets the same record as PROD_ORVANE_QRC2, so its
// release changes nothing here. The last product matches no rule and keeps zeros throughout.
INSTANTIATE_TEST_SUITE_P(
    Rules, InitDevSpecTable,
    ::testing::Values(
        //              product            t0 t1 192k reqHS fixed mono hide wait codecs
        CapabilityCase{PROD_MORLA_KH500, 1, 1, 1, 1, 0, 0, 1, 0, 0},
        CapabilityCase{PROD_MORLA_KM246, 1, 1, 1, 1, 0, 0, 0, 0, 0},
        CapabilityCase{PROD_MORLA_KM810, 0, 0, 0, 1, 0, 0, 1, 0, 0},
        CapabilityCase{PROD_V18_P02, 0, 0, 0, 0, 0, 0, 1, 0, 0},
        CapabilityCase{PROD_ORVANE_QRC2, 0, 0, 1, 0, 0, 0, 0, 0, 0},
        CapabilityCase{PROD_ORVANE_QRC2_UC3, 0, 0, 1, 0, 0, 0, 0, 0, 0},
        CapabilityCase{PROD_MORLA_KM104, 1, 1, 0, 0, 0, 0, 0, 150, 0},
        CapabilityCase{PROD_MORLA_P05, 0, 0, 0, 0, 0, 0, 0, 150, 0},
        CapabilityCase{PROD_ORVANE_P05, 1, 1, 0, 0, 0, 0, 0, 600, 2},
        CapabilityCase{PROD_V27_P04, 0, 0, 0, 0, 1, 0, 0, 0, 0},
        CapabilityCase{PROD_ORVANE_VERDANT, 1, 1, 1, 1, 0, 0, 0, 0, 0},
        CapabilityCase{PROD_MORLA_KM400, 0, 0, 0, 1, 0, 0, 0, 0, 0},
        CapabilityCase{PROD_V20_VEY, 1, 1, 0, 0, 0, 0, 0, 0, 0},
        CapabilityCase{PROD_V44_TESSEL, 0, 0, 0, 0, 0, 1, 0, 0, 0},
        CapabilityCase{PROD_V03_P01, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

TEST(DeviceSpecific, SetHighSpeedGivesTheClockIds) {
    // Both V41 products use clock 41 and PROD_V22_P01 uses 40; a product without a rule keeps 0 at
    // high speed too.
    const std::pair<ProductKey, uint32_t> cases[] = {
        {PROD_V41_P01, 41}, {PROD_V41_P02, 41}, {PROD_V22_P01, 40}, {PROD_V03_P01, 0}};
    for (const auto& [product, clockId] : cases) {
        DeviceSpecific d = recordFor(product);
        EXPECT_FALSE(d.isHighSpeed());
        d.setHighSpeed();
        EXPECT_TRUE(d.isHighSpeed());
        EXPECT_EQ(d.mUac2ClockId, clockId) << product.productId;
    }
}

TEST(DeviceSpecific, SpeedTraitsFollowTheRecord) {
    DeviceSpecific d = recordFor(PROD_ORVANE_VARSO_k64_USB);
    // The bulk answer changes with the record's speed, while the firmware protocol answer is
    // already true before setHighSpeed.
    EXPECT_FALSE(d.isBulkStreamingDevice());
    EXPECT_TRUE(d.isFirmwareProtocolDevice());
    d.setHighSpeed();
    EXPECT_TRUE(d.isBulkStreamingDevice());
    EXPECT_FALSE(d.isMixedIsoBulkDevice());
    EXPECT_TRUE(d.isDevice(PROD_ORVANE_VARSO_k64_USB));
    EXPECT_TRUE(d.isDevice(VENDOR_ORVANE, PROD_ORVANE_VARSO_k64_USB.productId, kAnyRelease));
    EXPECT_FALSE(d.isDevice(VENDOR_ORVANE, PROD_ORVANE_VARSO_k64_USB.productId, 0x0200));
    DeviceSpecific qrc = recordFor(PROD_ORVANE_QRC2, 0x0100);
    EXPECT_FALSE(qrc.isFirmwareProtocolDevice());
    // Running init again on a used record replaces its identity: the same product moves from
    // release 0x0100 to 0x0200, and the firmware protocol answer changes with it.
    qrc.initDevSpec(VENDOR_ORVANE, PROD_ORVANE_QRC2.productId, 0x0200);
    EXPECT_TRUE(qrc.isFirmwareProtocolDevice());
}

struct ChannelCase {
    ProductKey product;
    bool highSpeed;
    // Counts handed to setChannelCounts; the forced pair is what the getters must return
    // afterwards.
    uint32_t in, out;
    uint32_t forcedIn, forcedOut;
};
class ChannelCountTable : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(ChannelCountTable, LimitsTheFirmwareCounts) {
    const ChannelCase& c = GetParam();
    DeviceSpecific d = recordFor(c.product);
    // Must come before the counts: with 40 in and 20 out, PROD_V03_P01 is limited to 32 and 16 at
    // high speed, but to 2 and 2 without it.
    if (c.highSpeed) d.setHighSpeed();
    d.setChannelCounts(c.in, c.out);
    EXPECT_EQ(d.getInputChannels(), c.forcedIn);
    EXPECT_EQ(d.getOutputChannels(), c.forcedOut);
}

// Counts within the limits pass unchanged, including 0 outputs. PROD_HARLIX_P01 turns 4 inputs
// into 2 yet keeps 6, so this is a rule for that one count and not a ceiling; PROD_HARLIX_P02
// keeps its 4. PROD_V18_P01 has a lower ceiling of 4 each way even at high speed.
INSTANTIATE_TEST_SUITE_P(Counts, ChannelCountTable,
                         ::testing::Values(ChannelCase{PROD_V03_P01, true, 40, 20, 32, 16},
                                           ChannelCase{PROD_V03_P01, false, 40, 20, 2, 2},
                                           ChannelCase{PROD_V03_P01, true, 8, 0, 8, 0},
                                           ChannelCase{PROD_HARLIX_P01, true, 4, 8, 2, 8},
                                           ChannelCase{PROD_HARLIX_P01, true, 6, 8, 6, 8},
                                           ChannelCase{PROD_HARLIX_P02, true, 4, 8, 4, 8},
                                           ChannelCase{PROD_V18_P01, true, 16, 16, 4, 4},
                                           ChannelCase{PROD_V13_P03, false, 16, 16, 2, 2},
                                           ChannelCase{PROD_HARLIX_P07, false, 4, 4, 2, 2}));

}  // namespace
