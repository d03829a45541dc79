// The output pass of the thread-based modes with ready clients, on a
// high-speed stream whose output requests are filled a millisecond (eight
// microframes) at a time: within the lead every packet is filled, beyond it
// only while every ready client holds its frames, and a pass fills at most
// 15 milliseconds counted from the first, except that a request under way
// within the lead is filled to its end. Also the direct fill of a
// synthesizer packet.
#include <gtest/gtest.h>

#include <vector>

#include "tests/driver/frame/client_stream_fixture.h"

namespace open_files_test {
namespace {

struct OutputPassTest : ClientStreamTest {
    static constexpr uint32_t kFramesPerMs = 48;

    // An attached, ready client whose ring holds `ms` milliseconds of `value`.
    Client& holding(uint32_t ms, int32_t value) {
        Client& c = newClient();
        EXPECT_EQ(attach(c), STATUS_SUCCESS);
        c.block->mClientReady = 1;
        EXPECT_TRUE(handshake(c));
        const uint32_t channels = c.block->output.mChannelsPerFrame;
        std::vector<int32_t> samples(size_t{ms} * kFramesPerMs * channels, value);
        if (ms) {
            EXPECT_TRUE(c.block->output.write(samples.data(), ms * kFramesPerMs, 0));
        }
        return c;
    }
    // Whole frames a millisecond: 6 a microframe.
    void at48k() {
        StreamFormat format = dev()->getStreamFormat();
        format.Frequency = 48000;
        KeDispatchLock lock(kd(), "test");
        dev()->setCurrentConfig(format);
    }
    // The stream runs five output requests of 5 ms: the three of its start
    // and two re-armed as the service thread re-arms them.
    void fiveRequests() {
        RKDevice* d = dev();
        ASSERT_EQ(d->mProcessingMode, ProcessingMode::IsocInIsocOut);
        ASSERT_EQ(d->getStreamFormat().Frequency, 48000u);
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        d->initNextTransactionOut();
        d->initNextTransactionOut();
        KeLowerIrql(old);
    }
    // A pass whose next packet is `lead` frames within the bus's lead, the
    // first `already` milliseconds of the oldest request taken as filled.
    ULONG pass(LONG lead, ULONG already, ULONG* frames) {
        RKDevice* d = dev();
        RKIsocRB* slot = d->mIsocOut.mOutPool.oldestUnprocessed();
        EXPECT_NE(slot, nullptr);
        if (!slot) return 0;
        slot->setProcessed(8 * already);
        d->mFramesAhead = 2;
        d->mRtsCurrentFrame = slot->startFrame() + already + lead - 2;
        return d->rtsProcessIsocOut(frames);
    }
};

// A synthesizer packet is filled whole as it goes out: from the ready
// clients, or with silence without one; either way the output position moves
// on by the packet's frames.
TEST_F(OutputPassTest, ASynthesizerPacketIsFilledFromTheClientsOrWithSilence) {
    at48k();
    RKDevice* d = dev();
    const ULONG frameBytes = d->mDeviceData.mOuts.mFrameBytes;
    ASSERT_NE(frameBytes, 0u);
    for (bool withClient : {false, true}) {
        SCOPED_TRACE(withClient);
        if (withClient) holding(5, 0x123456);
        std::vector<uint8_t> packet(6 * frameBytes, 0xA5);
        const ULONG before = d->mRtsOutPos;
        ULONG frames = 0;
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        d->rtsProcessIsocOutDirectQuilstad(packet.data(), &frames, static_cast<ULONG>(packet.size()));
        KeLowerIrql(old);
        EXPECT_EQ(frames, 6u);
        EXPECT_EQ(d->mRtsOutPos - before, 6u);
        size_t silent = 0;
        for (uint8_t b : packet) silent += b == 0;
        EXPECT_EQ(silent == packet.size(), !withClient);
    }
}

struct LeadCase {
    LONG lead;              // frames from the next packet to the bus's lead
    uint32_t heldA, heldB;  // milliseconds each client holds; B absent when 0
    ULONG already;          // milliseconds of the first request filled before
    ULONG filled;
};

// clang-format off
const LeadCase kLeadCases[] = {
    {3, 0, 0, 0, 3},     // within the lead whatever the client holds
    {3, 5, 0, 0, 5},     // the lead's three take from what it holds, two more follow
    {1, 40, 4, 0, 4},    // the client with less sets the limit
    {3, 40, 0, 0, 15},   // at most 15, those within the lead counted
    {-2, 40, 0, 0, 15},  // a lead already past the bus
    {-2, 14, 0, 0, 14},
    {4, 40, 0, 2, 15},   // 15 reached inside a request stops beyond the lead
    {20, 0, 0, 0, 15},   // a request that ends at the 15th leaves the next for the next pass
    {20, 0, 0, 2, 18},   // within the lead the request under way is filled to its end
    {20, 40, 0, 2, 18},
};
// clang-format on

struct OutputLeadTest : OutputPassTest, testing::WithParamInterface<LeadCase> {};

TEST_P(OutputLeadTest, BeyondTheLeadOnlyWhatEveryReadyClientHoldsAndAtMostFifteen) {
    const LeadCase& c = GetParam();
    at48k();
    holding(c.heldA, 0x123456);
    if (c.heldB) holding(c.heldB, 0x010101);
    fiveRequests();
    RKDevice* d = dev();
    const ULONG before = d->mRtsOutPos;
    ULONG frames = 0;
    EXPECT_EQ(pass(c.lead, c.already, &frames), c.filled);
    EXPECT_EQ(frames, c.filled * kFramesPerMs);
    EXPECT_EQ(d->mRtsOutPos - before, frames);
    // The slots filled whole are finished, the next one holds the rest.
    ULONG finished = 0;
    for (int i = 0; i < d->mIsocOut.mOutPool.count(); ++i) {
        const RKIsocRB& slot = d->mIsocOut.mOutPool.slot(i);
        finished += slot.isBusy() && slot.done();
    }
    EXPECT_EQ(finished, (c.already + c.filled) / 5);
    RKIsocRB* next = d->mIsocOut.mOutPool.oldestUnprocessed();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->processed(), 8 * ((c.already + c.filled) % 5));
}

INSTANTIATE_TEST_SUITE_P(Leads, OutputLeadTest, testing::ValuesIn(kLeadCases));

}  // namespace
}  // namespace open_files_test
