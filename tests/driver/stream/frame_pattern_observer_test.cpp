// The frame-pattern observer: the nominal cycles by rate and speed, the
// even spread, input repair and lock, and feedback at both speeds against
// a simulated device clock that drifts.
#include <gtest/gtest.h>

#include <numeric>

#include "driver/stream/frame_pattern_observer.h"
#include "sim/audio_class.h"
#include "sim/default_interface.h"
#include "sim/iso_stream.h"
#include "tests/driver/frame/ke_test_kernel.h"

namespace {

using FramePatternTest = ke_test::KernelTest;

uint32_t cycleSum(const RKFramePatternObserver& o) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < o.patternLength(); ++i) sum += o.nominal(i);
    return sum;
}

TEST_F(FramePatternTest, NominalCyclesByRateAndSpeed) {
    struct Case {
        uint32_t rate;
        bool hs;
        ProductKey product;
        uint32_t length, nominal, low, high, sum;
        uint32_t entry0, entry1, entry80;
    } cases[] = {
        {44100, false, {}, 120, 44, 42, 46, 5292, 45, 44, 45},
        {44100, true, {}, 320, 5, 4, 6, 1764, 6, 6, 6},
        {48000, false, {}, 120, 48, 46, 50, 5760, 48, 48, 48},
        {48000, true, {}, 320, 6, 5, 7, 1920, 6, 6, 6},
        {48000, true, PROD_V30_P03, 320, 6, 6, 6, 1920, 6, 6, 6},
        {88200, false, {}, 120, 88, 86, 90, 10584, 89, 88, 89},
        {88200, true, {}, 320, 11, 10, 12, 3528, 12, 11, 12},
        {176400, false, {}, 120, 176, 174, 178, 21168, 177, 176, 177},
        {176400, true, {}, 320, 22, 21, 23, 7056, 23, 22, 23},
        {192000, true, {}, 320, 24, 23, 25, 7680, 24, 24, 24},
        {22050, false, {}, 120, 22, 20, 24, 2646, 23, 22, 23},  // no fixed cycle: the spread
        {48000, false, PROD_ORVANE_BELMOC, 20, 48, 46, 50, 960, 48, 48, 0},
        {48000, true, PROD_ORVANE_BELMOC, 160, 6, 5, 7, 960, 6, 6, 6},
    };
    for (const Case& c : cases) {
        RKFramePatternObserver o;
        RKDeviceId id = c.product.vendorId ? RKDeviceId{c.product.vendorId, c.product.productId, 0x100} : RKDeviceId{};
        o.InitFramePattern(c.rate, 3, 2, 3, 2, c.hs, id);
        SCOPED_TRACE(testing::Message() << c.rate << (c.hs ? " hs" : " fs"));
        EXPECT_EQ(o.patternLength(), c.length);
        EXPECT_EQ(o.nominalFrames(), c.nominal);
        EXPECT_EQ(o.lowBound(), c.low);
        EXPECT_EQ(o.highBound(), c.high);
        EXPECT_EQ(cycleSum(o), c.sum);
        EXPECT_EQ(o.nominal(0), c.entry0);
        EXPECT_EQ(o.nominal(1), c.entry1);
        if (c.length > 80) {
            EXPECT_EQ(o.nominal(80), c.entry80);
        }
        EXPECT_FALSE(o.locked());
        for (uint32_t i = 0; i < o.patternLength(); ++i) ASSERT_EQ(o.current(i), o.nominal(i)) << i;
        // Feedback pattern k carries the millisecond's frames + k - 2.
        for (uint32_t k = 0; k < 5 && c.hs; ++k) {
            const uint32_t* p = o.feedbackPattern(k);
            EXPECT_EQ(std::accumulate(p, p + 8, 0u), c.rate / 1000 + k - 2) << k;
        }
    }
    // 44.1 kHz at full speed: 45 at every tenth entry, twelve in all.
    RKFramePatternObserver o;
    int longer = 0;
    for (uint32_t i = 0; i < 120; ++i) longer += o.nominal(i) == 45;
    EXPECT_EQ(longer, 12);
}

TEST_F(FramePatternTest, SpreadEvenly) {
    struct Case {
        uint32_t count, base;
        int32_t total;
        std::vector<uint32_t> expected;
    } cases[] = {
        {8, 5, 44, {6, 5, 6, 5, 6, 5, 6, 5}},
        {8, 5, 46, {5, 6, 6, 6, 5, 6, 6, 6}},  // overshoot, then back
        {8, 6, 48, {6, 6, 6, 6, 6, 6, 6, 6}},
        {8, 6, 40, {5, 5, 5, 5, 5, 5, 5, 5}},
        {6, 2, 15, {3, 2, 3, 2, 3, 2}},
        {4, 1, -5, {0, 0, 0, 0}},  // a negative total counts as 0
        {2, 0, 10, {0, 0}},        // more than one a slot: the spread is given up
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> entries(c.count, 99);
        RKFramePatternObserver::spreadEvenly(c.count, entries.data(), c.base, c.total);
        EXPECT_EQ(entries, c.expected) << c.count << " " << c.base << " " << c.total;
    }
    // A whole cycle of an uneven rate meets its total exactly.
    std::vector<uint32_t> cycle(120);
    RKFramePatternObserver::spreadEvenly(120, cycle.data(), 11, 1327);
    EXPECT_EQ(std::accumulate(cycle.begin(), cycle.end(), 0u), 1327u);
}

// Input packets of 44.1 kHz stereo 24-bit at full speed: 6 bytes a frame.
struct InputFeed {
    RKFramePatternObserver& o;
    std::vector<uint8_t> buffer = std::vector<uint8_t>(1024, 0xEE);
    uint32_t errors = 0;
    // One packet of `frames` frames (plus `extra` bytes); answers its length after the check.
    uint32_t packet(uint32_t frames, uint32_t extra = 0) {
        IsocPacketBatch b{};
        b.buffer = buffer.data();
        b.count = 1;
        b.packets[0] = {frames * 6 + extra, 0, 1024};
        errors = o.isocReadComplete(&b, errors);
        return b.packets[0].length;
    }
    void cycle(uint32_t packets) {
        for (uint32_t i = 0; i < packets; ++i) packet(o.nominal(o.reportPosition()));
    }
};

TEST_F(FramePatternTest, InputIsRepairedAndLocksOnlyAfterACleanCycle) {
    RKFramePatternObserver o;
    o.InitFramePattern(44100, 3, 2, 3, 2, false, RKDeviceId{});
    InputFeed in{o};
    in.cycle(119);
    EXPECT_FALSE(o.locked());
    in.cycle(1);
    EXPECT_TRUE(o.locked());
    // A short packet of 40 frames at entry 0 (nominal 45): repaired, its
    // missing bytes zeroed, the lock lost.
    ASSERT_EQ(o.reportPosition(), 0u);
    EXPECT_EQ(in.packet(40), 45u * 6);
    EXPECT_EQ(in.errors, 1u);
    EXPECT_FALSE(o.locked());
    EXPECT_EQ(in.buffer[40 * 6], 0);
    EXPECT_EQ(in.buffer[45 * 6 - 1], 0);
    EXPECT_EQ(in.buffer[45 * 6], 0xEE);
    EXPECT_EQ(o.current(0), 45u);
    in.cycle(118);
    EXPECT_FALSE(o.locked());
    EXPECT_EQ(in.errors, 1u);
    in.cycle(1);  // the 119th good packet closes the cycle
    EXPECT_TRUE(o.locked());
    EXPECT_EQ(in.errors, 0u);
    // Three bytes past whole frames: cut, logged, not a repair.
    EXPECT_EQ(in.packet(44, 3), 44u * 6);
    EXPECT_TRUE(logged("FPO frame not aligned - received 267 bytes"));
    EXPECT_TRUE(o.locked());
    // A size within the tolerance is taken into the pattern as it is.
    const uint32_t at = o.reportPosition();
    in.packet(46);
    EXPECT_EQ(o.current(at), 46u);
}

TEST_F(FramePatternTest, ARepairNeverWritesPastThePacketsRoom) {
    RKFramePatternObserver o;
    o.InitFramePattern(48000, 3, 2, 3, 2, false, RKDeviceId{});
    std::vector<uint8_t> buffer(64, 0xEE);
    IsocPacketBatch b{};
    b.buffer = buffer.data();
    b.count = 1;
    b.packets[0] = {0, 0, 60};  // nothing received, room for ten frames
    o.isocReadComplete(&b, 0);
    EXPECT_EQ(b.packets[0].length, 60u);
    EXPECT_EQ(buffer[59], 0);
    EXPECT_EQ(buffer[60], 0xEE);
}

// Feedback values as the simulated device's feedback endpoint sends them.
struct FeedbackDevice {
    std::shared_ptr<sim::SimInterface> device = sim::makeProductInterface("PROD_MORLA_P02", true);
    sim::IsoStream stream;
    uint8_t endpoint = 0;
    ULONG frame = 1000;
    FeedbackDevice(bool highSpeed, uint32_t rate, int ppm)
        : stream(device->audioClass(), highSpeed) {
        // The rate the host sets on the device's clock.
        USB_SETUP_PACKET s{0x22, 0x01, 0x0100, 0x85, 3};
        uint8_t bytes[3] = {static_cast<uint8_t>(rate), static_cast<uint8_t>(rate >> 8), static_cast<uint8_t>(rate >> 16)};
        device->audioClass().handle(s, bytes, 3);
        const uint8_t alternates[2] = {1, 1};
        stream.select(device->descriptors().configurations.at(0), alternates, 2);
        stream.setDriftPpm(ppm);
        endpoint = stream.stats(sim::IsoRole::Feedback).endpoint;
    }
    // The next `n` milliseconds' values; a packet the stream answers with an
    // error or the wrong length is delivered as the driver delivers it.
    FeedbackValues next(uint32_t n) {
        FeedbackValues v{};
        for (uint32_t i = 0; i < n; ++i) {
            uint8_t bytes[8] = {};
            auto r = stream.in(endpoint, frame++, 0, bytes, sizeof bytes);
            uint32_t value = bytes[0] | bytes[1] << 8 | bytes[2] << 16;
            if (r.length != 3 || !USBD_SUCCESS(r.status)) value &= ~0xFFu;
            v.values[v.count++] = value;
        }
        return v;
    }
};

TEST_F(FramePatternTest, HighSpeedFeedbackLocksToADriftingClockLosesItAndRepairsTheMillisecond) {
    FeedbackDevice fb(true, 48000, 20000);  // 48.96 frames a millisecond
    RKFramePatternObserver o;
    o.InitFramePattern(48000, 4, 2, 4, 2, true, RKDeviceId{});
    bool locked = false;
    for (int i = 0; i < 39; ++i) locked |= o.onFeedback(fb.next(1));
    EXPECT_FALSE(locked);
    EXPECT_TRUE(o.onFeedback(fb.next(1)));  // 40 milliseconds: one cycle of 320 microframes
    // The pattern carries the device's clock: 49 or 48 frames a millisecond.
    uint32_t cycle = 0;
    for (uint32_t i = 0; i < o.patternLength(); ++i) cycle += o.current(i);
    EXPECT_NEAR(cycle, 40 * 48.96, 1.0);
    // A packet in error: rejected, the lock lost, its millisecond repaired
    // from the next packet's byte 1.
    fb.stream.addFault({sim::IsoRole::Feedback, sim::IsoFaultKind::PacketError, 1, 0, 0, USBD_STATUS_CRC});
    const uint32_t rejected = o.reportPosition();
    EXPECT_FALSE(o.onFeedback(fb.next(1)));
    EXPECT_FALSE(o.locked());
    EXPECT_EQ(o.feedbackPositionToFix(), static_cast<int32_t>(rejected));
    EXPECT_TRUE(logged("FEEDBACK FramePattern Lost Sync"));
    o.onFeedback(fb.next(1));
    EXPECT_EQ(o.feedbackPositionToFix(), -1);
    EXPECT_TRUE(logged("mFeedbackInPosToFix:" + std::to_string(rejected) + " with:"));
    uint32_t repaired = 0;
    for (uint32_t i = 0; i < 8; ++i) repaired += o.current(rejected + i);
    EXPECT_TRUE(repaired == 48 || repaired == 49) << repaired;
    // A 4-byte packet is just as wrong; the lock returns when the report
    // position comes round to the last rejection: 39 good values later.
    fb.stream.addFault({sim::IsoRole::Feedback, sim::IsoFaultKind::FeedbackLength, 1, 0, 4});
    o.onFeedback(fb.next(1));
    locked = false;
    for (int i = 0; i < 38; ++i) locked |= o.onFeedback(fb.next(1));
    EXPECT_FALSE(locked);
    EXPECT_TRUE(o.onFeedback(fb.next(1)));
}

TEST_F(FramePatternTest, HighSpeedFeedbackAboveOneHundredTwentySevenFramesNeverLocks) {
    FeedbackDevice fb(true, 192000, 0);
    RKFramePatternObserver o;
    o.InitFramePattern(192000, 4, 2, 4, 2, true, RKDeviceId{});
    for (int i = 0; i < 100; ++i) EXPECT_FALSE(o.onFeedback(fb.next(1)));
    for (uint32_t i = 0; i < o.patternLength(); ++i) ASSERT_EQ(o.current(i), o.nominal(i));
}

TEST_F(FramePatternTest, FullSpeedFeedbackLocksAndARejectedValueTakesTheWholeNominalEntry) {
    FeedbackDevice fb(false, 44100, -300);
    RKFramePatternObserver o;
    o.InitFramePattern(44100, 3, 2, 3, 2, false, RKDeviceId{});
    EXPECT_FALSE(o.onFeedbackFullSpeed(fb.next(40)));
    EXPECT_FALSE(o.onFeedbackFullSpeed(fb.next(40)));
    EXPECT_TRUE(o.onFeedbackFullSpeed(fb.next(40)));
    uint32_t cycle = 0;
    for (uint32_t i = 0; i < 120; ++i) cycle += o.current(i);
    EXPECT_NEAR(cycle, 120 * 44.1 * (1 - 300e-6), 1.0);
    fb.stream.addFault({sim::IsoRole::Feedback, sim::IsoFaultKind::FeedbackValue, 1, 0, 30});
    const uint32_t at = o.reportPosition();
    EXPECT_FALSE(o.onFeedbackFullSpeed(fb.next(1)));
    EXPECT_FALSE(o.locked());
    EXPECT_EQ(o.current(at), o.nominal(at));

    // Above 127 frames a millisecond the nominal entry stays whole, never
    // its sign-extended low byte.
    RKFramePatternObserver high;
    high.InitFramePattern(176400, 3, 2, 3, 2, false, RKDeviceId{});
    FeedbackValues v{};
    v.values[0] = 0;  // a rejected packet
    v.count = 1;
    high.onFeedbackFullSpeed(v);
    EXPECT_EQ(high.current(0), 177u);
}

TEST_F(FramePatternTest, OutputPacketsWalkTheCurrentPattern) {
    RKFramePatternObserver o;
    o.InitFramePattern(44100, 3, 2, 4, 6, false, RKDeviceId{});
    uint32_t frames = 0;
    for (int i = 0; i < 120; ++i) {
        OutPacketRecord r;
        o.nextOutPacket(&r);
        EXPECT_EQ(r.channels, 6u);
        EXPECT_EQ(r.bytesPerSample, 4u);
        EXPECT_EQ(r.frameBytes, 24u);
        frames += r.frames;
    }
    EXPECT_EQ(frames, 5292u);
    EXPECT_EQ(o.outputPosition(), 0u);
}

}  // namespace
