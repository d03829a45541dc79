// qb17-machine: boots a machine, loads the driver, plugs simulated
// interfaces, starts them, prints what the driver logged and the devices'
// state, and on Ctrl-C or after --seconds removes the devices, unloads the
// driver and reports the pool balance.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "driver/device/rk_device.h"
#include "driver/frame/driver_entry.h"
#include "driver/frame/kernel_device.h"
#include "platform/kernel/debug_sink.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/pool.h"
#include "platform/ipc/ipc.h"
#include "platform/machine/machine.h"
#include "sim/default_interface.h"
#include "sim/products.h"

namespace {

// Runs one simulated session from boot to teardown, with main holding the order together. The Port
// pointers returned by plug are the handles by which the state, stream and report functions find a
// device, its node and its driver object again. Those functions look the driver object up at each
// use instead of keeping it, and they start, stop or reconfigure a stream under a KeDispatchLock.
// Streams are reported while their ports are still plugged, and the pool is counted again only
// after the machine has been destroyed. The flag below is the only state shared with the signal
// handler.
std::atomic<bool> gStop{false};

// The handler does no more than set the flag. The loop in main polls it, so the teardown runs on
// the main thread and not inside a signal.
void onSignal(int) { gStop = true; }

// The defaults describe a run without arguments. For seconds and loopDelay "not given" is -1,
// because 0 is a usable value of both: a run that ends at the first check, and a loop without
// delay.
struct Options {
    double seconds = -1;  // until Ctrl-C
    bool virtualClock = false;
    bool quiet = false;
    std::string registryFile;
    std::string logFile;
    bool fullSpeed = false;
    std::string socketPath = plat::ipc::defaultSocketPath();
    std::vector<std::string> products;
    bool list = false;
    uint32_t streamRate = 0;  // start a stream at this rate for the run; 0: none
    int loopDelay = -1;       // loop each interface's output back to its input with this delay; -1: no loop
    std::vector<plat::FolderMapping> folders;
};

// "C:\Windows=/opt/qb17/windows": a Windows folder and the directory that stands for it.
bool parseFolder(const std::string& a, std::vector<plat::FolderMapping>* out) {
    // The split is at the first '=', so the directory may itself contain one but the Windows name
    // may not. Both sides must be non-empty: "=/tmp" and "C:\Windows=" are refused and leave the
    // list as it was.
    size_t eq = a.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == a.size()) return false;
    std::u16string windows;
    // The step through unsigned char keeps a byte above 0x7F from being sign-extended where char
    // is signed: 0xE9 becomes 0x00E9, not 0xFFE9. Bytes are widened one by one, not decoded as
    // UTF-8.
    for (char c : a.substr(0, eq)) windows += static_cast<char16_t>(static_cast<unsigned char>(c));
    out->push_back({windows, a.substr(eq + 1)});
    return true;
}

void usage() {
    // The whole text is one printf format whose single %s takes the default product, so a literal
    // percent sign added to it has to be doubled.
    std::printf(
        "usage: qb17-machine [--seconds N] [--virtual] [--full-speed] [--registry FILE] [--socket PATH] [--quiet]\n"
        "                    [--log FILE] [--stream RATE] [--loopback FRAMES] [--folder WINDOWS=DIR]... [--list]\n"
        "                    [PRODUCT...]\n"
        "  PRODUCT          catalogue names of the interfaces to plug (default: %s)\n"
        "  --list           list the catalogue's products and exit\n"
        "  --seconds N      run for N seconds of machine time, then tear down (default: until Ctrl-C)\n"
        "  --virtual        run on the virtual clock instead of real time\n"
        "  --full-speed     plug the interface at full speed instead of high speed\n"
        "  --registry FILE  load the registry from FILE and save it back at the end\n"
        "  --socket PATH    serve user processes at PATH (default: $QB17_MACHINE_SOCKET or a per-user path)\n"
        "  --quiet          print only the summary, not the driver's log as it comes, and the log's most\n"
        "                   recent lines at the end\n"
        "  --log FILE       append the driver's full log to FILE (the machine keeps only its recent lines)\n"
        "  --stream RATE    start a stream at RATE Hz on each interface for the run and report what its\n"
        "                   isochronous pipes carried\n"
        "  --loopback N     loop each interface's output back to its input N frames later (for qb17-host)\n"
        "  --folder W=DIR   let the Windows folder W (e.g. C:\\Windows) stand for the directory DIR, so that\n"
        "                   user processes can start the programs in it (the control panel below\n"
        "                   C:\\Windows\\Harlix)\n",
        sim::kDefaultProduct);
}

bool parse(int argc, char** argv, Options* o) {
    // An option that takes a value matches only when another argument follows it. A trailing
    // "--seconds" therefore falls through to the unknown-argument branch and fails the parse.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) {
            o->seconds = std::atof(argv[++i]);
        } else if (a == "--virtual") {
            o->virtualClock = true;
        } else if (a == "--full-speed") {
            o->fullSpeed = true;
        } else if (a == "--registry" && i + 1 < argc) {
            o->registryFile = argv[++i];
        } else if (a == "--folder" && i + 1 < argc && parseFolder(argv[i + 1], &o->folders)) {
            // parseFolder has already stored the mapping as part of the condition, so only the
            // index moves here. A malformed mapping makes the condition false and is reported as
            // an unknown argument.
            ++i;
        } else if (a == "--socket" && i + 1 < argc) {
            o->socketPath = argv[++i];
        } else if (a == "--log" && i + 1 < argc) {
            o->logFile = argv[++i];
        } else if (a == "--stream" && i + 1 < argc) {
            o->streamRate = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (a == "--loopback" && i + 1 < argc) {
            o->loopDelay = std::atoi(argv[++i]);
        } else if (a == "--quiet") {
            o->quiet = true;
        } else if (a == "--list") {
            o->list = true;
        } else if (a.rfind("PROD_", 0) == 0) {
            // The prefix only tells a product from a mistyped option; main finds out whether the
            // catalogue has it. A name given twice plugs two interfaces.
            o->products.push_back(a);
        } else if (a == "--help" || a == "-h") {
            usage();
            std::exit(0);
        } else {
            std::fprintf(stderr, "qb17-machine: unknown argument '%s'\n", a.c_str());
            usage();
            return false;
        }
    }
    return true;
}

std::string utf8(const std::u16string& s) {
    std::string out;
    // Each UTF-16 unit outside ASCII becomes one '?', so a surrogate pair prints as two.
    for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

void printState(plat::usb::Port* port) {
    plat::DevNode* node = plat::usb::busNode(port);
    plat::usb::UsbFunction* dev = plat::usb::busDevice(port);
    std::printf("device: %s (VID %04X PID %04X REV %04X, %s speed)\n", dev->name(), dev->vendorId(), dev->productId(),
                dev->release(), dev->highSpeed() ? "high" : "full");
    // Everything below is read through the node, so a port without one ends here.
    if (!node) {
        std::printf("  not enumerated\n");
        return;
    }
    std::printf("  Plug and Play state: %s, start status %08X\n", plat::devNodeStateName(plat::pnpState(node)),
                static_cast<unsigned>(plat::pnpStartStatus(node)));
    RKKernelDevice* kd = kernelDeviceOf(plat::pnpTop(node));
    if (kd) {
        std::printf("  kernel device: started %d, high speed %d, outstanding I/O %d\n", kd->m_bStarted,
                    kd->m_bHighSpeed, kd->getIoCount());
    }
    // The list is by interface class and can hold entries of several plugged devices. Comparing
    // the physical device object keeps those of this port.
    for (auto& i : plat::ioDeviceInterfaces(&RK_DEVICE_INTERFACE_GUID, false))
        if (i.pdo == plat::usb::busPdo(port))
            std::printf("  interface %s: %s%s\n", utf8(i.symbolicLink).c_str(), i.enabled ? "enabled" : "disabled",
                        i.enabled && plat::pnpState(node) == plat::DevNodeState::Started ? ", served" : "");
}

RKKernelDevice* kernelDeviceOfPort(plat::usb::Port* port) {
    plat::DevNode* node = plat::usb::busNode(port);
    // Null when the port has no node. Callers also test m_pDevice before they use the driver
    // object.
    return node ? kernelDeviceOf(plat::pnpTop(node)) : nullptr;
}

const char* modeName(ProcessingMode mode) {
    // There is no default case, so a compiler that checks enum switches can point out a newly
    // added mode. Values outside the list reach the "?" below.
    switch (mode) {
    case ProcessingMode::None: return "none";
    case ProcessingMode::IsocInBulkOut: return "isochronous in, bulk out";
    case ProcessingMode::IsocInIsocOut: return "isochronous in and out on the service thread";
    case ProcessingMode::IsocInIsocOutCallback: return "isochronous in and out in the completion routines";
    case ProcessingMode::IsocIn: return "isochronous in on the service thread";
    case ProcessingMode::IsocOutBulkIn: return "isochronous out, bulk in";
    case ProcessingMode::IsocOut: return "isochronous out, filled at submission";
    case ProcessingMode::Bulk: return "bulk";
    }
    return "?";
}

// Sets the rate (the driver reconfigures when it must) and starts a stream,
// as a first client's attach would.
void startStream(plat::usb::Port* port, uint32_t rate) {
    RKKernelDevice* kd = kernelDeviceOfPort(port);
    if (!kd || !kd->m_pDevice) {
        std::printf("stream: %s has no started driver\n", plat::usb::busDevice(port)->name());
        return;
    }
    {
        // The lock lasts only to the end of this block, so it is released before busSettle and
        // before kd is looked up again.
        KeDispatchLock lock(kd, "qb17-machine");
        // Starting from the driver's current format changes the frequency alone and leaves its
        // other fields as they are.
        StreamFormat format = kd->m_pDevice->getStreamFormat();
        format.Frequency = rate;
        kd->m_pDevice->setCurrentConfig(format);
    }
    plat::usb::busSettle();
    // The format change can take the device away and bring it back, so the earlier kd must not be
    // used any more. This lookup replaces it, or finds that nothing came back.
    if (!(kd = kernelDeviceOfPort(port)) || !kd->m_pDevice) {
        std::printf("stream: %s did not come back from the format change\n", plat::usb::busDevice(port)->name());
        return;
    }
    RKDevice* d = kd->m_pDevice;
    {
        KeDispatchLock lock(kd, "qb17-machine");
        d->startStreaming();
    }
    // The rate is read back from the driver and shown beside the requested one. If 48000 was asked
    // and the driver stayed at 44100, the line says "at 44100 Hz (asked 48000)".
    std::printf("stream: %s at %u Hz (asked %u), %s, %s\n", plat::usb::busDevice(port)->name(),
                d->getStreamFormat().Frequency, rate, modeName(d->mProcessingMode),
                d->isStreaming() ? "running" : "not running");
    // The run may now last until Ctrl-C; without the flush, output sent to a pipe or file could
    // sit in the buffer until then.
    std::fflush(stdout);
}

void printStatuses(const char* what, const plat::usb::IsoPipeCounters::Count* counts) {
    // The table has a fixed number of slots, and those with a zero count are skipped.
    for (int i = 0; i < plat::usb::IsoPipeCounters::kStatuses; ++i)
        if (counts[i].count)
            std::printf("      %s with USBD status %08X: %llu\n", what, static_cast<unsigned>(counts[i].status),
                        static_cast<unsigned long long>(counts[i].count));
}

// Stops the stream (its requests end at their frames) and says what each
// isochronous pipe carried and the rate the device's clock ran at.
void reportStream(plat::usb::Port* port) {
    // Stopping comes before the counters are read, so that they include the requests the stop
    // brings to an end. Without a driver object the stop is skipped and the counters are still
    // printed.
    if (RKKernelDevice* kd = kernelDeviceOfPort(port); kd && kd->m_pDevice) {
        KeDispatchLock lock(kd, "qb17-machine");
        kd->m_pDevice->stopStreaming(true);
    }
    // The unchecked cast holds because main plugs only devices made by makeProductInterface, which
    // are SimInterface objects.
    auto* device = static_cast<sim::SimInterface*>(plat::usb::busDevice(port));
    std::printf("--- stream of %s\n", device->name());
    for (const plat::usb::IsoPipeCounters& c : plat::usb::busIsochCounters(port)) {
        // Bit 7 of a USB endpoint address is its direction: 0x81 is an in pipe, 0x01 an out pipe.
        std::printf("  pipe %02X (%s): %llu requests completed, %llu failed; %llu packets completed, %llu failed\n",
                    c.endpoint, c.endpoint & 0x80 ? "in" : "out", static_cast<unsigned long long>(c.transfers),
                    static_cast<unsigned long long>(c.failedTransfers), static_cast<unsigned long long>(c.packets),
                    static_cast<unsigned long long>(c.failedPackets));
        printStatuses("requests failed", c.transferErrors);
        printStatuses("packets failed", c.packetErrors);
    }
    for (const sim::IsoEndpointStats& e : device->iso().stats()) {
        if (e.role != sim::IsoRole::AudioIn && e.role != sim::IsoRole::AudioOut) continue;
        // Both end frames count, hence the + 1, at one millisecond per frame. Subtracting as ULONG
        // survives a wrap of the frame number: from FFFFFFFE to 1 the difference is 3, so the span
        // is 4 ms.
        const double ms = static_cast<double>(static_cast<ULONG>(e.lastFrame - e.firstFrame) + 1);
        if (!e.packets || !e.rate) continue;
        // Frames per millisecond times 1000 gives the rate: 480480 frames in 10000 ms is 48048.0
        // Hz.
        std::printf("  device clock on %02X (%s): %.1f Hz measured against %u Hz nominal (%llu frames in %.0f ms)\n",
                    e.endpoint, e.role == sim::IsoRole::AudioIn ? "input made" : "output taken",
                    static_cast<double>(e.frames) * 1000.0 / ms, e.rate, static_cast<unsigned long long>(e.frames),
                    ms);
    }
    std::fflush(stdout);
}

}  // namespace

// Returns 2 for bad arguments or an unknown product, 1 when the driver does not load or the pool
// does not balance, and 0 otherwise.
int main(int argc, char** argv) {
    Options o;
    if (!parse(argc, argv, &o)) return 2;
    if (o.list) {
        for (auto& name : sim::catalogueProductNames()) std::printf("%s\n", name.c_str());
        return 0;
    }
    if (o.products.empty()) o.products.push_back(sim::kDefaultProduct);
    std::vector<std::shared_ptr<sim::SimInterface>> devices;
    for (auto& name : o.products) {
        // All names are resolved before the machine exists, so an unknown one ends the run with
        // nothing to tear down.
        devices.push_back(sim::makeProductInterface(name, !o.fullSpeed));
        if (!devices.back()) {
            std::fprintf(stderr, "qb17-machine: '%s' is not a catalogue product (see --list)\n", name.c_str());
            return 2;
        }
    }
    // Installed before the boot, so a Ctrl-C during loading or plugging is remembered and ends the
    // loop at its first check.
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    // The baseline for the balance at the end. It is taken before the machine is built, so
    // whatever the boot and the driver allocate counts against it.
    size_t poolBefore = plat::poolOutstanding();
    plat::MachineOptions mo;
    mo.clock = o.virtualClock ? plat::ClockMode::Virtual : plat::ClockMode::Real;
    mo.registryFile = o.registryFile;
    mo.echoDebugOutput = !o.quiet;
    mo.socketPath = o.socketPath;
    mo.folders = o.folders;
    mo.logFile = o.logFile;
    int exitCode = 0;
    {
        // The enclosing block ends the machine's life before the pool is counted again; its
        // destructor has then run too.
        plat::Machine machine(mo);
        NTSTATUS s = machine.loadDriver(u"HARLIX_QB17", DriverEntry);
        if (!NT_SUCCESS(s)) {
            std::fprintf(stderr, "qb17-machine: the driver did not load (%08X)\n", static_cast<unsigned>(s));
            return 1;
        }
        std::vector<plat::usb::Port*> ports;
        for (auto& device : devices) {
            // The loop is set before the plug, so it is in place when the driver first sees the
            // device.
            if (o.loopDelay >= 0) device->iso().setLoopback(true, static_cast<uint32_t>(o.loopDelay));
            ports.push_back(machine.plug(device));
        }
        std::printf("--- state\n");
        for (auto* port : ports) printState(port);
        // A server that could not start is only reported; the run goes on without user processes.
        if (machine.serverError().empty())
            std::printf("serving user processes at %s\n", o.socketPath.c_str());
        else
            std::printf("not serving user processes: %s\n", machine.serverError().c_str());
        std::fflush(stdout);
        if (o.streamRate)
            for (auto* port : ports) startStream(port, o.streamRate);

        // Time is counted from here, so booting, plugging and starting the streams do not use up
        // --seconds.
        auto start = plat::clockNow();
        while (!gStop) {
            if (o.seconds >= 0 && plat::clockNow() - start >= static_cast<int64_t>(o.seconds * plat::kTicksPerSecond))
                break;
            // The step bounds how late the end is noticed: with --seconds 0.12 the checks at 0, 50
            // and 100 ms go on and the one at about 150 ms stops.
            plat::clockAdvanceMs(50);
        }
        if (o.streamRate)
            for (auto* port : ports) reportStream(port);
        std::printf("--- removing the devices\n");
        std::fflush(stdout);
        // The devices go while the driver is still loaded, so that it handles their removal before
        // shutdown.
        for (auto* port : ports) machine.unplug(port);
        machine.shutdown();
    }
    size_t poolAfter = plat::poolOutstanding();
    if (poolAfter == poolBefore) {
        std::printf("pool balance: 0 allocations outstanding\n");
    } else {
        std::printf("pool balance: %zu allocations outstanding\n%s", poolAfter - poolBefore,
                    plat::poolReport().c_str());
        // A pool that does not balance fails the run even when all else went well, so a calling
        // script can see it.
        exitCode = 1;
    }
    // In a quiet run nothing was echoed, so the kept lines are printed now, after the teardown,
    // and can include what the driver logged while unloading.
    if (o.quiet) {
        std::printf("--- driver log\n%s", plat::debugSink().text().c_str());
    }
    return exitCode;
}
