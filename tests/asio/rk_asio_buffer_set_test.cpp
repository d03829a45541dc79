// The host's double buffers of one direction: where each channel's buffer
// lies, the exchange with the interleaved scratch buffer, the 24-bit form of
// the output ring, and what a resize keeps.
#include "asio/rk_asio_buffer_set.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(RKAsioBufferSet, ChannelBuffersBeyondTheSetWrapOrTakeTheSpare) {
    RKAsioBufferSet outputs, inputs;
    outputs.init(true);
    inputs.init(false);
    ASSERT_TRUE(outputs.resize(3, 8, true));
    ASSERT_TRUE(inputs.resize(3, 8, true));
    int32_t* a0 = outputs.channelBuffer(0, 0, false);
    ASSERT_NE(a0, nullptr);
    const struct {
        int half;
        int32_t channel;
        bool wrap;
        const RKAsioBufferSet* set;
        int32_t* expected;
    } rows[] = {
        {0, 1, false, &outputs, a0 + 8},
        {0, 2, false, &outputs, a0 + 16},
        {1, 0, false, &outputs, outputs.channelBuffer(1, 0, false)},
        {0, 3, true, &inputs, inputs.channelBuffer(0, 0, false)},  // an input past the set reads channel 0
        {1, 7, true, &inputs, inputs.channelBuffer(1, 0, false)},
        {0, 3, false, &inputs, nullptr},                            // no spare for inputs
        {0, -1, false, &outputs, nullptr},
    };
    for (const auto& row : rows)
        EXPECT_EQ(row.set->channelBuffer(row.half, row.channel, row.wrap), row.expected)
            << row.half << " " << row.channel;
    // The spare serves every output past the set, in both halves, apart from the halves.
    int32_t* spare = outputs.channelBuffer(0, 3, false);
    ASSERT_NE(spare, nullptr);
    EXPECT_EQ(outputs.channelBuffer(1, 9, false), spare);
    EXPECT_NE(outputs.channelBuffer(1, 0, false), a0);
    for (int c = 0; c < 3; ++c) {
        EXPECT_NE(outputs.channelBuffer(0, c, false), spare);
        EXPECT_NE(outputs.channelBuffer(1, c, false), spare);
    }
}

TEST(RKAsioBufferSet, ExchangeWithTheInterleavedScratchBuffer) {
    RKAsioBufferSet set;
    set.init(false);
    ASSERT_TRUE(set.resize(2, 3, true));
    // Interleaved frames {1,-1}, {2,-2}, {3,-3} become planar channels.
    const int32_t interleaved[] = {1, -1, 2, -2, 3, -3};
    memcpy(set.scratch(), interleaved, sizeof interleaved);
    set.deinterleave(1);
    const int32_t* left = set.channelBuffer(1, 0, false);
    const int32_t* right = set.channelBuffer(1, 1, false);
    EXPECT_EQ((std::vector<int32_t>(left, left + 3)), (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ((std::vector<int32_t>(right, right + 3)), (std::vector<int32_t>{-1, -2, -3}));
    EXPECT_EQ(set.channelBuffer(0, 0, false)[0], 0);  // the other half untouched

    // Host samples to the output ring: 24-bit samples in the low bits, the
    // sign kept by an arithmetic shift.
    int32_t* h0 = set.channelBuffer(0, 0, false);
    int32_t* h1 = set.channelBuffer(0, 1, false);
    const int32_t host0[] = {0x7FFFFF00, static_cast<int32_t>(0x80000000), -256};
    const int32_t host1[] = {0x00000100, 0x000000FF, -1};
    memcpy(h0, host0, sizeof host0);
    memcpy(h1, host1, sizeof host1);
    uint32_t samples = 0;
    const int32_t* out = set.interleaveOutput(0, &samples);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(samples, 6u);
    EXPECT_EQ((std::vector<int32_t>(out, out + 6)), (std::vector<int32_t>{0x7FFFFF, 1, -0x800000, 0, -1, -1}));
    out = set.interleave(0, &samples);
    EXPECT_EQ((std::vector<int32_t>(out, out + 6)),
              (std::vector<int32_t>{0x7FFFFF00, 0x100, static_cast<int32_t>(0x80000000), 0xFF, -256, -1}));
}

TEST(RKAsioBufferSet, AResizeWithinTheCapacityKeepsTheBuffersAndZeroesThem) {
    RKAsioBufferSet set;
    set.init(true);
    ASSERT_TRUE(set.resize(4, 64, true));
    EXPECT_EQ(set.capacity(), 4u * 64 * 4);
    int32_t* before = set.channelBuffer(0, 0, false);
    set.channelBuffer(1, 3, false)[63] = 7;
    set.channelBuffer(0, 9, false)[0] = 7;  // the spare
    ASSERT_TRUE(set.resize(2, 64, true));
    EXPECT_EQ(set.channelBuffer(0, 0, false), before);
    EXPECT_EQ(set.samples(), 128u);
    EXPECT_EQ(set.channelBuffer(1, 3, false), set.channelBuffer(0, 9, false));  // now the spare
    EXPECT_EQ(set.channelBuffer(0, 9, false)[0], 0);
    EXPECT_EQ(set.channelBuffer(1, 1, false)[63], 0);
    // Growing past the capacity takes new buffers, all zero.
    ASSERT_TRUE(set.resize(8, 128, true));
    EXPECT_EQ(set.capacity(), 8u * 128 * 4);
    const int32_t* last = set.channelBuffer(1, 7, false);
    for (int f = 0; f < 128; ++f) ASSERT_EQ(last[f], 0);
    // Single buffering has no second half; release forgets the spare too.
    RKAsioBufferSet single;
    single.init(true);
    ASSERT_TRUE(single.resize(2, 16, false));
    EXPECT_EQ(single.channelBuffer(1, 0, false), nullptr);
    EXPECT_EQ(single.interleave(1, nullptr), nullptr);
    single.release();
    EXPECT_FALSE(single.hasSpare());
    EXPECT_EQ(single.channelBuffer(0, 0, false), nullptr);
}

}  // namespace
