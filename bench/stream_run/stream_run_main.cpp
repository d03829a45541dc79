// Streaming runs of a machine with a client process in loopback: the client
// (tests/clients/loopback_client.h) writes a position-coded signal and checks
// every frame that comes back.
//
//   qb17_stream_run perf [--seconds 60] [--product NAME] [--rate HZ] [--mode N] [--log FILE]
//       On the real clock: the product's widest format at the rate, at the
//       performance mode, once on an idle machine and once with every core
//       loaded (stress-ng, when installed). Reports dropouts, the machine's
//       CPU time per second of audio, the round trip in frames beside the
//       latency the driver reports, and the buffer-switch wake-up latency
//       beside cyclictest's (rt-tests, when installed) in the same run.
//   qb17_stream_run soak [--hours 24] [--removal-minutes 60] [--product NAME] [--log FILE]
//       On the virtual clock: a fault every virtual minute in turn (a packet
//       error, a short packet, a late completion, a failed transfer, a stream
//       break by what breaks one on the product, wrong feedback values) and a
//       surprise removal and replug every virtual hour (or as set), the client
//       attaching again after a break and reopening after a replug. Reports virtual hours per wall-clock minute, frames verified
//       and frames lost by the fault active when they were lost, and the
//       pool balance.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/device/rk_device.h"
#include "driver/frame/driver_entry.h"
#include "driver/frame/kernel_device.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/debug_sink.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/registry_store.h"
#include "platform/machine/machine.h"
#include "platform/machine/machine_server.h"
#include "platform/usb/usb_bus.h"
#include "sim/default_interface.h"
#include "sim/products.h"
#include "tests/clients/loopback_client.h"

extern char** environ;

namespace {

// The client process: streams until killed or until its device goes, then
// waits for the device to come back and streams again (soak). It prints its
// cumulative counts at most once a machine second: "tally MS VERIFIED
// SILENT MISMATCHED SKIPPED REPEATED UNHEARD", and at the end of a session
// "session ...", and the wake-up latencies in microseconds: "wake US...".
int runClient(double seconds, uint32_t trigger, bool reopen, uint32_t lead) {
    loopback_client::Report total;
    std::vector<int64_t> wakes;
    int64_t lastTally = 0;
    uint64_t base[6] = {};
    auto tally = [&](const loopback_client::Report& r, int64_t now) {
        if (now - lastTally < plat::kTicksPerSecond) return;
        lastTally = now;
        std::printf("tally %lld %llu %llu %llu %llu %llu %llu\n", static_cast<long long>(now / plat::kTicksPerMs),
                    static_cast<unsigned long long>(base[0] + r.verified),
                    static_cast<unsigned long long>(base[1] + r.silentAfter),
                    static_cast<unsigned long long>(base[2] + r.mismatched),
                    static_cast<unsigned long long>(base[3] + r.skipped),
                    static_cast<unsigned long long>(base[4] + r.repeated),
                    static_cast<unsigned long long>(base[5] + r.unheard));
        std::fflush(stdout);
    };
    // A removal leaves no stream at all until the client has reopened after
    // the replug and hears its signal again: the frames of that time are
    // counted as lost, with no input, when the new session locks.
    int64_t lastHeardAt = 0;
    uint64_t readSinceHeard = 0;
    auto tallyReopen = [&](const loopback_client::Report& r, int64_t now) {
        if (lastHeardAt && r.firstHeardAt) {
            const uint64_t expected = loopback_client::framesOfTime(r.firstHeardAt - lastHeardAt, r.rate);
            const uint64_t read = readSinceHeard + r.silentBefore + r.earlierBefore;
            if (expected > read) base[5] += expected - read;
            lastHeardAt = 0;
            lastTally = 0;  // blamed now, not a second later
        }
        tally(r, now);
    };
    do {
        loopback_client::Options o;
        o.seconds = seconds;
        o.triggerFrames = trigger;
        o.leadFrames = lead;
        loopback_client::Report r;
        if (!loopback_client::run(o, r, [](const char*) {}, tallyReopen)) {
            Sleep(1000);  // the device is away: look again
            continue;
        }
        LARGE_INTEGER end;
        QueryPerformanceCounter(&end);
        std::printf("session ended %s latency %lld gap %u periods %llu stamped %llu at %lld ms silent-before %llu "
                    "verified %llu reattached %llu\n",
                    r.ended.c_str(), static_cast<long long>(r.latencyFrames), r.firstHeard - r.attachPosition,
                    static_cast<unsigned long long>(r.periods), static_cast<unsigned long long>(r.stamped),
                    static_cast<long long>(end.QuadPart / plat::kTicksPerMs),
                    static_cast<unsigned long long>(r.silentBefore), static_cast<unsigned long long>(r.verified),
                    static_cast<unsigned long long>(r.reattached));
        std::printf("roundtrip");
        for (int64_t t : r.roundTrips) std::printf(" %lld", static_cast<long long>(t));
        std::printf("\n");
        base[0] += r.verified;
        base[1] += r.silentAfter;
        base[2] += r.mismatched;
        base[3] += r.skipped;
        base[4] += r.repeated;
        base[5] += r.unheard;
        if (r.lastHeardAt) {
            lastHeardAt = r.lastHeardAt;
            readSinceHeard = r.readSinceHeard;
        }
        // The session's last counts, at the time it ended; the next session
        // tallies from its first period.
        lastTally = 0;
        tally({}, std::max<int64_t>(end.QuadPart, plat::kTicksPerSecond));
        lastTally = 0;
        std::printf("wake");
        for (int64_t w : r.wakeTicks) std::printf(" %lld", static_cast<long long>(w / 10));
        std::printf("\n");
        std::fflush(stdout);
        if (r.ended == "time") break;
    } while (reopen);
    return 0;
}

struct Child {
    pid_t pid = -1;
    int out = -1;
};

Child spawn(const std::vector<std::string>& args, const std::string& socket, bool capture) {
    Child c;
    int fds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (capture && pipe2(fds, O_CLOEXEC) == 0) posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<std::string> env;
    if (!socket.empty()) env.push_back("QB17_MACHINE_SOCKET=" + socket);
    for (char** e = environ; *e; ++e)
        if (strncmp(*e, "QB17_MACHINE_SOCKET=", 20) != 0) env.push_back(*e);
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> a = args;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&c.pid, a[0].c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (fds[1] >= 0) close(fds[1]);
    c.out = fds[0];
    return c;
}

std::string readAll(int fd) {
    std::string s;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
}

bool have(const char* program) {
    std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

std::string selfPath() {
    char resolved[4096];
    ssize_t n = readlink("/proc/self/exe", resolved, sizeof resolved - 1);
    return n > 0 ? std::string(resolved, static_cast<size_t>(n)) : "/proc/self/exe";
}

// The product as the machine plugs it (its vendor alternates' frames and
// firmware records included), looping its output back.
std::shared_ptr<sim::SimInterface> makeProduct(const std::string& name, uint32_t loopDelay) {
    auto d = sim::makeProductInterface(name, true);
    if (!d) return nullptr;
    d->iso().setLoopback(true, loopDelay);
    return d;
}

RKKernelDevice* kernelDeviceOfPort(plat::usb::Port* port) {
    return port ? kernelDeviceOf(plat::pnpTop(plat::usb::busNode(port))) : nullptr;
}

// The interface's own loop, in frames.
constexpr uint32_t kLoopDelay = 48;

double percentile(std::vector<int64_t> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return static_cast<double>(v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))]);
}

double cpuSeconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The p99 of cyclictest's histogram output (one line per microsecond).
double cyclictestP99(const std::string& out, long* maxUs) {
    std::vector<std::pair<long, long>> buckets;
    long total = 0;
    size_t at = 0;
    while (at < out.size()) {
        size_t nl = out.find('\n', at);
        std::string line = out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? out.size() : nl + 1;
        if (line.empty() || line[0] == '#') {
            if (line.rfind("# Max Latencies:", 0) == 0) *maxUs = std::atol(line.c_str() + 16);
            continue;
        }
        long us = 0, count = 0;
        if (std::sscanf(line.c_str(), "%ld %ld", &us, &count) == 2) {
            buckets.push_back({us, count});
            total += count;
        }
    }
    long seen = 0;
    for (auto& [us, count] : buckets)
        if ((seen += count) * 100 >= total * 99) return static_cast<double>(us);
    return 0;
}

struct PerfResult {
    bool ok = false;
    double audioSeconds = 0;
    double machineCpu = 0;
    uint64_t verified = 0, lost = 0, silent = 0, corrupt = 0, skipped = 0, repeated = 0, unheard = 0;
    long long latency = 0, gap = 0;
    uint32_t reportedIn = 0, reportedOut = 0, buffer = 0, rate = 0, outChannels = 0, inChannels = 0;
    uint32_t writeOffset = 0, loopDelay = 0;
    std::vector<int64_t> roundTrips;  // frames, one per probed write
    uint64_t failedPackets = 0;
    std::map<LONG, uint64_t> packetErrors;  // USBD status -> packets, over every pipe
    size_t restarts = 0;                     // the driver's stream restarts after a late re-arm
    std::vector<int64_t> wakes;  // us
    double cyclicP99 = -1;
    long cyclicMax = -1;
};

PerfResult perfRun(const std::string& product, uint32_t rate, uint32_t mode, double seconds, bool loaded,
                   const std::string& logFile) {
    PerfResult res;
    const std::string socket = "/tmp/qb17-stream-run-" + std::to_string(getpid()) + "/machine.sock";
    plat::MachineOptions options;
    options.clock = plat::ClockMode::Real;
    options.socketPath = socket;
    options.logFile = logFile;
    plat::debugSink().clear();  // this run's log only
    Child load;
    if (loaded && have("stress-ng"))
        load = spawn({"stress-ng", "--cpu", "0", "--timeout", std::to_string(static_cast<int>(seconds + 20)) + "s",
                      "--quiet"},
                     "", false);
    {
        plat::Machine machine(options);
        if (machine.loadDriver(u"HARLIX_QB17", DriverEntry) != STATUS_SUCCESS) return res;
        plat::usb::Port* port = machine.plug(makeProduct(product, kLoopDelay));
        RKKernelDevice* kd = kernelDeviceOfPort(port);
        if (!kd || !kd->m_pDevice) return res;
        {
            KeDispatchLock lock(kd, "stream-run");
            kd->m_pDevice->setPerformanceMode(mode);
            StreamFormat format = kd->m_pDevice->getStreamFormat();
            format.Frequency = rate;
            kd->m_pDevice->setCurrentConfig(format);
        }
        plat::usb::busSettle();
        kd = kernelDeviceOfPort(port);
        if (!kd || !kd->m_pDevice) return res;
        RKDevice* d = kd->m_pDevice;
        res.rate = d->getStreamFormat().Frequency;
        res.outChannels = d->getStreamFormat().OutChannels;
        res.inChannels = d->getStreamFormat().InChannels;
        res.buffer = d->settings().BufferSize;
        res.reportedIn = d->settings().InputLatency;
        res.reportedOut = d->settings().OutputLatency;
        res.writeOffset = d->settings().OutputWriteOffset;
        res.loopDelay = kLoopDelay;
        Child cyclic;
        if (have("cyclictest"))
            cyclic = spawn({"cyclictest", "-q", "-m", "-t1", "-p", "80", "-i", "1000", "-h", "2000", "-D",
                            std::to_string(static_cast<int>(seconds))},
                           "", true);
        const double cpu0 = cpuSeconds(RUSAGE_SELF);
        auto t0 = std::chrono::steady_clock::now();
        // The client writes each buffer where the driver's write offset puts it.
        Child client = spawn({selfPath(), "--client", std::to_string(seconds), std::to_string(res.buffer), "0",
                              std::to_string(res.writeOffset + res.buffer)},
                             socket, true);
        std::string out = readAll(client.out);
        waitpid(client.pid, nullptr, 0);
        close(client.out);
        res.audioSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        res.machineCpu = cpuSeconds(RUSAGE_SELF) - cpu0;
        if (cyclic.pid > 0) {
            std::string c = readAll(cyclic.out);
            waitpid(cyclic.pid, nullptr, 0);
            close(cyclic.out);
            res.cyclicP99 = cyclictestP99(c, &res.cyclicMax);
        }
        // The client's last tally and its sessions.
        unsigned long long v = 0, s = 0, m = 0, k = 0, r = 0, u = 0;
        long long ms = 0;
        size_t at = 0;
        while ((at = out.find("tally ", at)) != std::string::npos) {
            std::sscanf(out.c_str() + at, "tally %lld %llu %llu %llu %llu %llu %llu", &ms, &v, &s, &m, &k, &r, &u);
            at += 6;
        }
        res.verified = v;
        // Frames a break left without input are lost as much as silent ones.
        res.lost = s + m + k + u;
        res.silent = s;
        res.corrupt = m;
        res.skipped = k;
        res.repeated = r;
        res.unheard = u;
        size_t sess = out.find("session ");
        if (sess != std::string::npos)
            std::sscanf(out.c_str() + sess, "session ended %*s latency %lld gap %lld", &res.latency, &res.gap);
        auto numbersAfter = [&](const char* word, std::vector<int64_t>& into) {
            size_t at = out.find(word);
            if (at == std::string::npos) return;
            const char* p = out.c_str() + at + std::strlen(word);
            char* e;
            for (long w = std::strtol(p, &e, 10); e != p; w = std::strtol(p, &e, 10)) {
                into.push_back(w);
                p = e;
            }
        };
        numbersAfter("roundtrip", res.roundTrips);
        numbersAfter("wake", res.wakes);
        res.restarts = plat::debugSink().count("WORK_RESTART_STREAM\n");
        for (auto& c : plat::usb::busIsochCounters(port)) {
            res.failedPackets += c.failedPackets;
            for (auto& e : c.packetErrors)
                if (e.count) res.packetErrors[e.status] += e.count;
        }
        res.ok = res.verified > 0;
        if (!res.ok) std::printf("  client said:\n%s\n", out.substr(0, 2000).c_str());
        machine.unplug(port);
        machine.shutdown();
    }
    if (load.pid > 0) {
        kill(load.pid, SIGTERM);
        waitpid(load.pid, nullptr, 0);
    }
    return res;
}

// The round trip frame by frame: what the driver reports from its geometry
// table, what a client writing at the driver's write offset lives, and where
// the two part.
void printRoundTrip(const PerfResult& r) {
    const long long reported = r.reportedIn + r.reportedOut;
    const long long allowance = static_cast<long long>(r.reportedIn) - r.buffer;
    std::printf("  round trip, frame by frame:\n");
    std::printf("    reported %lld = input %u (buffer %u + %lld of the geometry's input allowance) + output %u (the "
                "mode's round trip less the input)\n",
                reported, r.reportedIn, r.buffer, allowance, r.reportedOut);
    std::printf("    the client writes each buffer at its input position + the write offset %u (buffer %u + output "
                "%u)\n",
                r.writeOffset, r.buffer, r.writeOffset - r.buffer);
    std::printf("    the stream carries output position n to input position n + %lld (measured; the interface's own "
                "loop is %u)\n",
                r.latency, r.loopDelay);
    if (r.roundTrips.empty()) {
        std::printf("    measured: no probed frame came back\n");
        return;
    }
    // A write that starts late (its event came after more than one buffer)
    // has less of the offset left: the spread below the median is the
    // events' timing, not the stream's.
    const auto measured = static_cast<long long>(percentile(r.roundTrips, 0.5));
    const auto least = static_cast<long long>(percentile(r.roundTrips, 0.0));
    const long long shorter = static_cast<long long>(
        std::count_if(r.roundTrips.begin(), r.roundTrips.end(), [&](int64_t t) { return t < measured; }));
    std::printf("    measured %lld frames (median of %zu probed writes) = write offset %u + %lld; %lld writes started "
                "late after a delayed event, the shortest %lld\n",
                measured, r.roundTrips.size(), r.writeOffset, r.latency, shorter, least);
    const long long difference = reported - measured;
    std::printf("    reported - measured = %lld = input allowance %lld - %lld%s; within one buffer (%u): %s\n",
                difference, allowance, r.latency,
                measured == r.writeOffset + r.latency ? "" : " - the events' timing", r.buffer,
                std::llabs(difference) <= r.buffer ? "yes" : "no");
}

void printPerf(const char* label, const PerfResult& r) {
    std::printf("--- %s\n", label);
    if (!r.ok) {
        std::printf("  the run did not stream\n");
        return;
    }
    std::printf("  format: %u Hz, %u out / %u in, buffer %u frames\n", r.rate, r.outChannels, r.inChannels, r.buffer);
    std::printf("  dropouts: %llu frames lost (%llu silent, %llu other samples, %llu skipped, %llu without input; "
                "%llu repeated) of %llu verified; %llu isochronous packets failed\n",
                static_cast<unsigned long long>(r.lost), static_cast<unsigned long long>(r.silent),
                static_cast<unsigned long long>(r.corrupt), static_cast<unsigned long long>(r.skipped),
                static_cast<unsigned long long>(r.unheard),
                static_cast<unsigned long long>(r.repeated), static_cast<unsigned long long>(r.verified),
                static_cast<unsigned long long>(r.failedPackets));
    if (r.restarts)
        std::printf("    the driver restarted the stream %zu times after late re-arms (the client's positions jump at "
                    "each: skipped and repeated frames)\n",
                    r.restarts);
    for (auto& [status, count] : r.packetErrors)
        std::printf("    %llu packets failed with USBD status %08X%s\n", static_cast<unsigned long long>(count),
                    static_cast<unsigned>(status),
                    status == static_cast<LONG>(USBD_STATUS_ISO_NA_LATE_USBPORT) ? " (submitted after their frame)" : "");
    std::printf("  machine CPU per second of audio: %.4f (%.2f s over %.1f s)\n", r.machineCpu / r.audioSeconds,
                r.machineCpu, r.audioSeconds);
    printRoundTrip(r);
    std::printf("  buffer-switch wake-up: p50 %.0f us, p99 %.0f us, max %.0f us over %zu wakes\n",
                percentile(r.wakes, 0.5), percentile(r.wakes, 0.99), percentile(r.wakes, 1.0), r.wakes.size());
    if (r.cyclicP99 >= 0)
        std::printf("  cyclictest in the same run: p99 %.0f us, max %ld us; wake-up p99 / cyclictest p99 = %.2f\n",
                    r.cyclicP99, r.cyclicMax, r.cyclicP99 > 0 ? percentile(r.wakes, 0.99) / r.cyclicP99 : 0.0);
    else
        std::printf("  cyclictest not installed (Debian rt-tests)\n");
    std::fflush(stdout);
}

// The soak's faults, one a virtual minute in turn.
struct SoakFault {
    const char* name;
    sim::IsoFault fault;
    bool breaksStream = false;  // the fault is chosen by the product
};

int soak(const std::string& product, double hours, int removalMinutes, const std::string& logFile) {
    const std::string socket = "/tmp/qb17-stream-soak-" + std::to_string(getpid()) + "/machine.sock";
    const size_t poolBefore = plat::poolOutstanding();
    plat::MachineOptions options;
    options.clock = plat::ClockMode::Virtual;
    options.socketPath = socket;
    options.logFile = logFile;
    using K = sim::IsoFaultKind;
    using R = sim::IsoRole;
    const SoakFault faults[] = {
        {"packet error", {R::AudioIn, K::PacketError, 1, 0, 0, USBD_STATUS_XACT_ERROR}},
        {"short packet", {R::AudioIn, K::ShortPacket, 1, 0, 1, 0}},
        {"late completion", {R::AudioIn, K::LateCompletion, 1, 0, 3000, 0}},
        {"transfer error", {R::AudioIn, K::TransferError, 1, 0, 0, USBD_STATUS_XACT_ERROR}},
        {"stream break", {}, true},
        {"wrong feedback", {R::Feedback, K::FeedbackValue, 1, 0, 3, 0}},
    };
    // What breaks the stream: on a product with a feedback pipe more than 40
    // feedback packets of the wrong length in a row; on one without, more
    // than 40 failed input packets, which a firmware-protocol product (and
    // the two the input policy names) take for a broken stream.
    auto streamBreak = [](sim::SimInterface& d) {
        if (d.iso().stats(R::Feedback).packets > 0) return sim::IsoFault{R::Feedback, K::FeedbackLength, 48, 0, 4, 0};
        return sim::IsoFault{R::AudioIn, K::PacketError, 48, 0, 0, USBD_STATUS_XACT_ERROR};
    };
    std::map<std::string, uint64_t> lostBy;
    uint64_t verified = 0, repeated = 0, removals = 0, injected = 0;
    std::string clientOut;
    auto wall0 = std::chrono::steady_clock::now();
    int64_t virtualEnd = 0;
    {
        plat::Machine machine(options);
        if (!machine.logFileError().empty()) {
            std::fprintf(stderr, "%s\n", machine.logFileError().c_str());
            return 2;
        }
        if (machine.loadDriver(u"HARLIX_QB17", DriverEntry) != STATUS_SUCCESS) return 1;
        auto device = makeProduct(product, 48);
        if (!device) return 1;
        plat::usb::Port* port = machine.plug(device);
        Child client = spawn({selfPath(), "--client", std::to_string(hours * 3600 + 60), "256", "1"}, socket, true);
        // The client's output is drained all along: a client blocked on a
        // full pipe would stop the virtual clock.
        std::mutex outLock;
        std::thread reader([&] {
            char buf[65536];
            ssize_t n;
            while ((n = read(client.out, buf, sizeof buf)) > 0) {
                std::lock_guard<std::mutex> g(outLock);
                clientOut.append(buf, static_cast<size_t>(n));
            }
        });
        // The schedule starts once the client streams.
        for (int i = 0; i < 600; ++i) {
            {
                std::lock_guard<std::mutex> g(outLock);
                if (clientOut.find("tally ") != std::string::npos) break;
            }
            plat::IdleScope idle;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        // The schedule runs on the machine's clock; the client's tallies say
        // when it lost what, and the fault of that minute takes the blame.
        std::vector<std::pair<int64_t, std::string>> schedule;  // machine ms -> fault active from then
        schedule.push_back({0, "none"});
        const int64_t minute = 60 * plat::kTicksPerSecond;
        const int64_t total = static_cast<int64_t>(hours * 3600) * plat::kTicksPerSecond;
        size_t next = 0;
        // The driver's log is kept only in part: its counts are taken and
        // it is cleared every minute.
        size_t recoveries = 0, resets = 0, gone = 0;
        auto countRecoveries = [&] {
            recoveries += plat::debugSink().count("RKKernelDevice::handleStreamBroken\n");
            resets += plat::debugSink().count("RESET REQUEST TO DEVICE\n");
            gone += plat::debugSink().count("WORK_HANDLE_STREAM_BROKEN - device seems to be gone\n");
            plat::debugSink().clear();
        };
        for (int64_t t = minute; t <= total; t += minute) {
            plat::clockAdvance(minute - plat::clockNow() % minute);
            countRecoveries();
            if (removalMinutes > 0 && (t / minute) % removalMinutes == 0) {
                machine.unplug(port);
                schedule.push_back({plat::clockNow() / plat::kTicksPerMs, "removal"});
                plat::clockAdvanceMs(2000);
                device = makeProduct(product, 48);
                port = machine.plug(device);
                removals++;
                continue;
            }
            // Wrong feedback hits only a product with a feedback pipe.
            const SoakFault* f = &faults[next++ % (sizeof faults / sizeof faults[0])];
            device->iso().addFault(f->breaksStream ? streamBreak(*device) : f->fault);
            schedule.push_back({plat::clockNow() / plat::kTicksPerMs, f->name});
            injected++;
        }
        virtualEnd = plat::clockNow();
        // What the faults hit, on the interface plugged last.
        static const char* const kRoles[] = {"none", "audio in", "audio out", "feedback", "keep-alive"};
        for (const sim::IsoEndpointStats& e : device->iso().stats())
            std::printf("endpoint %02X (%s): %llu packets, %llu hit by a fault\n", e.endpoint,
                        kRoles[static_cast<int>(e.role)], static_cast<unsigned long long>(e.packets),
                        static_cast<unsigned long long>(e.faults));
        std::printf("schedule:");
        for (auto& [when, what] : schedule) std::printf(" %lld %s;", static_cast<long long>(when), what.c_str());
        std::printf("\n");
        kill(client.pid, SIGTERM);
        {
            plat::IdleScope idle;
            waitpid(client.pid, nullptr, 0);
            reader.join();
        }
        close(client.out);
        plat::machineServerWaitForNoProcesses(30000);
        if (!logFile.empty()) std::ofstream(logFile + ".client") << clientOut;
        for (size_t at = clientOut.find("session "); at != std::string::npos; at = clientOut.find("session ", at + 1))
            std::printf("client: %s\n", clientOut.substr(at, clientOut.find('\n', at) - at).c_str());
        // Deltas of the tallies, blamed on the fault in force at the time.
        unsigned long long last[6] = {};
        size_t at = 0;
        while ((at = clientOut.find("tally ", at)) != std::string::npos) {
            long long ms = 0;
            unsigned long long c[6] = {};
            std::sscanf(clientOut.c_str() + at, "tally %lld %llu %llu %llu %llu %llu %llu", &ms, &c[0], &c[1], &c[2],
                        &c[3], &c[4], &c[5]);
            at += 6;
            std::string cause = "none";
            for (auto& [when, what] : schedule)
                if (when <= ms) cause = what;
            verified = std::max<unsigned long long>(verified, c[0]);
            static const char* const kKinds[] = {"", " (silence)", " (corrupt)", " (skipped)", "", " (no input)"};
            for (int i : {1, 2, 3, 5})
                if (c[i] > last[i]) lostBy[cause + kKinds[i]] += c[i] - last[i];
            repeated = std::max<unsigned long long>(repeated, c[4]);
            for (int i = 0; i < 6; ++i) last[i] = std::max(last[i], c[i]);
        }
        countRecoveries();
        size_t reattached = 0;
        for (at = clientOut.find(" reattached "); at != std::string::npos; at = clientOut.find(" reattached ", at + 1))
            reattached += std::strtoul(clientOut.c_str() + at + 12, nullptr, 10);
        std::printf("stream-broken recoveries: %zu (the client attached again after %zu), device resets: %zu, "
                    "device gone in a recovery: %zu\n",
                    recoveries, reattached, resets, gone);
        machine.unplug(port);
        machine.shutdown();
    }
    const double wallMinutes = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count() / 60;
    const double virtualHours = static_cast<double>(virtualEnd) / plat::kTicksPerSecond / 3600;
    std::printf("soak of %s: %.2f virtual hours in %.2f wall minutes (%.2f virtual hours per minute)\n",
                product.c_str(), virtualHours, wallMinutes, virtualHours / wallMinutes);
    std::printf("faults injected %llu, removals %llu\n", static_cast<unsigned long long>(injected),
                static_cast<unsigned long long>(removals));
    std::printf("frames verified %llu, repeated %llu\n", static_cast<unsigned long long>(verified),
                static_cast<unsigned long long>(repeated));
    for (auto& [cause, n] : lostBy)
        std::printf("  lost while %s: %llu frames\n", cause.c_str(), static_cast<unsigned long long>(n));
    const size_t poolAfter = plat::poolOutstanding();
    std::printf("pool balance: %zu allocations outstanding\n", poolAfter - poolBefore);
    return poolAfter == poolBefore ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 5 && std::string(argv[1]) == "--client")
        return runClient(std::atof(argv[2]), static_cast<uint32_t>(std::atoi(argv[3])), std::atoi(argv[4]) != 0,
                         argc >= 6 ? static_cast<uint32_t>(std::atoi(argv[5])) : 0);
    signal(SIGPIPE, SIG_IGN);
    const std::string what = argc > 1 ? argv[1] : "perf";
    double seconds = 60, hours = 24;
    int removalMinutes = 60;
    std::string product = what == "soak" ? "PROD_V06_P01" : "PROD_V22_P01";
    std::string logFile;
    uint32_t rate = 192000, mode = 1;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--seconds") seconds = std::atof(argv[i + 1]);
        else if (a == "--hours") hours = std::atof(argv[i + 1]);
        else if (a == "--product") product = argv[i + 1];
        else if (a == "--rate") rate = static_cast<uint32_t>(std::atoi(argv[i + 1]));
        else if (a == "--mode") mode = static_cast<uint32_t>(std::atoi(argv[i + 1]));
        else if (a == "--removal-minutes") removalMinutes = std::atoi(argv[i + 1]);
        else if (a == "--log") logFile = argv[i + 1];
    }
    if (what == "soak") return soak(product, hours, removalMinutes, logFile);
    std::printf("performance run: %s at %u Hz, performance mode %u, %.0f s each\n", product.c_str(), rate, mode,
                seconds);
    printPerf("idle machine", perfRun(product, rate, mode, seconds, false, logFile));
    printPerf(have("stress-ng") ? "every core loaded (stress-ng --cpu 0)" : "loaded: stress-ng not installed",
              perfRun(product, rate, mode, seconds, true, logFile));
    return 0;
}
