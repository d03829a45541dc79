// The timestamp filter in a real user process on the machine's clock.
// Drift cases run at 400,000 Hz with 400-frame buffers: a period of exactly
// 1 ms and 2,500 ns per frame, so every measured time is exact.
#include <gtest/gtest.h>

#include <sstream>

#include "tests/support/user_machine.h"

namespace {

struct RKTimestampFilterTest : testing_support::UserMachine {
    // Runs the filter script `ops` (see the test client) to its end.
    std::unique_ptr<testing_support::UserProcess> script(std::vector<std::string> ops) {
        ops.insert(ops.begin(), "timestamp-script");
        auto p = start(ops);
        p->wait();
        EXPECT_TRUE(p->values("unknown").empty()) << p->output();
        return p;
    }
    static std::vector<long long> numbers(const std::string& line) {
        std::istringstream in(line);
        std::vector<long long> out;
        for (long long v; in >> v;) out.push_back(v);
        return out;
    }
    size_t logCount(const char* line) { return plat::debugSink().count(line); }
};

// "state": synchronised, position, expected, wake, last error, pending, integral, correction.
enum { kSync, kPosition, kExpected, kWake, kError, kPending, kIntegral, kCorrection };

TEST_F(RKTimestampFilterTest, ResetLimitsTheGeometryAndDerivesThePeriodAndLimits) {
    struct Case {
        const char* args;
        const char* geometry;  // frames rate latency latencyTime period correctionLimit integralLimit
    } cases[] = {
        {"", "256 44100 256 5804988 5804988 14512 2902494"},  // as constructed
        {"0 0 0", "1 44100 1 22675 22675 56 11337"},
        {"256 48000 100", "256 48000 256 5333333 5333333 13333 2666666"},
        {"64 96000 1024", "64 96000 1024 10666666 666666 1666 333333"},
        {"20000 1000000 0", "16384 768000 16384 21333333 21333333 53333 10666666"},
        // Negative counts read unsigned: the largest frames and rate.
        {"-1 -1 16384", "16384 768000 16384 21333333 21333333 53333 10666666"},
        {"16384 768000 16383", "16384 768000 16384 21333333 21333333 53333 10666666"},
        {"1 1 1", "1 1 1 1000000000 1000000000 2500000 500000000"},
    };
    std::vector<std::string> ops;
    for (const Case& c : cases) {
        if (*c.args) {
            ops.push_back("reset");
            std::istringstream in(c.args);
            for (std::string a; in >> a;) ops.push_back(a);
        }
        ops.insert(ops.end(), {"geometry", "state"});
    }
    auto p = script(ops);
    auto geometry = p->values("geometry");
    auto state = p->values("state");
    ASSERT_EQ(geometry.size(), std::size(cases)) << p->output();
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(geometry[i], cases[i].geometry) << "reset " << cases[i].args;
        EXPECT_EQ(state[i], "0 0 0 0 0 0 0 0") << "reset " << cases[i].args;
    }
}

TEST_F(RKTimestampFilterTest, TheFirstWakeupAfterAResetSynchronisesAndLaterOnesOnlyMeasure) {
    auto p = script({"reset", "400", "400000", "400",
                     "advance", "3", "state",                   // unsynchronised switches count from 0
                     "stamp", "100", "400", "state",            // 100 ms less 400 frames
                     "advance", "2", "state",
                     "stamp", "103", "0", "state",              // measures only
                     "reset", "400", "400000", "400", "stamp", "200", "0", "state"});
    auto s = p->values("state");
    ASSERT_EQ(s.size(), 5u) << p->output();
    EXPECT_EQ(s[0], "0 1200 3000000 0 0 3 0 0");
    EXPECT_EQ(s[1], "1 0 99000000 99000000 0 0 0 0");
    EXPECT_EQ(s[2], "1 800 101000000 99000000 0 2 0 0");
    EXPECT_EQ(s[3], "1 800 101000000 103000000 0 0 0 0");
    EXPECT_EQ(s[4], "1 0 200000000 200000000 0 0 0 0");
}

TEST_F(RKTimestampFilterTest, TheWakeupReadsTheMultimediaTimer) {
    auto p = script({"reset", "256", "48000", "256", "wake", "480", "state"});
    auto clock = numbers(p->value("clock"));
    auto s = numbers(p->value("state"));
    ASSERT_EQ(clock.size(), 2u) << p->output();
    ASSERT_EQ(s.size(), 8u);
    // 480 frames at 48 kHz are 10 ms before the timer's reading.
    EXPECT_GE(s[kExpected], clock[0] * 1000000 - 10000000);
    EXPECT_LE(s[kExpected], clock[1] * 1000000 - 10000000);
    EXPECT_EQ(s[kExpected], s[kWake]);
}

// One wake-up of `n` switches that synchronises at 100 ms, then a wake-up
// `offset` ns from the prediction with `n` switches again: what the
// correction makes of it.
TEST_F(RKTimestampFilterTest, DriftCorrectionDividesTheErrorByTheSwitchesOfTheWakeup) {
    struct Case {
        int switches;
        long long offsetNs;  // a multiple of 2,500 (one frame)
        long long integral, correction;
    } cases[] = {
        {1, 0, 0, 0},             // exactly on time: nothing changes
        {1, 2500, 2500, 2500},    // (2 x 2500 + 8 x 2500) / 10, at the limit
        {3, 2500, 833, 833},      // e = 2500 / 3
        {3, -2500, -833, -833},   // truncation toward zero
        {2, 5000, 2500, 2500},
        {3, 7500, 2500, 2500},
        {1, 10000, 10000, 2500},  // correction held at period / 400
        {2, -900000, -450000, -2500},
        {1, 2000000, 500000, 2500},    // integral held at period / 2
        {1, -2000000, -500000, -2500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.switches) + " switches, " + std::to_string(c.offsetNs) + " ns");
        std::string n = std::to_string(c.switches);
        // The second wake-up's oldest frame: the prediction plus the offset,
        // measured at the next whole millisecond less the frames since.
        long long predicted = 100000000LL + c.switches * 1000000LL;
        long long measured = predicted + c.offsetNs;
        long long ms = (measured + 999999) / 1000000;
        long long frames = (ms * 1000000 - measured) / 2500;
        auto p = script({"reset", "400", "400000", "400", "stamp", "100", "0", "advance", n, "correct", "state",
                         "stamp", std::to_string(ms), std::to_string(frames), "advance", n, "correct", "state"});
        auto s = p->values("state");
        ASSERT_EQ(s.size(), 2u) << p->output();
        auto first = numbers(s[0]), second = numbers(s[1]);
        EXPECT_EQ(first[kError], 0);
        EXPECT_EQ(first[kCorrection], 0);
        EXPECT_EQ(second[kError], c.offsetNs);
        EXPECT_EQ(second[kPending], 0);
        EXPECT_EQ(second[kIntegral], c.integral);
        EXPECT_EQ(second[kCorrection], c.correction);
        EXPECT_EQ(second[kSync], 1);
    }
}

TEST_F(RKTimestampFilterTest, AWakeupOnThePredictionKeepsTheCorrection) {
    // 1 ms late first (correction 2,500 ns), then one switch whose wake-up
    // is exactly where the corrected prediction lies: 101 ms + 1 ms + 2.5 us
    // less one period, measured at 102 ms less 399 frames.
    auto p = script({"reset", "400", "400000", "400", "stamp", "100", "0", "advance", "1", "correct",
                     "stamp", "102", "0", "advance", "1", "correct", "state",
                     "stamp", "103", "399", "advance", "1", "correct", "state", "correct", "state"});
    auto s = p->values("state");
    ASSERT_EQ(s.size(), 3u) << p->output();
    auto late = numbers(s[0]), onTime = numbers(s[1]), again = numbers(s[2]);
    EXPECT_EQ(late[kError], 1000000);
    EXPECT_EQ(late[kCorrection], 2500);
    EXPECT_EQ(onTime[kExpected], 103002500);
    EXPECT_EQ(onTime[kError], 1000000);  // the error of the last wake-up that had one
    EXPECT_EQ(onTime[kIntegral], 500000);
    EXPECT_EQ(onTime[kCorrection], 2500);
    EXPECT_EQ(onTime[kPending], 0);
    // Without switches since the wake-up there is nothing to correct.
    EXPECT_EQ(again, onTime);
}

TEST_F(RKTimestampFilterTest, AnErrorBeyond100MsResynchronisesAtTheNextWakeup) {
    // After a synchronisation at 100 ms and five switches the next buffer is
    // due at 105 ms; a wake-up at `ms` with one switch is off by ms - 105.
    struct Case {
        long long ms;
        const char* line;  // null: within the limit
    } cases[] = {
        {255, "more than 100 ms behind\n"},
        {1, "more than 100 ms ahead\n"},
        {205, nullptr},  // exactly 100 ms behind
        {104, nullptr},
    };
    const char* lines[] = {"more than 100 ms behind\n", "more than 100 ms ahead\n"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ms);
        size_t before[2] = {logCount(lines[0]), logCount(lines[1])};
        auto p = script({"reset", "400", "400000", "400", "stamp", "100", "0", "advance", "5", "correct",
                         "stamp", std::to_string(c.ms), "0", "advance", "1", "correct", "state",
                         "stamp", "400", "0", "state"});
        auto s = p->values("state");
        ASSERT_EQ(s.size(), 2u) << p->output();
        auto after = numbers(s[0]), next = numbers(s[1]);
        EXPECT_EQ(after[kError], (c.ms - 105) * 1000000);
        EXPECT_EQ(after[kSync], c.line ? 0 : 1);
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ(logCount(lines[i]) - before[i], c.line == lines[i] ? 1u : 0u) << lines[i];
        if (c.line) {
            // Afresh: position 0, the prediction from the measurement.
            EXPECT_EQ(next[kPosition], 0);
            EXPECT_EQ(next[kExpected], 400000000);
            EXPECT_EQ(next[kCorrection], 0);
            EXPECT_EQ(next[kIntegral], 0);
        } else {
            EXPECT_EQ(next[kPosition], 2400);
            EXPECT_EQ(next[kWake], 400000000);
            EXPECT_EQ(next[kCorrection], after[kCorrection]);
        }
    }
}

TEST_F(RKTimestampFilterTest, TheTimeRecordFlagsARateChangeOnce) {
    const char* line = "cASIOTimeLastSamplerate != pASIOTime->timeInfo.sampleRate\n";
    size_t before = logCount(line);
    // 2^32 frames and more, at a time past 2^32 ns: both halves carry. The
    // second wake-up comes within a millisecond after the prediction.
    const long long period = 341333333;  // 16,384 frames at 48 kHz
    const long long predicted = 10000000000LL + 262145LL * period;
    const long long ms = predicted / 1000000 + 1;
    const long long error = ms * 1000000 - predicted;
    auto p = script({"reset", "16384", "48000", "16384", "stamp", "10000", "0", "advance", "262145",
                     "stamp", std::to_string(ms), "0", "advance", "1", "correct",
                     "fill", "44100", "fill", "48000", "fill-null"});
    auto f = p->values("fill");
    ASSERT_EQ(f.size(), 2u) << p->output();
    const long long position = 262146LL * 16384;
    const long long time = predicted + period;
    std::vector<long long> expected = {0x17, 48000, 48000, position >> 32, position & 0xffffffff, time >> 32,
                                       time & 0xffffffff, 0, error, 1000, 0, 0, 1};
    EXPECT_EQ(numbers(f[0]), expected);
    expected[0] = 7;
    EXPECT_EQ(numbers(f[1]), expected);
    EXPECT_EQ(logCount(line) - before, 1u);
    EXPECT_EQ(p->value("fill-null"), "1");
}

TEST_F(RKTimestampFilterTest, TheTimerPeriodIsHeldAtMost20MsForTheFilterLifetime) {
    // An end of the filter's period succeeds only while the filter holds it.
    auto p = script({"filter", "30", "end", "20", "begin", "20", "drop", "end", "20",
                     "filter", "0", "drop", "end", "1",
                     "filter", "1", "end", "1", "begin", "1", "drop", "end", "1",
                     "begin", "0", "end", "7"});
    EXPECT_EQ(p->values("timer"), (std::vector<std::string>{"20", "0", "1"})) << p->output();
    // The script's own filter (1 ms) is dropped by the first "filter".
    EXPECT_EQ(p->values("mm"), (std::vector<std::string>{"0", "0", "97", "97", "0", "0", "97", "97", "97"}));
}

TEST_F(RKTimestampFilterTest, ThePredictionFollowsASteadilySkewedDeviceClock) {
    // 1,000 ppm over 20,000 buffers of 5.3 ms: 107 ms of drift uncorrected.
    for (const char* ppm : {"1000", "-1000", "0"}) {
        SCOPED_TRACE(ppm);
        size_t resyncs = logCount("more than 100 ms behind\n") + logCount("more than 100 ms ahead\n");
        auto p = start({"timestamp-skew", ppm, "20000"});
        p->wait();
        EXPECT_EQ(p->value("synchronised"), "1") << p->output();
        EXPECT_EQ(p->value("position"), std::to_string(20000LL * 256));
        EXPECT_EQ(logCount("more than 100 ms behind\n") + logCount("more than 100 ms ahead\n"), resyncs);
        // Within the timer's millisecond of the true buffer starts.
        EXPECT_LT(std::stoll(p->value("worst-distance")), 1500000);
        // The mean correction is the skew of one buffer.
        long long skew = std::stoll(p->value("skew-per-switch"));
        long long mean = std::stoll(p->value("mean-correction"));
        EXPECT_NEAR(mean, skew, 300) << "skew " << skew;
    }
}

}  // namespace
