// The request slots and pools: their sizes by bus speed, allocation kept
// across device restarts and redone for another speed, the binding to pipes
// at configuration done and its release with the configuration tree, and
// nothing left in the pool after teardown.
#include <gtest/gtest.h>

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

struct PoolBindingTest : StreamingTest {};

TEST_F(PoolBindingTest, ConfigurationDoneBindsThePoolsAndTheTreesReleaseUnbindsThem) {
    plugStarted("PROD_V24_P01");
    RKDevice* d = dev();
    EXPECT_EQ(d->mInPool.pipe(), d->m_pcInPipeIsoc);
    EXPECT_EQ(d->mOutPool.pipe(), d->m_pcOutPipe);
    EXPECT_EQ(d->mFeedbackPool.pipe(), nullptr);
    EXPECT_EQ(d->mKeepAlivePool.pipe(), nullptr);
    EXPECT_TRUE(d->mInPool.isHighSpeed());
    EXPECT_EQ(d->mInPool.validSlots(), 10);
    EXPECT_EQ(d->mOutPool.validSlots(), 5);
    EXPECT_EQ(d->mFeedbackPool.validSlots(), 10);
    EXPECT_EQ(d->mKeepAlivePool.validSlots(), 10);
    EXPECT_EQ(d->mOutPool.slot(0).microframe(), d->m_pcOutPipe->interval() == 1);
    {
        KeDispatchLock lock(kd(), "test");
        d->releaseConfigurations();
    }
    EXPECT_EQ(d->mInPool.pipe(), nullptr);
    EXPECT_EQ(d->mOutPool.pipe(), nullptr);

    replug("PROD_MORLA_KM104");  // the mixed family's feedback pipe
    EXPECT_NE(dev()->m_pcInPipeFeedback, nullptr);
    EXPECT_EQ(dev()->mFeedbackPool.pipe(), dev()->m_pcInPipeFeedback);
    EXPECT_EQ(dev()->mInPool.pipe(), nullptr);
}

}  // namespace
