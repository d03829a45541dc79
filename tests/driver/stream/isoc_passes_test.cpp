// The isochronous passes against a simulated interface on the virtual
// clock: silence while the output position advances, the received input in
// the input ring, hostile input lengths bounded, the lead rule of the output
// pass, the in-flight input rule and the KM2xx matrix path.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tests/driver/stream/isoc_engine_fixture.h"

namespace {

// Each case of a table on a freshly plugged high-speed product.
struct IsocTableTest : IsocEngineTest {
    void plugAgain(bool& first, const char* product) {
        if (first)
            plugStarted(product, true);
        else
            replug(product, true);
        first = false;
    }
};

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

// The lead rule without a ready client, on microframe slots: every
// millisecond within the lead is filled (eight packets counted once), none
// beyond it, and the output position advances by the frames filled.
TEST_F(IsocTableTest, TheOutputPassFillsTheLeadAndNothingBeyondItWithoutClients) {
    const LONG leads[] = {-3, 0, 1, 4, 5, 12};
    bool first = true;
    for (const LONG lead : leads) {
        SCOPED_TRACE(testing::Message() << "lead " << lead);
        plugAgain(first, "PROD_V24_P01");
        startStreaming();
        RKDevice* d = dev();
        ASSERT_EQ(d->mProcessingMode, ProcessingMode::IsocInIsocOut);
        RKIsocRB* slot = d->mIsocOut.mOutPool.oldestUnprocessed();
        ASSERT_NE(slot, nullptr);
        ASSERT_EQ(slot->processed(), 0u);
        d->mFramesAhead = 2;
        d->mRtsCurrentFrame = slot->startFrame() + lead - 2;
        const ULONG before = d->mRtsOutPos;
        ULONG frames = 0;
        const ULONG count = d->rtsProcessIsocOut(&frames);
        EXPECT_EQ(count, static_cast<ULONG>(lead > 0 ? lead : 0));
        EXPECT_EQ(d->mRtsOutPos - before, frames);
        EXPECT_NEAR(static_cast<double>(frames), count * format().Frequency / 1000.0, 1.0);
        if (lead >= 5) EXPECT_TRUE(slot->done());
        else EXPECT_EQ(slot->processed(), 8u * (lead > 0 ? lead : 0));
        stopStreaming();
    }
}

// An input request still in flight is read only for frames at least two
// frames old, a millisecond of eight microframes at a time.
TEST_F(IsocTableTest, InFlightInputIsReadOnlyWhenTwoFramesOld) {
    const LONG ages[] = {-2, 0, 1, 2, 4};
    bool first = true;
    for (const LONG age : ages) {
        SCOPED_TRACE(testing::Message() << "age " << age);
        plugAgain(first, "PROD_V24_P01");
        startStreaming();
        RKDevice* d = dev();
        RKIsocRB* slot = d->mIsocIn.mInPool.oldestUnprocessed();
        ASSERT_NE(slot, nullptr);
        ASSERT_TRUE(slot->isBusy());
        d->mRtsCurrentFrame = slot->startFrame() + age;
        const ULONG count = d->rtsProcessIsocIn(d->mpDriverSM->inputRing());
        const ULONG readable = age > 1 ? age - 1 : 0;
        EXPECT_EQ(count, readable);
        EXPECT_EQ(slot->processed(), 8 * readable);
        EXPECT_FALSE(slot->done());
        stopStreaming();
    }
}

// The KM2xx matrix mixer runs on the matrix products outside stereo-mix mode.
TEST_F(IsocEngineTest, TheMatrixPathIsChosenByProductAndSwitchByte) {
    plugStarted("PROD_MORLA_KM246", true);
    EXPECT_EQ(dev()->usesKm246MatrixPath(), !dev()->mKm2xxData.isStereoMixMode());
    dev()->mKm2xxData.mSwitchByte |= KM2xxData::kStereoMix;
    EXPECT_FALSE(dev()->usesKm246MatrixPath());
    dev()->mKm2xxData.mSwitchByte &= ~KM2xxData::kStereoMix;
    EXPECT_TRUE(dev()->usesKm246MatrixPath());
    // Eight client channels through the six-channel mixer: the mismatch is
    // said once per stream; the unity matrix passes each channel shifted up.
    RKDevice* d = dev();
    d->mDeviceData.mOuts.mSWChannels = 8;
    std::vector<int32_t> in(6 * 4);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int32_t>(i % 6 + 1);
    d->km246Mixer_6CH(in.data(), 4);
    const int32_t* out = d->km246Mixer_6CH(in.data(), 4);
    EXPECT_EQ(plat::debugSink().count("RKDevice::km246Mixer_6CH mDeviceData.mOuts.mSWChannels is:8"), 1u);
    for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(out[i], in[i] << 8) << i;
    replug("PROD_V24_P01", true);
    EXPECT_FALSE(dev()->usesKm246MatrixPath());
}

INSTANTIATE_TEST_SUITE_P(Speeds, IsocPassesTest, testing::Values(false, true));

}  // namespace
