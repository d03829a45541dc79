// Buffer geometry by family, mode and rate, and the performance-mode names.
#include "common/buffer_geometry.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/performance_mode.h"
#include "common/product_catalogue.h"
#include "tests/common/product_device.h"

namespace {

// The five computed values, in the order in which the tables list them. Mode and rate are inputs
// and are checked separately.
struct Expected {
    uint32_t frames, writeOffset, periods, inputLatency, outputLatency;
};

// Mode and rate go in through the structure itself, as its first and last members. The five
// results between them start at 0, so a value that is not computed shows up as 0.
BufferGeometry compute(const DeviceSpecific& d, uint32_t mode, uint32_t rate) {
    BufferGeometry g{mode, 0, 0, 0, 0, 0, rate};
    computeBufferGeometry(g, d);
    return g;
}

// Checks the results field by field, so a failure names the one that is off. The stored mode and
// rate are left to the callers.
void expectGeometry(const BufferGeometry& g, const Expected& e) {
    EXPECT_EQ(g.BufferSize, e.frames);
    EXPECT_EQ(g.OutputWriteOffset, e.writeOffset);
    EXPECT_EQ(g.PeriodCount, e.periods);
    EXPECT_EQ(g.InputLatency, e.inputLatency);
    EXPECT_EQ(g.OutputLatency, e.outputLatency);
}

// Products standing for each family: a plain isochronous device, a KM2xx
// model, a mixed isochronous-output/bulk-input device and a bulk-streaming
// device, all at high speed.
const ProductKey kIsochronous = PROD_V01_P01;
const ProductKey kKm2xx = PROD_MORLA_KM246;
const ProductKey kMixed = PROD_MORLA_P02;
const ProductKey kBulk = PROD_ORVANE_P01;

TEST(BufferGeometry, ExampleTableOfEveryFamilyModeAndRate) {
    struct Row {
        const char* family;
        ProductKey product;
        uint32_t mode;
        Expected at44100, at48000, at88200, at192000;
    };
    // For the isochronous device in mode 4 at 48000, input latency is 256 + 136 = 392. Output
    // latency is 48000 x 35 / 1000 - 392 = 1288, and the write offset is 256 + 1288 = 1544. The
    // KM2xx model reports 524 as input latency for the same cell, while its output latency stays
    // at 1288.
    const Row rows[] = {
        {"isochronous", kIsochronous, 1, {49, 305, 4, 185, 256}, {48, 344, 4, 184, 296}, {98, 746, 4, 234, 648}, {192, 1784, 4, 328, 1592}},
        {"isochronous", kIsochronous, 4, {256, 1407, 2, 392, 1151}, {256, 1544, 2, 392, 1288}, {256, 2951, 2, 392, 2695}, {512, 6584, 2, 648, 6072}},
        {"isochronous", kIsochronous, 6, {1024, 3072, 2, 1160, 2048}, {1024, 3072, 2, 1160, 2048}, {1024, 5156, 2, 1160, 4132}, {2048, 11384, 2, 2184, 9336}},
        {"KM2xx", kKm2xx, 1, {49, 305, 4, 286, 287}, {48, 344, 4, 306, 306}, {98, 746, 4, 434, 648}, {192, 1784, 4, 528, 1592}},
        {"KM2xx", kKm2xx, 4, {256, 1407, 2, 524, 1151}, {256, 1544, 2, 524, 1288}, {256, 2951, 2, 592, 2695}, {512, 6584, 2, 848, 6072}},
        {"mixed", kMixed, 4, {256, 1343, 2, 324, 1087}, {256, 1468, 2, 324, 1212}, {256, 2754, 2, 324, 2498}, {512, 6076, 2, 580, 5564}},
        {"bulk", kBulk, 1, {64, 345, 4, 115, 281}, {64, 381, 4, 115, 317}, {64, 566, 4, 115, 502}, {64, 1293, 4, 115, 1229}},
        {"bulk", kBulk, 4, {256, 1272, 2, 307, 1016}, {256, 1389, 2, 307, 1133}, {256, 1713, 2, 307, 1457}, {256, 3789, 4, 307, 3533}},
    };
    for (const Row& row : rows) {
        const DeviceSpecific d = deviceSpecificOf(row.product);
        // Pairs each rate with its column, so that one loop body serves all four.
        const std::pair<uint32_t, Expected> cells[] = {
            {44100, row.at44100}, {48000, row.at48000}, {88200, row.at88200}, {192000, row.at192000}};
        for (const auto& [rate, want] : cells) {
            SCOPED_TRACE(testing::Message() << row.family << ", mode " << row.mode << ", " << rate << " Hz");
            const BufferGeometry g = compute(d, row.mode, rate);
            expectGeometry(g, want);
            // The computation must leave its inputs as the caller stored them, even where it falls
            // back to other values internally.
            EXPECT_EQ(g.PerformanceMode, row.mode);
            EXPECT_EQ(g.Frequency, rate);
        }
    }
}

TEST(BufferGeometry, RateZeroComputesAs44100AndStaysZero) {
    // Goes through one product of each family and all six modes, because the fallback for rate 0
    // has to come before any rule that depends on the rate.
    for (const ProductKey& product : {kIsochronous, kKm2xx, kMixed, kBulk}) {
        const DeviceSpecific d = deviceSpecificOf(product);
        for (uint32_t mode = 1; mode <= 6; ++mode) {
            SCOPED_TRACE(testing::Message() << product.productId << " mode " << mode);
            const BufferGeometry zero = compute(d, mode, 0);
            const BufferGeometry at44100 = compute(d, mode, 44100);
            expectGeometry(zero, {at44100.BufferSize, at44100.OutputWriteOffset, at44100.PeriodCount,
                                  at44100.InputLatency, at44100.OutputLatency});
            // The fallback rate is used for the computation but is not written back.
            EXPECT_EQ(zero.Frequency, 0u);
        }
    }
}

TEST(BufferGeometry, UnknownModesComputeAsMode4AndStayStored) {
    const DeviceSpecific d = deviceSpecificOf(kIsochronous);
    // 0 and 7 are the direct neighbours of the valid range 1 to 6, and 0xFFFFFFFF would be -1 if
    // the mode were compared as a signed number.
    for (uint32_t mode : {0u, 7u, 99u, 0xFFFFFFFFu}) {
        // At 192000 mode 4 doubles its buffer from 256 to 512, so the second rate shows that an
        // unknown mode follows the doubling rule as well.
        for (uint32_t rate : {44100u, 192000u}) {
            SCOPED_TRACE(testing::Message() << "mode " << mode << " at " << rate);
            const BufferGeometry g = compute(d, mode, rate);
            const BufferGeometry normal = compute(d, 4, rate);
            expectGeometry(g, {normal.BufferSize, normal.OutputWriteOffset, normal.PeriodCount, normal.InputLatency,
                               normal.OutputLatency});
            EXPECT_EQ(g.PerformanceMode, mode);
        }
    }
}

TEST(BufferGeometry, RateRulesOfTheTables) {
    struct Case {
        const char* name;
        ProductKey product;
        uint32_t mode, rate;
        Expected want;
        // Defaults to true, so the rows can leave it out. The full-speed row is the one that sets
        // it to false.
        bool highSpeed = true;
    };
    // Mode 3 shows the doubling: 192 frames at 96000 become 384 at 176400. Input latency is then
    // 384 + 136 = 520, and output latency 176400 x 25 / 1000 - 520 = 3890. Mode 1 at 22050 ends on
    // the lower bound for output latency, 2 x 64 = 128.
    const Case cases[] = {
        // 128 frames last 1.33 ms at 96 kHz: four periods.
        {"mode 2 at 96000", kIsochronous, 2, 96000, {128, 1400, 4, 264, 1272}},
        // Mode 1 takes 64 frames at a rate outside its table, and is never doubled.
        {"mode 1 at 22050", kIsochronous, 1, 22050, {64, 192, 2, 200, 128}},
        {"mode 1 at 176400", kIsochronous, 1, 176400, {196, 1628, 4, 332, 1432}},
        // Doubling starts at 176400 for mode 2 and up.
        {"mode 3 at 176400", kIsochronous, 3, 176400, {384, 4274, 2, 520, 3890}},
        {"mode 3 at 96000", kIsochronous, 3, 96000, {192, 2264, 2, 328, 2072}},
        // Bulk: no doubling and the shorter latencies from 88200 on.
        {"bulk mode 6 at 192000", kBulk, 6, 192000, {1024, 7629, 2, 1075, 6605}},
        {"bulk mode 5 at 48000", kBulk, 5, 48000, {512, 2349, 2, 563, 1837}},
        // A full-speed bulk product is an isochronous device.
        {"bulk product at full speed", kBulk, 4, 48000, {256, 1544, 2, 392, 1288}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectGeometry(compute(deviceSpecificOf(c.product, c.highSpeed), c.mode, c.rate), c.want);
    }
}

// Output latency = rate x latency / 1000 - input latency, at least twice the
// buffer. Computed in 64 bits and compared signed: a rate too low for the
// latency, or one that reads as negative, gives twice the buffer.
TEST(BufferGeometry, LowOrBogusRatesGiveTwiceTheBufferAsOutputLatency) {
    const DeviceSpecific d = deviceSpecificOf(kIsochronous);
    // At 8000 the formula gives 8000 x 35 / 1000 - 392 = -112. Compared as unsigned, that would be
    // a huge latency instead of falling below the minimum of 512. The last two rates have their
    // top bit set and so read as negative.
    for (uint32_t rate : {1u, 8000u, 0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(testing::Message() << "rate " << rate);
        const BufferGeometry g = compute(d, 4, rate);
        // The checks are relations to the buffer size and not fixed numbers, so they hold whatever
        // buffer the rate leads to.
        EXPECT_EQ(g.OutputLatency, 2 * g.BufferSize);
        EXPECT_EQ(g.OutputWriteOffset, g.BufferSize + g.OutputLatency);
        EXPECT_EQ(g.InputLatency, g.BufferSize + 136);
    }
    // Mode 6 at 44100: 44100 x 60 / 1000 - 1160 = 1486 is below 2048.
    EXPECT_EQ(compute(d, 6, 44100).OutputLatency, 2048u);
}

TEST(BufferGeometry, FamilyAndLatencyExtraByProduct) {
    struct Case {
        ProductKey product;
        bool highSpeed;
        GeometryFamily family;
        bool extra;
    };
    // The mixed device appears at both speeds, because its family depends on the connection: at
    // full speed it counts as isochronous.
    const Case cases[] = {
        {kIsochronous, true, GeometryFamily::Isochronous, false},
        {PROD_MORLA_KM246, true, GeometryFamily::Isochronous, true},
        {PROD_MORLA_KM212, true, GeometryFamily::Isochronous, true},
        {PROD_MORLA_KH500, true, GeometryFamily::Isochronous, true},
        {PROD_MORLA_KM810, true, GeometryFamily::Isochronous, true},
        {kMixed, true, GeometryFamily::MixedIsoBulk, false},
        {kMixed, false, GeometryFamily::Isochronous, false},
        {kBulk, true, GeometryFamily::BulkStreaming, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.product.vendorId << ":" << c.product.productId);
        const DeviceSpecific d = deviceSpecificOf(c.product, c.highSpeed);
        EXPECT_EQ(geometryFamily(d), c.family);
        EXPECT_EQ(hasGeometryLatencyExtra(d), c.extra);
    }
    // The extra counts only in the isochronous family.
    BufferGeometry mixed{4, 0, 0, 0, 0, 0, 48000}, mixedWithExtra = mixed;
    // This overload takes family and extra flag directly, which allows a combination that none of
    // the products above has.
    computeBufferGeometry(mixed, GeometryFamily::MixedIsoBulk, false);
    computeBufferGeometry(mixedWithExtra, GeometryFamily::MixedIsoBulk, true);
    // Compares the complete structures, so the flag must not change a single field for the mixed
    // family.
    EXPECT_EQ(std::memcmp(&mixed, &mixedWithExtra, sizeof(mixed)), 0);
}

TEST(PerformanceMode, NamesOfTheSixModes) {
    // The index is the mode number. The null entries at 0 and 7 stand for the values just outside
    // the valid range.
    const char* names[] = {nullptr, "highspeed", "rapid", "fast", "normal", "relaxed normal", "relaxed", nullptr};
    for (uint32_t mode = 0; mode <= 7; ++mode) {
        SCOPED_TRACE(mode);
        // Validity and name must agree: a mode is valid exactly when it has a name.
        EXPECT_EQ(isValidPerformanceMode(mode), names[mode] != nullptr);
        if (names[mode]) {
            EXPECT_STREQ(performanceModeName(mode), names[mode]);
        } else {
            EXPECT_EQ(performanceModeName(mode), nullptr);
        }
    }
    // A value far outside the range must also give null, not a read past the end of the names.
    EXPECT_EQ(performanceModeName(99), nullptr);
    // The default is the same mode that the geometry falls back to for unknown values.
    EXPECT_EQ(kDefaultPerformanceMode, 4u);
}

}  // namespace
