// The library's device object in a real user process against the driver's
// device on a machine with a simulated interface.
#include <gtest/gtest.h>

#include <thread>

#include "common/control_interface.h"
#include "driver/descriptors/usb_pipe.h"
#include "sim/products.h"
#include "tests/support/plugged_machine.h"
#include "tests/support/user_process.h"

namespace {

using testing_support::UserProcess;

struct RKWinDeviceTest : testing_support::PluggedMachine {
    // Set by a fixture's constructor: the catalogue product plugged instead
    // of the default interface.
    const char* product = nullptr;

    void SetUp() override {
        PluggedMachine::SetUp();
        if (product) {
            sim::SimProduct p;
            ASSERT_TRUE(sim::makeSimProduct(product, true, p));
            plug(std::make_shared<sim::SimInterface>(p.identity, p.descriptors));
        } else {
            plug(sim::makeDefaultInterface());
        }
    }
};

TEST_F(RKWinDeviceTest, OpenReadsTheIdentityMapsTheDriverBlockAndCloseEndsEverything) {
    UserProcess p(socket, {"asio-identity"});
    p.wait();
    EXPECT_EQ(p.value("open"), "1") << p.output();
    EXPECT_EQ(p.value("mapped"), "1");
    EXPECT_EQ(p.value("notify-thread"), "1");
    EXPECT_NE(p.value("ids"), "0:0");
    EXPECT_NE(p.value("driver-version"), "0");
    EXPECT_EQ(p.value("streaming-before"), "0");  // open leaves the streaming handle closed
    EXPECT_EQ(p.value("handles"), "1");
    EXPECT_EQ(p.value("handles-again"), "1");
    EXPECT_EQ(p.value("interrupt-null"), "-998");
    EXPECT_EQ(p.value("after-close"), "0 0 0");
    EXPECT_EQ(p.value("interrupt-closed"), "-1000");
    EXPECT_EQ(p.value("avail-closed"), "0");
    // On the root hub: no hub between the device and the root, no extra latency.
    EXPECT_EQ(p.value("hubs"), "0");
    EXPECT_EQ(p.value("extra-latency-1000"), "0");
}

TEST_F(RKWinDeviceTest, AvailableFramesAndTheRingBehindCorrection) {
    UserProcess p(socket, {"asio-rings"});
    p.wait();
    ASSERT_EQ(p.value("open"), "1") << p.output();
    EXPECT_EQ(p.value("avail-unplaced"), "0");
    uint32_t maxFrames = std::stoul(p.value("max-frames"));
    ASSERT_GT(maxFrames, 0u);
    // One ring forward for the reader and the output ring alike.
    EXPECT_EQ(p.value("avail-behind"), "5");
    EXPECT_EQ(p.value("moved"), std::to_string(maxFrames));
    EXPECT_EQ(p.value("output-moved"), std::to_string(maxFrames));
    EXPECT_EQ(plat::debugSink().count("ASIO availableFrames > uMaxFrames\n"), 1u);
    EXPECT_EQ(p.value("avail-ring"), std::to_string(maxFrames));
}

TEST_F(RKWinDeviceTest, RingGeometryMismatchGivesSilenceAndSkipsTheWrite) {
    UserProcess p(socket, {"asio-rings"});
    p.wait();
    ASSERT_EQ(p.value("open"), "1") << p.output();
    EXPECT_EQ(p.value("read-advanced"), "64");
    EXPECT_EQ(p.value("mismatch-silent"), "1");
    EXPECT_EQ(p.value("mismatch-position"), "0");
    EXPECT_EQ(p.value("too-many-position"), "0");
    // A device without inputs reads nothing but keeps the stream's pace.
    EXPECT_EQ(p.value("no-inputs-position"), "64");
    EXPECT_EQ(p.value("write-ok"), "1");
    EXPECT_EQ(p.value("write-moved"), "32");
    EXPECT_EQ(p.value("write-mismatch"), "0");
    EXPECT_EQ(p.value("write-zero-channels"), "0");
    EXPECT_EQ(p.value("write-mismatch-moved"), "32");
}

TEST_F(RKWinDeviceTest, AChannelCountChangedByAFormatChangeIsRefusedWithoutOverrun) {
    RkDriverSM* sm = kernelDevice()->m_pDriverSM;
    std::vector<int32_t> samples(sm->inputState().channels * 256, 0x1234);
    ASSERT_TRUE(sm->inputRing()->write(sm->inputState(), samples.data(), 256, 0));
    UserProcess p(socket, {"asio-format-change"});
    ASSERT_TRUE(p.waitForLine("waiting")) << p.output();
    EXPECT_EQ(p.value("before"), "2 4660");
    // What a stream start at a wider format does to the ring.
    uint32_t wide = 6;
    sm->inputRing()->init(wide, 48000, sm->inputState());
    std::vector<int32_t> more(wide * 512, 0x1234);
    ASSERT_TRUE(sm->inputRing()->write(sm->inputState(), more.data(), 512, 0));
    p.wait();
    EXPECT_EQ(p.value("after-channels"), std::to_string(wide)) << p.output();
    EXPECT_EQ(p.value("after-silent"), "1");
    EXPECT_EQ(p.value("after-position"), "0");
}

TEST_F(RKWinDeviceTest, InputIsSilenceWhileAnotherClientOwnsTheRing) {
    // Samples in the driver's input ring, by the driver's own state.
    RkDriverSM* sm = kernelDevice()->m_pDriverSM;
    std::vector<int32_t> samples(sm->inputState().channels * 64, 0x1234);
    ASSERT_TRUE(sm->inputRing()->write(sm->inputState(), samples.data(), 64, 0));
    UserProcess p(socket, {"asio-owner"});
    p.wait();
    ASSERT_EQ(p.value("set-other"), "1") << p.output();
    EXPECT_EQ(p.value("owner-file"), "1");
    EXPECT_EQ(p.value("other-silent"), "1");
    EXPECT_EQ(p.value("set-self"), "1");
    EXPECT_EQ(p.value("self-silent"), "0");
}

TEST_F(RKWinDeviceTest, StreamingOnAndOffWithUnchangedStatesSendingNothing) {
    UserProcess p(socket, {"asio-streaming", "0"});
    p.wait();
    ASSERT_EQ(p.value("handles"), "1") << p.output();
    EXPECT_EQ(p.value("settings"), "1");
    EXPECT_EQ(p.value("stop-idle"), "1");
    EXPECT_EQ(p.value("start"), "1");
    EXPECT_EQ(p.value("buffer-thread"), "1");
    EXPECT_EQ(p.value("client-ready"), "1");
    EXPECT_EQ(p.value("trigger-frames"), "1");
    EXPECT_EQ(p.value("start-again"), "1");
    EXPECT_EQ(p.value("client-count"), "1");
    EXPECT_EQ(p.value("same-client-id"), "0");  // no other file of this process
    EXPECT_EQ(p.value("same-format"), "1");
    EXPECT_EQ(p.value("running"), "1");
    EXPECT_EQ(p.value("stop"), "1");
    EXPECT_EQ(p.value("stopped"), "0 0");
    EXPECT_EQ(p.value("done"), "1");
    EXPECT_EQ(plat::debugSink().count("Entering Thread...\n"), 1u);
    EXPECT_EQ(plat::debugSink().count("Leaving Thread...\n"), 1u);
}

TEST_F(RKWinDeviceTest, NotificationsReachTheNotifyThread) {
    UserProcess p(socket, {"asio-streaming", "3"});
    ASSERT_TRUE(p.waitForLine("running 1")) << p.output();
    auto waitMessages = [&](int n) { return p.waitForLine("seen " + std::to_string(n)); };
    device()->stcNotify(STC_STREAM_BROKEN, 0);
    ASSERT_TRUE(waitMessages(1)) << p.output();
    // A start at the rate in use says nothing; another rate is reported.
    uint32_t rate = std::stoul(p.value("current-rate"));
    ASSERT_GT(rate, 0u);
    device()->stcNotify(STC_STREAM_STARTED, rate);
    device()->stcNotify(STC_STREAM_STARTED, rate == 48000 ? 44100 : 48000);
    ASSERT_TRUE(waitMessages(2)) << p.output();
    device()->stcNotify(STC_PERFORMANCE_MODE_CHANGED, 2);
    ASSERT_TRUE(waitMessages(3)) << p.output();
    p.wait();
    auto messages = p.values("message");
    ASSERT_EQ(messages.size(), 3u) << p.output();
    EXPECT_EQ(messages[0], "restart self running 1");
    EXPECT_EQ(messages[1], std::string("rate ") + (rate == 48000 ? "44100" : "48000"));
    // The mode change stopped the stream before it asked for the restart.
    EXPECT_EQ(messages[2], "restart self running 0");
    EXPECT_EQ(p.value("done"), "1");
}

// A device with a HID interface: its interrupt-IN pipe answers the reads.
struct RKWinDeviceHidTest : RKWinDeviceTest {
    RKWinDeviceHidTest() { product = "PROD_V14_P01"; }
    // Until the bus holds the read's transfer, the clock running meanwhile.
    bool readPending() {
        for (int i = 0; i < 5000; ++i) {
            if (plat::usb::busPendingTransfers(port) > 0) return true;
            plat::IdleScope idle;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
};

TEST_F(RKWinDeviceHidTest, AnInterruptByteAndACancelledReadReachTheLibrary) {
    RKDevice* dev = device();
    ASSERT_NE(dev->m_pcInPipeInterrupt, nullptr);
    const uint8_t endpoint = dev->m_pcInPipeInterrupt->address();
    UserProcess p(socket, {"asio-interrupt"});
    ASSERT_TRUE(p.waitForLine("reading first")) << p.output();
    ASSERT_TRUE(readPending());
    sim->queueInterruptReport(endpoint, {0x5A});
    ASSERT_TRUE(p.waitForLine("reading second")) << p.output();
    ASSERT_TRUE(readPending());
    // The configuration goes under the read (a port cycle, a stop): the
    // driver ends it as cancelled, which the library reports as -2000.
    {
        KeDispatchLock lock(kernelDevice(), "test");
        kernelDevice()->deconfigure();
    }
    p.wait();
    auto reads = p.values("interrupt-read");
    ASSERT_EQ(reads.size(), 2u) << p.output();
    EXPECT_EQ(reads[0], "0 90");
    EXPECT_EQ(reads[1], "-2000 0");
    EXPECT_EQ(plat::usb::busPendingTransfers(port), 0);
}

// The monitor switch of this product is active low, its off state in the top bits.
struct RKWinDeviceMonitorTest : RKWinDeviceTest {
    RKWinDeviceMonitorTest() { product = "PROD_V19_P02"; }
};

TEST_F(RKWinDeviceMonitorTest, SwitchingInputMonitoringWritesTheProductsMonitorByte) {
    {
        // The layout of a product with an input-monitoring switch that the
        // ASIO client controls.
        KeDispatchLock lock(kernelDevice(), "test");
        MixerControlLayout& layout = device()->mMixerControlLayout;
        layout.monitoringSwitch = 1;
        layout.monitoringAsioControlled = 1;
        layout.monitoringOn = 0x55;
    }
    UserProcess p(socket, {"asio-monitor"});
    p.wait();
    EXPECT_EQ(p.value("can-monitor"), "1") << p.output();
    EXPECT_EQ(p.value("monitor-on"), "1");
    EXPECT_EQ(p.value("byte-on"), "0");
    EXPECT_EQ(p.value("monitor-off"), "1");
    EXPECT_EQ(p.value("byte-off"), "192");
    KeDispatchLock lock(kernelDevice(), "test");
    EXPECT_EQ(device()->mixerLayout().monitoringOn, 0xC0);
}

}  // namespace
