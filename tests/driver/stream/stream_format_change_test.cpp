// A client's stream format applied over simulated interfaces: an equal
// format and a bad resolution change nothing; a rate alone changes in place
// on its products and leaves the stream stopped; a new configuration goes
// through the hub port; a same-configuration change restarts the device;
// the stream restarts only when it was running; a direction without
// channels takes the other's resolution.
#include <gtest/gtest.h>

#include "tests/driver/stream/streaming_fixture.h"

namespace {

struct FormatChangeTest : StreamingTest {
    size_t configurationReads() {
        return device->countRequests([](const USB_SETUP_PACKET& s) {
            return s.bRequest == USB_REQUEST_GET_DESCRIPTOR && (s.wValue >> 8) == USB_CONFIGURATION_DESCRIPTOR_TYPE;
        });
    }
};

TEST_F(FormatChangeTest, AnEqualFormatAndABadResolutionChangeNothing) {
    plugStarted("PROD_V24_P01");
    startStreaming();
    const StreamFormat before = format();
    device->clearRequestLog();
    plat::debugSink().clear();

    StreamFormat same = before;
    setFormat(same);
    struct Bad {
        uint32_t inChannels, inBits, outChannels, outBits;
    } bad[] = {{2, 18, 2, 24}, {2, 24, 2, 0}, {2, 8, 2, 24}, {0, 24, 2, 12}};
    for (const Bad& b : bad) {
        StreamFormat f = {48000, b.inChannels, b.outChannels, b.inBits, b.outBits, 0};
        setFormat(f);
    }
    EXPECT_TRUE(dev()->m_bStreamingStarted);
    EXPECT_FALSE(dev()->StreamingSuspended);
    const StreamFormat after = format();
    EXPECT_EQ(memcmp(&after, &before, sizeof before), 0);
    EXPECT_EQ(device->requestLog().size(), 0u);
    EXPECT_FALSE(log("stopAudioRequests"));
    EXPECT_EQ(serviceValue(u"Frequency", u"Parameters"), std::nullopt);  // nothing saved
}

TEST_F(FormatChangeTest, ARateAloneChangesInPlaceOnItsProductsAndTheStreamStaysStopped) {
    plugStarted("PROD_V06_P01");
    startStreaming();
    ASSERT_EQ(format().Frequency, 44100u);
    device->clearRequestLog();
    plat::debugSink().clear();
    StreamFormat f = format();
    f.Frequency = 48000;
    setFormat(f);

    RKDevice* d = dev();
    EXPECT_EQ(format().Frequency, 48000u);
    EXPECT_EQ(serviceValue(u"Frequency", u"Parameters"), 48000u);
    EXPECT_EQ(rateRequests(48000), 2u);  // both directions
    EXPECT_EQ(d->mFramePattern.rate(), 48000u);
    // 50 frames a millisecond at 48 kHz, 2 channels of 16 bits, within the
    // pipe's packet.
    EXPECT_EQ(d->mIsocOut.m_pcOutPipe->maxTransferSize(),
              std::min<ULONG>(50 * 2 * 2, d->mIsocOut.m_pcOutPipe->maxPacketSize()));
    EXPECT_FALSE(d->m_bStreamingStarted);
    EXPECT_FALSE(d->StreamingSuspended);
    EXPECT_EQ(device->resets(), 0);
    EXPECT_EQ(configurationReads(), 0u);
    EXPECT_FALSE(log("CALLING RESTART DEVICE"));
}

TEST_F(FormatChangeTest, ANewConfigurationGoesThroughThePortAndRestartsOnlyARunningStream) {
    for (bool running : {true, false}) {
        SCOPED_TRACE(running ? "running" : "stopped");
        plugStarted("PROD_V14_P02");
        ASSERT_EQ(dev()->configurationCount(), 2);
        if (running) startStreaming();
        plat::debugSink().clear();
        StreamFormat f = format();
        f.uConfiguration = 1;
        setFormat(f);
        EXPECT_EQ(device->resets(), 1);
        EXPECT_EQ(device->currentConfiguration(), 2);
        EXPECT_EQ(format().uConfiguration, 1u);
        EXPECT_TRUE(log("RKDevice::configurationDone"));
        EXPECT_EQ(dev()->m_bStreamingStarted != 0, running);
        EXPECT_FALSE(dev()->StreamingSuspended);
        EXPECT_FALSE(log("CALLING RESTART DEVICE"));
        machine->unplug(port);
        machine->unloadDriver();
        plat::registry().reset();
    }
}

TEST_F(FormatChangeTest, ASameConfigurationChangeRestartsTheDeviceAndRepeatedRestartsLeaveThePoolAsItWas) {
    plugStarted("PROD_V05_P01");
    startStreaming();
    const size_t poolBeforeRestarts = plat::poolOutstanding();
    const uint32_t rates[] = {48000, 44100, 48000, 44100};
    for (uint32_t rate : rates) {
        SCOPED_TRACE(rate);
        device->clearRequestLog();
        plat::debugSink().clear();
        StreamFormat f = format();
        f.Frequency = rate;
        setFormat(f);
        EXPECT_TRUE(log("------------ CALLING RESTART DEVICE"));
        EXPECT_GT(configurationReads(), 0u);  // started again from its descriptors
        EXPECT_EQ(format().Frequency, rate);
        EXPECT_TRUE(dev()->m_bStreamingStarted);  // it was running
        EXPECT_EQ(rateRequests(rate), 2u);        // first-start steps again
        EXPECT_EQ(dev()->mIsocIn.mInPool.validSlots(), 10);
    }
    EXPECT_EQ(device->resets(), 0);
    EXPECT_EQ(plat::poolOutstanding(), poolBeforeRestarts) << plat::poolReport();
}

TEST_F(FormatChangeTest, ADirectionWithoutChannelsTakesTheOtherDirectionsResolution) {
    plugStarted("PROD_V05_P01");
    StreamFormat f = {44100, 0, 2, 16, 24, 0};
    setFormat(f);
    EXPECT_EQ(f.InResolution, 24u);  // the caller's record is updated
    EXPECT_EQ(serviceValue(u"InChannels", u"Parameters"), 0u);
    EXPECT_EQ(serviceValue(u"InResolution", u"Parameters"), 24u);
    EXPECT_EQ(serviceValue(u"OutResolution", u"Parameters"), 24u);
    EXPECT_EQ(format().InChannels, 0u);
    EXPECT_EQ(format().OutResolution, 24u);
}

}  // namespace
