// The machine's cost of isochronous streaming in real time: the bus serving
// every packet at its (micro)frame, the simulated device's clock, and the
// driver's completions, requests and re-arms, in the callback-based mode or
// on the service thread as the product runs. Each run streams for kSeconds
// of wall-clock audio and measures the process's CPU time over it; the
// counter "cpu_per_audio_s" is CPU seconds per second of audio, as a share
// of one core (the bar: below 0.05); "switches_per_audio_s" counts the
// process's context switches per second of audio, each a thread that slept
// and ran again, which is what most of that time pays for. BM_OneWakePerFrame
// gives the floor: the same machine's cost of a thread that only wakes once a
// frame, as the bus thread must while a stream runs in real time.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "driver/device/rk_device.h"
#include "driver/frame/driver_entry.h"
#include "driver/frame/kernel_device.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/debug_sink.h"
#include "platform/kernel/kernel.h"
#include "platform/machine/machine.h"
#include "sim/default_interface.h"

namespace {

constexpr double kSeconds = 2.0;

struct Usage {
    double cpuSeconds;
    double switches;
};

Usage processUsage() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return {u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6,
            static_cast<double>(u.ru_nvcsw + u.ru_nivcsw)};
}

RKKernelDevice* kernelDeviceOfPort(plat::usb::Port* port) {
    plat::DevNode* node = plat::usb::busNode(port);
    return node ? kernelDeviceOf(plat::pnpTop(node)) : nullptr;
}

// Plugs the product, sets the format, starts the stream as a first client
// would, and measures the machine while it streams.
void streamInRealTime(benchmark::State& state, const char* product, bool highSpeed, StreamFormat wanted,
                      bool feedback = false) {
    for (auto _ : state) {
        plat::MachineOptions mo;
        mo.clock = plat::ClockMode::Real;
        plat::Machine machine(mo);
        machine.loadDriver(u"HARLIX_QB17", DriverEntry);
        auto device = sim::makeProductInterface(product, highSpeed);
        plat::usb::Port* port = machine.plug(device);
        RKKernelDevice* kd = kernelDeviceOfPort(port);
        if (!kd || !kd->m_pDevice) {
            state.SkipWithError("the device did not start");
            return;
        }
        {
            KeDispatchLock lock(kd, "bench");
            StreamFormat format = kd->m_pDevice->getStreamFormat();
            format.Frequency = wanted.Frequency;
            if (wanted.InChannels) format.InChannels = wanted.InChannels;
            if (wanted.OutChannels) format.OutChannels = wanted.OutChannels;
            if (wanted.InResolution) format.InResolution = wanted.InResolution;
            if (wanted.OutResolution) format.OutResolution = wanted.OutResolution;
            kd->m_pDevice->setCurrentConfig(format);
        }
        plat::usb::busSettle();
        kd = kernelDeviceOfPort(port);
        RKDevice* d = kd ? kd->m_pDevice : nullptr;
        if (!d) {
            state.SkipWithError("the device did not come back");
            return;
        }
        {
            KeDispatchLock lock(kd, "bench");
            d->startStreaming();
        }
        if (!d->isStreaming()) {
            state.SkipWithError("the stream did not start");
            return;
        }
        // A vendor interface states no format: the device measures its
        // output by the wire frame the driver chose.
        if (feedback) device->iso().setWireFrameBytes(sim::IsoRole::AudioOut, d->mDeviceData.mOuts.mFrameBytes);
        const StreamFormat running = d->getStreamFormat();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // past the start
        const Usage usage0 = processUsage();
        const auto wall0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
        const Usage usage1 = processUsage();
        const double cpu = usage1.cpuSeconds - usage0.cpuSeconds;
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        const sim::IsoEndpointStats in = device->iso().stats(sim::IsoRole::AudioIn);
        const sim::IsoEndpointStats out = device->iso().stats(sim::IsoRole::AudioOut);
        const sim::IsoEndpointStats fed = device->iso().stats(sim::IsoRole::Feedback);
        const bool locked = d->mFramePattern.locked();
        {
            KeDispatchLock lock(kd, "bench");
            d->stopStreaming(true);
        }
        state.counters["cpu_per_audio_s"] = cpu / wall;
        // Less the bench thread's own two (its sleep).
        state.counters["switches_per_audio_s"] = (usage1.switches - usage0.switches - 2) / wall;
        state.counters["rate"] = running.Frequency;
        state.counters["in_channels"] = running.InChannels;
        state.counters["out_channels"] = running.OutChannels;
        state.counters["in_packets"] = static_cast<double>(in.packets);
        state.counters["out_packets"] = static_cast<double>(out.packets);
        if (feedback) {
            state.counters["feedback_packets"] = static_cast<double>(fed.packets);
            state.counters["locked"] = locked ? 1 : 0;
            if (!locked) state.SkipWithError("the frame pattern did not lock to the feedback");
        }
        machine.unplug(port);
        machine.shutdown();
        plat::debugSink().clear();
    }
}

// The catalogue's widest high-speed class-compliant product at 192 kHz both
// ways: 4 outputs and 2 inputs of 32 bits, eight packets a millisecond each
// way, in the completion routines (the product runs callback based).
void BM_HighSpeedClassCompliant192k(benchmark::State& state) {
    streamInRealTime(state, "PROD_V22_P01", true, {192000, 2, 4, 32, 32, 0});
}
// A feedback-pipe product (isochronous output, vendor feedback at bInterval
// 4, bulk input) at its highest rate, 96 kHz 4 x 24 bits, on the service
// thread; the run counts only when the frame pattern locked to the feedback.
void BM_FeedbackPipe96k(benchmark::State& state) {
    streamInRealTime(state, "PROD_MORLA_KM104", true, {96000, 0, 0, 0, 0, 0}, true);
}
// High speed, eight packets a millisecond each way: a callback-based
// product at 96 kHz.
void BM_HighSpeedCallbackBased96k(benchmark::State& state) {
    streamInRealTime(state, "PROD_V30_P01", true, {96000, 0, 0, 0, 0, 0});
}
// The default class-compliant product at full speed, one packet a millisecond.
void BM_FullSpeedClassCompliant48k(benchmark::State& state) {
    streamInRealTime(state, "PROD_V24_P01", false, {48000, 2, 2, 24, 24, 0});
}

// The floor under the figures above: a system thread of the same machine
// that does nothing but wake once a frame, as the bus thread must while it
// streams. On a virtual machine most of a stream's cost is this wake.
std::atomic<bool> gStopWaking{false};
void wakeEveryFrame(PVOID) {
    KEVENT never;
    KeInitializeEvent(&never, SynchronizationEvent, FALSE);
    // At each frame's start, as the bus thread does: the waits do not drift.
    int64_t next = (plat::clockNow() / plat::kTicksPerMs + 1) * plat::kTicksPerMs;
    while (!gStopWaking.load(std::memory_order_acquire)) {
        const int64_t left = next - plat::clockNow();
        if (left > 0) {
            LARGE_INTEGER timeout;
            timeout.QuadPart = -left;
            KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout);
        }
        next += plat::kTicksPerMs;
    }
    PsTerminateSystemThread(STATUS_SUCCESS);
}
void BM_OneWakePerFrame(benchmark::State& state) {
    for (auto _ : state) {
        plat::MachineOptions mo;
        mo.clock = plat::ClockMode::Real;
        plat::Machine machine(mo);
        gStopWaking = false;
        HANDLE thread = nullptr;
        if (!NT_SUCCESS(PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, wakeEveryFrame,
                                             nullptr))) {
            state.SkipWithError("no system thread");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const Usage usage0 = processUsage();
        const auto wall0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
        const Usage usage1 = processUsage();
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        gStopWaking = true;
        plat::joinSystemThread(&thread);
        state.counters["cpu_per_audio_s"] = (usage1.cpuSeconds - usage0.cpuSeconds) / wall;
        state.counters["switches_per_audio_s"] = (usage1.switches - usage0.switches - 2) / wall;
        machine.shutdown();
    }
}

BENCHMARK(BM_HighSpeedClassCompliant192k)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FeedbackPipe96k)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HighSpeedCallbackBased96k)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FullSpeedClassCompliant48k)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OneWakePerFrame)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
