// The request slots and pools: their sizes by bus speed, allocation kept
// across device restarts and redone for another speed, the binding to pipes
// at configuration done and its release with the configuration tree, and
// nothing left in the pool after teardown.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "driver/stream/request_pools.h"
#include "driver/descriptors/usb_pipe.h"
#include "tests/driver/stream/streaming_fixture.h"
#include "tests/driver/frame/ke_test_kernel.h"

namespace {

using RequestPoolTest = ke_test::KernelTest;

TEST_F(RequestPoolTest, SlotsAreSizedForTheBusSpeedAndKeptWhileTheyFit) {
    RKIsocRBPool pool;
    pool.init(2);
    EXPECT_EQ(pool.count(), 4);
    pool.init(30);
    EXPECT_EQ(pool.count(), 20);
    pool.init(10);
    ASSERT_TRUE(pool.allocate(true, 4));
    EXPECT_EQ(pool.validSlots(), 10);
    const RKIsocRB& slot = pool.slot(0);
    EXPECT_EQ(slot.capacity(), 40u);
    EXPECT_EQ(slot.urbSize(), 152u + 12 * 40);
    EXPECT_EQ(slot.bufferSize(), 1024u * 40);
    EXPECT_TRUE(slot.done());
    EXPECT_EQ(slot.sequence(), 0u);
    auto* bytes = static_cast<const uint8_t*>(slot.buffer());
    EXPECT_TRUE(std::all_of(bytes, bytes + slot.bufferSize(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(pool.slot(10).irp(), nullptr);  // beyond the count

    const size_t held = plat::poolOutstanding();
    PIRP irp = slot.irp();
    ASSERT_TRUE(pool.allocate(true, 4));  // a restart: kept
    EXPECT_EQ(pool.slot(0).irp(), irp);
    EXPECT_EQ(plat::poolOutstanding(), held);
    ASSERT_TRUE(pool.allocate(false, 4));  // another speed: replaced
    EXPECT_EQ(pool.slot(0).capacity(), 5u);
    EXPECT_EQ(pool.slot(0).bufferSize(), 1024u * 5);
    EXPECT_EQ(pool.countPending(), 0);
    EXPECT_FALSE(pool.anyPending());
    pool.freeAll();
    EXPECT_EQ(pool.count(), 0);
    EXPECT_EQ(pool.slot(0).irp(), nullptr);
}

TEST_F(RequestPoolTest, ASlotWithoutItsMemoryIsNotPreparedForAStream) {
    RKIsocRB slot;
    slot.clear();
    EXPECT_FALSE(slot.initForStream(true));
    EXPECT_TRUE(logged("RKIsocRB::initForStream -  not initialized"));
    EXPECT_FALSE(slot.isBusy());
    slot.release();  // never below zero
    EXPECT_FALSE(slot.isBusy());
}

// Of claimers racing for one free slot, exactly one wins each round; the
// losers give their increment back, so the busy count never passes 1, and
// releases never take it below 0.
TEST_F(RequestPoolTest, AClaimRaceHasExactlyOneWinnerAndReleaseNeverGoesNegative) {
    RKIsocRBPool pool;
    pool.init(4);
    ASSERT_TRUE(pool.allocate(false, 2));
    RKIsocRB& slot = pool.slot(0);
    constexpr int kRounds = 2000;
    constexpr int kClaimers = 4;
    std::atomic<int> round{0}, arrived{0};
    std::atomic<int> winners[kRounds] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < kClaimers; ++t) {
        threads.emplace_back([&] {
            for (int r = 0; r < kRounds; ++r) {
                while (round.load() != r) {
                }
                if (slot.claim(static_cast<ULONG>(r + 1), 100, 5)) winners[r]++;
                if (arrived.fetch_add(1) == kClaimers - 1) {
                    // The last claimer of the round: the winner's request completes and is finished.
                    slot.release();
                    slot.release();  // a second release finds 0 and leaves it
                    slot.finish();
                    arrived = 0;
                    round++;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int r = 0; r < kRounds; ++r) ASSERT_EQ(winners[r].load(), 1) << r;
    EXPECT_FALSE(slot.isBusy());
    pool.freeAll();
}

TEST_F(RequestPoolTest, ACompletedButUnreadSlotIsNotClaimedUntilFinished) {
    RKIsocRBPool pool;
    pool.init(4);
    ASSERT_TRUE(pool.allocate(true, 2));
    RKIsocRB* a = pool.take(1, 1000, 5);
    ASSERT_EQ(a, &pool.slot(0));
    a->setInFlight();
    a->release();  // completed, its packets not read
    EXPECT_FALSE(a->isBusy());
    EXPECT_FALSE(a->claim(2, 1005, 5));
    EXPECT_EQ(pool.take(2, 1005, 5), &pool.slot(1));
    EXPECT_EQ(pool.oldestUnprocessed(), a);  // slot 1 is claimed, not yet in flight
    pool.slot(1).setInFlight();
    EXPECT_EQ(pool.oldestUnprocessed(), a);
    a->finish();
    EXPECT_EQ(pool.oldestUnprocessed(), &pool.slot(1));
    EXPECT_TRUE(a->claim(3, 1010, 5));
    pool.freeAll();
}

// The oldest start frame by signed difference: a request from just before
// the 2^32 wrap is older than one just after it.
TEST_F(RequestPoolTest, OldestUnprocessedAcrossTheFrameWrap) {
    RKIsocRBPool pool;
    pool.init(4);
    ASSERT_TRUE(pool.allocate(false, 2));
    for (ULONG start : {0x00000003u, 0xFFFFFFFEu, 0x00000008u}) {
        RKIsocRB* s = pool.take(start + 1, start, 5);
        ASSERT_TRUE(s);
        s->setInFlight();
    }
    EXPECT_EQ(pool.oldestUnprocessed()->startFrame(), 0xFFFFFFFEu);
    pool.freeAll();
}

// A request never describes more than its slot holds.
TEST_F(RequestPoolTest, AnInputUrbThatWouldOverrunTheSlotIsNotBuilt) {
    RKIsocRBPool pool;
    pool.init(4);
    ASSERT_TRUE(pool.allocate(false, 2));
    EXPECT_EQ(pool.takeWithUrb(1, 10, 6, 6, 64), nullptr);     // 6 packets, capacity 5
    EXPECT_EQ(pool.takeWithUrb(1, 10, 5, 5, 1100), nullptr);   // 5,500 bytes, buffer 5,120
    RKIsocRB* s = pool.takeWithUrb(1, 10, 5, 5, 3);
    ASSERT_TRUE(s);
    const _URB_ISOCH_TRANSFER& t = s->isoUrb();
    EXPECT_EQ(t.Hdr.Function, URB_FUNCTION_ISOCH_TRANSFER);
    EXPECT_EQ(t.Hdr.Length, 152u + 12 * 5);
    EXPECT_EQ(t.TransferFlags, 3u);
    EXPECT_EQ(t.StartFrame, 10u);
    EXPECT_EQ(t.NumberOfPackets, 5u);
    EXPECT_EQ(t.TransferBufferLength, 15u);
    for (ULONG i = 0; i < 5; ++i) EXPECT_EQ(t.IsoPacket[i].Offset, i * 3);
    EXPECT_EQ(pool.countPending(), 1);
    pool.freeAll();
}

struct PoolBindingTest : StreamingTest {};

TEST_F(PoolBindingTest, ConfigurationDoneBindsThePoolsAndTheTreesReleaseUnbindsThem) {
    plugStarted("PROD_V24_P01");
    RKDevice* d = dev();
    EXPECT_EQ(d->mIsocIn.mInPool.pipe(), d->mIsocIn.m_pcInPipeIsoc);
    EXPECT_EQ(d->mIsocOut.mOutPool.pipe(), d->mIsocOut.m_pcOutPipe);
    EXPECT_EQ(d->mFeedback.mFeedbackPool.pipe(), nullptr);
    EXPECT_EQ(d->mKeepAlive.mKeepAlivePool.pipe(), nullptr);
    EXPECT_TRUE(d->mIsocIn.mInPool.isHighSpeed());
    EXPECT_EQ(d->mIsocIn.mInPool.validSlots(), 10);
    EXPECT_EQ(d->mIsocOut.mOutPool.validSlots(), 5);
    EXPECT_EQ(d->mFeedback.mFeedbackPool.validSlots(), 10);
    EXPECT_EQ(d->mKeepAlive.mKeepAlivePool.validSlots(), 10);
    EXPECT_EQ(d->mIsocOut.mOutPool.slot(0).microframe(), d->mIsocOut.m_pcOutPipe->interval() == 1);
    {
        KeDispatchLock lock(kd(), "test");
        d->releaseConfigurations();
    }
    EXPECT_EQ(d->mIsocIn.mInPool.pipe(), nullptr);
    EXPECT_EQ(d->mIsocOut.mOutPool.pipe(), nullptr);

    replug("PROD_MORLA_KM104");  // the mixed family's feedback pipe
    EXPECT_NE(dev()->mFeedback.m_pcInPipeFeedback, nullptr);
    EXPECT_EQ(dev()->mFeedback.mFeedbackPool.pipe(), dev()->mFeedback.m_pcInPipeFeedback);
    EXPECT_EQ(dev()->mIsocIn.mInPool.pipe(), nullptr);
}

}  // namespace
