// Stream start over simulated interfaces: the processing mode and service
// function chosen from the bound pipes, the first requests asked of the
// isochronous engine and their start frame, the first-start steps once per
// configuration, the product requests, the Fieldbox channel maps, and the
// input ring set up from the driver's own state whatever its shared header
// says.
#include <gtest/gtest.h>

#include "common/client_shared_memory.h"
#include "driver/device/product_start_requests.h"
#include "driver/descriptors/usb_configuration.h"
#include "driver/device/usb_control.h"
#include "driver/frame/driver_entry.h"
#include "tests/driver/stream/streaming_fixture.h"

namespace {

using K = IsocRequestKind;
using M = ProcessingMode;

// Stored stream settings that a product's formats need (the default 44100 Hz
// 2 x 16 bits matches only some).
struct StoredFormat {
    ULONG rate, in, out, bits;
};
constexpr StoredFormat kDefaultStored = {0, 0, 0, 0};

struct ModeCase {
    const char* product;
    bool highSpeed;
    StoredFormat stored;
    M mode;
    RtsServiceFunction service;
    bool callback;
    const char* log;  // null: the mode logs nothing
    uint32_t in, inQuilstad, out, outPure, outCallback, feedback;
    ULONG msPerRequest;
};

// clang-format off
const ModeCase kModes[] = {
    {"PROD_V24_P01", true, kDefaultStored, M::IsocInIsocOut, rtsServiceIsocOutIsocIn, false, "PROCESSING ISOC IN + ISOC OUT", 9, 0, 3, 0, 0, 0, 5},
    {"PROD_V24_P01", false, kDefaultStored, M::IsocInIsocOutCallback, nullptr, true, "switch to callback based processing", 9, 0, 0, 0, 3, 0, 5},
    {"PROD_V30_P01", true, kDefaultStored, M::IsocInIsocOutCallback, nullptr, true, "switch to callback based processing", 9, 0, 0, 0, 3, 0, 5},
    {"PROD_V30_P02", true, kDefaultStored, M::IsocInIsocOutCallback, nullptr, true, "switch to callback based processing", 9, 0, 0, 0, 3, 0, 5},
    {"PROD_V22_P01", false, {48000, 2, 4, 32}, M::IsocInIsocOutCallback, nullptr, true, "switch to callback based processing", 9, 0, 0, 0, 3, 0, 5},
    {"PROD_V29_VOCETTA", false, kDefaultStored, M::IsocIn, rtsServiceIsocIn, false, "PROCESSING ISOC IN\n", 9, 0, 0, 0, 0, 0, 5},
    {"PROD_V21_BREVANT", false, kDefaultStored, M::IsocOut, nullptr, false, "PROCESSING ISOC OUT", 0, 0, 0, 3, 0, 0, 5},
    // The alternates of the fixed interfaces are selected and bound: output and feedback go out.
    {"PROD_MORLA_KM104", true, kDefaultStored, M::IsocOutBulkIn, rtsServiceIsocOutBulkIn, false, "MIXED PROCESSING ISOC OUT and BULK IN", 0, 0, 3, 0, 0, 9, 5},
    {"PROD_ORVANE_P01", true, kDefaultStored, M::Bulk, rtsServiceBulkOutBulkIn, false, "PROCESSING rtsServiceBulkOutBulkIn", 0, 0, 0, 0, 0, 0, 2},
};
// clang-format on

using StreamStartTest = StreamingTest;

TEST_F(StreamStartTest, ProcessingModeAndServiceFunctionFollowThePipesSpeedAndProduct) {
    for (const ModeCase& c : kModes) {
        SCOPED_TRACE(std::string(c.product) + (c.highSpeed ? " hs" : " fs"));
        if (c.stored.rate) {
            setServiceValue(u"Frequency", c.stored.rate, u"Parameters");
            setServiceValue(u"InChannels", c.stored.in, u"Parameters");
            setServiceValue(u"OutChannels", c.stored.out, u"Parameters");
            setServiceValue(u"InResolution", c.stored.bits, u"Parameters");
            setServiceValue(u"OutResolution", c.stored.bits, u"Parameters");
        }
        plugStarted(c.product, c.highSpeed);
        const ULONG before = kd()->getCurrentFrame();
        plat::debugSink().clear();
        startStreaming();
        RKDevice* d = dev();
        EXPECT_EQ(d->mProcessingMode, c.mode);
        EXPECT_EQ(d->mBank.rtsFunc(), c.service);
        EXPECT_EQ(d->mbCallbackBasedProcessing != 0, c.callback);
        EXPECT_EQ(d->mBank.threadFuncDisabled(), c.callback);
        if (c.log) {
            EXPECT_TRUE(log(c.log));
        }
        EXPECT_EQ(d->mMsPerRequest, c.msPerRequest);
        const IsocRequestsAsked& asked = d->mRequestsAsked;
        EXPECT_EQ(asked.of(K::In), c.in);
        EXPECT_EQ(asked.of(K::InQuilstad), c.inQuilstad);
        EXPECT_EQ(asked.of(K::Out), c.out);
        EXPECT_EQ(asked.of(K::OutPure), c.outPure);
        EXPECT_EQ(asked.of(K::OutCallbackBased), c.outCallback);
        EXPECT_EQ(asked.of(K::Feedback), c.feedback);
        EXPECT_EQ(asked.of(K::KeepAlive), 0u);
        // Every first request starts four frames after the frame read at issue.
        const ULONG after = kd()->getCurrentFrame();
        for (int k = 0; k < static_cast<int>(K::Count); ++k) {
            if (!asked.count[k]) continue;
            EXPECT_GE(asked.firstStartFrame[k], before + 4) << k;
            EXPECT_LE(asked.firstStartFrame[k], after + 4) << k;
        }
        const bool isochronous = d->mIsocIn.m_pcInPipeIsoc || d->mIsocOut.m_pcOutPipe;
        // Only the isochronous modes mark the stream as running; bulk
        // streaming is not in this build and does not start.
        EXPECT_EQ(d->m_bStreamingStarted != 0, isochronous);
        EXPECT_EQ(d->mQV.startRequests(), 1);
        EXPECT_EQ(d->mFramePattern.rate(), format().Frequency);
        machine->unplug(port);
        machine->unloadDriver();
        plat::registry().reset();
    }
}

// The Fieldbox's formats come with synthesized descriptors; its interfaces
// and pipes are bound here as its selection binds them.
TEST_F(StreamStartTest, FieldboxRunsCallbackBasedAndSendsItsChannelMaps) {
    setServiceValue(u"FIELDBOX_CHANNEL_MAP_IN", 0x04030201);
    plugStarted("PROD_QUILSTAD_FIELD_BOX");
    RKDevice* d = dev();
    USBConfiguration* configuration = d->configurationAt(1);
    ASSERT_NE(configuration, nullptr);
    auto alternateWith = [](USBInterface* interface, bool in) -> USBInterface* {
        for (int i = 0; interface && i < interface->alternateCount(); ++i) {
            USBInterface* a = interface->alternateAt(i);
            if (in ? a->findIsoInDataPipe() : a->findIsoOutDataPipe()) return a;
        }
        return nullptr;
    };
    d->m_pcInInterface = alternateWith(configuration->findInterface(0), true);
    d->m_pcOutInterface = alternateWith(configuration->findInterface(1), false);
    ASSERT_TRUE(d->m_pcInInterface && d->m_pcOutInterface);
    d->mIsocIn.m_pcInPipeIsoc = d->m_pcInInterface->findIsoInDataPipe();
    d->mIsocOut.m_pcOutPipe = d->m_pcOutInterface->findIsoOutDataPipe();
    d->mIsocIn.m_pcInPipeIsoc->setHandle(reinterpret_cast<USBD_PIPE_HANDLE>(1));
    StreamFormat& f = d->getStreamFormat();
    f = {48000, 4, 8, 24, 16, 1};
    device->clearRequestLog();
    startStreaming();

    EXPECT_EQ(d->mProcessingMode, ProcessingMode::IsocInIsocOutCallback);
    EXPECT_TRUE(d->mBank.threadFuncDisabled());
    // The pipes bound by hand carry a handle the stack never gave out: it
    // refuses the first request as invalid, which fails the device and
    // stops the stream before anything else is asked.
    EXPECT_EQ(d->mRequestsAsked.of(K::InQuilstad), 1u);
    EXPECT_EQ(d->mRequestsAsked.of(K::In), 0u);
    EXPECT_EQ(d->mRequestsAsked.of(K::OutCallbackBased), 0u);
    EXPECT_TRUE(d->hasHardwareFailure());
    EXPECT_FALSE(d->isStreaming());
    EXPECT_TRUE(log("Fieldbox: config:1 freq:48000 in:4/24 out:8/16"));
    EXPECT_TRUE(log("ReadRegistry Fieldbox ChannelMapIn:04030201"));
    EXPECT_TRUE(log("ReadRegistry Fieldbox ChannelMapOut:FFFFFFFF"));
    const uint16_t in = d->m_pcInInterface->number();
    const uint16_t out = d->m_pcOutInterface->number();
    // Input: bytes 2 and 3 of the stored map become 0x80 below 6 and 8
    // channels; three bytes for 24 bits.
    EXPECT_EQ(requestsOf(0x41, 0, 24, in).size(), 1u);
    auto mapIn = requestsOf(0x41, 1, 0, in);
    ASSERT_EQ(mapIn.size(), 1u);
    EXPECT_EQ(mapIn[0].data, (std::vector<uint8_t>{0x01, 0x02, 0x80}));
    EXPECT_TRUE(log("Write Fieldbox ChannelMapIn:80800201 length:3 bytes"));
    // Output: no stored map gives 3; all eight channels keep their bytes;
    // four bytes for 16 bits.
    EXPECT_EQ(requestsOf(0x41, 0, 16, out).size(), 1u);
    auto mapOut = requestsOf(0x41, 1, 0, out);
    ASSERT_EQ(mapOut.size(), 1u);
    EXPECT_EQ(mapOut[0].data, (std::vector<uint8_t>{0x03, 0x00, 0x00, 0x00}));
}

TEST(FieldboxMapTest, BytesBelowTheChannelCountsTakeTheFill) {
    struct Case {
        uint32_t stored, channels, allOnes;
        uint8_t fill;
        uint32_t sent;
    } cases[] = {
        {0x04030201, 8, 0x80808083, 0x80, 0x04030201}, {0x04030201, 6, 0x80808083, 0x80, 0x80030201},
        {0x04030201, 4, 0x80808083, 0x80, 0x80800201}, {0x04030201, 2, 0x80808083, 0x80, 0x80808001},
        {0x04030201, 1, 0x80808083, 0x80, 0x80808080}, {0xFFFFFFFF, 8, 0x80808083, 0x80, 0x80808083},
        {0xFFFFFFFF, 8, 3, 0, 3},                      {0x44332211, 3, 3, 0, 0x00000011},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fieldboxMapFor(c.stored, c.channels, c.allOnes, c.fill), c.sent) << std::hex << c.stored << " " << c.channels;
}

TEST_F(StreamStartTest, FirstStartStepsRunOncePerConfigurationExceptForTheirProducts) {
    struct Case {
        const char* product;
        bool highSpeed;
        size_t first, again;  // rate requests at the first and the second start
    } cases[] = {
        {"PROD_V24_P01", true, 2, 0},     // in and out once
        {"PROD_V25_TESSEL", false, 2, 2}, // every start
        {"PROD_V26_DOCKIT", true, 8, 4},  // its own sequence on both pipes before every start, twice on the first
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.product);
        plugStarted(c.product, c.highSpeed);
        answerRequests();
        device->clearRequestLog();
        startStreaming();
        EXPECT_EQ(rateRequests(44100), c.first);
        EXPECT_NE(dev()->mIsocIn.m_pcInPipeIsoc->maxTransferSize(), 0u);
        stopStreaming();
        device->clearRequestLog();
        startStreaming();
        EXPECT_EQ(rateRequests(44100), c.again);
        machine->unplug(port);
        machine->unloadDriver();
    }
}

TEST_F(StreamStartTest, TheClockCodeOfTheRateIsWrittenAtTheFirstStart) {
    plugStarted("PROD_V16_P01");
    device->clearRequestLog();
    startStreaming();
    auto codes = requestsOf(0x40, VENDOR_REQ_CLOCK_CODE, kClockCodeValue, kClockCodeWriteIndex);
    ASSERT_EQ(codes.size(), 1u);
    EXPECT_EQ(codes[0].data, std::vector<uint8_t>{193});  // 44100 Hz
    EXPECT_EQ(clockCodeForRate(32000), 194);
    EXPECT_EQ(clockCodeForRate(48000), 192);
    EXPECT_EQ(clockCodeForRate(96000), 0);
}

TEST_F(StreamStartTest, ProductClassRequestsBeforeEveryStart) {
    struct Case {
        const char* product;
        std::vector<std::pair<uint16_t, uint16_t>> requests;  // wValue, wIndex
        size_t bytes;
    } cases[] = {
        {"PROD_V09_P01", {{0x0201, 0x0900}, {0x0202, 0x0900}}, 4},
        {"PROD_V12_P01", {{0x02FF, 0x0200}}, 4},
        {"PROD_V24_P01", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.product);
        plugStarted(c.product, false);
        answerRequests();
        device->clearRequestLog();
        startStreaming();
        size_t productRequests = 0;
        for (const sim::RequestRecord& r : device->requestLog())
            productRequests += r.setup.bmRequestType == 0x21 && r.setup.bRequest == 1;
        EXPECT_EQ(productRequests, c.requests.size());
        for (auto [value, index] : c.requests) {
            auto sent = requestsOf(0x21, 1, value, index);
            ASSERT_EQ(sent.size(), 1u) << std::hex << value;
            EXPECT_EQ(sent[0].data, std::vector<uint8_t>(c.bytes, 0));
        }
        machine->unplug(port);
        machine->unloadDriver();
    }
}

TEST_F(StreamStartTest, TesselVolumesAreReadClampedAsSignedStepsAndSent) {
    const std::u16string parameters = u"Parameters";
    setServiceValue(u"VOLUME_OUT_L", 0x0010, parameters);    // above -0.06 dB
    setServiceValue(u"VOLUME_OUT_R", 0x18000, parameters);   // low 16 bits: far below -28 dB
    setServiceValue(u"VOLUME_MONITOR", 0x3000, parameters);  // above the monitor's top
    setServiceValue(u"VOLUME_ADC", 0xFFC0, parameters);      // -0.25 dB, kept
    setServiceValue(u"ADC_BOOST", 1, parameters);
    plugStarted("PROD_V25_TESSEL", false);
    answerRequests();
    device->clearRequestLog();
    startStreaming();
    EXPECT_TRUE(log("ADC_BOOST:1 VOLUME_OUT_L:0xFFF0 VOLUME_OUT_R:0xE3A0 VOLUME_ADC:0xFFC0 VOLUME_MONITOR:0x2FD0"));
    struct Sent {
        uint16_t value, index;
        std::vector<uint8_t> data;
    } expected[] = {
        {0x0201, 0x0900, {0xF0, 0xFF}}, {0x0202, 0x0900, {0xA0, 0xE3}}, {0x0100, 0x0900, {0}},
        {0x0200, 0x0A00, {0xC0, 0xFF}}, {0x0100, 0x0A00, {0}},          {0x0700, 0x0A00, {1}},
        {0x0200, 0x0D00, {0xD0, 0x2F}}, {0x0100, 0x0D00, {0}},
    };
    for (const Sent& e : expected) {
        auto sent = requestsOf(0x21, 1, e.value, e.index);
        ASSERT_EQ(sent.size(), 1u) << std::hex << e.value << " " << e.index;
        EXPECT_EQ(sent[0].data, e.data) << std::hex << e.value << " " << e.index;
    }
}

// The input ring carries the input channels, also when the output has more.
TEST_F(StreamStartTest, TheInputRingTakesTheInputChannelCount) {
    setServiceValue(u"Frequency", 48000, u"Parameters");
    setServiceValue(u"InChannels", 2, u"Parameters");
    setServiceValue(u"OutChannels", 4, u"Parameters");
    setServiceValue(u"InResolution", 32, u"Parameters");
    setServiceValue(u"OutResolution", 32, u"Parameters");
    plugStarted("PROD_V22_P01", false);
    startStreaming();
    ASSERT_EQ(dev()->getStreamFormat().InChannels, 2u);
    ASSERT_EQ(dev()->getStreamFormat().OutChannels, 4u);
    RkDriverSM* sm = kd()->m_pDriverSM;
    EXPECT_EQ(sm->inputState().channels, 2u);
    EXPECT_EQ(sm->inputState().maxFrames, AudioSM::nMaxSamples / 2);
    EXPECT_EQ(sm->inputRing()->mChannelsPerFrame, 2u);
}

// The input ring's header lies in pages that clients map; whatever is written
// there, the driver's reads and writes go by its own state, which stream
// start sets from the format.
TEST_F(StreamStartTest, AHostileInputRingHeaderDoesNotMoveTheDriversWrites) {
    plugStarted("PROD_V24_P01");
    startStreaming();
    RkDriverSM* sm = kd()->m_pDriverSM;
    AudioSM* ring = sm->inputRing();
    AudioSMState& state = sm->inputState();
    EXPECT_EQ(state.channels, 2u);
    EXPECT_EQ(state.maxFrames, 65536u);
    EXPECT_EQ(state.writePos, 0u);

    ring->mChannelsPerFrame = 0xFFFFFFFF;
    ring->mMaxFrames = 7;
    ring->mWritePos = 0x7FFFFFF0;
    ring->mWriteOffset = 0x12345;
    EXPECT_EQ(state.channels, 2u);
    EXPECT_EQ(state.maxFrames, 65536u);
    EXPECT_EQ(state.writePos, 0u);
    EXPECT_EQ(state.writeOffset, 0u);

    // The writer places frames by its state and publishes its own position.
    const int32_t frames[4] = {11, 12, 21, 22};
    ASSERT_TRUE(ring->write(state, frames, 2, 0));
    EXPECT_EQ(ring->mSamples[0], 11);
    EXPECT_EQ(ring->mSamples[3], 22);
    EXPECT_EQ(state.writePos, 2u);
    EXPECT_EQ(ring->mWritePos, 2u);

    // A new start sets the ring up again from the format, not the header.
    ring->mChannelsPerFrame = 33;
    {
        KeDispatchLock lock(kd(), "test");
        dev()->startStream();
    }
    EXPECT_EQ(state.channels, 2u);
    EXPECT_EQ(state.writePos, 0u);
    EXPECT_EQ(ring->mChannelsPerFrame, 2u);
    EXPECT_EQ(ring->mSamples[0], 0);  // cleared
}

}  // namespace
