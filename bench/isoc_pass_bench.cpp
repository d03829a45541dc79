// The cost of the service thread's audio passes at 8 channels, 192 kHz and
// 24 bits on a high-speed stream: one output pass that mixes a ready
// client's millisecond (eight packets) into the submitted request and
// encodes it, and one input pass that takes a millisecond of received
// packets (pattern check, decode, post-processor, meters, ring write). The
// machine runs on the virtual clock and holds still while the bench thread
// drives the passes, so each iteration is exactly one millisecond of audio.
// The counter "core_share" is thread CPU time per second of audio, as a
// share of one core (the bar: below 0.01).
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/client_shared_memory.h"
#include "common/control_interface.h"
#include "driver/device/rk_device.h"
#include "driver/device/rk_device_file.h"
#include "driver/frame/driver_entry.h"
#include "driver/frame/kernel_device.h"
#include "driver/frame/rk_driver_sm.h"
#include "driver/stream/client_mix.h"
#include "platform/kernel/debug_sink.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/pnp.h"
#include "platform/machine/machine.h"
#include "sim/descriptor_builder.h"
#include "sim/products.h"
#include "tests/driver/frame/user_views.h"

namespace {

constexpr uint32_t kRate = 192000;
constexpr uint32_t kChannels = 8;
constexpr uint32_t kFramesPerMs = kRate / 1000;
constexpr uint32_t kFramesPerMicroframe = kFramesPerMs / 8;
constexpr uint32_t kWireFrameBytes = kChannels * 3;

double threadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// A class-compliant interface with 8 channels of 24 bits at up to 192 kHz
// each way, under the default product's identity: a plain class-compliant
// stream on the service thread, whatever a vendor family adds.
std::shared_ptr<sim::SimInterface> eightChannelInterface() {
    sim::SimProduct p;
    if (!sim::makeSimProduct("PROD_V24_P01", true, p)) return nullptr;
    constexpr uint8_t kAudio = 1, kControl = 1, kStreaming = 2, kIsoAsync = 0x05;
    sim::DescriptorBuilder b;
    b.interface(0, 0, kAudio, kControl);
    for (const uint8_t address : {uint8_t{0x01}, uint8_t{0x82}}) {
        const auto number = static_cast<uint8_t>(address & 0x80 ? 2 : 1);
        b.interface(number, 0, kAudio, kStreaming);
        b.interface(number, 1, kAudio, kStreaming);
        b.formatTypeI(kChannels, 24, {44100, 48000, 96000, 192000});
        b.audioEndpoint(address, kIsoAsync, static_cast<uint16_t>(kWireFrameBytes * (kFramesPerMicroframe + 1)), 1);
    }
    p.descriptors.configurations = {b.build()};
    return std::make_shared<sim::SimInterface>(std::move(p.identity), std::move(p.descriptors));
}

// The user space of the one client process: its block and its request.
struct ClientSpace {
    std::unique_ptr<RkClientSM> block = std::make_unique<RkClientSM>();
    CLIENT_ATTACH_REQUEST request{};
};
bool ownsClientSpace(plat::Process* self, const void* address, size_t length, bool) {
    auto* space = static_cast<ClientSpace*>(self->userData);
    auto in = [&](const void* base, size_t size) {
        auto* a = static_cast<const uint8_t*>(address);
        auto* b = static_cast<const uint8_t*>(base);
        return a >= b && length <= size && static_cast<size_t>(a - b) <= size - length;
    };
    return in(space->block.get(), sizeof(RkClientSM)) || in(&space->request, sizeof space->request);
}

// A streaming device with one attached, ready client, the clock held still.
struct PassRig {
    plat::Machine machine;
    const plat::UserMemoryHooks* savedHooks = plat::userMemoryHooks();
    std::shared_ptr<sim::SimInterface> device = eightChannelInterface();
    plat::usb::Port* port = nullptr;
    plat::Process* process = nullptr;
    PFILE_OBJECT file = nullptr;
    ClientSpace space;
    RKKernelDevice* kd = nullptr;
    RKDevice* d = nullptr;
    std::string error;

    PassRig() { start(); }
    void start() {
        plat::setUserMemoryHooks(&open_files_test::kHooks);
        machine.loadDriver(u"HARLIX_QB17", DriverEntry);
        if (!device) return fail("no interface");
        port = machine.plug(device);
        if (!refresh()) return fail("the device did not start");
        {
            KeDispatchLock lock(kd, "bench");
            StreamFormat format = d->getStreamFormat();
            format.Frequency = kRate;
            format.InChannels = format.OutChannels = kChannels;
            format.InResolution = format.OutResolution = 24;
            d->setCurrentConfig(format);
        }
        plat::usb::busSettle();
        if (!refresh()) return fail("the device did not come back");
        const StreamFormat& f = d->getStreamFormat();
        if (f.Frequency != kRate || f.OutChannels != kChannels || f.InChannels != kChannels)
            return fail("the format was not taken");
        process = plat::createUserProcess(4242);
        process->userData = &space;
        process->ownsRange = ownsClientSpace;
        {
            plat::ProcessContext ctx(process);
            if (!NT_SUCCESS(plat::ioCreateFile(plat::pnpTop(plat::usb::busNode(port)), u"\\IO_ASIO", UserMode, &file)))
                return fail("no client file");
            space.request.mRun = 1;
            space.request.mAddress = reinterpret_cast<uint64_t>(space.block.get());
            ULONG_PTR info = 0;
            if (!NT_SUCCESS(plat::ioDeviceControl(file, RKIOCTL_ATTACH_CLIENT_BUFFER, nullptr, 0, &space.request,
                                                  sizeof space.request, &info, UserMode)))
                return fail("the attach failed");
        }
        if (d->mProcessingMode != ProcessingMode::IsocInIsocOut) return fail("not the service thread's mode");
        space.block->mClientReady = 1;
        atDispatch([&] { d->rtsAttachReadyFiles(d->mpDriverSM->inputRing()); });
        if (!d->mIsocOut.mOutPool.oldestUnprocessed() || !d->mIsocIn.mInPool.oldestUnprocessed())
            return fail("no requests in flight");
        // A full-scale pattern in the client's ring, and meters on, as while
        // a level display runs.
        std::vector<int32_t> samples(size_t{kFramesPerMs} * 16 * kChannels);
        for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int32_t>((i * 0x9E3779u) & 0xFFFFFF) - 0x800000;
        space.block->output.write(samples.data(), kFramesPerMs * 16, 0);
        d->mLevelInfoExCount = 1;
        LONG smallest = 0;
        ULONG ready = 0;
        atDispatch([&] { d->rtsClientFramesAvailable(&smallest, &ready, d->mRtsOutPos); });
        if (ready != 1) return fail("the client is not mixed");
    }
    ~PassRig() {
        if (file) {
            plat::ProcessContext ctx(process);
            plat::ioCloseFile(file);
        }
        if (process) plat::runDownUserProcess(process);
        if (port) machine.unplug(port);
        machine.shutdown();
        plat::setUserMemoryHooks(savedHooks);
        plat::debugSink().clear();
    }
    void fail(const char* why) { error = why; }
    bool refresh() {
        plat::DevNode* node = plat::usb::busNode(port);
        kd = node ? kernelDeviceOf(plat::pnpTop(node)) : nullptr;
        d = kd ? kd->m_pDevice : nullptr;
        return d != nullptr;
    }
    template <class F>
    static void atDispatch(F f) {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        f();
        KeLowerIrql(old);
    }

    // One millisecond of the oldest output request: within the lead, and
    // the client holding exactly that millisecond, so the pass stops there.
    ULONG outputPass() {
        RKIsocRB* slot = d->mIsocOut.mOutPool.oldestUnprocessed();
        slot->setProcessed(0);
        d->mFramesAhead = 1;
        d->mRtsCurrentFrame = slot->startFrame();
        space.block->output.setWritePosition(d->mRtsOutPos + kFramesPerMs);
        ULONG packets = 0;
        atDispatch([&] { packets = d->rtsProcessIsocOut(); });
        return packets;
    }
    // One millisecond of the oldest input request, its eight packets
    // received whole and two frames old.
    ULONG inputPass() {
        RKIsocRB* slot = d->mIsocIn.mInPool.oldestUnprocessed();
        slot->setProcessed(0);
        _URB_ISOCH_TRANSFER& t = slot->isoUrb();
        for (ULONG i = 0; i < 8 && i < t.NumberOfPackets; ++i) t.IsoPacket[i].Length = kFramesPerMicroframe * kWireFrameBytes;
        d->mRtsCurrentFrame = slot->startFrame() + 2;
        ULONG packets = 0, frames = 0;
        atDispatch([&] { packets = d->rtsProcessIsocIn(d->mpDriverSM->inputRing(), &frames); });
        return frames == kFramesPerMs ? packets : 0;
    }
};

// Each iteration is one pass over one millisecond of audio.
void measurePass(benchmark::State& state, ULONG (PassRig::*pass)()) {
    PassRig rig;
    if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
    if ((rig.*pass)() != 1) return state.SkipWithError("the pass did not take one millisecond");
    const double cpu0 = threadCpuSeconds();
    for (auto _ : state) benchmark::DoNotOptimize((rig.*pass)());
    const double audioSeconds = static_cast<double>(state.iterations()) / 1000.0;
    state.counters["core_share"] = (threadCpuSeconds() - cpu0) / audioSeconds;
}

void BM_OutputPass8ch192k(benchmark::State& state) { measurePass(state, &PassRig::outputPass); }
void BM_InputPass8ch192k(benchmark::State& state) { measurePass(state, &PassRig::inputPass); }

// The output meters over a millisecond at 8 channels, 192 kHz: the mixed
// left-justified samples, and the matrix path's right-justified ones.
void BM_Peaks(benchmark::State& state, void (*peaks)(const int32_t*, uint32_t, uint32_t, int32_t*), int shift) {
    std::vector<int32_t> samples(size_t{kFramesPerMs} * kChannels);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = (static_cast<int32_t>((i * 0x9E3779u) & 0xFFFFFF) - 0x800000) * (1 << shift);
    int32_t levels[32] = {};
    for (auto _ : state) {
        peaks(samples.data(), kChannels, kFramesPerMs, levels);
        benchmark::DoNotOptimize(levels);
        memset(levels, 0, sizeof levels);
    }
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()) / 1000.0, benchmark::Counter::kIsRate);
}
BENCHMARK_CAPTURE(BM_Peaks, updatePeaks, updatePeaks, 8);
BENCHMARK_CAPTURE(BM_Peaks, km246UpdatePeaks, km246UpdatePeaks, 0);

BENCHMARK(BM_OutputPass8ch192k)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InputPass8ch192k)->Unit(benchmark::kMicrosecond);

}  // namespace
