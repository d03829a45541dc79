// The input pass against simulated interfaces on the virtual clock: the
// repair count's policy on the products it applies to, strict and lenient;
// delivery through the input post-processor and the meters into the ring.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>


#include "driver/device/usb_control.h"
#include "sim/products.h"
#include "tests/driver/stream/isoc_engine_fixture.h"

namespace {

struct InputPassTest : IsocEngineTest {
    // The two-interface products stream their 24-bit alternate at high speed.
    void storeFormat(ULONG rate, ULONG in, ULONG out, ULONG bits) {
        setServiceValue(u"Frequency", rate, u"Parameters");
        setServiceValue(u"InChannels", in, u"Parameters");
        setServiceValue(u"OutChannels", out, u"Parameters");
        setServiceValue(u"InResolution", bits, u"Parameters");
        setServiceValue(u"OutResolution", bits, u"Parameters");
    }
    // `packets` input packets in a row arrive empty: each is repaired.
    void emptyInputPackets(int packets) {
        device->iso().addFault({sim::IsoRole::AudioIn, sim::IsoFaultKind::ShortPacket, packets, 0, 1000});
    }
    // The catalogue product at high speed as another release of it, its
    // firmware answering the version request with these three bytes (none:
    // the request stalls).
    void plugRelease(const char* product, uint16_t release, const uint8_t* firmware) {
        sim::SimProduct p;
        ASSERT_TRUE(sim::makeSimProduct(product, true, p));
        if (release) {
            p.identity.release = release;
            p.descriptors.device[12] = static_cast<uint8_t>(release);
            p.descriptors.device[13] = static_cast<uint8_t>(release >> 8);
        }
        auto simulated = std::make_shared<sim::SimInterface>(std::move(p.identity), std::move(p.descriptors));
        if (firmware) {
            const std::vector<uint8_t> version(firmware, firmware + 3);
            simulated->setClassVendorHandler([version](const USB_SETUP_PACKET& s, uint8_t* data, ULONG length) {
                if (s.bmRequestType != 0xC0 || s.bRequest != VENDOR_REQ_FIRMWARE_INFO)
                    return plat::usb::ControlResult{USBD_STATUS_HALTED, 0, false};
                memset(data, 0, length);
                memcpy(data, version.data(), length < 3 ? length : 3);
                return plat::usb::ControlResult{USBD_STATUS_SUCCESS, length, false};
            });
        }
        plugInterface(simulated);
        ASSERT_TRUE(started()) << product;
    }
    // A vendor streaming interface states no format: the simulated product
    // is told its wire frames, 24-bit samples of the stream's channels.
    void vendorWireFrames() {
        device->iso().setWireFrameBytes(sim::IsoRole::AudioIn, format().InChannels * 3);
        device->iso().setWireFrameBytes(sim::IsoRole::AudioOut, format().OutChannels * 3);
    }
    size_t deviceResets() {
        return requestsOf(0x40, VENDOR_REQ_DEVICE_RESET, 0, 0).size();
    }
};

// Past 40 repairs in a row the policed products stop: a QRC2 breaks the
// stream and is recovered, unless it is an AP7000 whose firmware is older
// than 1.5.1, which like every P20 is marked failed and asked to reset
// itself; 40 change nothing, and a product outside the policy streams on.
TEST_F(InputPassTest, PastFortyRepairsAPolicedProductStopsByItsKind) {
    const uint8_t v1_5_1[] = {0x00, 0x01, 51};
    const uint8_t v1_4_9[] = {0x7F, 0x01, 49};
    struct Case {
        const char* product;
        uint16_t release;  // 0: the simulated product's own (QRC2: the AP7000's 0x0100)
        const uint8_t* firmware;
        int repairs;
        bool broken;  // stream broken and recovered
        bool failed;  // hardware failure and the device's reset
    } cases[] = {
        {"PROD_ORVANE_QRC2", 0x0300, nullptr, 40, false, false},
        {"PROD_ORVANE_QRC2", 0x0300, nullptr, 41, true, false},
        {"PROD_ORVANE_QRC2", 0, v1_5_1, 41, true, false},
        {"PROD_ORVANE_QRC2", 0, v1_4_9, 41, false, true},
        {"PROD_ORVANE_QRC2", 0, nullptr, 41, false, true},
        {"PROD_ORVANE_P20", 0, nullptr, 40, false, false},
        {"PROD_ORVANE_P20", 0, v1_5_1, 41, false, true},
        {"PROD_V24_P01", 0, nullptr, 200, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.product << " release " << c.release << " firmware "
                                        << (c.firmware ? int{c.firmware[2]} : 0) << " repairs " << c.repairs);
        storeFormat(48000, 2, 2, 24);
        plugRelease(c.product, c.release, c.firmware);
        startStreaming();
        RKDevice* d = dev();
        ASSERT_EQ(d->mProcessingMode, ProcessingMode::IsocInIsocOut);
        emptyInputPackets(c.repairs);
        runMs(100);
        EXPECT_EQ(log("RKFramePatternObserver::isocReadComplete repair"), true);
        EXPECT_EQ(log("irqlOnStreamBroken from RKDevice::rtsIsocInput"), c.broken);
        EXPECT_EQ(plat::debugSink().count("KernelThreadBank::queueHandleStreamBroken - queued"), c.broken ? 1u : 0u);
        EXPECT_EQ(log("RKKernelDevice::handleStreamBroken"), c.broken);
        EXPECT_EQ(d->hasHardwareFailure(), c.failed);
        if (c.failed) {
            EXPECT_EQ(d->hardwareFailureStatus(), static_cast<NTSTATUS>(0xC000009C));
        }
        EXPECT_EQ(deviceResets(), c.failed ? 1u : 0u);
        // Stopped either way: after a recovery the clients attach again.
        EXPECT_EQ(d->isStreaming(), !c.broken && !c.failed);
        stopStreaming();
        machine->unplug(port);
        machine->unloadDriver();
        plat::registry().reset();
        plat::debugSink().clear();
    }
}

// A firmware-protocol product breaks its stream past 40 repairs in a row,
// a lenient one only past 320.
TEST_F(InputPassTest, AFirmwareProtocolProductBreaksPastFortyOrWhenLenientPastThreeHundredTwenty) {
    struct Case {
        const char* product;
        uint32_t in;  // input channels of its synthesized format
        int repairs;
        bool broken;
    } cases[] = {
        {"PROD_ORVANE_P07", 6, 40, false},  {"PROD_ORVANE_P07", 6, 41, true},
        {"PROD_ORVANE_P06", 8, 41, false},  {"PROD_ORVANE_P06", 8, 320, false},
        {"PROD_ORVANE_P06", 8, 321, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.product << " repairs " << c.repairs);
        plugStarted(c.product, true);
        RKDevice* d = dev();
        ASSERT_TRUE(d->isFirmwareProtocolDevice());
        ASSERT_EQ(format().InChannels, c.in);
        vendorWireFrames();
        startStreaming();
        ASSERT_EQ(d->mProcessingMode, ProcessingMode::IsocInIsocOut);
        emptyInputPackets(c.repairs);
        runMs(100);
        EXPECT_EQ(plat::debugSink().count("RKFramePatternObserver::isocReadComplete repair"),
                  static_cast<size_t>(c.repairs));
        EXPECT_EQ(log("irqlOnStreamBroken from RKDevice::rtsIsocInput"), c.broken);
        EXPECT_FALSE(d->hasHardwareFailure());
        EXPECT_EQ(d->isStreaming(), !c.broken);
        stopStreaming();
        machine->unplug(port);
        machine->unloadDriver();
        plat::debugSink().clear();
    }
}

// Six input channels delivered through each post-processor mode: what the
// ring holds and what the meters saw are the processed frames.
TEST_F(InputPassTest, DeliveryRunsThePostProcessorThenTheMetersThenTheRing) {
    plugStarted("PROD_ORVANE_P07", true);
    RKDevice* d = dev();
    ASSERT_EQ(format().InChannels, 6u);
    startStreaming();
    AudioSM* ring = d->mpDriverSM->inputRing();
    ASSERT_EQ(d->mpDriverSM->inputState().channels, 6u);
    constexpr uint32_t kFrames = 4;
    auto sample = [](uint32_t f, uint32_t c) {
        const int32_t v = static_cast<int32_t>(((f + 1) << 12) | ((c + 1) << 4) | 0x5);
        return c == 4 ? -v : v;
    };
    const int32_t map[6] = {3, 2, 1, 0, 5, 7};  // 7 lies outside the frame: silence
    const int32_t mask[6] = {-1, 0x0000FF00, -1, 0x7FFFF0, -1, -1};
    struct Case {
        uint32_t mode;
        bool remap, masked;
    } cases[] = {{0, false, false}, {1, true, false}, {2, false, true}, {3, true, true}, {6, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode);
        ChannelPostProcessor& post = d->mInputPostProcessor;
        memcpy(post.map, map, sizeof map);
        memcpy(post.mask, mask, sizeof mask);
        post.mode = c.mode;
        d->mLevelInfoExCount = 1;
        memset(d->mInputPeaks, 0, sizeof d->mInputPeaks);
        std::vector<int32_t> frames(kFrames * 6);
        for (uint32_t f = 0; f < kFrames; ++f)
            for (uint32_t ch = 0; ch < 6; ++ch) frames[f * 6 + ch] = sample(f, ch);
        uint32_t position = ring->writePosition();
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        d->rtsDeliverInput(ring, frames.data(), kFrames);
        KeLowerIrql(old);
        std::vector<int32_t> held(kFrames * 6, 0x5A5A5A5A);
        ASSERT_EQ(ring->availableFrames(position), kFrames);
        ASSERT_TRUE(ring->read(d->mpDriverSM->inputState(), position, held.data(), kFrames, nullptr,
                               [](int32_t* to, const int32_t* from, int32_t n) { memcpy(to, from, n * sizeof *to); }));
        for (uint32_t ch = 0; ch < 6; ++ch) {
            int32_t peak = 0;
            for (uint32_t f = 0; f < kFrames; ++f) {
                const uint32_t from = c.remap ? static_cast<uint32_t>(map[ch]) : ch;
                int32_t want = from < 6 ? sample(f, from) : 0;
                if (c.masked) want &= from < 6 ? mask[from] : 0;
                EXPECT_EQ(held[f * 6 + ch], want) << "frame " << f << " channel " << ch;
                peak = std::max(peak, want < 0 ? -want : want);
            }
            EXPECT_EQ(d->mInputPeaks[ch], peak) << "channel " << ch;
        }
    }
    stopStreaming();
}

}  // namespace
