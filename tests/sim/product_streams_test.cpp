// Simulated products whose audio frames the descriptors do not state, with
// the driver streaming them on the virtual clock: the firmware-count
// products answer the channel-count request, and the two-interface vendor
// products carry their own frames on the alternates the driver selects.
#include <gtest/gtest.h>

#include "tests/driver/stream/isoc_engine_fixture.h"

namespace {

struct ProductStreamCase {
    const char* product;
    uint32_t inChannels, outChannels;  // of the stream format
    ProcessingMode mode;
};

struct ProductStreamTest : IsocEngineTest {
    // Starts the product at high speed, streams for a second and checks the
    // stream format and that the output packets are the driver's frames.
    void streamFor(const ProductStreamCase& c) {
        plugStarted(c.product, true);
        RKDevice* d = dev();
        EXPECT_EQ(format().InChannels, c.inChannels);
        EXPECT_EQ(format().OutChannels, c.outChannels);
        startStreaming();
        EXPECT_EQ(d->mProcessingMode, c.mode);
        EXPECT_TRUE(d->isStreaming());
        runMs(1000);
        EXPECT_FALSE(d->hasHardwareFailure());
        const sim::IsoEndpointStats out = sent(sim::IsoRole::AudioOut);
        EXPECT_GT(out.packets, 7000u);
        EXPECT_EQ(out.frameBytes, d->mDeviceData.mOuts.mFrameBytes);
        EXPECT_EQ(out.badPackets, 0u);
        const double ms = static_cast<double>(static_cast<ULONG>(out.lastFrame - out.firstFrame) + 1);
        EXPECT_NEAR(static_cast<double>(out.frames) / ms, format().Frequency / 1000.0, 0.05);
    }
    void finish() {
        stopStreaming();
        EXPECT_EQ(busy(), 0);
        machine->unplug(port);
        machine->unloadDriver();
        plat::debugSink().clear();
    }
};

// The firmware reports four channels each way (two outputs and four inputs
// on one model); the driver's rules for the model shape them, and the
// output goes out isochronously, clocked by the feedback pipe.
TEST_F(ProductStreamTest, FirmwareCountProductsStreamWithTheChannelsTheirFirmwareReports) {
    const ProductStreamCase cases[] = {
        {"PROD_HARLIX_P01", 2, 4, ProcessingMode::IsocOutBulkIn},  // four firmware inputs are two
        {"PROD_HARLIX_P02", 2, 4, ProcessingMode::IsocOutBulkIn},
        {"PROD_HARLIX_P03", 4, 4, ProcessingMode::IsocOutBulkIn},
        {"PROD_HARLIX_P04", 4, 4, ProcessingMode::IsocOutBulkIn},
        {"PROD_HARLIX_P09", 2, 4, ProcessingMode::IsocOutBulkIn},
        {"PROD_V32_P01", 4, 4, ProcessingMode::IsocOutBulkIn},
        {"PROD_V18_P01", 4, 4, ProcessingMode::IsocOutBulkIn},
        {"PROD_V18_P02", 4, 4, ProcessingMode::IsocOutBulkIn},
        {"PROD_V13_P03", 4, 4, ProcessingMode::IsocOutBulkIn},
    };
    for (const ProductStreamCase& c : cases) {
        SCOPED_TRACE(c.product);
        streamFor(c);
        EXPECT_EQ(dev()->mDeviceSpecific.getOutputChannels(), c.outChannels);
        EXPECT_EQ(dev()->mDeviceSpecific.getInputChannels(), c.inChannels);
        EXPECT_TRUE(dev()->mFramePattern.locked());
        EXPECT_GT(sent(sim::IsoRole::Feedback).packets, 900u);
        finish();
    }
}

// Input packets carry whole frames of the driver's input width at the
// device's rate, and the input reaches the driver's ring.
TEST_F(ProductStreamTest, TwoInterfaceVendorProductsSendAudioInput) {
    const ProductStreamCase cases[] = {
        {"PROD_MORLA_KM246", 6, 6, ProcessingMode::IsocInIsocOut},
        {"PROD_MORLA_KH500", 4, 4, ProcessingMode::IsocInIsocOut},
        {"PROD_MORLA_KM810", 6, 2, ProcessingMode::IsocInIsocOut},
        {"PROD_MORLA_KM212", 2, 2, ProcessingMode::IsocInIsocOut},
        {"PROD_ORVANE_VERDANT", 6, 6, ProcessingMode::IsocInIsocOutCallback},
        {"PROD_ORVANE_P03", 6, 4, ProcessingMode::IsocInIsocOut},
        {"PROD_ORVANE_P06", 8, 8, ProcessingMode::IsocInIsocOut},
        {"PROD_V42_P01", 4, 4, ProcessingMode::IsocInIsocOut},
    };
    for (const ProductStreamCase& c : cases) {
        SCOPED_TRACE(c.product);
        streamFor(c);
        const sim::IsoEndpointStats in = sent(sim::IsoRole::AudioIn);
        EXPECT_EQ(in.frameBytes, dev()->mDeviceData.mIns.mFrameBytes);
        EXPECT_GT(in.frameBytes, 0u);
        EXPECT_EQ(in.bytes, in.frames * in.frameBytes);
        const double ms = static_cast<double>(static_cast<ULONG>(in.lastFrame - in.firstFrame) + 1);
        EXPECT_NEAR(static_cast<double>(in.frames) / ms, format().Frequency / 1000.0, 0.05);
        EXPECT_GT(dev()->mpDriverSM->inputRing()->writePosition(), format().Frequency / 2);
        finish();
    }
}

}  // namespace
