#include "tests/clients/timestamp_filter_scenarios.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "asio/iasio.h"
#include "asio/rk_timestamp_filter.h"
#include "platform/win32/windows.h"
#include "tests/clients/client_output.h"

namespace {

using client_output::say;

std::string join(std::initializer_list<long long> values) {
    std::string s;
    for (long long v : values) s += (s.empty() ? "" : " ") + std::to_string(v);
    return s;
}

// Runs the operations named by the arguments on one filter (made with a
// 1 ms period), in order, telling what each op shows:
//   filter P      a new filter with a timer period of P ms: "timer" its period
//   drop          the filter destroyed
//   begin P/end P timeBeginPeriod / timeEndPeriod: "mm" the result
//   reset F R L   reset(F, R, L)
//   stamp MS A    stampWakeupAt(MS, A)
//   wake A        stampWakeup(A): "clock" the timer before and after
//   advance N     N switches
//   correct       correctDrift
//   state         "state" sync position expected wake lastError pending integral correction
//   geometry      "geometry" frames rate latency latencyTime period correctionLimit integralLimit
//   fill RATE     fillAsioTime with a last rate of RATE: "fill" flags rate lastRate positionHi
//                 positionLo timeHi timeLo codeHi codeLo speed*1000 codeSpeed codeFlags reservedZero
//   fill-null     fillAsioTime of no record: "fill-null" the last rate left (1)
int filterScript(int argc, char** argv) {
    auto filter = std::make_unique<RKTimestampFilter>(1);
    auto arg = [&](int& i) { return i < argc ? std::strtoll(argv[i++], nullptr, 0) : 0LL; };
    for (int i = 0; i < argc;) {
        std::string op = argv[i++];
        if (op == "filter") {
            filter.reset();
            filter = std::make_unique<RKTimestampFilter>(static_cast<uint32_t>(arg(i)));
            say("timer", filter->timerPeriod());
        } else if (op == "drop") {
            filter.reset();
        } else if (op == "begin") {
            say("mm", timeBeginPeriod(static_cast<UINT>(arg(i))));
        } else if (op == "end") {
            say("mm", timeEndPeriod(static_cast<UINT>(arg(i))));
        } else if (op == "reset") {
            int32_t f = static_cast<int32_t>(arg(i)), r = static_cast<int32_t>(arg(i)), l = static_cast<int32_t>(arg(i));
            filter->reset(f, r, l);
        } else if (op == "stamp") {
            uint32_t ms = static_cast<uint32_t>(arg(i));
            filter->stampWakeupAt(ms, static_cast<uint32_t>(arg(i)));
        } else if (op == "wake") {
            uint32_t available = static_cast<uint32_t>(arg(i));
            DWORD before = timeGetTime();
            filter->stampWakeup(available);
            DWORD after = timeGetTime();
            say("clock", join({before, after}));
        } else if (op == "advance") {
            for (long long n = arg(i); n > 0; --n) filter->advance();
        } else if (op == "correct") {
            filter->correctDrift(0);
        } else if (op == "state") {
            say("state", join({filter->synchronised(), static_cast<long long>(filter->samplePosition()),
                               filter->expectedTime(), filter->wakeTime(), filter->lastError(),
                               filter->pendingSwitches(), filter->integral(), filter->correction()}));
        } else if (op == "geometry") {
            say("geometry", join({static_cast<long long>(filter->bufferFrames()), static_cast<long long>(filter->rate()),
                                  static_cast<long long>(filter->latencyFrames()), filter->latencyTime(),
                                  filter->period(), filter->correctionLimit(), filter->integralLimit()}));
        } else if (op == "fill") {
            double last = static_cast<double>(arg(i));
            ASIOTime t;
            memset(&t, 0xA5, sizeof t);
            filter->fillAsioTime(&t, &last);
            const AsioTimeInfo& info = t.timeInfo;
            bool reservedZero = t.reserved[0] == 0 && t.reserved[3] == 0 && info.reserved[0] == 0 &&
                                t.timeCode.future[0] == 0 && t.timeCode.future[63] == 0;
            say("fill", join({info.flags, static_cast<long long>(info.sampleRate), static_cast<long long>(last),
                              info.samplePosition.hi, info.samplePosition.lo, info.systemTime.hi, info.systemTime.lo,
                              t.timeCode.timeCodeSamples.hi, t.timeCode.timeCodeSamples.lo,
                              static_cast<long long>(info.speed * 1000), static_cast<long long>(t.timeCode.speed),
                              t.timeCode.flags, reservedZero}));
        } else if (op == "fill-null") {
            double last = 1;
            filter->fillAsioTime(nullptr, &last);
            say("fill-null", static_cast<long long>(last));
        } else {
            say("unknown", op);
            return 2;
        }
    }
    return 0;
}

// A device whose clock runs `ppm` fast streams 256-frame buffers at 48 kHz
// for `switches` switches, the buffer thread waking up to 0.9 ms after each
// buffer is complete and, every seventh wake-up, a buffer late so that two
// are switched. Tells the prediction's distance from the true start of the
// next buffer (ns), its largest magnitude over the second half of the run,
// and the mean correction over that half.
int filterSkew(int argc, char** argv) {
    const double ppm = argc > 0 ? std::atof(argv[0]) : 0;
    const long switches = argc > 1 ? std::atol(argv[1]) : 20000;
    const uint32_t frames = 256, rate = 48000;
    RKTimestampFilter filter(1);
    filter.reset(frames, rate, frames);
    const double truePeriod = frames * 1e9 / (rate * (1 + ppm * 1e-6));
    const double origin = 10e9;  // past 2^32 ns
    uint32_t seed = 12345;
    auto jitter = [&] {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<double>(seed >> 8) / (1u << 24) * 0.9e6;
    };
    long done = 0, wakeups = 0, halfCount = 0;
    double worstHalf = 0, correctionSum = 0, last = 0;
    while (done < switches) {
        const long ready = (++wakeups % 7 == 0) ? 2 : 1;
        const double start = origin + done * truePeriod;  // first frame of the oldest buffer
        const double now = start + ready * truePeriod + jitter();
        const auto available = static_cast<uint32_t>((now - start) * rate * (1 + ppm * 1e-6) / 1e9);
        filter.stampWakeupAt(static_cast<uint32_t>(now / 1e6), available);
        for (long n = 0; n < ready; ++n) filter.advance();
        filter.correctDrift(available);
        done += ready;
        last = static_cast<double>(filter.expectedTime()) - (origin + done * truePeriod);
        if (done > switches / 2) {
            worstHalf = std::max(worstHalf, std::fabs(last));
            correctionSum += static_cast<double>(filter.correction());
            ++halfCount;
        }
    }
    say("synchronised", filter.synchronised());
    say("position", static_cast<long long>(filter.samplePosition()));
    say("last-distance", std::llround(last));
    say("worst-distance", std::llround(worstHalf));
    say("mean-correction", std::llround(halfCount ? correctionSum / halfCount : 0));
    say("skew-per-switch", std::llround(truePeriod - static_cast<double>(filter.period())));
    return 0;
}

struct Row {
    const char* name;
    int (*run)(int argc, char** argv);
};

const Row kScenarios[] = {
    {"timestamp-script", filterScript},
    {"timestamp-skew", filterSkew},
};

}  // namespace

bool runTimestampFilterScenario(const std::string& name, int argc, char** argv, int* result) {
    for (const Row& row : kScenarios)
        if (name == row.name) {
            *result = row.run(argc, argv);
            return true;
        }
    return false;
}
