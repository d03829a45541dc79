// End to end: a client in a second, real process streams through an
// interface that loops its output back, and checks every sample that comes
// back; the same client killed mid-stream, and the interface pulled out
// mid-stream, leave the machine as it was; a stream that breaks is recovered
// and the client, told of it, attaches again and is heard again.
#include <gtest/gtest.h>

#include <string>

#include "driver/device/rk_device.h"
#include "common/control_interface.h"
#include "driver/frame/rk_driver_sm.h"
#include "platform/kernel/debug_sink.h"
#include "platform/machine/machine_server.h"
#include "tests/driver/frame/second_process_fixture.h"

namespace {

using testing_support::UserProcess;

struct LoopbackClientTest : testing_support::SecondProcessTest {
    LoopbackClientTest() { configured = true; }
    void SetUp() override {
        SecondProcessTest::SetUp();
        sim = dynamic_cast<sim::SimInterface*>(plat::usb::busDevice(port));
        ASSERT_NE(sim, nullptr);
        sim->iso().setLoopback(true, kLoopDelay);
    }
    RKDevice* dev() { return kernelDevice()->m_pDevice; }
    static constexpr uint32_t kLoopDelay = 48;
    sim::SimInterface* sim = nullptr;
};

TEST_F(LoopbackClientTest, EverySampleComesBackAfterTheLoopWithNoGapAfterTheHandshake) {
    UserProcess client(socket, {"loopback", "3"});
    client.wait();
    ASSERT_EQ(client.value("attach"), "ok") << client.output();
    EXPECT_EQ(client.value("ended"), "time");
    const long long rate = dev()->getStreamFormat().Frequency;
    EXPECT_EQ(client.value("mismatched"), "0") << client.output();
    EXPECT_EQ(client.value("silent-after"), "0") << client.output();
    EXPECT_EQ(client.value("skipped"), "0");
    EXPECT_EQ(client.value("repeated"), "0");
    EXPECT_GE(std::stoll(client.value("verified")), rate * 2) << client.output();
    // The trigger time is stamped for every period, the client clearing it.
    EXPECT_EQ(client.value("stamped"), client.value("periods"));
    // The round trip is the interface's own delay: the output and input
    // positions count the same frames. The output frames between the attach
    // position and the driver's output position when the client's first
    // write landed are never sent (the gap); every input frame before the
    // first one back is silence, and none after it.
    const long long gap = std::stoll(client.value("gap"));
    EXPECT_EQ(client.value("latency"), std::to_string(kLoopDelay));
    EXPECT_GT(gap, 0);
    EXPECT_LT(gap, rate / 10);
    EXPECT_EQ(std::stoll(client.value("silent-before")), gap + kLoopDelay);
    RecordProperty("gap", client.value("gap"));
    ASSERT_TRUE(plat::machineServerWaitForNoProcesses(10000));
    EXPECT_EQ(dev()->attachedFileCount(), 0u);
}

// A client that keeps its output a fixed lead ahead and is woken for every
// 1 ms request lives a round trip of that lead less the request's frames
// plus the loop; an event that comes after more requests (the stream's first
// ones, issued before the client asked for 1 ms, carry 5 ms, and a client
// process the host runs late finds several) leaves less, never less than
// the loop.
TEST_F(LoopbackClientTest, TheProbedRoundTripIsTheLeadLessOneEventPlusTheLoop) {
    const long long rate = dev()->getStreamFormat().Frequency;
    const long long fewest = rate / 1000, lead = 2000;
    UserProcess client(socket, {"loopback", "2", std::to_string(fewest), "0", std::to_string(lead)});
    client.wait();
    ASSERT_EQ(client.value("attach"), "ok") << client.output();
    EXPECT_EQ(client.value("silent-after"), "0") << client.output();
    EXPECT_GT(std::stoll(client.value("round-trips")), 20) << client.output();
    EXPECT_EQ(client.value("round-trip-most"), std::to_string(lead - fewest + kLoopDelay)) << client.output();
    const long long least = std::stoll(client.value("round-trip-least"));
    EXPECT_GT(least, kLoopDelay) << client.output();
    EXPECT_LE(least, lead - fewest + kLoopDelay) << client.output();
    ASSERT_TRUE(plat::machineServerWaitForNoProcesses(10000));
}

TEST_F(LoopbackClientTest, AClientKilledMidStreamLeavesTheStreamRunningAndThePoolBalanced) {
    const size_t poolIdle = plat::poolOutstanding();
    const LONG ioIdle = kernelDevice()->getIoCount();
    {
        UserProcess client(socket, {"loopback", "60"});
        ASSERT_TRUE(client.waitForLine("locked yes")) << client.output();
        client.kill(SIGKILL);
        client.wait();
    }
    expectNoClientLeft();
    EXPECT_FALSE(dev()->hasHardwareFailure());
    // The stream goes on for the next client, which hears its own signal.
    EXPECT_TRUE(dev()->isStreaming());
    {
        UserProcess next(socket, {"loopback", "1", "64", "1"});
        next.wait();
        EXPECT_EQ(next.value("silent-after"), "0") << next.output();
        EXPECT_EQ(next.value("mismatched"), "0") << next.output();
        EXPECT_EQ(next.value("skipped"), "0");
        EXPECT_EQ(next.value("repeated"), "0");
        EXPECT_GT(std::stoll(next.value("verified")), 0);
    }
    ASSERT_TRUE(plat::machineServerWaitForNoProcesses(10000));
    stopAndExpectBalanced(ioIdle, poolIdle);
}

TEST_F(LoopbackClientTest, ASurpriseRemovalMidStreamEndsTheClientsStreamAndLeavesNothingBehind) {
    UserProcess client(socket, {"loopback", "60"});
    ASSERT_TRUE(client.waitForLine("locked yes")) << client.output();
    machine->unplug(port);
    client.wait();
    // The buffer events stop; a removal is no stream break, so no status
    // notification comes (the device's interface going away tells the
    // library), and what came back before it was all as sent.
    EXPECT_EQ(client.value("ended"), "no-buffer-event") << client.output();
    EXPECT_EQ(client.value("mismatched"), "0");
    EXPECT_EQ(client.value("notification-bits"), "0");
    ASSERT_TRUE(plat::machineServerWaitForNoProcesses(10000));
    // The pool balance is checked when the machine has shut down.
}

// A client that joins a stream left without clients hears every frame after
// its first. Frames the client before it left in flight may still come back
// after the join: a signal of its own generation tells them apart, so that
// they are neither taken for its own nor hide its gap.
TEST_F(LoopbackClientTest, AClientJoiningAStreamLeftWithoutClientsHearsEveryFrame) {
    {
        UserProcess first(socket, {"loopback", "1"});
        first.wait();
    }
    ASSERT_TRUE(plat::machineServerWaitForNoProcesses(10000));
    ASSERT_TRUE(dev()->isStreaming());
    UserProcess next(socket, {"loopback", "1", "64", "1"});
    next.wait();
    EXPECT_EQ(next.value("silent-after"), "0") << next.output();
    EXPECT_EQ(next.value("mismatched"), "0");
    EXPECT_EQ(next.value("skipped"), "0");
    EXPECT_EQ(next.value("repeated"), "0");
    EXPECT_EQ(next.value("latency"), std::to_string(kLoopDelay));
    // Before its first frame back, only silence and the first client's frames.
    const long long gap = std::stoll(next.value("gap"));
    EXPECT_GT(gap, 0);
    EXPECT_EQ(std::stoll(next.value("silent-before")) + std::stoll(next.value("earlier-before")), gap + kLoopDelay);
}

// A product whose input policy takes too many failed input packets for a
// broken stream: the recovery on the service thread stops the stream,
// configures the device again and detaches the client, whom the stream-broken
// notification brings back; only the frames of the recovery are lost.
struct LoopbackClientBreakTest : LoopbackClientTest {
    LoopbackClientBreakTest() { product = "PROD_ORVANE_VERDANT"; }
};

TEST_F(LoopbackClientBreakTest, ABrokenStreamIsRecoveredAndTheClientAttachesAgain) {
    UserProcess client(socket, {"loopback", "3", "256"});
    ASSERT_TRUE(client.waitForLine("locked yes")) << client.output();
    sim->iso().addFault({sim::IsoRole::AudioIn, sim::IsoFaultKind::PacketError, 48, 0, 0, USBD_STATUS_XACT_ERROR});
    client.wait();
    ASSERT_EQ(client.value("attach"), "ok") << client.output();
    EXPECT_EQ(client.value("ended"), "time");
    EXPECT_EQ(plat::debugSink().count("RKKernelDevice::handleStreamBroken\n"), 1u);
    EXPECT_EQ(client.value("reattached"), "1") << client.output();
    EXPECT_NE(std::stoul(client.value("notification-bits")) & STC_STREAM_BROKEN, 0u);
    const long long rate = dev()->getStreamFormat().Frequency;
    // Heard again after the recovery, without other samples.
    EXPECT_GE(std::stoll(client.value("verified")), rate * 2) << client.output();
    EXPECT_EQ(client.value("mismatched"), "0");
    // The repair fills the failed packets from the nominal pattern, whose
    // phase may differ from the device clock's by a frame over the run of
    // them (44.1 kHz alternates 5 and 6 frames a microframe): one frame
    // early or late after it, no more.
    EXPECT_LE(std::stoll(client.value("skipped")) + std::stoll(client.value("repeated")), 1) << client.output();
    // The failed packets' frames and the recovery's are counted lost.
    const long long lost = std::stoll(client.value("silent-after")) + std::stoll(client.value("unheard"));
    EXPECT_GT(std::stoll(client.value("unheard")), 0) << client.output();
    EXPECT_LT(lost, rate / 2) << client.output();
    EXPECT_TRUE(dev()->isStreaming());
    EXPECT_FALSE(dev()->hasHardwareFailure());
    ASSERT_TRUE(plat::machineServerWaitForNoProcesses(10000));
}

}  // namespace
