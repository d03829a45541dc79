// The host program's embedded machine. The child is forked before the
// machine starts any thread; it waits on a pipe for the machine to be ready,
// asks on another what the wire carries once it has set its rate, and
// writes back the seconds of audio it streamed, so that the machine's CPU
// time can be given per second of audio.
#include "tools/host/embedded_machine.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "driver/device/rk_device.h"
#include "driver/frame/driver_entry.h"
#include "driver/frame/kernel_device.h"
#include "platform/kernel/debug_sink.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/registry_store.h"
#include "platform/machine/machine.h"
#include "sim/default_interface.h"

namespace host {
namespace {

// User plus system time of this process with all its threads. RUSAGE_SELF leaves out children, so
// the forked host's own work never enters the figure.
double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        // A pipe may take fewer bytes than offered, so each pass goes on from `done`. An error or
        // a zero return gives up with part of the text possibly sent.
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// One line without its newline; false at the end of the pipe.
bool readLine(int fd, std::string* line) {
    line->clear();
    char c;
    // Reading one byte at a time leaves whatever follows the newline in the pipe for the next
    // call, since no buffer is kept between calls.
    ssize_t n;
    while ((n = read(fd, &c, 1)) == 1 && c != '\n') *line += c;
    // n is still 1 only when the newline ended the loop. A last line cut off by the end of the
    // pipe returns false, though its text stays in *line.
    return n == 1;
}

const std::u16string kParametersKey =
    u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\HARLIX_QB17\\Parameters";

}  // namespace

int runWithEmbeddedMachine(const MachineOptions& o, HostRoutine host, void* context) {
    auto device = sim::makeProductInterface(o.product, !o.fullSpeed);
    if (!device) {
        std::fprintf(stderr, "qb17-host: '%s' is not a catalogue product\n", o.product.c_str());
        return 2;
    }
    MachineFacts facts;
    // The process id keeps two host programs running at once apart. It is taken before the fork,
    // so parent and child hold the same path.
    std::string dir = "/tmp/qb17-host-" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    chmod(dir.c_str(), 0700);
    facts.socket = dir + "/machine.sock";

    int toChild[2], toParent[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(toParent, O_CLOEXEC) != 0) return 1;
    // Text still buffered at the fork would exist in both processes and be printed twice.
    std::fflush(stdout);
    pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
        // The child drops the ends it does not use. If it kept its own copy of toChild's write
        // end, its readLine could never see the end of that pipe.
        close(toChild[1]);
        close(toParent[0]);
        std::string told;
        // When the machine fails to come up the parent closes the pipe without a word, so readLine
        // returns false here. _exit leaves the exit handlers and static destructors inherited from
        // the parent unrun.
        if (!readLine(toChild[0], &told) || told != "ready") _exit(1);
        const int ask = toParent[1], answer = toChild[0];
        // Set after the fork, so only the child's copy of the facts can ask. A broken pipe or an
        // unexpected answer yields 0, meaning the resolution is unknown.
        facts.wireBits = [ask, answer]() -> uint32_t {
            std::string line;
            if (!writeAll(ask, "wire\n") || !readLine(answer, &line) || line.rfind("wire ", 0) != 0) return 0;
            // The number starts after the five characters of "wire ": the answer "wire 24" gives
            // 24.
            return static_cast<uint32_t>(std::strtoul(line.c_str() + 5, nullptr, 10));
        };
        double audio = 0;
        int code = host(facts, context, &audio);
        // _exit does not flush stdio, so what the host printed has to be pushed out first.
        std::fflush(stdout);
        writeAll(toParent[1], "audio " + std::to_string(audio) + "\n");
        _exit(code);
    }
    close(toChild[0]);
    // If the parent kept this write end open, its question loop below would not end when the child
    // exits.
    close(toParent[1]);

    int exitCode = 1;
    // Counted before the machine exists and again after its block has destroyed it, so that both
    // counts cover the same state.
    size_t poolBefore = plat::poolOutstanding();
    double cpuBefore = 0, cpuAfter = 0;
    {
        plat::MachineOptions mo;
        mo.clock = plat::ClockMode::Real;
        mo.socketPath = facts.socket;
        mo.echoDebugOutput = o.echoLog;
        mo.logFile = o.logFile;
        plat::Machine machine(mo);
        // 0 writes no value and leaves the driver its own mode. The key has to be filled before
        // loadDriver for the driver to find it when it starts.
        if (o.performanceMode) {
            plat::registry().createKeyPath(kParametersKey);
            plat::registry().setDword(kParametersKey, u"PerformanceMode", o.performanceMode);
        }
        // Each step runs only if the one before it succeeded; a failure anywhere in the chain
        // leaves kd null.
        bool up = machine.serverError().empty() && NT_SUCCESS(machine.loadDriver(u"HARLIX_QB17", DriverEntry));
        plat::usb::Port* port = up ? machine.plug(device) : nullptr;
        RKKernelDevice* kd = port && plat::usb::busNode(port) ? kernelDeviceOf(plat::pnpTop(plat::usb::busNode(port)))
                                                              : nullptr;
        if (kd && kd->m_pDevice) {
            // Loopback is on before the child hears "ready", so it is in place for the host's
            // first frame.
            device->iso().setLoopback(true, o.loopDelay);
            std::printf("machine: %s (%s speed) in loopback with a delay of %u frames, performance mode %u,"
                        " serving at %s\n",
                        device->name(), o.fullSpeed ? "full" : "high", o.loopDelay,
                        kd->m_pDevice->settings().getPerformanceMode(), facts.socket.c_str());
            std::fflush(stdout);
            // Taken after boot and driver start, so that their cost is not charged to the audio.
            cpuBefore = cpuSeconds();
            writeAll(toChild[1], "ready\n");
        } else {
            std::fprintf(stderr, "qb17-host: the machine did not come up: %s\n",
                         machine.serverError().empty() ? "the device has no started driver"
                                                       : machine.serverError().c_str());
        }
        // The child's questions until it ends. The format is read without
        // the device's lock: the host asks only while it changes nothing.
        double audio = 0;
        // Ends when the child exits, which closes the last write end of the pipe. With kd null
        // nothing is read at all.
        for (std::string line; kd && readLine(toParent[0], &line);) {
            if (line == "wire") {
                const StreamFormat& f = kd->m_pDevice->getStreamFormat();
                // A looped sample crosses both directions, so the narrower one decides: 24 bits in
                // and 16 out answers 16.
                const uint32_t bits = f.InResolution < f.OutResolution ? f.InResolution : f.OutResolution;
                writeAll(toChild[1], "wire " + std::to_string(bits) + "\n");
            } else if (line.rfind("audio ", 0) == 0) {
                audio = std::atof(line.c_str() + 6);
            }
        }
        // This has to come before waitpid: a child never told "ready" is still blocked reading,
        // and only the end of this pipe lets it exit.
        close(toChild[1]);
        close(toParent[0]);
        int status = 0;
        waitpid(child, &status, 0);
        // Read before unplugging and shutdown, which are not part of streaming.
        cpuAfter = cpuSeconds();
        // Without a reported duration there is nothing to divide by. For example, 0.06 s of CPU
        // time over 3 s of audio prints 20.0 ms.
        if (kd && audio > 0)
            std::printf("CPU time of the machine process (driver and simulated bus): %.1f ms per second of audio\n",
                        (cpuAfter - cpuBefore) * 1000.0 / audio);
        // A child ended by a signal has no exit status and counts as 1.
        exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
        if (exitCode != 0 && !o.echoLog) {
            std::printf("--- the driver's log, most recent lines\n");
            auto lines = plat::debugSink().lines();
            // With 100 lines kept, printing starts at index 60; with 40 or fewer it starts at 0.
            for (size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i)
                std::printf("%s\n", lines[i].c_str());
        }
        if (port) machine.unplug(port);
        machine.shutdown();
    }
    std::filesystem::remove_all(dir);
    size_t poolAfter = plat::poolOutstanding();
    // An unbalanced pool turns even a successful host run into exit code 1.
    if (poolAfter != poolBefore) {
        std::printf("pool balance: %zu allocations outstanding\n%s", poolAfter - poolBefore, plat::poolReport().c_str());
        return 1;
    }
    std::printf("pool balance: 0 allocations outstanding\n");
    return exitCode;
}

}  // namespace host
