// The isochronous passes against a simulated interface on the virtual
// clock, without clients: the output goes out as silence while its position
// advances, the received input reaches the input ring, and input lengths
// beyond their packets are bounded.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/driver/stream/isoc_engine_fixture.h"

namespace {

struct IsocPassesTest : IsocEngineTest, testing::WithParamInterface<bool> {};

TEST_P(IsocPassesTest, WithoutClientsThePassesSendSilenceAndDeliverTheInput) {
    {
        const bool highSpeed = GetParam();
        plugStarted("PROD_V24_P01", highSpeed);
        device->iso().captureOutput(1 << 20);
        startStreaming();
        runMs(200);
        RKDevice* d = dev();
        const sim::IsoEndpointStats out = sent(sim::IsoRole::AudioOut);
        const sim::IsoEndpointStats in = sent(sim::IsoRole::AudioIn);
        ASSERT_GT(out.frames, 0u);
        EXPECT_EQ(out.badPackets, 0u);
        // Everything sent so far was filled by the passes, ahead of the bus.
        EXPECT_GE(static_cast<uint64_t>(d->mRtsOutPos), out.frames);
        const std::vector<uint8_t> wire = device->iso().capturedOutput();
        ASSERT_FALSE(wire.empty());
        EXPECT_TRUE(std::all_of(wire.begin(), wire.end(), [](uint8_t b) { return b == 0; }));
        const uint32_t delivered = d->mpDriverSM->inputRing()->writePosition();
        EXPECT_NEAR(static_cast<double>(delivered), static_cast<double>(in.frames), 6.0 * format().Frequency / 1000);
        EXPECT_FALSE(log("rtsIsocInput is not available"));
        stopStreaming();
    }
}

// Packets far longer than their room are cut to it before they are decoded:
// nothing is read or written past a request or the work buffer.
TEST_P(IsocPassesTest, HostileInputLengthsAreBoundedByTheirPackets) {
    plugStarted("PROD_V24_P01", GetParam());
    device->iso().addFault({sim::IsoRole::AudioIn, sim::IsoFaultKind::LongPacket, -1, 0, 100000});
    startStreaming();
    runMs(100);
    const uint32_t delivered = dev()->mpDriverSM->inputRing()->writePosition();
    // At most one packet's room per millisecond arrives.
    EXPECT_LE(delivered, 100u * 1024 * (GetParam() ? 8 : 1));
    stopStreaming();
}

INSTANTIATE_TEST_SUITE_P(Speeds, IsocPassesTest, testing::Values(false, true));

}  // namespace
