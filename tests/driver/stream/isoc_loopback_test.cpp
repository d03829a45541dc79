// A client's output through the whole isochronous path and back: the output
// pass mixes and encodes it, the simulated interface loops the wire back to
// its input a known number of frames later, and the input pass decodes and
// delivers it into the driver's input ring. The client's right-justified
// 24-bit samples come back left-justified, bit-exact in the wire's
// resolution, at full speed (callback-based) and at high speed (the service
// thread's passes).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/driver/frame/client_stream_fixture.h"

namespace open_files_test {
namespace {

struct LoopCase {
    const char* product;
    bool highSpeed;
    uint32_t bits;  // of the wire, both ways
    uint32_t rate;
};

struct LoopbackTest : ClientStreamTest, testing::WithParamInterface<LoopCase> {
    static constexpr uint32_t kDelay = 96;     // frames the interface holds the output back
    static constexpr uint32_t kHeld = 48000 * 6 / 10;  // 600 ms at most, written before the stream runs

    LoopbackTest() {
        product = GetParam().product;
        fullSpeed = !GetParam().highSpeed;
    }

    // A 24-bit right-justified sample, positive and negative, different on
    // every frame and channel.
    static int32_t sample(uint32_t frame, uint32_t channel) {
        const uint32_t bits = ((frame * 2 + channel) * 0x9E3779u + 0x1234u) & 0xFFFFFFu;
        return static_cast<int32_t>(bits << 8) >> 8;
    }
    // The sample as the input ring holds it after a wire of `bits`.
    static int32_t delivered(int32_t sample, uint32_t bits) {
        const uint32_t left = static_cast<uint32_t>(sample) << 8;
        return static_cast<int32_t>(bits == 16 ? left & 0xFFFF0000u : left);
    }
};

TEST_P(LoopbackTest, TheClientsOutputComesBackBitExactAfterTheInterfacesDelay) {
    const LoopCase& c = GetParam();
    StreamFormat format = dev()->getStreamFormat();
    format.Frequency = c.rate;
    format.InChannels = format.OutChannels = 2;
    format.InResolution = format.OutResolution = c.bits;
    {
        KeDispatchLock lock(kd(), "test");
        dev()->setCurrentConfig(format);
    }
    ASSERT_EQ(dev()->getStreamFormat().Frequency, c.rate);
    ASSERT_EQ(dev()->getStreamFormat().OutResolution, c.bits);
    simulated->iso().setLoopback(true, kDelay);

    Client& client = newClient();
    ASSERT_EQ(attach(client), STATUS_SUCCESS);
    client.block->mClientReady = 1;
    ASSERT_TRUE(handshake(client));
    RKDevice* d = dev();
    ASSERT_EQ(d->mProcessingMode,
              c.highSpeed ? ProcessingMode::IsocInIsocOut : ProcessingMode::IsocInIsocOutCallback);
    // What went out before the client was ready (the callback-based mode
    // fills its first requests at once) is silence on the same position
    // scale. At high speed so is the first request: it is on the wire before
    // the service thread's first wake, the first input completion.
    const uint32_t first = d->mRtsOutPos;
    ASSERT_EQ(client.block->output.writePosition(), 0u);
    std::vector<int32_t> out(size_t{kHeld} * 2);
    for (uint32_t f = 0; f < kHeld; ++f)
        for (uint32_t ch = 0; ch < 2; ++ch) out[f * 2 + ch] = sample(f, ch);
    ASSERT_TRUE(client.block->output.write(out.data(), kHeld, 0));

    plat::clockAdvanceMs(500);

    AudioSM* ring = inputRing();
    const uint32_t received = ring->writePosition();
    ASSERT_GT(received, first + kDelay + c.rate / 10);
    ASSERT_LT(received, kHeld);
    std::vector<int32_t> in(size_t{received} * 2, 0x5A5A5A5A);
    uint32_t position = 0;
    ASSERT_TRUE(ring->read(driverSM()->inputState(), position, in.data(), received, nullptr,
                           [](int32_t* to, const int32_t* from, int32_t n) { memcpy(to, from, n * sizeof *to); }));
    uint32_t heard = first + kDelay;
    while (heard < received && in[heard * 2] == 0 && in[heard * 2 + 1] == 0) ++heard;
    const uint32_t oneRequest = c.rate / 1000 * 6;  // 5 ms and the pattern's slack
    EXPECT_LE(heard - first - kDelay, c.highSpeed ? oneRequest : 0u);
    ASSERT_LT(heard + c.rate / 10, received);
    // From then on every frame is the client's: no request goes out before
    // a pass has filled it, and none carries audio of another position.
    uint32_t wrong = 0, silent = 0;
    for (uint32_t j = heard; j < received; ++j) {
        const int32_t* got = &in[j * 2];
        if (got[0] == 0 && got[1] == 0) {
            ++silent;
            continue;
        }
        for (uint32_t ch = 0; ch < 2; ++ch) {
            const int32_t want = delivered(sample(j - kDelay, ch), c.bits);
            if (got[ch] != want && wrong++ < 8)
                ADD_FAILURE() << "frame " << j << " channel " << ch << ": " << std::hex << got[ch] << " instead of "
                              << want;
        }
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(silent, 0u);
    EXPECT_EQ(simulated->iso().stats(sim::IsoRole::AudioOut).badPackets, 0u);
}

INSTANTIATE_TEST_SUITE_P(Speeds, LoopbackTest,
                         testing::Values(LoopCase{"PROD_V24_P01", false, 24, 48000},
                                         LoopCase{"PROD_V24_P01", true, 24, 48000},
                                         LoopCase{"PROD_V03_P03", false, 16, 44100},
                                         LoopCase{"PROD_V03_P03", true, 16, 48000}),
                         [](const testing::TestParamInfo<LoopCase>& info) {
                             return std::string(info.param.highSpeed ? "High" : "Full") +
                                    std::to_string(info.param.bits) + "Bit";
                         });

}  // namespace
}  // namespace open_files_test
