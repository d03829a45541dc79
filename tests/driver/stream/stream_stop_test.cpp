// Stopping and suspending a stream over simulated interfaces: what the flags
// and the service-thread bank show afterwards, the refusals above
// PASSIVE_LEVEL, an unreadable current frame, the stream-broken hand-off and
// the removal's drop of every client block.
#include <gtest/gtest.h>

#include "common/client_shared_memory.h"
#include "driver/frame/ke_pool.h"
#include "tests/driver/stream/streaming_fixture.h"

namespace {

// Each test starts from a plugged product whose stream already runs, so that a stop or suspension
// has something to take down, and from an emptied sink, so that a log match comes from the test
// body. The tests compare the started and suspended flags, the bank's service function and
// counters, and the running total of requests asked. An unchanged total after calling the re-arm
// functions again shows that a late completion cannot restart traffic. Starts, stops and
// suspensions hold the dispatch lock, except where a raised IRQL is the case under test.
struct StreamStopTest : StreamingTest {
    void SetUp() override {
        StreamingTest::SetUp();
        plugStarted("PROD_V24_P01");
        startStreaming();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on a
        // stream that never started.
        ASSERT_TRUE(dev()->m_bStreamingStarted);
        plat::debugSink().clear();
    }
    // Every re-arm a completion could make.
    void reArmEverything() {
        RKDevice* d = dev();
        d->requestIsocIn();
        d->requestIsocInQuilstad();
        d->requestIsocOut();
        d->requestIsocOut_Pure();
        d->requestIsocOut_CallbackBased();
        d->requestIOFeedback();
    }
    // Restores the saved level when the scope ends, so the checks placed after the block run at
    // the caller's level again.
    struct AtDispatch {
        KIRQL old;
        AtDispatch() { KeRaiseIrql(DISPATCH_LEVEL, &old); }
        ~AtDispatch() { KeLowerIrql(old); }
    };
};

TEST_F(StreamStopTest, StopClearsTheServiceAndNoCompletionReArmsAfterwards) {
    RKDevice* d = dev();
    ASSERT_EQ(d->mBank.rtsFunc(), rtsServiceIsocOutIsocIn);
    // Non-zero counts are planted so that the zeros checked below must come from the stop, not
    // from counters that never moved.
    d->mBank.mInCount = 3;
    d->mBank.mOutCount = 2;
    d->mBank.mFeedbackCount = 1;
    const uint32_t asked = d->mRequestsAsked.total();
    reArmEverything();  // while running, the re-arms reach the engine
    EXPECT_GT(d->mRequestsAsked.total(), asked);

    stopStreaming();
    EXPECT_FALSE(d->m_bStreamingStarted);
    EXPECT_EQ(d->mBank.rtsFunc(), nullptr);
    EXPECT_EQ(d->mBank.mInCount, 0);
    EXPECT_EQ(d->mBank.mOutCount, 0);
    EXPECT_EQ(d->mBank.mFeedbackCount, 0);
    EXPECT_TRUE(log("RKDevice::stopAudioRequests countUsed:0"));
    EXPECT_EQ(d->busyRequestSlots(), 0);
    // The earlier re-arms raised the total, so a fresh baseline is taken; equality afterwards
    // means that each of the six calls was turned away.
    const uint32_t afterStop = d->mRequestsAsked.total();
    reArmEverything();
    EXPECT_EQ(d->mRequestsAsked.total(), afterStop);
}

TEST_F(StreamStopTest, AWaitingStopAbovePassiveLevelOnlyClearsTheFlags) {
    {
        AtDispatch raised;
        // Calls the device directly because the fixture's helper would take the dispatch lock
        // first. DISPATCH_LEVEL is 2, the level named in the log line; the request teardown is
        // refused there, yet the flag and the service function are cleared.
        dev()->stopStreaming(true);
    }
    EXPECT_TRUE(log("RKDevice::stopStreaming() - invalid IRQ Level 2"));
    EXPECT_FALSE(log("RKDevice::stopAudioRequests"));
    EXPECT_FALSE(dev()->m_bStreamingStarted);
    EXPECT_EQ(dev()->mBank.rtsFunc(), nullptr);
}

TEST_F(StreamStopTest, SuspensionStopsARunningStreamOnceAndStartStreamResumesIt) {
    RKDevice* d = dev();
    bool suspended;
    {
        KeDispatchLock lock(kd(), "test");
        suspended = d->suspendStreaming();
    }
    EXPECT_TRUE(suspended);
    EXPECT_TRUE(d->StreamingSuspended);
    EXPECT_FALSE(d->m_bStreamingStarted);
    EXPECT_EQ(d->mBank.rtsFunc(), nullptr);
    EXPECT_TRUE(log("RKDevice::stopAudioRequests countUsed:0"));
    {
        KeDispatchLock lock(kd(), "test");
        // The result tells whether this call did the suspending, so a repeat returns false
        // although the stream is suspended.
        EXPECT_FALSE(d->suspendStreaming());  // already suspended
    }
    const uint32_t asked = d->mRequestsAsked.total();
    reArmEverything();
    EXPECT_EQ(d->mRequestsAsked.total(), asked);
    // startStreaming does nothing while suspended; startStream resumes.
    startStreaming();
    EXPECT_FALSE(d->m_bStreamingStarted);
    {
        KeDispatchLock lock(kd(), "test");
        d->startStream();
    }
    EXPECT_FALSE(d->StreamingSuspended);
    EXPECT_TRUE(d->m_bStreamingStarted);
    EXPECT_EQ(d->mBank.rtsFunc(), rtsServiceIsocOutIsocIn);
}

TEST_F(StreamStopTest, SuspensionIsRefusedAbovePassiveLevelAndForAStoppedStream) {
    RKDevice* d = dev();
    {
        AtDispatch raised;
        // Unlike a stop at this level, which still clears the flags, a refused suspension must
        // leave the running stream exactly as it was.
        EXPECT_FALSE(d->suspendStreaming());
    }
    EXPECT_TRUE(log("RKDevice::suspendStreaming() - invalid IRQ Level 2"));
    EXPECT_TRUE(d->m_bStreamingStarted);
    EXPECT_FALSE(d->StreamingSuspended);
    EXPECT_EQ(d->mBank.rtsFunc(), rtsServiceIsocOutIsocIn);

    stopStreaming();
    // The stop just made logs stopAudioRequests itself, which would defeat the negative check at
    // the end.
    plat::debugSink().clear();
    KeDispatchLock lock(kd(), "test");
    EXPECT_FALSE(d->suspendStreaming());
    EXPECT_FALSE(d->StreamingSuspended);
    EXPECT_FALSE(log("stopAudioRequests"));
}

TEST_F(StreamStopTest, ACurrentFrameThatCannotBeReadIssuesNothing) {
    stopStreaming();
    RKDevice* d = dev();
    // Kept to show that a start which gives up leaves this value alone.
    const ULONG inNtf = d->mIsocIn.mInNTF;
    auto saved = kd()->m_cBusInterface0.QueryBusTime;
    kd()->m_cBusInterface0.QueryBusTime = nullptr;
    // Proves that the missing bus callback really makes the frame unreadable; otherwise the start
    // could fail for some other reason and the test would still pass.
    ASSERT_EQ(kd()->getCurrentFrame(), kNoCurrentFrame);
    startStreaming();
    kd()->m_cBusInterface0.QueryBusTime = saved;
    // Zero outright, not a difference from a baseline: nothing of an earlier run may remain in the
    // total either.
    EXPECT_EQ(d->mRequestsAsked.total(), 0u);
    EXPECT_FALSE(d->m_bStreamingStarted);
    EXPECT_EQ(d->mIsocIn.mInNTF, inNtf);
    EXPECT_FALSE(d->hasHardwareFailure());
}

TEST_F(StreamStopTest, AStreamBreakStopsAtOnceAndQueuesOneRecovery) {
    RKDevice* d = dev();
    {
        AtDispatch raised;
        d->irqlOnStreamBroken("test");
        EXPECT_FALSE(d->m_bStreamingStarted);
        EXPECT_EQ(d->mBank.rtsFunc(), nullptr);
        // A second report that finds the first recovery queued or in progress must not add
        // another.
        d->irqlOnStreamBroken("again");
    }
    EXPECT_TRUE(log("RKDevice::irqlOnStreamBroken from test"));
    EXPECT_TRUE(log("KernelThreadBank::queueHandleStreamBroken - queued"));
    EXPECT_TRUE(log("KernelThreadBank::queueHandleStreamBroken - already queued or currently processing"));
    // Has to come before the call at passive level below, which writes this very message.
    EXPECT_FALSE(log("below DISPATCH_LEVEL"));
    EXPECT_EQ(d->mBank.streamBrokenState(), 1);
    d->irqlOnStreamBroken("passive");
    EXPECT_TRUE(log("RKDevice::irqlOnStreamBroken() - IRQ Level 0 below DISPATCH_LEVEL"));
}

TEST_F(StreamStopTest, StopAndCloseFilesDropsEveryClientsBlock) {
    RKDevice* d = dev();
    // The test keeps ownership of the block: the file only maps it, and the test frees it at the
    // end with the size it was allocated with.
    auto* block = static_cast<RkClientSM*>(poolAllocZeroed(sizeof(RkClientSM)));
    auto* file = new RKDeviceFile(d, nullptr);
    ASSERT_NE(file->mClientBuffer.map(block, sizeof(RkClientSM), KernelMode), nullptr);
    {
        KeDispatchLock lock(kd(), "test");
        // The file must be in this list for the removal to reach it.
        ASSERT_TRUE(d->mAllFiles->add(file));
        d->stopAndCloseFiles();
    }
    EXPECT_FALSE(d->m_bStreamingStarted);
    // The file object outlives the drop of its mapping, so it can still be asked here;
    // removeAndDelete frees it afterwards.
    EXPECT_FALSE(file->mClientBuffer.mapped());
    {
        KeDispatchLock lock(kd(), "test");
        d->mAllFiles->removeAndDelete(file);
    }
    poolFree(block, sizeof(RkClientSM));
}

}  // namespace
