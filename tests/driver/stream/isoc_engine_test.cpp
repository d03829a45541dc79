// The isochronous engine against a simulated interface on the virtual
// clock: requests at their frames, the URBs they carry, the completions'
// status policies, lateness, feedback errors, the frame counter's wrap,
// allocation while streaming and removal mid-stream.
#include <gtest/gtest.h>

#include "platform/kernel/pool.h"
#include "tests/driver/stream/isoc_engine_fixture.h"

namespace {

TEST_F(IsocEngineTest, CallbackModeStreamsBothWaysForAsLongAsItRuns) {
    plugStarted("PROD_V24_P01", false);
    startStreaming();
    ASSERT_EQ(dev()->mProcessingMode, ProcessingMode::IsocInIsocOutCallback);
    const ULONG start = frame();
    runMs(200);
    const sim::IsoEndpointStats in = sent(sim::IsoRole::AudioIn);
    const sim::IsoEndpointStats out = sent(sim::IsoRole::AudioOut);
    // Nine input requests of 5 ms and three output requests go out from the
    // current frame + 4 and are re-armed at every completion.
    EXPECT_GE(in.packets, 190u);
    EXPECT_GE(out.packets, 190u);
    EXPECT_EQ(in.firstFrame, start + 4);
    EXPECT_EQ(out.firstFrame, start + 4);
    EXPECT_EQ(out.badPackets, 0u);
    // The output takes its sizes from the frame pattern: the rate's frames
    // a millisecond, to within one packet.
    const uint64_t nominal = out.packets * format().Frequency / 1000;
    EXPECT_NEAR(static_cast<double>(out.frames), static_cast<double>(nominal), 2.0);
    EXPECT_FALSE(log("to late"));
    EXPECT_FALSE(log("no free-irp"));
    EXPECT_EQ(plat::debugSink().count("RKDevice::rtsIsocInput is not available"), 1u);
    EXPECT_EQ(plat::debugSink().count("RKDevice::rtsProcessIsocOutDirect is not available"), 1u);
    EXPECT_EQ(busy(), 9 + 3);
    stopStreaming();
    EXPECT_EQ(busy(), 0);
}

// The pattern takes the received input's sizes, so the output follows the
// device's clock: drifting 1000 ppm fast, it sends what the device makes.
TEST_F(IsocEngineTest, OutputFollowsTheInputClockOfADriftingDevice) {
    plugStarted("PROD_V24_P01", false);
    device->iso().setDriftPpm(1000);
    startStreaming();
    runMs(2000);
    const sim::IsoEndpointStats in = sent(sim::IsoRole::AudioIn);
    const sim::IsoEndpointStats out = sent(sim::IsoRole::AudioOut);
    const double rate = format().Frequency;
    EXPECT_NEAR(static_cast<double>(in.frames) / in.packets, rate * 1.001 / 1000, 0.01);
    // Output packets run a cycle behind the input reports at most.
    EXPECT_NEAR(static_cast<double>(out.frames) / out.packets, rate * 1.001 / 1000, 0.05);
    EXPECT_TRUE(dev()->mFramePattern.locked());
    stopStreaming();
}

}  // namespace
