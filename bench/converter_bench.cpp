// Throughput of the isochronous converters and the mixing loops at 8
// channels, in samples per second, each beside memcpy of the same
// driver-side bytes (4 per sample) in the same run: the counter
// "x_memcpy" is the routine's time over memcpy's. "x_realtime" is how many
// 8-channel 192 kHz streams one core keeps up with. One call converts one
// chunk of kFrames frames, as the passes do per packet chunk. Times are the
// thread's CPU time.
#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "driver/convert/iso_converters.h"
#include "driver/convert/matrix_mix.h"
#include "driver/convert/sample_mix.h"

namespace {

// The calling thread's CPU time: on a shared machine, time the thread spent
// preempted does not count against the routine.
double threadSeconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

constexpr uint32_t kChannels = 8;
constexpr uint32_t kFrames = 1024;
constexpr uint32_t kSamples = kChannels * kFrames;
constexpr double kRealTimeSamplesPerSecond = 8.0 * 192000.0;

// Seconds per call of memcpy of `bytes`: the best of a few short rounds,
// taken just before each benchmark so that both see the same machine.
double memcpySeconds(size_t bytes) {
    std::vector<uint8_t> from(bytes, 0x5A), to(bytes);
    constexpr int kCalls = 4000;
    double best = 1e9;
    for (int round = 0; round < 5; ++round) {
        const double start = threadSeconds();
        for (int i = 0; i < kCalls; ++i) {
            benchmark::DoNotOptimize(from.data());
            std::memcpy(to.data(), from.data(), bytes);
            benchmark::ClobberMemory();
        }
        best = std::min(best, (threadSeconds() - start) / kCalls);
    }
    return best;
}

// Times the body once per iteration; reports samples per second, the time
// per call over memcpy's of the chunk's driver-side bytes, and the real-time
// factor.
template <class Body>
void timed(benchmark::State& state, uint32_t samplesPerCall, Body body) {
    const double memcpyPerCall = memcpySeconds(size_t{kSamples} * sizeof(int32_t));
    const double start = threadSeconds();
    for (auto _ : state) body();
    const double perCall = (threadSeconds() - start) / static_cast<double>(state.iterations());
    state.SetItemsProcessed(int64_t(state.iterations()) * samplesPerCall);
    state.counters["x_memcpy"] = perCall / memcpyPerCall;
    state.counters["x_realtime"] = samplesPerCall / perCall / kRealTimeSamplesPerSecond;
}

std::vector<int32_t> signal(size_t n) {
    std::vector<int32_t> v(n);
    uint32_t x = 0x12345678;
    for (int32_t& s : v) {
        x = x * 1664525u + 1013904223u;
        s = static_cast<int32_t>(x & ~0xFFu);
    }
    return v;
}

void BM_Memcpy(benchmark::State& state) {
    const std::vector<int32_t> source = signal(kSamples);
    std::vector<int32_t> out(kSamples);
    timed(state, kSamples, [&] {
        benchmark::DoNotOptimize(source.data());
        std::memcpy(out.data(), source.data(), kSamples * sizeof(int32_t));
        benchmark::ClobberMemory();
    });
}
BENCHMARK(BM_Memcpy);

// An encoder produces kSamples wire samples of 8-channel frames; the mapping
// encoders read their wider source frames for them.
void BM_Encode(benchmark::State& state, IsoEncodeRoutine encode) {
    const std::vector<int32_t> source = signal(kSamples * 3);
    std::vector<uint8_t> wire(kSamples * 4);
    const IsoEncodeArgs args{wire.data(), source.data(), static_cast<int32_t>(kSamples)};
    timed(state, kSamples, [&] {
        benchmark::DoNotOptimize(encode(&args));
        benchmark::ClobberMemory();
    });
}

// A decoder reads the wire bytes of kSamples wire samples.
void BM_Decode(benchmark::State& state, IsoDecodeRoutine decode, uint32_t bytesPerSample) {
    std::vector<uint8_t> wire(kSamples * bytesPerSample);
    for (size_t i = 0; i < wire.size(); ++i) wire[i] = static_cast<uint8_t>(i * 37 + 11);
    std::vector<int32_t> out(kSamples * 3);  // 2to6 writes three driver samples per wire sample
    const IsoDecodeArgs args{out.data(), wire.data(), static_cast<int32_t>(wire.size())};
    timed(state, kSamples, [&] {
        benchmark::DoNotOptimize(decode(&args));
        benchmark::ClobberMemory();
    });
}

#define QB17_ENCODER(name) BENCHMARK_CAPTURE(BM_Encode, name, &name);
#define QB17_DECODER(name, bytes) BENCHMARK_CAPTURE(BM_Decode, name, &name, bytes);

QB17_ENCODER(usbEncode16STD)
QB17_ENCODER(usbEncode16MSB)
QB17_ENCODER(usbEncode16STD_EvenOdd8)
QB17_ENCODER(usbEncode24STD)
QB17_ENCODER(usbEncode24_HML)
QB17_ENCODER(usbEncode24_HLM)
QB17_ENCODER(usbEncode32STD)
QB17_ENCODER(usbEncode24STD_Swap)
QB17_ENCODER(usbEncode24STD_Map0101)
QB17_ENCODER(usbEncode24STD_Map2301)
QB17_ENCODER(usbEncode24STD_Map2323)
QB17_ENCODER(usbEncode24STD_6to4)
QB17_ENCODER(usbEncode24STD_6to2)
QB17_ENCODER(usbEncode24STD_4to2)

QB17_DECODER(usbDecode16STD, 2)
QB17_DECODER(usbDecode16MSB, 2)
QB17_DECODER(usbDecode16STD_1to2, 2)
QB17_DECODER(usbDecode24STD, 3)
QB17_DECODER(usbDecode24_HML, 3)
QB17_DECODER(usbDecode24_HLM, 3)
QB17_DECODER(usbDecode32STD, 4)
QB17_DECODER(usbDecode24STD_2to4, 3)
QB17_DECODER(usbDecode24STD_2to6, 3)
QB17_DECODER(usbDecode24STD_4to6, 3)

#undef QB17_ENCODER
#undef QB17_DECODER

void BM_CopySamples(benchmark::State& state) {
    const std::vector<int32_t> source = signal(kSamples);
    std::vector<int32_t> out(kSamples);
    timed(state, kSamples, [&] {
        benchmark::DoNotOptimize(copySamples(out.data(), source.data(), kSamples));
        benchmark::ClobberMemory();
    });
}
BENCHMARK(BM_CopySamples);

// The ring copy routines that add or widen into the mix buffer.
void BM_RingCopy(benchmark::State& state, void (*copy)(int32_t*, const int32_t*, int32_t)) {
    const std::vector<int32_t> source = signal(kSamples);
    std::vector<int32_t> out(kSamples);
    timed(state, kSamples, [&] {
        copy(out.data(), source.data(), kSamples);
        benchmark::ClobberMemory();
    });
}
BENCHMARK_CAPTURE(BM_RingCopy, addSamples, addSamples);
BENCHMARK_CAPTURE(BM_RingCopy, widenSamples24, widenSamples24);

// Clamps sums of three clients, some outside 24 bits; the buffer is refilled
// from them each call, and that copy is timed as well.
void BM_ClampSamples24(benchmark::State& state) {
    std::vector<int32_t> sums = signal(kSamples);
    for (int32_t& s : sums) s >>= 6;
    std::vector<int32_t> work(kSamples);
    timed(state, kSamples, [&] {
        std::memcpy(work.data(), sums.data(), kSamples * sizeof(int32_t));
        clampSamples24(work.data(), kSamples);
        benchmark::ClobberMemory();
    });
}
BENCHMARK(BM_ClampSamples24);

// All output channels of one chunk through one loop: N output channels of
// kSamples / N frames, so each call writes kSamples samples. The gains are
// a unity matrix with cross terms, or rows with a gain large enough to need
// the 128-bit sums.
void BM_MatrixMix(benchmark::State& state, void (*mix)(const Km246MixArgs*), uint32_t n, int64_t gain) {
    const std::vector<int32_t> input = [&] {
        std::vector<int32_t> v = signal(kSamples);
        for (int32_t& s : v) s >>= 8;
        return v;
    }();
    std::vector<int32_t> out(kSamples);
    std::vector<int64_t> gains(n * n);
    for (uint32_t o = 0; o < n; ++o)
        for (uint32_t k = 0; k < n; ++k) gains[o * n + k] = o == k ? gain : gain / 4;
    const uint32_t frames = kSamples / n;
    timed(state, frames * n, [&] {
        for (uint32_t o = 0; o < n; ++o) {
            const Km246MixArgs args{out.data() + o, input.data(), frames, gains.data() + o * n};
            mix(&args);
        }
        benchmark::ClobberMemory();
    });
}

constexpr int64_t kUnity = 0x400000;
constexpr int64_t kHuge = int64_t{1} << 40;
BENCHMARK_CAPTURE(BM_MatrixMix, km246MixOutput_2CH, km246MixOutput_2CH, 2, kUnity);
BENCHMARK_CAPTURE(BM_MatrixMix, km246MixOutput_4CH, km246MixOutput_4CH, 4, kUnity);
BENCHMARK_CAPTURE(BM_MatrixMix, km246MixOutput_6CH, km246MixOutput_6CH, 6, kUnity);
BENCHMARK_CAPTURE(BM_MatrixMix, km246MixOutput_6CH_wide_gain, km246MixOutput_6CH, 6, kHuge);

}  // namespace
