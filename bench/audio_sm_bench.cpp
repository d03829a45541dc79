// Throughput of the shared ring's write and read, for the channel counts the
// service pass and the ASIO library move per buffer.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/audio_sm.h"
#include "common/diag_print.h"

namespace {

void copyRoutine(int32_t* destination, const int32_t* source, int32_t samples) {
    std::memcpy(destination, source, size_t(samples) * sizeof(int32_t));
}

void quiet(const char*, va_list) {}

// One write of `frames` frames through the trusted state, then one read of
// them through the header, per iteration; the positions run on, so the
// writes cross the end of the ring regularly.
void BM_AudioSMWriteRead(benchmark::State& state) {
    diagSetSink(quiet);
    const uint32_t channels = static_cast<uint32_t>(state.range(0));
    const uint32_t frames = static_cast<uint32_t>(state.range(1));
    auto ring = std::make_unique<AudioSM>();
    AudioSMState ringState;
    ring->init(channels, 48000, ringState);
    std::vector<int32_t> in(size_t{frames} * channels, 0x123400), out(in.size());
    uint32_t position = 0;
    for (auto _ : state) {
        ring->write(ringState, in.data(), frames, 0);
        ring->read(position, out.data(), frames, nullptr, copyRoutine);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.size() * sizeof(int32_t)) * 2);
    diagSetSink(nullptr);
}

BENCHMARK(BM_AudioSMWriteRead)->Args({2, 64})->Args({2, 256})->Args({8, 256})->Args({6, 1024})->Args({32, 512});

void BM_AudioSMAvailableFrames(benchmark::State& state) {
    auto ring = std::make_unique<AudioSM>();
    ring->init(2, 48000);
    uint32_t position = 0;
    for (auto _ : state) benchmark::DoNotOptimize(ring->availableFrames(position++));
}

BENCHMARK(BM_AudioSMAvailableFrames);

}  // namespace
