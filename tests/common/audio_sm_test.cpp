// The shared sample ring: initialisation, write and read placement, the
// wrapping positions, the trusted-state routines against a hostile header,
// and one writer with one reader running concurrently.
#include "common/audio_sm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "tests/common/diag_capture.h"

namespace {

// Marks samples that must stay untouched. It lies far above the values that the tests using it
// write, so a stray write cannot be mistaken for it.
constexpr int32_t kSentinel = 0x7EEEEEEE;

// The ring goes on the heap because its sample array alone holds 131072 32-bit values, 512 KiB,
// which is a lot for a thread's stack.
std::unique_ptr<AudioSM> newRing() { return std::make_unique<AudioSM>(); }

// The value the tests write for channel c of the k-th frame of a write.
int32_t sampleValue(uint32_t k, uint32_t c) { return static_cast<int32_t>((k + 1) * 100 + c); }

// Builds an interleaved block in which each value names its frame and channel: frames(2, 2) gives
// 100, 101, 200, 201. The size is computed in size_t so that the product is not limited to 32
// bits.
std::vector<int32_t> frames(uint32_t count, uint32_t channels) {
    std::vector<int32_t> v(size_t{count} * channels);
    for (uint32_t k = 0; k < count; ++k)
        for (uint32_t c = 0; c < channels; ++c) v[size_t{k} * channels + c] = sampleValue(k, c);
    return v;
}

void fillSamples(AudioSM& ring, int32_t value) { std::fill(std::begin(ring.mSamples), std::end(ring.mSamples), value); }

// The count is in samples, not in frames or bytes: 20 frames of 32 channels arrive as 640 samples.
void copyRoutine(int32_t* destination, const int32_t* source, int32_t samples) {
    std::memcpy(destination, source, size_t(samples) * sizeof(int32_t));
}

// Records each call of the copy routine as (destination, source, samples).
struct CopyCall {
    const int32_t* destination;
    const int32_t* source;
    int32_t samples;
};
// Global because the copy routine's signature has no argument through which a test could pass its
// own list. Each read case must clear it first, or calls from the case before would be counted.
std::vector<CopyCall> gCopyCalls;
// Does the real copy as well as the recording, so one read can be checked both for its calls and
// for the data it delivers.
void recordingCopy(int32_t* destination, const int32_t* source, int32_t samples) {
    gCopyCalls.push_back({destination, source, samples});
    copyRoutine(destination, source, samples);
}

// ---------------------------------------------------------------- init

struct InitCase {
    uint32_t channels;
    int32_t rate;
    uint32_t wantChannels;
    uint32_t wantMaxFrames;
    uint32_t wantQuarterRate;
    const char* wantLog;
};

// Runs init over a ring full of a known pattern and checks both sides of its contract: the fields
// it must set, and the areas it must leave as they were.
TEST(AudioSMInit, SetsGeometryRateAndStateAndLeavesSamplesAndOwnerPair) {
    // The frame count is 131072 samples divided by the channels, rounded down. Six channels give
    // 21845 frames, which use 131070 samples, and the two left over are what the log line reports.
    // Zero channels fall back to 2, and counts above 32 fall back to 4. For rate -4 the quarter is
    // 4294967292 / 4 = 0x3FFFFFFF.
    const InitCase cases[] = {
        {0, 44100, 2, 65536, 11025, "AudioSM::init nChannels is 0\n"},
        {1, 48000, 1, 131072, 12000, ""},
        {2, 44100, 2, 65536, 11025, ""},
        {6, 44100, 6, 21845, 11025, "AudioSM::init nUsedSamples != nMaxSamples 131070 - 131072\n"},
        {32, 192000, 32, 4096, 48000, ""},
        {33, 96000, 4, 32768, 24000, "AudioSM::init nChannels is 33\n"},
        {0xFFFFFFFFu, 44100, 4, 32768, 11025, "AudioSM::init nChannels is -1\n"},
        {2, -4, 2, 65536, 0x3FFFFFFF, ""},  // the quarter rate divides unsigned
    };
    auto ring = newRing();
    for (const InitCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "channels " << c.channels << " rate " << c.rate);
        // A non-zero pattern is needed here: on a zeroed ring, a field that init forgot to clear
        // would still pass. The snapshot taken next serves the comparison of the untouched areas.
        std::memset(ring.get(), 0x5A, sizeof(AudioSM));
        const std::vector<uint8_t> before(reinterpret_cast<uint8_t*>(ring.get()),
                                          reinterpret_cast<uint8_t*>(ring.get()) + sizeof(AudioSM));
        // A new capture for each case, since the logged text is compared as a whole with that
        // case's expected line, or with nothing.
        DiagCapture diag;
        // The sevens match no expected value, so each state field has to be written by init to
        // pass.
        AudioSMState state{7, 7, 7, 7};
        ring->init(c.channels, c.rate, state);

        EXPECT_EQ(DiagCapture::text(), c.wantLog);
        EXPECT_EQ(ring->mChannelsPerFrame, c.wantChannels);
        EXPECT_EQ(ring->mMaxFrames, c.wantMaxFrames);
        EXPECT_EQ(ring->mSampleRate, c.rate);
        EXPECT_EQ(ring->mQuarterRate, c.wantQuarterRate);
        EXPECT_EQ(ring->mTimeRecordSelect, 1u);
        EXPECT_EQ(ring->mWritePos, 0u);
        EXPECT_EQ(ring->mWriteOffset, 0u);
        for (uint32_t word : ring->mReserved0) EXPECT_EQ(word, 0u);
        for (const AudioSMTimeRecord& r : ring->mTimeRecords) {
            // Comparing the bytes covers the reserved words of the record as well as the named
            // values.
            AudioSMTimeRecord zero{};
            EXPECT_EQ(std::memcmp(&r, &zero, sizeof(r)), 0);
        }
        EXPECT_EQ(state.channels, c.wantChannels);
        EXPECT_EQ(state.maxFrames, c.wantMaxFrames);
        EXPECT_EQ(state.writePos, 0u);
        EXPECT_EQ(state.writeOffset, 0u);

        // Untouched: the samples, the reserved area with the owner pair, and
        // the alignment word before the time records.
        const uint8_t* after = reinterpret_cast<const uint8_t*>(ring.get());
        EXPECT_EQ(std::memcmp(after, before.data(), sizeof(ring->mSamples)), 0);
        const size_t area = offsetof(AudioSM, mReservedArea);
        // Covers the whole stretch from the reserved area up to the write position, so a field
        // cleared by mistake anywhere in it is caught.
        EXPECT_EQ(std::memcmp(after + area, before.data() + area, offsetof(AudioSM, mWritePos) - area), 0);
        EXPECT_EQ(ring->mReserved1, 0x5A5A5A5Au);
    }
}

TEST(AudioSMInit, ClearSamplesZeroesOnlyTheSampleArea) {
    auto ring = newRing();
    ring->init(2, 48000);
    fillSamples(*ring, kSentinel);
    // The owner value and the write position are set to recognisable values first, so that
    // clearing more than the samples would show in the checks below.
    ring->mOwnerFile = 0x1122334455667788ull;
    ring->setWritePosition(1234);
    ring->clearSamples();
    EXPECT_TRUE(std::all_of(std::begin(ring->mSamples), std::end(ring->mSamples), [](int32_t s) { return s == 0; }));
    EXPECT_EQ(ring->mOwnerFile, 0x1122334455667788ull);
    EXPECT_EQ(ring->writePosition(), 1234u);
    EXPECT_EQ(ring->mChannelsPerFrame, 2u);
}

// ---------------------------------------------------------------- write

struct WriteCase {
    // One write and the placement it must produce. The same case runs through the header form and
    // the trusted-state form, which must agree.
    const char* name;
    uint32_t channels;
    // A free-running frame position modulo 2^32, not an index into the ring. The index is the
    // remainder after division by the ring's frame count.
    uint32_t startPos;
    // Shifts where the frames land but does not count towards the advance of the write position.
    uint32_t offset;
    uint32_t frames;
    // Passes a null source: the position still advances, but no sample is stored, and the limit of
    // one ring per write does not apply.
    bool nullSource;
    bool wantAccepted;
    uint32_t wantFirstIndex;  // ring frame of the first written frame
    uint32_t wantFramesAtEnd; // frames placed from wantFirstIndex on; the rest start at frame 0
};

// Every sample of the ring is either where the case says a written frame goes,
// or still the sentinel.
void expectPlacement(const AudioSM& ring, const WriteCase& c) {
    // Builds the whole ring as it should look and compares all of it, so frames in a wrong place
    // and stray writes are both found. For a refused write or a null source the expectation stays
    // all sentinel.
    std::vector<int32_t> expected(AudioSM::nMaxSamples, kSentinel);
    if (c.wantAccepted && !c.nullSource) {
        for (uint32_t k = 0; k < c.frames; ++k) {
            // Frames that no longer fit before the end continue at frame 0. With first index 65530
            // and 6 frames at the end, k = 5 goes to 65535 and k = 6 goes to 0.
            const uint32_t index = k < c.wantFramesAtEnd ? c.wantFirstIndex + k : k - c.wantFramesAtEnd;
            for (uint32_t ch = 0; ch < c.channels; ++ch) expected[size_t{index} * c.channels + ch] = sampleValue(k, ch);
        }
    }
    size_t mismatches = 0;
    // Mismatches are counted instead of checked one by one, so a misplaced block gives one failure
    // and not thousands.
    for (size_t i = 0; i < AudioSM::nMaxSamples; ++i) mismatches += ring.mSamples[i] != expected[i];
    EXPECT_EQ(mismatches, 0u);
}

TEST(AudioSMWrite, PlacesFramesAtPositionPlusOffsetAndWrapsOnce) {
    // In the offset case 21800 + 40 = 21840, and a ring of 21845 frames leaves room for 5 before
    // the end, so the other 5 start at frame 0. Position 0xFFFFFFFC modulo 65536 is 65532, which
    // leaves 4 frames before the end. The whole-ring case puts 32768 - 100 = 32668 frames at the
    // end and 100 at the start.
    const WriteCase cases[] = {
        {"ends exactly at the end", 2, 65436, 0, 100, false, true, 65436, 100},
        {"crosses the end", 2, 65530, 0, 10, false, true, 65530, 6},
        {"offset moves the index across the end", 6, 21800, 40, 10, false, true, 21840, 5},
        {"position wraps past 2^32", 2, 0xFFFFFFFCu, 0, 8, false, true, 65532, 4},
        {"whole ring", 4, 100, 0, 32768, false, true, 100, 32668},
        {"null source only advances", 2, 65530, 0, 10, true, true, 0, 0},
        {"null source may skip more than a ring", 2, 0, 0, 65537, true, true, 0, 0},
        {"more than a ring is refused", 2, 0, 0, 65537, false, false, 0, 0},
    };
    DiagCapture diag;
    auto ring = newRing();
    for (const WriteCase& c : cases) {
        for (bool trusted : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (trusted ? " (trusted state)" : " (header)"));
            AudioSMState state;
            // Every run starts from a fresh header and state, so the position and offset left by
            // the run before cannot carry over.
            ring->init(c.channels, 48000, state);
            fillSamples(*ring, kSentinel);
            ring->setWritePosition(c.startPos);
            // The position exists twice, in the header and in the state. Both are set, because the
            // header form starts from the first and the trusted form from the second.
            state.writePos = c.startPos;
            const std::vector<int32_t> source = frames(c.frames, c.channels);
            const int32_t* src = c.nullSource ? nullptr : source.data();

            const bool accepted = trusted ? ring->write(state, src, c.frames, c.offset)
                                          : ring->write(src, c.frames, c.offset);
            EXPECT_EQ(accepted, c.wantAccepted);
            expectPlacement(*ring, c);
            // The sum wraps in 32 bits like the position itself: 0xFFFFFFFC + 8 gives 4. A refused
            // write must not move it.
            const uint32_t wantPos = c.wantAccepted ? c.startPos + c.frames : c.startPos;
            EXPECT_EQ(ring->writePosition(), wantPos);
            // An accepted write also stores its offset in the header, where availableFrames adds
            // it to the position. After a refusal the zero from init remains.
            EXPECT_EQ(ring->mWriteOffset, c.wantAccepted ? c.offset : 0u);
            if (trusted) {
                // The trusted form has to advance the caller's state as well as the header, since
                // its next write starts from the state.
                EXPECT_EQ(state.writePos, wantPos);
            }
        }
    }
}

TEST(AudioSMWrite, NextWriteAfterAnExactEndStartsAtFrameZero) {
    auto ring = newRing();
    AudioSMState state;
    ring->init(2, 48000, state);
    fillSamples(*ring, kSentinel);
    // Setting the state alone is enough here, because the trusted write takes its position from it
    // and then stores the new one in the header.
    state.writePos = 65536 - 4;
    const std::vector<int32_t> first = frames(4, 2);
    ASSERT_TRUE(ring->write(state, first.data(), 4, 0));
    // Negative values cannot be confused with those of the first write, which are all positive.
    const std::vector<int32_t> second = {-1, -2, -3, -4};
    ASSERT_TRUE(ring->write(state, second.data(), 2, 0));
    EXPECT_EQ(ring->mSamples[0], -1);
    EXPECT_EQ(ring->mSamples[3], -4);
    EXPECT_EQ(ring->mSamples[4], kSentinel);
    // The last sample of the ring: frame 65535, channel 1, holding 401 from the fourth frame of
    // the first write. The second write must not have touched it.
    EXPECT_EQ(ring->mSamples[2 * 65535 + 1], sampleValue(3, 1));
    // The position keeps counting past the ring length: 65532 + 4 + 2 = 65538, although the last
    // frame written sits at ring frame 1.
    EXPECT_EQ(ring->writePosition(), 65538u);
}

// The widest ring: 32 channels, 4096 frames. Frames written across its end
// come back whole and in order from a read across the end, through both the
// header routines and the trusted-state ones.
TEST(AudioSMWrite, ThirtyTwoChannelFramesWrittenAcrossTheEndReadBackWhole) {
    constexpr uint32_t kChannels = 32;
    constexpr uint32_t kFrames = 20;
    auto ring = newRing();
    for (bool trusted : {false, true}) {
        SCOPED_TRACE(trusted ? "trusted state" : "header");
        AudioSMState state;
        ring->init(kChannels, 96000, state);
        // 131072 / 32 = 4096 frames. The start below is derived from this value, so a wrong
        // geometry ends the test here.
        ASSERT_EQ(state.maxFrames, AudioSM::nMaxSamples / kChannels);
        fillSamples(*ring, kSentinel);
        const uint32_t start = state.maxFrames - 7;  // 7 frames before the end, 13 after it
        ring->setWritePosition(start);
        state.writePos = start;
        const std::vector<int32_t> source = frames(kFrames, kChannels);
        ASSERT_TRUE(trusted ? ring->write(state, source.data(), kFrames, 0)
                            : ring->write(source.data(), kFrames, 0));
        EXPECT_EQ(ring->mSamples[size_t{start} * kChannels + 31], sampleValue(0, 31));
        // The first 7 frames fill 4089 to 4095, so the eighth, k = 7, is the one that lands at
        // frame 0.
        EXPECT_EQ(ring->mSamples[0], sampleValue(7, 0));
        // The 13 wrapped frames occupy ring frames 0 to 12, so frame 13 is the first one that must
        // still be untouched.
        EXPECT_EQ(ring->mSamples[13 * kChannels], kSentinel);
        EXPECT_EQ(trusted ? AudioSM::availableFrames(state, start) : ring->availableFrames(start), kFrames);

        std::vector<int32_t> back(size_t{kFrames} * kChannels + 1, kSentinel);
        uint32_t position = start;
        ASSERT_TRUE(trusted ? ring->read(state, position, back.data(), kFrames, nullptr, copyRoutine)
                            : ring->read(position, back.data(), kFrames, nullptr, copyRoutine));
        EXPECT_EQ(position, start + kFrames);
        // The spare element has to go before the comparison, because vectors of different sizes
        // are not equal.
        back.pop_back();
        EXPECT_EQ(back, source);
    }
}

// ---------------------------------------------------------------- read

struct ReadCase {
    // One read, with the number of copy calls it should cause. As with the writes, both forms run
    // each case.
    const char* name;
    uint32_t channels;
    uint32_t position;
    uint32_t frames;
    // A null destination skips frames: the position moves and the time is reported, but nothing is
    // copied.
    bool nullDestination;
    bool nullCopy;
    bool wantAccepted;
    // Two when the range crosses the end of the ring, one when it does not, and zero when the read
    // is refused or has no destination or no copy routine.
    size_t wantCopyCalls;
};

TEST(AudioSMRead, CopiesThroughTheRoutineInAtMostTwoPiecesAndAdvances) {
    // A read of 10 frames from 65530 splits into 6 frames up to the end and 4 from frame 0.
    // Position 0xFFFFFFFE is ring frame 65534, so 4 frames split into 2 and 2. A read that ends
    // exactly at the end must not add an empty second call.
    const ReadCase cases[] = {
        {"ends exactly at the end", 2, 65536 - 100, 100, false, false, true, 1},
        {"crosses the end", 2, 65530, 10, false, false, true, 2},
        {"crosses the end, six channels", 6, 21840, 10, false, false, true, 2},
        {"position past 2^32", 2, 0xFFFFFFFEu, 4, false, false, true, 2},
        {"null destination", 2, 65530, 10, true, false, true, 0},
        {"null copy routine", 2, 65530, 10, false, true, true, 0},
        {"more than a ring is refused", 2, 0, 65537, false, false, false, 0},
        {"skipping more than a ring copies nothing", 2, 0, 65537, true, false, true, 0},
    };
    DiagCapture diag;
    auto ring = newRing();
    for (const ReadCase& c : cases) {
        for (bool trusted : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (trusted ? " (trusted state)" : " (header)"));
            AudioSMState state;
            ring->init(c.channels, 48000, state);
            // Each sample holds its own index, so a value in the destination tells where in the
            // ring it came from.
            for (uint32_t i = 0; i < AudioSM::nMaxSamples; ++i) ring->mSamples[i] = static_cast<int32_t>(i);
            const uint32_t maxFrames = state.maxFrames;
            // The extra element behind the requested frames stays at the sentinel unless the read
            // writes too far.
            std::vector<int32_t> destination(size_t{c.frames} * c.channels + 1, kSentinel);
            gCopyCalls.clear();
            uint32_t position = c.position;
            // Starts at a non-zero value so that the expected 0 proves that the read wrote it.
            int64_t time = 99;

            int32_t* dst = c.nullDestination ? nullptr : destination.data();
            AudioSMCopyRoutine copy = c.nullCopy ? nullptr : recordingCopy;
            const bool accepted = trusted ? ring->read(state, position, dst, c.frames, &time, copy)
                                          : ring->read(position, dst, c.frames, &time, copy);
            EXPECT_EQ(accepted, c.wantAccepted);
            // The position is passed by reference and advances modulo 2^32, so 0xFFFFFFFE plus 4
            // frames becomes 2. A refused read leaves it where it was.
            EXPECT_EQ(position, c.wantAccepted ? c.position + c.frames : c.position);
            EXPECT_EQ(gCopyCalls.size(), c.wantCopyCalls);
            if (c.wantAccepted) {
                EXPECT_EQ(time, 0);  // cleared time records
            }
            if (c.wantCopyCalls == 2) {
                // The second piece starts at ring frame 0 right after the first.
                EXPECT_EQ(gCopyCalls[1].source, &ring->mSamples[0]);
                // The pointers count samples, so the second piece must begin one whole first piece
                // further on, with neither gap nor overlap.
                EXPECT_EQ(gCopyCalls[1].destination, gCopyCalls[0].destination + gCopyCalls[0].samples);
            }
            if (c.wantCopyCalls > 0) {
                const uint32_t first = c.position % maxFrames;
                for (uint32_t k = 0; k < c.frames; ++k) {
                    // One subtraction is enough for the wrap, because no copied case asks for more
                    // than one ring.
                    const uint32_t ringFrame = first + k < maxFrames ? first + k : first + k - maxFrames;
                    for (uint32_t ch = 0; ch < c.channels; ++ch)
                        ASSERT_EQ(destination[size_t{k} * c.channels + ch], static_cast<int32_t>(ringFrame * c.channels + ch))
                            << "frame " << k << " channel " << ch;
                }
                EXPECT_EQ(destination.back(), kSentinel);  // nothing beyond the frames asked for
            } else {
                // Without a copy call the destination must be unchanged, whether the read was
                // refused or only skipped frames.
                EXPECT_TRUE(std::all_of(destination.begin(), destination.end(), [](int32_t s) { return s == kSentinel; }));
            }
        }
    }
}

TEST(AudioSMRead, ReportsTheTimeOfTheSelectedRecordAtThePositionBeforeTheRead) {
    auto ring = newRing();
    AudioSMState state;
    ring->init(2, 48000, state);
    // The two records follow different lines, so the time that comes back shows which of them was
    // used.
    ring->mTimeRecords[0] = {100, 0, 5000, 0, 1, 1};   // time = 5000 + (position - 100)
    ring->mTimeRecords[1] = {0, 0, -7, 0, 2, 1};        // time = -7 + 2 x position
    uint32_t position = 150;
    int64_t time = 0;
    // init leaves the selector at 1, and the read then uses record 0: 5000 + (150 - 100) = 5050.
    // The records live in the header even for the trusted form, since the state has no time
    // fields.
    ASSERT_TRUE(ring->read(state, position, nullptr, 10, &time, nullptr));
    EXPECT_EQ(time, 5050);
    // With the selector at 0 the read uses record 1, so a read takes the record that the selector
    // does not name.
    ring->mTimeRecordSelect = 0;
    ASSERT_TRUE(ring->read(position, nullptr, 10, &time, nullptr));
    // The read before this one moved the position from 150 to 160. The time belongs to that value,
    // not to the 170 where this read ends.
    EXPECT_EQ(time, -7 + 2 * 160);
    EXPECT_EQ(position, 170u);
}

// ---------------------------------------------------------------- positions and time

TEST(AudioSMPositions, AvailableFramesWrapsModulo2To32) {
    struct Case {
        uint32_t writePos, writeOffset, position, want;
    };
    // The result is write position plus write offset minus reader position, in unsigned 32-bit
    // arithmetic. 0x10 + 5 - 0xFFFFFFF0 gives 0x25, the true distance across the wrap. A reader 2
    // frames ahead gets 0xFFFFFFFE, so callers must not take a huge value for available data.
    const Case cases[] = {
        {0x00000010, 0, 0xFFFFFFF0, 0x20},          // writer wrapped, reader not yet
        {0x00000010, 5, 0xFFFFFFF0, 0x25},          // the write offset counts
        {0x7FFFFFFE, 0, 0xFFFFFFFF, 0x7FFFFFFF},    // 2^31 - 1 behind across the wrap
        {10, 0, 12, 0xFFFFFFFE},                    // a reader ahead reads as negative
        {0, 0, 0, 0},
    };
    auto ring = newRing();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.writePos << " " << c.position);
        ring->init(2, 48000);
        ring->setWritePosition(c.writePos);
        ring->mWriteOffset = c.writeOffset;
        EXPECT_EQ(ring->availableFrames(c.position), c.want);
        // The same numbers go through the static form, which needs no ring at all, and both must
        // agree.
        AudioSMState state{2, 65536, c.writePos, c.writeOffset};
        EXPECT_EQ(AudioSM::availableFrames(state, c.position), c.want);
    }
}

TEST(AudioSMPositions, WritesAcrossThe2To32WrapKeepTheReaderInStep) {
    auto ring = newRing();
    AudioSMState state;
    ring->init(2, 48000, state);
    // The start is 256 frames before the wrap, so the first chunk of 192 stays below it and the
    // second crosses it. A stereo ring has 65536 frames, which divides 2^32, so ring frame 65535
    // is followed by frame 0 at the wrap as usual.
    const uint32_t start = 0xFFFFFF00u;
    state.writePos = start;
    ring->setWritePosition(start);
    uint32_t readPos = start;
    const std::vector<int32_t> chunk = frames(192, 2);
    std::vector<int32_t> out(192 * 2);
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(ring->write(state, chunk.data(), 192, 0));
        // The count comes from the header, so this also checks that the trusted write published
        // its new position there.
        EXPECT_EQ(ring->availableFrames(readPos), 192u);
        ASSERT_TRUE(ring->read(readPos, out.data(), 192, nullptr, copyRoutine));
        EXPECT_EQ(out, chunk);
    }
    EXPECT_EQ(readPos, start + 4 * 192);
    // 0xFFFFFF00 + 4 x 192 is 0x200 once the carry out of 32 bits is dropped.
    EXPECT_EQ(ring->writePosition(), 0x200u);
}

TEST(AudioSMPositions, TimeOfPositionInterpolatesAndGuardsItsArithmetic) {
    struct Case {
        const char* name;
        AudioSMTimeRecord record;
        uint32_t position;
        int64_t want;
    };
    // The time is the record's base plus the position difference times numerator over denominator:
    // 1000 + (20 - 10) x 3 / 2 = 1015. For position 5 the term is -5 / 2 = -2, which gives 998,
    // where rounding down would give 997. The difference is taken in 64 bits; in 32 bits 0 -
    // 4294967295 would come out as 1. INT64_MIN / -1 has no 64-bit result, so the division itself
    // needs a guard.
    const Case cases[] = {
        {"cleared record", {}, 12345, 0},
        {"denominator 0", {0, 0, 777, 0, 5, 0}, 10, 0},
        {"interpolation", {10, 0, 1000, 0, 3, 2}, 20, 1015},
        {"truncates toward zero", {10, 0, 1000, 0, 1, 2}, 5, 998},
        {"difference is not wrapped", {0xFFFFFFFFu, 0, 0, 0, 1, 1}, 0, -4294967295LL},
        {"product overflow gives 0", {0, 0, 1, 0, INT64_MAX, 1}, 2, 0},
        {"quotient overflow gives 0", {0, 0, 0, 0, INT64_MIN, -1}, 1, 0},
        {"sum overflow gives 0", {0, 0, INT64_MAX, 0, 1, 1}, 1, 0},
        {"negative denominator", {0, 0, 0, 0, 10, -3}, 1, -3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AudioSM::timeOfPosition(c.record, c.position), c.want);
    }
    // Six different non-zero values, so a word that clear leaves out is found by the byte
    // comparison.
    AudioSMTimeRecord record{1, 2, 3, 4, 5, 6};
    record.clear();
    AudioSMTimeRecord zero{};
    EXPECT_EQ(std::memcmp(&record, &zero, sizeof(record)), 0);
}

// ---------------------------------------------------------------- hostile header

// A client can write anything into the header of its own output ring. The
// driver's routines, which take its trusted state, must place and read frames
// exactly as on a ring nobody tampered with.
TEST(AudioSMHostileHeader, DoesNotMoveTheTrustedReadsOrWrites) {
    // Each entry overwrites one part of the header, so a failure names the field that a trusted
    // routine still depends on.
    const std::vector<std::pair<const char*, std::function<void(AudioSM&)>>> attacks = {
        {"channels 0", [](AudioSM& r) { r.mChannelsPerFrame = 0; }},
        {"channels 0xFFFFFFFF", [](AudioSM& r) { r.mChannelsPerFrame = 0xFFFFFFFFu; }},
        {"max frames 0xFFFFFFFF", [](AudioSM& r) { r.mMaxFrames = 0xFFFFFFFFu; }},
        {"max frames 0", [](AudioSM& r) { r.mMaxFrames = 0; }},
        {"another valid geometry", [](AudioSM& r) { r.mChannelsPerFrame = 1; r.mMaxFrames = 131072; }},
        {"write position and offset", [](AudioSM& r) { r.mWritePos = 0x89ABCDEFu; r.mWriteOffset = 0x7FFFFFFFu; }},
        {"time records", [](AudioSM& r) {
             // The selector is far outside the range of the records, so it must not be used as an
             // index as it stands. The records all get the same values, whose product overflows
             // and gives time 0 whichever one is picked.
             r.mTimeRecordSelect = 0xFFFFFFFFu;
             for (auto& t : r.mTimeRecords) t = {0xFFFFFFFFu, 0, INT64_MAX, 0, INT64_MIN, -1};
         }},
    };
    DiagCapture diag;  // six-channel rings log their shorter length
    auto ring = newRing();
    // Receives the same calls with its header left alone. What it holds afterwards is the expected
    // result.
    auto reference = newRing();
    for (const auto& [name, attack] : attacks) {
        SCOPED_TRACE(name);
        AudioSMState state, referenceState;
        ring->init(6, 48000, state);
        reference->init(6, 48000, referenceState);
        fillSamples(*ring, kSentinel);
        fillSamples(*reference, kSentinel);
        // With the offset of 7 the first frame goes to 21807. The ring has 21845 frames, so 38 of
        // the 100 fit before the end and 62 wrap, and the second piece is exercised too.
        state.writePos = referenceState.writePos = 21800;

        attack(*ring);
        const std::vector<int32_t> source = frames(100, 6);
        ASSERT_TRUE(ring->write(state, source.data(), 100, 7));
        ASSERT_TRUE(reference->write(referenceState, source.data(), 100, 7));
        EXPECT_EQ(std::memcmp(ring->mSamples, reference->mSamples, sizeof(ring->mSamples)), 0);
        EXPECT_EQ(state.writePos, referenceState.writePos);
        // The position written over by the entry is replaced by the one from the state, so a
        // damaged header value does not feed into the next position.
        EXPECT_EQ(ring->writePosition(), state.writePos);  // published from the state

        // Applied a second time because the write has just stored its position in the header,
        // which undoes part of the first change.
        attack(*ring);
        // 21800 plus the offset of 7, which is where the first written frame lies.
        uint32_t position = 21807, referencePosition = 21807;
        std::vector<int32_t> got(600, 0), want(600, 0);
        int64_t time = 1, referenceTime = 1;
        ASSERT_TRUE(ring->read(state, position, got.data(), 100, &time, copyRoutine));
        ASSERT_TRUE(reference->read(referenceState, referencePosition, want.data(), 100, &referenceTime, copyRoutine));
        EXPECT_EQ(got, want);
        EXPECT_EQ(got, source);
        EXPECT_EQ(position, referencePosition);
        EXPECT_EQ(time, 0);
    }
}

// The header routines check the geometry they read before touching a sample.
TEST(AudioSMHostileHeader, HeaderRoutinesRefuseAnUnusableGeometry) {
    struct Case {
        uint32_t channels, maxFrames;
    };
    // 33 x 3971 = 131043 samples would fit, so that pair must fail on the channel count alone.
    // 0xFFFFFFFF squared is 1 in 32 bits, so a check by a 32-bit product would let it through. 2 x
    // 65537 is two samples too many. One channel with 65536 frames fits but is refused as well:
    // the frame count has to be the one that belongs to the channel count.
    const Case cases[] = {{0, 65536}, {33, 3971}, {0xFFFFFFFFu, 0xFFFFFFFFu}, {2, 65537}, {2, 0xFFFFFFFFu}, {1, 65536}};
    auto ring = newRing();
    const std::vector<int32_t> source = frames(64, 32);
    std::vector<int32_t> destination(64 * 32, kSentinel);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " / " << c.maxFrames);
        // Restores a usable header before each case, so the two fields set below are the sole
        // reason for a refusal.
        ring->init(2, 48000);
        fillSamples(*ring, kSentinel);
        ring->mChannelsPerFrame = c.channels;
        ring->mMaxFrames = c.maxFrames;
        // Near the end of a stereo ring, so a routine that went ahead with 64 frames would also
        // have to wrap.
        uint32_t position = 65530;
        EXPECT_FALSE(ring->write(source.data(), 64, 0));
        EXPECT_FALSE(ring->read(position, destination.data(), 64, nullptr, copyRoutine));
        // A refusal has no side effects: the reader's position, the write position, the ring and
        // the destination all stay as they were.
        EXPECT_EQ(position, 65530u);
        EXPECT_EQ(ring->writePosition(), 0u);
        EXPECT_TRUE(std::all_of(std::begin(ring->mSamples), std::end(ring->mSamples), [](int32_t s) { return s == kSentinel; }));
        EXPECT_TRUE(std::all_of(destination.begin(), destination.end(), [](int32_t s) { return s == kSentinel; }));
    }
    AudioSMState never;  // a state that was never initialised refuses too
    uint32_t position = 0;
    EXPECT_FALSE(ring->write(never, source.data(), 1, 0));
    EXPECT_FALSE(ring->read(never, position, destination.data(), 1, nullptr, copyRoutine));
}

// ---------------------------------------------------------------- concurrency

// One writer (the trusted-state form, as the driver's service thread writes
// its input ring) and one reader (the header form, as a client reads it) run
// at once; the reader checks every sample. The writer never laps the reader,
// as the system's readers keep up. Run under ThreadSanitizer in the TSan tree.
struct StressCase {
    uint32_t channels;
    // The position at which writer and reader both begin. It selects where in the run the ring end
    // and the 2^32 wrap are met.
    uint32_t start;
};

// Holds no state of its own. It exists so that the same test body can be run for each StressCase.
class AudioSMStress : public testing::TestWithParam<StressCase> {};

TEST_P(AudioSMStress, OneWriterOneReaderSeeEverySampleInOrder) {
    const StressCase c = GetParam();
    DiagCapture diag;
    auto ring = newRing();
    AudioSMState state;
    ring->init(c.channels, 48000, state);
    ring->clearSamples();
    state.writePos = c.start;
    // The header must carry the start before the reader looks at it. With 0 there, a reader at
    // 0xFFF80000 would see 0x80000 frames available on a ring of 16384.
    ring->setWritePosition(c.start);
    // 2^20 frames pass through the ring many times over. For the eight-channel case the wrap of
    // the positions comes after 0x80000 frames, halfway through the run.
    const uint32_t total = 1u << 20;
    const uint32_t maxFrames = state.maxFrames;
    // The test's own back channel from reader to writer. The writer waits on it until the next
    // chunk fits without covering frames that have not been read.
    std::atomic<uint32_t> readerPos{c.start};
    // Unique for each frame and channel, as the channel stays below 64. The largest frame number
    // times 64 is under 2^26, so it fits in 32 bits.
    auto value = [&](uint32_t frame, uint32_t ch) { return static_cast<int32_t>(frame * 64 + ch); };

    std::thread writer([&] {
        // 700 frames is the largest chunk that the size formula below can give.
        std::vector<int32_t> chunk(size_t{700} * c.channels);
        // A fixed seed gives the same sequence of chunk sizes in each run, while the interleaving
        // of the threads still varies.
        uint32_t seed = 12345, written = 0;
        while (written < total) {
            seed = seed * 1103515245u + 12345u;
            // The size is 1 to 700 frames, cut at the end so that exactly total frames are
            // written.
            const uint32_t n = std::min<uint32_t>(1 + (seed >> 16) % 700, total - written);
            while (state.writePos + n - readerPos.load(std::memory_order_acquire) > maxFrames) std::this_thread::yield();
            // The chunk is filled from the running frame count and not from the ring position, so
            // the data does not depend on where a frame happens to land.
            for (uint32_t k = 0; k < n; ++k)
                for (uint32_t ch = 0; ch < c.channels; ++ch) chunk[size_t{k} * c.channels + ch] = value(written + k, ch);
            ASSERT_TRUE(ring->write(state, chunk.data(), n, 0));
            written += n;
        }
    });

    // Reads go up to 900 frames and writes up to 700, so the borders of the two do not line up and
    // many reads span several writes.
    std::vector<int32_t> out(size_t{900} * c.channels);
    uint32_t position = c.start, consumed = 0, seed = 777;
    size_t bad = 0;
    while (consumed < total) {
        // Read from the header, where the writer publishes its position. The samples that this
        // count covers must be visible to the reader by then, and the comparison below tests that.
        const uint32_t available = ring->availableFrames(position);
        if (available == 0) {
            std::this_thread::yield();
            continue;
        }
        // More than one ring would mean that the writer had overtaken the reader, and the samples
        // below could not be trusted to match.
        ASSERT_LE(available, maxFrames);
        seed = seed * 1103515245u + 12345u;
        // Reading no more than what is available keeps the reader from running ahead of the
        // writer.
        const uint32_t n = std::min(available, 1 + (seed >> 16) % 900);
        ASSERT_TRUE(ring->read(position, out.data(), n, nullptr, copyRoutine));
        for (uint32_t k = 0; k < n; ++k)
            for (uint32_t ch = 0; ch < c.channels; ++ch) bad += out[size_t{k} * c.channels + ch] != value(consumed + k, ch);
        consumed += n;
        // Stored after the samples have been copied out. The release pairs with the writer's
        // acquire load, so the writer cannot reuse these frames before the copy is finished.
        readerPos.store(position, std::memory_order_release);
    }
    // The thread must be joined before its std::thread object is destroyed, and before the ring
    // and the state it refers to go away.
    writer.join();
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(position, c.start + total);
}

// Eight channels cross the 2^32 wrap of the positions; six channels give a
// ring length that does not divide the sample area.
INSTANTIATE_TEST_SUITE_P(AudioSMRings, AudioSMStress,
                         testing::Values(StressCase{8, 0xFFF80000u}, StressCase{6, 1000}, StressCase{2, 0}));

}  // namespace
