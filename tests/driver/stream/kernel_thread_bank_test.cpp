// The real-time service thread on the virtual clock: its wakes, the service
// gate, the drain of the counters, the stream-broken recovery and its stop.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/audio_sm.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/debug_sink.h"
#include "platform/kernel/pnp.h"
#include "platform/usb/usb_bus.h"
#include "tests/driver/stream/streaming_fixture.h"

namespace {

struct BankTest : StreamingTest {
    KernelThreadBank& bank() { return dev()->mBank; }
    ULONG frameNow() { return plat::usb::busCurrentFrame(); }
    void runMs(int64_t ms) { plat::clockAdvanceMs(ms); }
    // Every wake so far has been served.
    void settle() { plat::clockSettle(); }
    void wake() {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        bank().signal();
        KeLowerIrql(old);
        settle();
    }
    LONG counter(volatile LONG& c) { return __atomic_load_n(&c, __ATOMIC_ACQUIRE); }
    // Positions in the log of each fragment, in order of appearance.
    std::vector<std::string> logLinesWith(const std::vector<std::string>& fragments) {
        std::vector<std::string> found;
        for (const std::string& line : plat::debugSink().lines())
            for (const std::string& f : fragments)
                if (line.find(f) != std::string::npos) found.push_back(f);
        return found;
    }
};

}  // namespace

TEST_F(BankTest, TheThreadRunsFromSetUpAtItsPriority) {
    plugStarted("PROD_V24_P01", true);
    EXPECT_TRUE(bank().threadRuns());
    EXPECT_TRUE(log("KernelThreadBank::Thread::run"));
    EXPECT_TRUE(log("enter KernelThreadBank::Thread::loop()"));
    machine->unplug(port);
    EXPECT_TRUE(log("exit KernelThreadBank::Thread::loop()"));
}

// Two wakes in one USB frame: the isochronous service functions pass the
// gate once and the bulk one on each wake; both wakes drain the counters.
TEST_F(BankTest, OnePassPerFrameUnlessForcedWhileEveryWakeDrains) {
    struct Case {
        RtsServiceFunction function;
        bool secondPasses;
    };
    for (const Case& c : {Case{rtsServiceIsocOutIsocIn, false}, Case{rtsServiceIsocIn, false},
                          Case{rtsServiceBulkOutBulkIn, true}}) {
        SCOPED_TRACE(c.secondPasses);
        plugStarted("PROD_V24_P01", true);
        startStreaming();
        ASSERT_TRUE(dev()->isStreaming());
        settle();
        bank().setRtsFunc(c.function);
        // Its re-issue is not late and finds no keep-alive pipe: no side effect.
        dev()->mKeepAlive.mKeepAliveNTF = frameNow() + 1000;
        // A passing gate attaches waiting clients: it clears mAttachPending.
        dev()->mAttachPending = 1;
        InterlockedIncrement(&bank().mKeepAliveCount);
        wake();
        EXPECT_EQ(dev()->mAttachPending, 0);
        EXPECT_EQ(counter(bank().mKeepAliveCount), 0);
        EXPECT_EQ(dev()->mRtsLastFrame, frameNow());
        dev()->mAttachPending = 1;
        InterlockedIncrement(&bank().mKeepAliveCount);
        wake();
        EXPECT_EQ(dev()->mAttachPending, c.secondPasses ? 0 : 1);
        EXPECT_EQ(counter(bank().mKeepAliveCount), 0);
        stopStreaming();
        machine->unplug(port);
        machine->unloadDriver();
        plat::debugSink().clear();
    }
}

// The gate's refusals: no stream, no current frame, a hardware failure
// (which also removes the service function).
TEST_F(BankTest, TheGateRefusesWithoutStreamFrameOrHealthyDevice) {
    plugStarted("PROD_V24_P01", true);
    AudioSM* ring = nullptr;
    EXPECT_FALSE(dev()->rtsPrepareService(&ring, true));
    EXPECT_TRUE(log("RKDevice::rtsPrepareService streaming not started or suspended"));

    startStreaming();
    settle();
    KeDispatchLock lock(kd(), "test");
    auto query = kd()->m_cBusInterface0.QueryBusTime;
    kd()->m_cBusInterface0.QueryBusTime = nullptr;
    dev()->mAttachPending = 1;
    EXPECT_FALSE(dev()->rtsPrepareService(&ring, true));
    EXPECT_TRUE(log("RKDevice::rtsPrepareService mRtsCurrentFrame is -1"));
    EXPECT_EQ(dev()->mAttachPending, 1);
    kd()->m_cBusInterface0.QueryBusTime = query;

    EXPECT_TRUE(dev()->rtsPrepareService(&ring, true));
    EXPECT_EQ(ring, kd()->m_pDriverSM->inputRing());
    EXPECT_FALSE(dev()->rtsPrepareService(&ring, false));

    ASSERT_NE(bank().rtsFunc(), nullptr);
    dev()->onHardwareDeviceFailure(STATUS_UNSUCCESSFUL);
    EXPECT_FALSE(dev()->rtsPrepareService(&ring, true));
    EXPECT_TRUE(log("RKDevice::rtsPrepareService mbDeviceHardwareFailure"));
    EXPECT_EQ(bank().rtsFunc(), nullptr);
}

// The counters drain in their order, each completely, one re-issue per count.
TEST_F(BankTest, TheCountersDrainInOrderOneReissueEach) {
    plugStarted("PROD_V24_P01", true);
    startStreaming();
    settle();
    {
        // The late re-issues post a restart; the work thread runs it after.
        KeDispatchLock lock(kd(), "test");
        RKDevice* d = dev();
        d->mBank.setRtsFunc(nullptr);
        const ULONG past = frameNow() - 100;
        d->mKeepAlive.mKeepAliveNTF = d->mFeedback.mFeedbackNTF = d->mIsocIn.mInNTF = past;
        d->mIsocOut.mOutNTF = past;
        plat::debugSink().clear();
        InterlockedExchange(&d->mBank.mBulkOutCount, 1);
        InterlockedExchange(&d->mBank.mBulkInCount, 1);
        InterlockedExchange(&d->mBank.mOutCount, 1);
        InterlockedExchange(&d->mBank.mInCount, 3);
        InterlockedExchange(&d->mBank.mFeedbackCount, 1);
        InterlockedExchange(&d->mBank.mKeepAliveCount, 2);
        wake();
        const std::vector<std::string> expected = {
            // The first late keep-alive moves its NTF ahead: the second is on time.
            "initNextTransactionKeepAlive CALLBACK to late", "ISOC FEEDBACK CALLBACK to late",
            "initNextTransactionIn to late",
            "initNextTransactionIn to late",                 "initNextTransactionIn to late",
            "initNextTransactionOut to late",                "RKDevice::bulkAudioIn is not available",
            "RKDevice::bulkAudioOut is not available"};
        EXPECT_EQ(logLinesWith({"initNextTransactionKeepAlive CALLBACK to late", "ISOC FEEDBACK CALLBACK to late",
                                "initNextTransactionIn to late", "initNextTransactionOut to late",
                                "RKDevice::bulkAudioIn is not available", "RKDevice::bulkAudioOut is not available"}),
                  expected);
        for (volatile LONG* c : {&d->mBank.mKeepAliveCount, &d->mBank.mFeedbackCount, &d->mBank.mInCount,
                                 &d->mBank.mOutCount, &d->mBank.mBulkInCount, &d->mBank.mBulkOutCount})
            EXPECT_EQ(counter(*c), 0);
    }
    settle();
}

TEST_F(BankTest, CountersAreZeroedWhenAServiceFunctionIsInstalledOrRemoved) {
    plugStarted("PROD_V24_P01", true);
    for (RtsServiceFunction f : {rtsServiceIsocIn, static_cast<RtsServiceFunction>(nullptr)}) {
        for (volatile LONG* c : {&bank().mKeepAliveCount, &bank().mFeedbackCount, &bank().mInCount,
                                 &bank().mOutCount, &bank().mBulkInCount, &bank().mBulkOutCount})
            InterlockedExchange(c, 4);
        bank().setRtsFunc(f);
        EXPECT_EQ(bank().rtsFunc(), f);
        for (volatile LONG* c : {&bank().mKeepAliveCount, &bank().mFeedbackCount, &bank().mInCount,
                                 &bank().mOutCount, &bank().mBulkInCount, &bank().mBulkOutCount})
            EXPECT_EQ(counter(*c), 0);
    }
}

// With the callback-based switch set a wake only logs; the next stream
// start that is thread-based clears it again.
TEST_F(BankTest, TheCallbackSwitchStopsPassesUntilTheNextThreadBasedStart) {
    plugStarted("PROD_V24_P01", true);
    startStreaming();
    settle();
    bank().disableThreadFunc();
    InterlockedIncrement(&bank().mKeepAliveCount);
    wake();
    EXPECT_TRUE(log("pBank->mbDisableThreadFunc"));
    EXPECT_EQ(counter(bank().mKeepAliveCount), 1);
    stopStreaming();
    startStreaming();
    ASSERT_EQ(dev()->mProcessingMode, ProcessingMode::IsocInIsocOut);
    EXPECT_FALSE(bank().threadFuncDisabled());
    runMs(100);
    EXPECT_GE(device->iso().stats(sim::IsoRole::AudioIn).packets, 8u * 80);
    EXPECT_FALSE(log("no free-irp"));
    stopStreaming();
}

// The recovery is queued once, waits for the dispatch mutex, runs once under
// it and tells the clients.
TEST_F(BankTest, AStreamBrokenRequestIsQueuedOnceAndRunsUnderTheLock) {
    plugStarted("PROD_V24_P01", true);
    startStreaming();
    settle();
    {
        KeDispatchLock lock(kd(), "test");
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        dev()->irqlOnStreamBroken("test");
        dev()->irqlOnStreamBroken("test");
        KeLowerIrql(old);
        settle();
        EXPECT_EQ(plat::debugSink().count("KernelThreadBank::queueHandleStreamBroken - queued"), 1u);
        EXPECT_TRUE(log("KernelThreadBank::queueHandleStreamBroken - already queued or currently processing"));
        EXPECT_TRUE(log("KernelThreadBank::doHandleStreamBroken - processing"));
        EXPECT_FALSE(log("...locked"));
        EXPECT_EQ(bank().streamBrokenState(), 1);
    }
    // The recovery's stop waits for the requests in flight.
    runMs(1500);
    EXPECT_EQ(plat::debugSink().count("KernelThreadBank::doHandleStreamBroken - processing"), 1u);
    EXPECT_TRUE(log("KernelThreadBank::doHandleStreamBroken - ...locked"));
    EXPECT_TRUE(log("******************** EXIT m_cKernelDevice.dispatchHandleStreamBroken()"));
    EXPECT_TRUE(log("RKDevice::stcNotify what:2 value:0"));
    EXPECT_EQ(bank().streamBrokenState(), 0);
}

// A stop, holding the dispatch mutex as the Plug and Play stop does, while
// a recovery waits for that mutex: the thread gives the recovery up and
// ends, the stop finishes; a start afterwards brings the thread and
// thread-mode streaming back.
TEST_F(BankTest, StopWithAQueuedRecoveryFinishesAndAStartBringsTheThreadBack) {
    plugStarted("PROD_V24_P01", true);
    startStreaming();
    settle();
    {
        KeDispatchLock lock(kd(), "test");
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        dev()->irqlOnStreamBroken("test");
        KeLowerIrql(old);
        settle();
        ASSERT_TRUE(log("KernelThreadBank::doHandleStreamBroken - processing"));
        dev()->stopServiceThread();
        EXPECT_TRUE(log("KernelThreadBank::doHandleStreamBroken - stopped before the lock: recovery dropped"));
        EXPECT_TRUE(log("exit KernelThreadBank::Thread::loop()"));
        EXPECT_FALSE(bank().threadRuns());
    }
    EXPECT_FALSE(log("ENTER m_cKernelDevice.dispatchHandleStreamBroken"));
    // A started device refuses QUERY_STOP: STOP is sent directly.
    EXPECT_EQ(plat::pnpSendIrp(node, IRP_MN_STOP_DEVICE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(plat::pnpSendIrp(node, IRP_MN_START_DEVICE, nullptr), STATUS_SUCCESS);
    EXPECT_TRUE(bank().threadRuns());
    plat::debugSink().clear();
    startStreaming();
    ASSERT_EQ(dev()->mProcessingMode, ProcessingMode::IsocInIsocOut);
    const auto before = device->iso().stats(sim::IsoRole::AudioIn).packets;
    runMs(100);
    EXPECT_GE(device->iso().stats(sim::IsoRole::AudioIn).packets - before, 8u * 80);
    EXPECT_FALSE(log("ENTER m_cKernelDevice.dispatchHandleStreamBroken"));
    stopStreaming();
}

// Completions on other processors count and signal while the thread
// drains: once they are done and the thread has settled, nothing is left
// counted (no wake was lost).
TEST_F(BankTest, CompletionsOnOtherThreadsLoseNoWake) {
    plugStarted("PROD_V24_P01", true);
    // Not streaming: every re-issue returns at once, so only the counts matter.
    constexpr int kThreads = 4;
    constexpr int kEach = 20000;
    std::vector<std::thread> threads;
    KernelThreadBank* b = &bank();
    for (int t = 0; t < kThreads; ++t) {
        threads.push_back(plat::clockThread([b, t] {
            volatile LONG* counters[] = {&b->mKeepAliveCount, &b->mFeedbackCount, &b->mInCount, &b->mOutCount};
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            for (int i = 0; i < kEach; ++i) {
                InterlockedIncrement(counters[(t + i) % 4]);
                b->signal();
            }
            KeLowerIrql(old);
        }));
    }
    for (std::thread& t : threads) {
        plat::IdleScope idle;
        t.join();
    }
    settle();
    for (volatile LONG* c : {&b->mKeepAliveCount, &b->mFeedbackCount, &b->mInCount, &b->mOutCount})
        EXPECT_EQ(counter(*c), 0);
}

// The output-only mode's first requests all go out in the stream start's
// frame: each is filled and advances the input ring, not only the first;
// later requests pass the gate once a frame again.
TEST_F(BankTest, EveryInitialOutputOnlyRequestIsFilled) {
    plugStarted("PROD_V21_BREVANT", false);
    startStreaming();
    RKDevice* d = dev();
    ASSERT_EQ(d->mProcessingMode, ProcessingMode::IsocOut);
    ASSERT_EQ(d->mRequestsAsked.of(IsocRequestKind::OutPure), 3u);
    const ULONG perRequest = d->getStreamFormat().Frequency / 1000 * d->mMsPerRequest;
    EXPECT_GE(d->mRtsOutPos, 3 * perRequest - 3);
    EXPECT_EQ(kd()->m_pDriverSM->inputRing()->writePosition(), d->mRtsOutPos);
    EXPECT_EQ(d->mForceInitialOutputService, 0);
    runMs(100);
    EXPECT_EQ(kd()->m_pDriverSM->inputRing()->writePosition(), d->mRtsOutPos);
    EXPECT_FALSE(log("no free-irp"));
    stopStreaming();
}
