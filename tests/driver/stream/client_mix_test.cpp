// Client output into packets: the single client shifted up, several clamped,
// the exclusive file, a client whose ring header was rewritten; the input post-processor's modes and the meters.
#include <gtest/gtest.h>

#include <vector>

#include "driver/convert/iso_converters.h"
#include "driver/stream/client_mix.h"
#include "tests/driver/frame/client_stream_fixture.h"

namespace open_files_test {
namespace {

struct ClientMixTest : ClientStreamTest {
    // An attached client whose ring holds `frames` frames of `value`.
    Client& client(int32_t value, uint32_t frames = 16) {
        Client& c = newClient();
        EXPECT_EQ(attach(c), STATUS_SUCCESS);
        c.block->mClientReady = 1;
        EXPECT_TRUE(handshake(c));
        std::vector<int32_t> samples(size_t{frames} * channels(), value);
        EXPECT_TRUE(c.block->output.write(samples.data(), frames, 0));
        return c;
    }
    uint32_t channels() { return dev()->mDeviceData.mOuts.mSWChannels; }
    // The mixed packet of `frames` frames, the encoder writing driver
    // samples as they are.
    std::vector<int32_t> mix(uint32_t frames) {
        RKDevice* d = dev();
        d->mIsoOutEncoder = usbEncode32STD;
        d->mDeviceData.mOuts.initHardware(channels(), channels(), 32);
        d->mRtsOutPos = inputRing()->writePosition();
        std::vector<int32_t> packet(size_t{frames} * channels(), 0x5A5A5A5A);
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        d->rtsMixClientOutput(reinterpret_cast<uint8_t*>(packet.data()), frames);
        KeLowerIrql(old);
        return packet;
    }
    void available(LONG* smallest, ULONG* ready) {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        dev()->rtsClientFramesAvailable(smallest, ready, inputRing()->writePosition());
        KeLowerIrql(old);
    }
};

TEST_F(ClientMixTest, OneClientIsShiftedUpAndTwoAreClamped) {
    client(0x7FFFFF);
    EXPECT_EQ(mix(8), std::vector<int32_t>(8 * channels(), 0x7FFFFF00));
    client(0x100001);  // 0x7FFFFF + 0x100001 = 0x900000
    EXPECT_EQ(mix(8), std::vector<int32_t>(8 * channels(), 0x7FFFFF00));
    LONG smallest = 0;
    ULONG ready = 0;
    available(&smallest, &ready);
    EXPECT_EQ(ready, 2u);
    EXPECT_EQ(smallest, 16);
}

TEST_F(ClientMixTest, TheExclusiveFileIsHonouredOnlyWithTwoOrMoreClients) {
    Client& first = client(0x100);
    dev()->mExclusiveOutputFile = reinterpret_cast<RKDeviceFile*>(1);  // nobody's
    EXPECT_EQ(mix(4), std::vector<int32_t>(4 * channels(), 0x10000));
    Client& second = client(0x200);
    dev()->mExclusiveOutputFile = fileOf(second);
    EXPECT_EQ(mix(4), std::vector<int32_t>(4 * channels(), 0x20000));
    dev()->mExclusiveOutputFile = fileOf(first);
    EXPECT_EQ(mix(4), std::vector<int32_t>(4 * channels(), 0x10000));
    dev()->mExclusiveOutputFile = nullptr;
    EXPECT_EQ(mix(4), std::vector<int32_t>(4 * channels(), 0x30000));
}

TEST_F(ClientMixTest, AClientThatRewritesItsRingHeaderIsSilenceAndNothingOutsideItsRingIsRead) {
    Client& c = client(0x1234);
    c.block->output.mChannelsPerFrame = 1;
    c.block->output.mMaxFrames = 0xFFFFFFFF;
    EXPECT_EQ(mix(4), std::vector<int32_t>(4 * channels(), 0));
    EXPECT_TRUE(log("!pcFile || !pcFile->m_bIsFileReady"));
    LONG smallest = -1;
    ULONG ready = 9;
    available(&smallest, &ready);
    EXPECT_EQ(ready, 0u);
    EXPECT_EQ(smallest, 0);  // no ready client: nothing is available
    // With a second, honest client the rewritten one adds nothing.
    client(0x10);
    EXPECT_EQ(mix(4), std::vector<int32_t>(4 * channels(), 0x1000));
}

TEST(ClientMixPeaks, TheMostNegativeSampleCountsAtFullScale) {
    int32_t peaks[32] = {};
    const int32_t samples[] = {INT32_MIN, 5, -7, 0x100, 3, -0x90};
    updatePeaks(samples, 2, 3, peaks);
    EXPECT_EQ(peaks[0], INT32_MAX);
    EXPECT_EQ(peaks[1], 0x100);
    int32_t km[32] = {};
    km246UpdatePeaks(samples, 2, 3, km);
    EXPECT_EQ(km[0], 0x7FFFFF00);  // above 24 bits: full scale
    EXPECT_EQ(km[1], 0x10000);
}

TEST(ChannelPostProcessorApply, TheThreeModesAndRoutesOutsideTheFrame) {
    struct Case {
        uint32_t mode;
        std::vector<int32_t> expected;
    };
    // Frame of 4 channels, map 2, 0, 3, 9 (9 is outside), mask of channel 3 0xF0.
    const std::vector<Case> cases = {
        {ChannelPostProcessor::kOff, {0x11, 0x22, 0x33, 0x44}},
        {ChannelPostProcessor::kRemap, {0x33, 0x11, 0x44, 0}},
        {ChannelPostProcessor::kMask, {0x11, 0x22, 0x33, 0x40}},
        {ChannelPostProcessor::kRemapAndMask, {0x33, 0x11, 0x40, 0}},
        {7, {0x11, 0x22, 0x33, 0x44}},
    };
    for (const Case& c : cases) {
        ChannelPostProcessor post;
        post.init();
        post.map[0] = 2;
        post.map[1] = 0;
        post.map[2] = 3;
        post.map[3] = 9;
        post.mask[3] = 0xF0;
        std::vector<int32_t> data = {0x11, 0x22, 0x33, 0x44, 0x11, 0x22, 0x33, 0x44};
        post.mode = c.mode;
        post.channels = 4;
        post.frames = 2;
        post.data = data.data();
        post.apply();
        std::vector<int32_t> twice = c.expected;
        twice.insert(twice.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(data, twice) << "mode " << c.mode;
    }
    // A negative route gives silence; channels above 32 stay within the work frame.
    ChannelPostProcessor post;
    post.init();
    post.map[0] = -1;
    std::vector<int32_t> wide(40, 7);
    post.mode = ChannelPostProcessor::kRemap;
    post.channels = 40;
    post.frames = 1;
    post.data = wide.data();
    post.apply();
    EXPECT_EQ(wide[0], 0);
    EXPECT_EQ(wide[31], 7);
    EXPECT_EQ(wide[39], 7);
}

}  // namespace
}  // namespace open_files_test
