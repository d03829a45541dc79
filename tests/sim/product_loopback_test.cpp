// A client's output looped back by the simulated two-interface vendor
// products, whose alternates carry frames that no descriptor states: the
// wire's frames come back in the input, the output's channels on the
// input's first ones and the rest silent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "tests/driver/frame/client_stream_fixture.h"

namespace open_files_test {
namespace {

// Streams a known pattern from a client through the driver to a simulated product that loops it
// back, then compares the driver's input ring with what was sent. Each case names a product, its
// stream channel counts and the input channels expected to stay silent. The client must be
// attached, marked ready and through its handshake before it writes, and the whole output is
// written before the virtual clock moves. Input frame j is expected to carry output frame j -
// kDelay.
struct VendorLoopCase {
    const char* product;
    uint32_t outChannels, inChannels;  // of the stream format
    uint32_t muted = 0;                // bit n: input channel n muted without a digital input
};

struct VendorLoopbackTest : ClientStreamTest, testing::WithParamInterface<VendorLoopCase> {
    static constexpr uint32_t kDelay = 96;
    // Output written ahead, 9600 frames or 200 ms at 48 kHz. It must outlast the 150 ms the clock
    // is advanced, so that every received frame has a written one to compare with.
    static constexpr uint32_t kHeld = 48000 / 5;

    // Set in the constructor, which GoogleTest runs before SetUp.
    VendorLoopbackTest() { product = GetParam().product; }

    static int32_t sample(uint32_t frame, uint32_t channel) {
        // Frame and channel form one key, and multiplying by an odd number modulo 2^24 maps
        // different keys to different values, so a frame or channel out of place shows up. The
        // shifts below extend the sign of the 24-bit value.
        const uint32_t bits = ((frame * 16 + channel) * 0x9E3779u + 0x1234u) & 0xFFFFFFu;
        return static_cast<int32_t>(bits << 8) >> 8;
    }
};

TEST_P(VendorLoopbackTest, TheOutputComesBackOnTheInputsFirstChannels) {
    const VendorLoopCase& c = GetParam();
    const StreamFormat format = dev()->getStreamFormat();
    ASSERT_EQ(format.OutChannels, c.outChannels);
    ASSERT_EQ(format.InChannels, c.inChannels);
    simulated->iso().setLoopback(true, kDelay);

    Client& client = newClient();
    ASSERT_EQ(attach(client), STATUS_SUCCESS);
    client.block->mClientReady = 1;
    ASSERT_TRUE(handshake(client));
    RKDevice* d = dev();
    // The channels the wire carries both ways.
    const uint32_t looped = std::min(d->mDeviceData.mOuts.mHWChannels, d->mDeviceData.mIns.mHWChannels);
    ASSERT_GT(looped, 0u);
    // Read before the clock moves, this is the earliest output position the loop can bring back.
    const uint32_t first = d->mRtsOutPos;
    std::vector<int32_t> out(size_t{kHeld} * c.outChannels);
    for (uint32_t f = 0; f < kHeld; ++f)
        for (uint32_t ch = 0; ch < c.outChannels; ++ch) out[f * c.outChannels + ch] = sample(f, ch);
    ASSERT_TRUE(client.block->output.write(out.data(), kHeld, 0));

    plat::clockAdvanceMs(150);

    AudioSM* ring = inputRing();
    const uint32_t received = ring->writePosition();
    const uint32_t rate = format.Frequency;
    ASSERT_GT(received, first + kDelay + rate / 10);
    ASSERT_LT(received, kHeld);
    // The filler is neither silence nor expected data, so samples the read leaves untouched cannot
    // pass as silent channels.
    std::vector<int32_t> in(size_t{received} * c.inChannels, 0x5A5A5A5A);
    uint32_t position = 0;
    ASSERT_TRUE(ring->read(driverSM()->inputState(), position, in.data(), received, nullptr,
                           [](int32_t* to, const int32_t* from, int32_t n) { memcpy(to, from, n * sizeof *to); }));
    auto frameAt = [&](uint32_t j) { return &in[size_t{j} * c.inChannels]; };
    // Skips the silence before the first looped frame. Channels 0 and 1 are enough, as the muted
    // masks cover only channels 2 and 3.
    uint32_t heard = first + kDelay;
    while (heard < received && frameAt(heard)[0] == 0 && frameAt(heard)[1] == 0) ++heard;
    EXPECT_LE(heard - first - kDelay, rate / 1000 * 6);  // a request and the pattern's slack
    // Leaves at least a tenth of a second to compare, so a late start cannot empty the loop below.
    ASSERT_LT(heard + rate / 10, received);
    uint32_t wrong = 0;
    for (uint32_t j = heard; j < received; ++j)
        for (uint32_t ch = 0; ch < c.inChannels; ++ch) {
            // With two looped channels and six inputs, channels 2 to 5 must be silent; a mask of
            // 0xC silences 2 and 3 even when they are looped.
            const bool carried = ch < looped && !(c.muted & (1u << ch));
            // The 24-bit sample returns in the upper bits of the 32-bit word: 0x1234 comes back as
            // 0x123400.
            const int32_t want =
                carried ? static_cast<int32_t>(static_cast<uint32_t>(sample(j - kDelay, ch)) << 8) : 0;
            // Every mismatch is counted, but only the first eight are printed.
            if (frameAt(j)[ch] != want && wrong++ < 8)
                ADD_FAILURE() << "frame " << j << " channel " << ch << ": " << std::hex << frameAt(j)[ch]
                              << " instead of " << want;
        }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(simulated->iso().stats(sim::IsoRole::AudioOut).badPackets, 0u);
}

INSTANTIATE_TEST_SUITE_P(Products, VendorLoopbackTest,
                         testing::Values(VendorLoopCase{"PROD_MORLA_KM212", 2, 2},
                                         VendorLoopCase{"PROD_MORLA_KM810", 2, 6},
                                         VendorLoopCase{"PROD_ORVANE_P03", 4, 6},
                                         VendorLoopCase{"PROD_MORLA_KM246", 6, 6, 0xC},
                                         VendorLoopCase{"PROD_MORLA_KH500", 4, 4, 0xC},
                                         VendorLoopCase{"PROD_ORVANE_P06", 8, 8},
                                         VendorLoopCase{"PROD_ORVANE_VERDANT", 6, 6},
                                         VendorLoopCase{"PROD_V42_P01", 4, 4}),
                         [](const testing::TestParamInfo<VendorLoopCase>& info) {
                             // Drops the five characters of the common prefix; underscores left in
                             // the name become x because GoogleTest reserves them.
                             std::string name = info.param.product + 5;
                             std::replace(name.begin(), name.end(), '_', 'x');
                             return name;
                         });

}  // namespace
}  // namespace open_files_test
