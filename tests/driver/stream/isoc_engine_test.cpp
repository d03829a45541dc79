// The isochronous engine against a simulated interface on the virtual
// clock: requests at their frames, the URBs they carry, the completions'
// status policies, lateness, feedback errors, the frame counter's wrap,
// allocation while streaming and removal mid-stream.
#include <gtest/gtest.h>

#include "platform/kernel/pool.h"
#include "tests/driver/stream/isoc_engine_fixture.h"
#include "tests/support/dispatch_allocations.h"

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
    EXPECT_FALSE(log("rtsIsocInput is not available"));
    EXPECT_FALSE(log("rtsProcessIsocOutDirect is not available"));
    // Every completed input request is delivered into the input ring.
    const uint32_t delivered = dev()->mpDriverSM->inputRing()->writePosition();
    EXPECT_NEAR(static_cast<double>(delivered), static_cast<double>(in.frames), 5.0 * format().Frequency / 1000);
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

TEST_F(IsocEngineTest, UrbsCarryTheirKindsFlagsFramesOffsetsAndLengths) {
    struct Case {
        const char* product;
        bool hs;
        bool input;  // the input pool's first request, else the output pool's
        ProcessingMode mode;
        ULONG packets;
    } cases[] = {
        {"PROD_V24_P01", true, true, ProcessingMode::IsocInIsocOut, 40},    // 5 ms of microframes
        {"PROD_V24_P01", true, false, ProcessingMode::IsocInIsocOut, 40},   // filled later in place
        {"PROD_V24_P01", false, true, ProcessingMode::IsocInIsocOutCallback, 5},
        {"PROD_V24_P01", false, false, ProcessingMode::IsocInIsocOutCallback, 5},
        {"PROD_V21_BREVANT", false, false, ProcessingMode::IsocOut, 5},     // filled at submission
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.product << (c.hs ? " hs " : " fs ") << (c.input ? "in" : "out"));
        plugStarted(c.product, c.hs);
        const ULONG now = kd()->getCurrentFrame();
        startStreaming();
        RKDevice* d = dev();
        ASSERT_EQ(d->mProcessingMode, c.mode);
        const ULONG first = d->mRequestsAsked.firstStartFrame[static_cast<int>(
            c.input ? IsocRequestKind::In
                    : c.mode == ProcessingMode::IsocOut
                          ? IsocRequestKind::OutPure
                          : c.mode == ProcessingMode::IsocInIsocOut ? IsocRequestKind::Out : IsocRequestKind::OutCallbackBased)];
        EXPECT_GE(first, now + 4);
        RKIsocRB& slot = (c.input ? d->mIsocIn.mInPool : d->mIsocOut.mOutPool).slot(0);
        const _URB_ISOCH_TRANSFER& t = slot.isoUrb();
        EXPECT_EQ(t.Hdr.Function, URB_FUNCTION_ISOCH_TRANSFER);
        EXPECT_EQ(t.Hdr.Length, 152u + 12 * c.packets);
        EXPECT_EQ(t.TransferFlags, c.input ? 3u : 0u);
        EXPECT_EQ(t.StartFrame, first);
        EXPECT_EQ(t.NumberOfPackets, c.packets);
        EXPECT_EQ(t.TransferBuffer, slot.buffer());
        EXPECT_FALSE(slot.done());
        USBPipe* pipe = c.input ? d->mIsocIn.m_pcInPipeIsoc : d->mIsocOut.m_pcOutPipe;
        EXPECT_EQ(t.PipeHandle, pipe->handle());
        // The next request of the stream starts where this one ends.
        EXPECT_EQ((c.input ? d->mIsocIn.mInPool : d->mIsocOut.mOutPool).slot(1).startFrame(), first + 5);
        ULONG offset = 0;
        RKFramePatternObserver pattern = d->mFramePattern;
        pattern.InitFramePattern(format().Frequency, d->mDeviceData.mIns.mBytesPerSample, d->mDeviceData.mIns.mHWChannels,
                                 d->mDeviceData.mOuts.mBytesPerSample, d->mDeviceData.mOuts.mHWChannels, c.hs,
                                 d->deviceId());
        for (ULONG i = 0; i < c.packets; ++i) {
            EXPECT_EQ(t.IsoPacket[i].Offset, offset) << i;
            ULONG length = ULONG{pipe->maxPacketSize()} * pipe->transactions();
            if (!c.input) {
                OutPacketRecord r;
                pattern.nextOutPacket(&r);
                length = r.frames * r.frameBytes;
            }
            offset += c.input ? length : t.IsoPacket[i].Length;
            if (!c.input) {
                EXPECT_EQ(t.IsoPacket[i].Length, length) << i;
            }
        }
        EXPECT_EQ(t.TransferBufferLength, offset);
        stopStreaming();
        machine->unplug(port);
        machine->unloadDriver();
        plat::debugSink().clear();
    }
}

// The completion routines by status class, on a slot of a running
// thread-mode stream. Each case runs on a fresh device: a hardware failure
// stays recorded.
TEST_F(IsocEngineTest, CompletionStatusesDecideWhatHappens) {
    enum Routine { Read, Write };
    struct Case {
        const char* what;
        Routine routine;
        NTSTATUS status;
        USBD_STATUS packetStatus;
        bool failed;            // a hardware failure is recorded
        NTSTATUS failure;
        bool stopped;           // the stream is no longer marked running
        LONG counted;           // the bank's counter of the stream moved by this
        const char* work;       // the work code that runs, or null
        bool deadSelf;          // the kernel device no longer points at itself
    } cases[] = {
        {"read done", Read, STATUS_SUCCESS, USBD_STATUS_SUCCESS, false, 0, false, 1, nullptr, false},
        {"read with a packet error", Read, STATUS_UNSUCCESSFUL, USBD_STATUS_CRC, false, 0, false, 1, nullptr, false},
        {"read, device gone", Read, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_SUCCESS, true,
         STATUS_DEVICE_NOT_CONNECTED, true, 0, "WORK_STOP_STREAM_AFTER_HW_ERROR", false},
        {"read, invalid", Read, STATUS_INVALID_PARAMETER, USBD_STATUS_SUCCESS, true, STATUS_INVALID_PARAMETER, true, 0,
         "WORK_STOP_STREAM_AFTER_HW_ERROR", false},
        {"read, not responding", Read, STATUS_UNSUCCESSFUL, USBD_STATUS_DEV_NOT_RESPONDING, true,
         static_cast<NTSTATUS>(USBD_STATUS_DEV_NOT_RESPONDING), false, 0, nullptr, false},
        {"read of a dead kernel device", Read, STATUS_SUCCESS, USBD_STATUS_SUCCESS, false, 0, false, 0, nullptr, true},
        {"write done", Write, STATUS_SUCCESS, USBD_STATUS_SUCCESS, false, 0, false, 1, nullptr, false},
        {"write cancelled", Write, STATUS_CANCELLED, USBD_STATUS_CANCELED, false, 0, false, 0, nullptr, false},
        {"write, device gone", Write, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_SUCCESS, true,
         STATUS_DEVICE_NOT_CONNECTED, false, 0, nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        plugStarted("PROD_V24_P01", true);
        startStreaming();
        RKDevice* d = dev();
        RKIsocRBPool& pool = c.routine == Read ? d->mIsocIn.mInPool : d->mIsocOut.mOutPool;
        RKIsocRB& slot = pool.slot(pool.count() - 1);
        ASSERT_TRUE(slot.claim(77, 5000, 5));
        ULONG lengths[40] = {};
        ASSERT_TRUE(slot.buildUrb(nullptr, c.routine == Read, 40, lengths, 8));
        slot.isoUrb().IsoPacket[3].Status = c.packetStatus;
        slot.setContext(kd());
        slot.irp()->IoStatus.Status = c.status;
        volatile LONG& counter = c.routine == Read ? d->mBank.mInCount : d->mBank.mOutCount;
        // The service thread keeps its wakes but drains nothing: the count stays to be read.
        d->mBank.disableThreadFunc();
        const LONG before = __atomic_load_n(&counter, __ATOMIC_ACQUIRE);
        if (c.deadSelf) kd()->m_pSelf = nullptr;
        kd()->ioInc();
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        (c.routine == Read ? RKKernelDevice::isocReadComplete : RKKernelDevice::isocWriteComplete)(nullptr, slot.irp(),
                                                                                                   &slot);
        KeLowerIrql(old);
        if (c.deadSelf) {
            // Nothing was touched: not even the reference is given back.
            EXPECT_TRUE(slot.isBusy());
            kd()->m_pSelf = kd();
            kd()->ioDec();
            slot.release();
        }
        EXPECT_FALSE(slot.isBusy());
        EXPECT_EQ(d->hasHardwareFailure(), c.failed);
        if (c.failed) {
            EXPECT_EQ(d->hardwareFailureStatus(), c.failure);
        }
        EXPECT_EQ(d->isStreaming(), !c.stopped);
        EXPECT_EQ(__atomic_load_n(&counter, __ATOMIC_ACQUIRE) - before, c.counted);
        runMs(5);
        if (c.work) {
            EXPECT_TRUE(log(c.work));
        }
        slot.finish();
        machine->unplug(port);
        machine->unloadDriver();
        plat::debugSink().clear();
    }
}

// A stream whose NTF the bus has reached: input, feedback and keep-alive
// give up and restart, output moves on to the current frame + 4.
TEST_F(IsocEngineTest, LatenessOfTheFourStreams) {
    enum Stream { In, Out, Feedback, KeepAlive };
    struct Case {
        Stream stream;
        LONG ntfFromCurrent;
        const char* log;
        LONG ntfAfterFromCurrent;  // where the NTF is left
        bool restart;
        uint32_t requested;        // requests asked for by the re-arm
    } cases[] = {
        {In, 0, "initNextTransactionIn to late current:", 4, true, 0},
        {In, -3, "diff:3", 1, true, 0},
        {In, 2, nullptr, 2 + 5, false, 1},
        {Out, -1, "initNextTransactionOut to late current:", 4 + 5, false, 1},
        {Out, 3, nullptr, 3 + 5, false, 1},
        {Feedback, 0, "ISOC FEEDBACK CALLBACK to late current:", 4, true, 0},
        {KeepAlive, -2, "initNextTransactionKeepAlive CALLBACK to late current:", 4, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.stream << " " << c.ntfFromCurrent);
        plugStarted("PROD_V24_P01", true);
        startStreaming();
        RKDevice* d = dev();
        ULONG* ntf[] = {&d->mIsocIn.mInNTF, &d->mIsocOut.mOutNTF, &d->mFeedback.mFeedbackNTF, &d->mKeepAlive.mKeepAliveNTF};
        IsocRequestKind kinds[] = {IsocRequestKind::In, IsocRequestKind::Out, IsocRequestKind::Feedback,
                                   IsocRequestKind::KeepAlive};
        const uint32_t asked = d->mRequestsAsked.of(kinds[c.stream]);
        plat::debugSink().clear();
        {
            KeDispatchLock lock(kd(), "test");
            // The pools have free slots left: 9 of 10 inputs and 3 of 5 outputs are in flight.
            const ULONG current = kd()->getCurrentFrame();
            *ntf[c.stream] = current + c.ntfFromCurrent;
            void (RKDevice::*rearm[])() = {&RKDevice::initNextTransactionIn, &RKDevice::initNextTransactionOut,
                                           &RKDevice::initNextTransactionFeedback,
                                           &RKDevice::initNextTransactionKeepAlive};
            (d->*rearm[c.stream])();
            EXPECT_EQ(static_cast<LONG>(*ntf[c.stream] - current), c.ntfAfterFromCurrent);
        }
        if (c.log) {
            EXPECT_TRUE(log(c.log));
        }
        EXPECT_EQ(d->mRequestsAsked.of(kinds[c.stream]) - asked, c.requested);
        runMs(2);
        EXPECT_EQ(log("WORK_RESTART_STREAM"), c.restart);
        machine->unplug(port);
        machine->unloadDriver();
    }
}

TEST_F(IsocEngineTest, NoReArmWhenTheFrameReadsAsTheCannotReadValue) {
    plugStarted("PROD_V24_P01", true);
    startStreaming();
    RKDevice* d = dev();
    KeDispatchLock lock(kd(), "test");
    plat::usb::busSetFrameNumber(0xFFFFFFFFu);
    const ULONG ntf = d->mIsocIn.mInNTF;
    const uint32_t asked = d->mRequestsAsked.total();
    d->initNextTransactionIn();
    d->initNextTransactionOut();
    EXPECT_EQ(d->mIsocIn.mInNTF, ntf);
    EXPECT_EQ(d->mRequestsAsked.total(), asked);
    EXPECT_FALSE(log("to late"));
}

// Feedback errors: the 41st breaks the stream; a first lock after the start
// with more than 20 restarts it; a lock with fewer clears the break count.
// The mixed isochronous-output and bulk-input family selects alternate 1 of
// its fixed interfaces and binds their pipes: output and feedback go out,
// and the output follows the device's clock through the feedback.
TEST_F(IsocEngineTest, TheMixedFamilyStreamsOutputAndFeedbackOnTheAlternatesItSelects) {
    plugStarted("PROD_MORLA_KM104", true);
    RKDevice* d = dev();
    USBConfiguration* configuration = d->configurationAt(0);
    ASSERT_NE(configuration, nullptr);
    EXPECT_EQ(d->m_pcOutInterface, configuration->findAlternateSetting(0, 1));
    EXPECT_EQ(d->m_pcInInterface, configuration->findAlternateSetting(1, 1));
    ASSERT_TRUE(d->m_pcOutInterface && d->m_pcInInterface);
    EXPECT_NE(d->m_pcOutInterface->handle(), nullptr);
    EXPECT_NE(d->m_pcInInterface->handle(), nullptr);
    for (USBPipe* pipe : {d->mIsocOut.m_pcOutPipe, d->mFeedback.m_pcInPipeFeedback, d->mBulkIn.m_pcInPipeBulk}) {
        ASSERT_NE(pipe, nullptr);
        EXPECT_NE(pipe->handle(), nullptr) << std::hex << int{pipe->address()};
    }
    device->iso().setWireFrameBytes(sim::IsoRole::AudioOut, d->mDeviceData.mOuts.mFrameBytes);
    device->iso().setDriftPpm(1000);
    startStreaming();
    runMs(2000);
    const sim::IsoEndpointStats feedback = sent(sim::IsoRole::Feedback);
    const sim::IsoEndpointStats out = sent(sim::IsoRole::AudioOut);
    EXPECT_GT(feedback.packets, 1900u);
    EXPECT_EQ(feedback.faults, 0u);
    EXPECT_GT(out.packets, 15000u);
    EXPECT_EQ(out.badPackets, 0u);
    EXPECT_TRUE(d->mFramePattern.locked());
    EXPECT_TRUE(log("FEEDBACK FramePattern Locked"));
    const double ms = static_cast<double>(static_cast<ULONG>(out.lastFrame - out.firstFrame) + 1);
    EXPECT_NEAR(static_cast<double>(out.frames) / ms, format().Frequency * 1.001 / 1000, 0.01) << format().Frequency;
    stopStreaming();
    EXPECT_EQ(busy(), 0);
}

// This product's formats are the channel counts its firmware reports.
// Without them its format search finds no alternate, so alternate 0 of both
// fixed interfaces is selected: the pipes of alternate 1 are left unbound
// and no request goes out on a pipe the stack never opened. With them,
// alternate 1 of both is selected and its pipes stream.
TEST_F(IsocEngineTest, OnlyThePipesOfSelectedAlternatesAreBound) {
    for (const bool counts : {false, true}) {
        SCOPED_TRACE(counts ? "firmware reports 4 and 4 channels" : "no firmware counts");
        auto simulated = sim::makeProductInterface("PROD_V32_P01", true);
        if (!counts) simulated->setClassVendorHandler(nullptr);  // its firmware answers nothing
        if (counts)
            simulated->setClassVendorHandler([](const USB_SETUP_PACKET& s, uint8_t* data, ULONG length) {
                if (s.bRequest != VENDOR_REQ_FIRMWARE_INFO || length != 5)
                    return plat::usb::ControlResult{USBD_STATUS_HALTED, 0, false};
                memset(data, 0, length);
                data[3] = data[4] = 2;  // output and input pairs
                return plat::usb::ControlResult{USBD_STATUS_SUCCESS, length, false};
            });
        plugInterface(simulated);
        ASSERT_TRUE(started());
        RKDevice* d = dev();
        EXPECT_EQ(log("pipe 01 is not on a selected alternate: not bound"), !counts);
        EXPECT_EQ(log("pipe 85 is not on a selected alternate: not bound"), !counts);
        for (USBPipe* pipe : {d->mIsocOut.m_pcOutPipe, d->mFeedback.m_pcInPipeFeedback, d->mBulkIn.m_pcInPipeBulk}) {
            EXPECT_EQ(pipe != nullptr, counts);
            if (pipe) {
                EXPECT_NE(pipe->handle(), nullptr);
            }
        }
        startStreaming();
        EXPECT_EQ(d->mProcessingMode, counts ? ProcessingMode::IsocOutBulkIn : ProcessingMode::None);
        EXPECT_EQ(d->isStreaming(), counts);
        runMs(1000);
        EXPECT_FALSE(d->hasHardwareFailure());
        EXPECT_EQ(d->mFramePattern.locked(), counts);
        EXPECT_EQ(sent(sim::IsoRole::Feedback).packets > 900, counts);
        stopStreaming();
        EXPECT_EQ(busy(), 0);
        machine->unplug(port);
        machine->unloadDriver();
        plat::debugSink().clear();
    }
}

TEST_F(IsocEngineTest, FeedbackErrorsBreakOrRestartTheStream) {
    struct Case {
        ULONG errors;
        bool lock;
        const char* log;
        bool stillStreaming;
        bool restart;
    } cases[] = {
        {40, false, nullptr, true, false},
        {41, false, "RKDevice::irqlOnStreamBroken from isocReadCompleteFeedback-ISOC_FEEDBACK_MAX_ERR", false, false},
        {21, true, "out of sync during start 21 errors", true, true},
        {20, true, nullptr, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.errors);
        plugStarted("PROD_MORLA_KM104", true);
        startStreaming();
        RKDevice* d = dev();
        ASSERT_TRUE(d->mFeedback.m_pcInPipeFeedback);
        ASSERT_EQ(d->mFeedback.m_pcInPipeFeedback->interval(), 4);
        FeedbackValues v{};
        const uint32_t fpms = d->mFramePattern.framesPerMs();
        v.count = c.lock ? 40 : 1;
        for (uint32_t i = 0; i < v.count; ++i) v.values[i] = c.lock ? fpms | fpms << 8 : 0;
        d->mFeedback.mFeedbackErrors = c.errors;
        d->mStreamBrokenCount = 3;
        d->mBank.disableThreadFunc();
        const LONG counted = __atomic_load_n(&d->mBank.mFeedbackCount, __ATOMIC_ACQUIRE);
        plat::debugSink().clear();
        {
            // The work thread runs a posted restart under the dispatch mutex:
            // held here, the state the completion left is read before the
            // restart starts the stream again.
            KeDispatchLock lock(kd(), "test");
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            d->isocReadCompleteFeedback(v);
            KeLowerIrql(old);
            if (c.log) {
                EXPECT_TRUE(log(c.log));
            }
            EXPECT_EQ(d->isStreaming(), c.stillStreaming);
            if (c.lock) {
                EXPECT_EQ(d->mFeedback.mFeedbackErrors, 0u);
                EXPECT_EQ(d->mFeedbackStartPhase, 0);
                EXPECT_EQ(d->mStreamBrokenCount, c.restart ? 3u : 0u);
            }
            if (c.stillStreaming) {
                EXPECT_EQ(__atomic_load_n(&d->mBank.mFeedbackCount, __ATOMIC_ACQUIRE) - counted, 1);
            }
        }
        runMs(2);
        EXPECT_EQ(log("WORK_RESTART_STREAM"), c.restart);
        machine->unplug(port);
        machine->unloadDriver();
    }
}

// A feedback completion reads each packet's value; a packet that did not
// deliver one (wrong length, error status) is rejected, and a wrong length
// counts as a feedback error.
TEST_F(IsocEngineTest, FeedbackCompletionDeliversRejectedPacketsAsRejected) {
    plugStarted("PROD_MORLA_KM104", true);
    startStreaming();
    RKDevice* d = dev();
    // The stream's own feedback requests are in flight: no pass re-issues
    // into the slot this test completes before it is looked at.
    d->mBank.holdPasses();
    RKIsocRB* slot = d->mFeedback.mFeedbackPool.takeWithUrb(900, 3000, 3, 3, 64);
    ASSERT_TRUE(slot);
    auto* b = static_cast<uint8_t*>(slot->buffer());
    const uint8_t fpms = static_cast<uint8_t>(d->mFramePattern.framesPerMs());
    // An earlier request's good value stays in the buffer of the rejected packets.
    for (ULONG i = 0; i < 3; ++i) b[i * 64] = fpms;
    _URB_ISOCH_TRANSFER& t = slot->isoUrb();
    t.IsoPacket[0].Length = 3;
    t.IsoPacket[1].Length = 4;
    t.IsoPacket[2].Length = 3;
    t.IsoPacket[2].Status = USBD_STATUS_CRC;
    slot->setContext(kd());
    slot->irp()->IoStatus.Status = STATUS_SUCCESS;
    d->mFeedback.mFeedbackErrors = 0;
    kd()->ioInc();
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    RKKernelDevice::isocReadFeedbackComplete(nullptr, slot->irp(), slot);
    KeLowerIrql(old);
    EXPECT_EQ(d->mFeedback.mFeedbackErrors, 1u);
    // The last value was rejected: its millisecond waits for a repair.
    EXPECT_EQ(d->mFramePattern.feedbackPositionToFix(), 16);
    EXPECT_EQ(d->mFramePattern.current(8), d->mFramePattern.nominal(8));
    EXPECT_TRUE(log("FEEDBACK FramePattern") || !d->mFramePattern.locked());
    EXPECT_FALSE(slot->isBusy());
    EXPECT_EQ(slot->sequence(), 0u);
    EXPECT_TRUE(slot->done());
    d->mBank.releasePasses();
}

TEST_F(IsocEngineTest, StreamsAcrossTheFrameCounterWrap) {
    plugStarted("PROD_V24_P01", false);
    plat::usb::busSetFrameNumber(0xFFFFFFFFu - 100);
    startStreaming();
    runMs(300);
    const sim::IsoEndpointStats in = sent(sim::IsoRole::AudioIn);
    EXPECT_GE(in.packets, 280u);
    EXPECT_LT(in.lastFrame, 0x1000u);
    EXPECT_TRUE(dev()->isStreaming());
    EXPECT_FALSE(log("to late"));
    EXPECT_FALSE(log("no free-irp"));
    // The completion that met frame 0xFFFFFFFF re-armed nothing: one input
    // request fewer in flight, the others stream on.
    EXPECT_GE(busy(), 3 + 8);
    stopStreaming();
}

TEST_F(IsocEngineTest, StreamingAllocatesNothing) {
    plugStarted("PROD_V24_P01", false);
    startStreaming();
    runMs(50);
    const size_t pool = plat::poolTotalAllocations();
    const uint64_t heap = testing_support::dispatchLevelAllocations();
    runMs(500);
    EXPECT_GE(sent(sim::IsoRole::AudioIn).packets, 500u);
    EXPECT_EQ(plat::poolTotalAllocations() - pool, 0u);
    EXPECT_EQ(testing_support::dispatchLevelAllocations() - heap, 0u);
    stopStreaming();
}

// Thread mode: the completions count, the service thread finishes the
// requests and re-arms the counted ones, and the stream keeps going.
TEST_F(IsocEngineTest, ThreadModeCompletionsAreReArmedByTheServiceThread) {
    plugStarted("PROD_V24_P01", true);
    startStreaming();
    ASSERT_EQ(dev()->mProcessingMode, ProcessingMode::IsocInIsocOut);
    runMs(200);
    EXPECT_GE(sent(sim::IsoRole::AudioIn).packets, 8u * 180);
    EXPECT_GE(sent(sim::IsoRole::AudioOut).packets, 8u * 180);
    EXPECT_FALSE(log("no free-irp"));
    EXPECT_FALSE(log("to late"));
    stopStreaming();
}

TEST_F(IsocEngineTest, ADisconnectMidStreamEndsItWithThePoolBalanced) {
    for (bool hs : {false, true}) {
        SCOPED_TRACE(hs);
        plugStarted("PROD_V24_P01", hs);
        startStreaming();
        runMs(30);
        machine->unplug(port);
        const uint64_t sentBefore = sent(sim::IsoRole::AudioIn).packets;
        runMs(30);
        // Every request in flight came back as not connected; none went out again.
        EXPECT_EQ(plat::usb::busPendingTransfers(port), 0);
        EXPECT_EQ(sent(sim::IsoRole::AudioIn).packets, sentBefore);
        EXPECT_FALSE(log("no free-irp"));
        machine->unloadDriver();
        // The fixture checks at teardown that the pool is balanced.
    }
}

TEST_F(IsocEngineTest, ADeviceThatStopsRespondingIsMarkedFailed) {
    plugStarted("PROD_V24_P01", false);
    startStreaming();
    runMs(20);
    device->iso().addFault({sim::IsoRole::AudioIn, sim::IsoFaultKind::StopResponding});
    // Nine requests of 5 ms are in flight: the first that fails ends some 45 ms on.
    runMs(100);
    EXPECT_TRUE(dev()->hasHardwareFailure());
    EXPECT_EQ(dev()->hardwareFailureStatus(), static_cast<NTSTATUS>(USBD_STATUS_DEV_NOT_RESPONDING));
    stopStreaming();
    EXPECT_EQ(busy(), 0);
}

TEST_F(IsocEngineTest, NoFreeSlotRestartsAndARefusedSubmissionGivesItsSlotBack) {
    plugStarted("PROD_V24_P01", true);
    startStreaming();
    RKDevice* d = dev();
    {
        KeDispatchLock lock(kd(), "test");
        d->requestIsocIn();  // the tenth slot
        EXPECT_FALSE(log("no free-irp"));
        d->requestIsocIn();
        EXPECT_TRUE(log("RKDevice::requestIsocIn() no free-irp found"));
    }
    runMs(2);
    EXPECT_TRUE(log("WORK_RESTART_STREAM"));
    machine->unplug(port);
    machine->unloadDriver();

    plugStarted("PROD_V24_P01", true);
    startStreaming();
    d = dev();
    {
        KeDispatchLock lock(kd(), "test");
        USBD_PIPE_HANDLE real = d->mIsocIn.m_pcInPipeIsoc->handle();
        d->mIsocIn.m_pcInPipeIsoc->setHandle(reinterpret_cast<USBD_PIPE_HANDLE>(0x77));
        d->requestIsocIn();
        d->mIsocIn.m_pcInPipeIsoc->setHandle(real);
    }
    RKIsocRB& slot = d->mIsocIn.mInPool.slot(9);
    EXPECT_FALSE(slot.isBusy());
    EXPECT_EQ(slot.sequence(), 0u);
    EXPECT_TRUE(slot.done());
    // The stack refused it as invalid: the device is taken for failed.
    EXPECT_TRUE(d->hasHardwareFailure());
}

TEST_F(IsocEngineTest, AKeepAliveRequestThatCannotFitAFullSpeedSlotStopsTheStream) {
    plugStarted("PROD_V24_P01", false);
    startStreaming();
    RKDevice* d = dev();
    {
        KeDispatchLock lock(kd(), "test");
        d->mKeepAlive.m_pcOutPipeKeepAlive = d->mIsocOut.m_pcOutPipe;
        d->requestIOKeepAlive();
        d->mKeepAlive.m_pcOutPipeKeepAlive = nullptr;
    }
    EXPECT_TRUE(log("RKDevice::requestIOKeepAlive - 40 packets of 160 bytes do not fit a slot of 5 packets"));
    EXPECT_FALSE(d->isStreaming());
    EXPECT_EQ(d->mRequestsAsked.of(IsocRequestKind::KeepAlive), 0u);
}

TEST_F(IsocEngineTest, AnUnlistedRateOrAMissingPipeStartsNothingForIt) {
    plugStarted("PROD_V24_P01", true);
    RKDevice* d = dev();
    {
        KeDispatchLock lock(kd(), "test");
        d->getStreamFormat().Frequency = 8000;
        d->startStream();
    }
    EXPECT_TRUE(log("ALERT RKDevice::startStream - no isochronous transfer size for 8000 Hz: stream not started"));
    EXPECT_FALSE(d->isStreaming());
    EXPECT_EQ(busy(), 0);
    {
        KeDispatchLock lock(kd(), "test");
        d->getStreamFormat().Frequency = 48000;
        d->mIsocIn.m_pcInPipeIsoc = nullptr;
        d->startStream();
    }
    EXPECT_TRUE(log("input channels without an input pipe: no input issued"));
    EXPECT_EQ(d->mProcessingMode, ProcessingMode::IsocOut);
    EXPECT_EQ(d->mIsocIn.mInPool.countPending(), 0);
    stopStreaming();
}

}  // namespace
