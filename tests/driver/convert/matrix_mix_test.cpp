// The KM246 matrix-mixer loops: the saturation boundaries, the stride of
// one output channel, and rows of any gain (up to the extremes of 64 bits)
// against the exact rule, so an overflow shows as a wrong value and as a
// UBSan report.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "driver/convert/matrix_mix.h"

namespace {

using MixLoop = void (*)(const Km246MixArgs*);

constexpr int64_t kUnity = 0x400000;
constexpr int32_t kSentinel = 0x5A5A5A5A;

struct Loop {
    MixLoop mix;
    unsigned channels;
};
constexpr Loop kLoops[] = {{km246MixOutput_2CH, 2}, {km246MixOutput_4CH, 4}, {km246MixOutput_6CH, 6}};

// One frame of N inputs through one gain row; answers the output sample.
int32_t mixOne(const Loop& loop, const std::vector<int32_t>& input, const std::vector<int64_t>& gains) {
    std::vector<int32_t> out(loop.channels, kSentinel);
    const Km246MixArgs args{out.data(), input.data(), 1, gains.data()};
    loop.mix(&args);
    for (unsigned k = 1; k < loop.channels; ++k) EXPECT_EQ(out[k], kSentinel);
    return out[0];
}

TEST(MatrixMix, SumsSaturateOutsideFortySixBits) {
    const Loop& two = kLoops[0];
    struct {
        int32_t a, b;
        int64_t ga, gb;
        int32_t out;
    } const kTable[] = {
        {0x400000, 0x400000, kUnity, kUnity, 0x7FFFFF00},     // 2^45 saturates
        {-0x400000, -0x400000, kUnity, kUnity, INT32_MIN},    // -2^45 is in range
        {-0x400000, -0x400001, kUnity, kUnity, INT32_MIN},    // below it saturates
        {0x7FFFFF, 0x3FFFFF, kUnity, 1, 0x7FFFFF00},          // 2^45 - 1, the top of the range
        {0x100000, 0x300000, kUnity / 2, kUnity / 2, 0x20000000},
        {0x123456, 0, kUnity, kUnity, 0x12345600},
        {INT32_MAX, 0, 1, 0, 0x1FF00},                        // low byte cleared
        {-1, 0, 1, 0, -256},
        {0x7FFFFF, -0x7FFFFF, kUnity, kUnity, 0},
    };
    for (const auto& row : kTable) {
        SCOPED_TRACE(::testing::Message() << std::hex << row.a << " " << row.b);
        EXPECT_EQ(mixOne(two, {row.a, row.b}, {row.ga, row.gb}), row.out);
    }
}

// Extreme rows whose products and sums leave 64 bits.
TEST(MatrixMix, ExtremeGainsSaturateWithoutOverflow) {
    for (const Loop& loop : kLoops) {
        SCOPED_TRACE(loop.channels);
        const unsigned n = loop.channels;
        EXPECT_EQ(mixOne(loop, std::vector<int32_t>(n, INT32_MIN), std::vector<int64_t>(n, INT64_MIN)), 0x7FFFFF00);
        EXPECT_EQ(mixOne(loop, std::vector<int32_t>(n, INT32_MIN), std::vector<int64_t>(n, INT64_MAX)), INT32_MIN);
        EXPECT_EQ(mixOne(loop, std::vector<int32_t>(n, INT32_MAX), std::vector<int64_t>(n, INT64_MAX)), 0x7FFFFF00);
        // The smallest gain whose sum of six products can leave 64 bits.
        EXPECT_EQ(mixOne(loop, std::vector<int32_t>(n, INT32_MIN), std::vector<int64_t>(n, int64_t{1} << 30)),
                  INT32_MIN);
        // Products far outside 64 bits that cancel exactly.
        std::vector<int32_t> cancel(n, 0);
        std::vector<int64_t> huge(n, 0);
        cancel[0] = 2;
        cancel[1] = -2;
        huge[0] = huge[1] = INT64_MAX;
        EXPECT_EQ(mixOne(loop, cancel, huge), 0);
        huge[1] = INT64_MIN;
        cancel[1] = 2;
        EXPECT_EQ(mixOne(loop, cancel, huge), -256);  // sum -2 keeps the sign
    }
}

// The exact rule, in 128 bits.
int32_t exactMix(const int32_t* frame, const std::vector<int64_t>& gains) {
    __int128 sum = 0;
    for (size_t k = 0; k < gains.size(); ++k) sum += static_cast<__int128>(frame[k]) * gains[k];
    const __int128 range = static_cast<__int128>(1) << 45;
    if (sum >= range) return 0x7FFFFF00;
    if (sum < -range) return INT32_MIN;
    return static_cast<int32_t>(static_cast<int64_t>(sum) / (1 << 14) - (sum < 0 && sum % (1 << 14) != 0)) & ~0xFF;
}

// Random frames through rows drawn around the narrowest gain that could
// overflow 64 bits and far beyond it; each output lands in its channel's
// slot of every frame and nowhere else.
TEST(MatrixMix, AnyRowMatchesTheExactSumInItsChannelSlot) {
    std::mt19937_64 random(246);
    const int64_t kGains[] = {0, kUnity, -kUnity, (int64_t{1} << 29) - 1, int64_t{1} << 29, (int64_t{1} << 29) + 1,
                              -(int64_t{1} << 29) - 1, int64_t{1} << 40, INT64_MAX, INT64_MIN};
    constexpr uint32_t kFrames = 37;
    for (const Loop& loop : kLoops) {
        for (int round = 0; round < 200; ++round) {
            std::vector<int64_t> gains(loop.channels);
            for (int64_t& g : gains) g = kGains[random() % std::size(kGains)];
            std::vector<int32_t> input(kFrames * loop.channels);
            for (int32_t& x : input)
                x = round % 2 ? static_cast<int32_t>(random()) : static_cast<int32_t>(random() % 0x1000000) - 0x800000;
            const unsigned channel = static_cast<unsigned>(random() % loop.channels);
            std::vector<int32_t> out(kFrames * loop.channels, kSentinel);
            const Km246MixArgs args{out.data() + channel, input.data(), kFrames, gains.data()};
            loop.mix(&args);
            for (uint32_t f = 0; f < kFrames; ++f) {
                for (unsigned k = 0; k < loop.channels; ++k) {
                    const int32_t want = k == channel ? exactMix(&input[f * loop.channels], gains) : kSentinel;
                    ASSERT_EQ(out[f * loop.channels + k], want) << loop.channels << " ch, frame " << f << ", round " << round;
                }
            }
        }
    }
}

TEST(MatrixMix, UnityRowCopiesOneChannelAndNoFramesWriteNothing) {
    const std::vector<int32_t> input = {0x123456, 1, 2, 3, -0x800000, 5, 6, 7, 0x7FFFFF, 9, 10, 11};
    const std::vector<int64_t> gains = {kUnity, 0, 0, 0};
    std::vector<int32_t> out(input.size(), kSentinel);
    const Km246MixArgs args{out.data() + 1, input.data(), 3, gains.data()};
    km246MixOutput_4CH(&args);
    EXPECT_EQ(out, (std::vector<int32_t>{kSentinel, 0x12345600, kSentinel, kSentinel, kSentinel, INT32_MIN, kSentinel,
                                         kSentinel, kSentinel, 0x7FFFFF00, kSentinel, kSentinel}));
    std::vector<int32_t> untouched(input.size(), kSentinel);
    for (const Loop& loop : kLoops) {
        const std::vector<int64_t> row(loop.channels, kUnity);
        const Km246MixArgs none{untouched.data(), input.data(), 0, row.data()};
        loop.mix(&none);
    }
    EXPECT_EQ(untouched, std::vector<int32_t>(input.size(), kSentinel));
}

}  // namespace
