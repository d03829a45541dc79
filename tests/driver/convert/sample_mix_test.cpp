// The client-mix loops: copy, wrapping add, widening and the clamp table,
// and one mix of three clients as the output pass runs it.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "driver/convert/sample_mix.h"

namespace {

// The answer counts bytes, so three samples give 3 * 4 = 12. The fourth element keeps its 7, which
// shows that the copy stops at the count.
TEST(SampleMix, CopyAnswersTheBytesAndCopiesNothingForNoSamples) {
    const std::vector<int32_t> source = {1, -2, INT32_MIN, 4};
    std::vector<int32_t> out(4, 7);
    EXPECT_EQ(copySamples(out.data(), source.data(), 3), 12);
    EXPECT_EQ(out, (std::vector<int32_t>{1, -2, INT32_MIN, 7}));
    // The source now points at the 4, so a sample copied by mistake would replace the 1 in out[0].
    EXPECT_EQ(copySamples(out.data(), source.data() + 3, 0), 0);
    EXPECT_EQ(copySamples(out.data(), source.data() + 3, -1), 0);
    EXPECT_EQ(out[0], 1);
}

TEST(SampleMix, AddWrapsAtThirtyTwoBits) {
    // Four of the five elements are added, and the last 9 shows where the loop stops. INT32_MAX +
    // 1 wraps to INT32_MIN, and INT32_MIN twice is -2^32, which wraps to 0.
    std::vector<int32_t> sum = {INT32_MAX, INT32_MIN, 5, INT32_MIN, 9};
    const std::vector<int32_t> more = {1, -1, -7, INT32_MIN, 9};
    addSamples(sum.data(), more.data(), 4);
    EXPECT_EQ(sum, (std::vector<int32_t>{INT32_MIN, INT32_MAX, -2, 0, 9}));
    addSamples(sum.data(), more.data(), 0);
    addSamples(sum.data(), more.data(), -3);
    EXPECT_EQ(sum[2], -2);
}

TEST(SampleMix, WidenShiftsWithoutClamping) {
    // The shift by eight drops the top byte: 0x01000001 becomes 0x100 and INT32_MIN becomes 0. The
    // extra output element keeps its 3.
    const std::vector<int32_t> source = {0x7FFFFF, -0x800000, 0x123456, -1, 0x01000001, INT32_MIN};
    std::vector<int32_t> out(source.size() + 1, 3);
    widenSamples24(out.data(), source.data(), static_cast<int32_t>(source.size()));
    EXPECT_EQ(out, (std::vector<int32_t>{0x7FFFFF00, INT32_MIN, 0x12345600, -256, 0x100, 0, 3}));
    widenSamples24(out.data(), source.data(), -1);
    EXPECT_EQ(out[0], 0x7FFFFF00);
}

TEST(SampleMix, ClampSaturatesOutsideTwentyFourBits) {
    // The rows sit on both sides of each limit. 0x7FFFFF is still shifted and 0x800000 saturates,
    // both to 0x7FFFFF00, because a saturated sample keeps its low byte clear.
    struct {
        int32_t in, out;
    } const kTable[] = {
        {-0x800000, INT32_MIN},  {-0x800001, INT32_MIN},  {INT32_MIN, INT32_MIN}, {0x7FFFFF, 0x7FFFFF00},
        {0x800000, 0x7FFFFF00},  {INT32_MAX, 0x7FFFFF00}, {0, 0},                 {-1, -256},
        {0x123456, 0x12345600},  {-0x7FFFFF, -0x7FFFFF00},
    };
    std::vector<int32_t> samples;
    for (const auto& row : kTable) samples.push_back(row.in);
    clampSamples24(samples.data(), static_cast<int32_t>(samples.size()));
    for (size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(samples[i], kTable[i].out) << kTable[i].in;
    clampSamples24(samples.data(), 0);
    clampSamples24(samples.data(), -2);
    EXPECT_EQ(samples[0], INT32_MIN);
}

// Three clients, as the output pass mixes them: copy, add, add, clamp. The
// sums that leave 24 bits saturate, the others come out left-justified.
TEST(SampleMix, ThreeClientsMixToSaturatedDriverSamples) {
    const std::vector<int32_t> a = {0x7FFFFF, -0x800000, 0x100000, 0x400000};
    const std::vector<int32_t> b = {0x7FFFFF, -0x800000, -0x200000, -0x400000};
    // The columns sum to 0x17FFFFD, -0x1000001, -0x0B0000 and 0x3FFFFF, so the first two leave 24
    // bits and saturate.
    const std::vector<int32_t> c = {0x7FFFFF, -1, 0x050000, 0x3FFFFF};
    std::vector<int32_t> mix(4);
    // The copy comes first because it overwrites the mix. The clamp comes last because it shifts
    // the samples left by eight, after which they no longer share the scale of the inputs.
    copySamples(mix.data(), a.data(), 4);
    addSamples(mix.data(), b.data(), 4);
    addSamples(mix.data(), c.data(), 4);
    clampSamples24(mix.data(), 4);
    EXPECT_EQ(mix, (std::vector<int32_t>{0x7FFFFF00, INT32_MIN, -0x0B0000 * 256, 0x3FFFFF00}));
}

}  // namespace
