// The host program's loopback check: the delay found from the first input
// that sounds, frames compared in the wire's resolution, the start that
// never came back kept apart from dropouts, and gaps counted as runs; the
// input must equal what the wire keeps of the output, bit for bit.
#include "tools/host/loopback_check.h"

#include <gtest/gtest.h>

namespace {

using host::checkLoopback;
using host::onWire;
using host::testSignal;

using Channels = std::vector<std::vector<int32_t>>;

constexpr size_t kFrames = 6000;

Channels signal(size_t frames = kFrames) {
    Channels c(2, std::vector<int32_t>(frames));
    for (size_t i = 0; i < frames; ++i)
        for (uint32_t ch = 0; ch < 2; ++ch) c[ch][i] = testSignal(i, ch);
    return c;
}

// What a loop of `delay` frames and a wire of `bits` bring back; output
// before `lostStart` never comes back.
Channels loop(const Channels& played, size_t delay, uint32_t bits, size_t lostStart = 0) {
    Channels r(played.size(), std::vector<int32_t>(played[0].size(), 0));
    for (size_t c = 0; c < played.size(); ++c)
        for (size_t i = lostStart; i + delay < played[c].size(); ++i) r[c][i + delay] = onWire(played[c][i], bits);
    return r;
}

TEST(LoopbackCheckTest, TheDelayAndEveryFrameAreFoundInTheWiresResolution) {
    struct Case {
        size_t delay;
        uint32_t bits;
        size_t lostStart;
    } cases[] = {{0, 24, 0}, {1592, 24, 0}, {300, 16, 0}, {77, 32, 0}, {1544, 24, 40}};
    const Channels played = signal();
    for (const Case& c : cases) {
        auto r = checkLoopback(played, loop(played, c.delay, c.bits, c.lostStart), c.bits, 4000);
        ASSERT_TRUE(r.found) << c.delay;
        EXPECT_EQ(r.delay, static_cast<long long>(c.delay));
        EXPECT_EQ(r.firstOutput, c.lostStart);
        EXPECT_EQ(r.verified, kFrames - c.delay - c.lostStart);
        EXPECT_EQ(r.mismatched, 0u);
        EXPECT_EQ(r.dropouts, 0u);
    }
}

TEST(LoopbackCheckTest, GapsAreCountedAsRunsAndEveryBitOfTheWireCounts) {
    const Channels played = signal();
    Channels recorded = loop(played, 100, 24);
    for (size_t i = 2000; i < 2006; ++i) recorded[0][i] = 0;  // one packet of silence on one channel
    for (size_t i = 4000; i < 4048; ++i) recorded[1][i] = 0;  // a millisecond on the other
    recorded[0][5000] ^= 0x100;                               // one bit inside 24 bits
    auto r = checkLoopback(played, recorded, 24, 4000);
    ASSERT_TRUE(r.found);
    EXPECT_EQ(r.delay, 100);
    EXPECT_EQ(r.dropouts, 3u);
    EXPECT_EQ(r.mismatched, 6u + 48u + 1u);
    EXPECT_EQ(r.firstMismatch, 2000u);
    ASSERT_EQ(r.gaps.size(), 3u);
    EXPECT_EQ(r.gaps[0].input, 2000u);
    EXPECT_EQ(r.gaps[0].frames, 6u);
    EXPECT_EQ(r.gaps[1].input, 4000u);
    EXPECT_EQ(r.gaps[1].frames, 48u);
    EXPECT_EQ(r.gaps[2].frames, 1u);
}

TEST(LoopbackCheckTest, NothingIsFoundWithoutTheSignalOrWithOnlyTheLowBits) {
    const Channels played = signal();
    Channels silence(2, std::vector<int32_t>(kFrames, 0));
    EXPECT_FALSE(checkLoopback(played, silence, 24, 4000).found);
    // A wire that kept only 16 bits does not pass as a 24-bit one.
    EXPECT_FALSE(checkLoopback(played, loop(played, 10, 16), 24, 4000).found);
    // Another signal than the one played.
    Channels other = loop(played, 10, 24);
    for (auto& c : other)
        for (auto& s : c) s = onWire(s ^ 0x7F000000, 24);
    EXPECT_FALSE(checkLoopback(played, other, 24, 4000).found);
    EXPECT_EQ(host::resolutionSeen(loop(played, 0, 16)), 16u);
    EXPECT_EQ(host::resolutionSeen(loop(played, 0, 24)), 24u);
}

}  // namespace
