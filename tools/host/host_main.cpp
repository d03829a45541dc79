// qb17-host: the ASIO host program. Without a running machine it starts one
// with a simulated interface in loopback and runs the host against it;
// with one (--socket, or one at the default socket) it runs the host there.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ipc/ipc.h"
#include "platform/win32/machine_client.h"
#include "sim/default_interface.h"
#include "tools/host/asio_session.h"
#include "tools/host/embedded_machine.h"

namespace {

// One object serves the whole run: parse fills it, main chooses the machine from it, and
// hostInChild gets it back through the untyped context pointer.
struct Options {
    host::SessionOptions session;
    host::MachineOptions machine;
    std::string socket;  // a running machine's
    bool embedded = false;
};

void usage() {
    std::printf(
        "usage: qb17-host [--product NAME] [--full-speed] [--rate HZ] [--mode N] [--seconds S] [--channels N]\n"
        "                 [--play FILE.wav] [--record FILE.wav] [--panel] [--driver NAME] [--library PATH]\n"
        "                 [--loop-delay FRAMES] [--socket PATH | --embedded] [--log FILE] [--verbose]\n"
        "  --product NAME     catalogue product of the embedded machine's interface (default %s)\n"
        "  --full-speed       plug it at full speed instead of high speed\n"
        "  --rate HZ          sample rate (default 48000, or the driver's own when it cannot run at that;\n"
        "                     a played file's own rate wins)\n"
        "  --mode N           the driver's performance mode 1 to 6 (embedded machine only)\n"
        "  --seconds S        how long to stream (default 3)\n"
        "  --channels N       input and output channels to stream, each up to the device's (default 2)\n"
        "  --play FILE        play a WAV file on the outputs instead of the test signal\n"
        "  --record FILE      write what the inputs brought to a WAV file\n"
        "  --panel            ask the driver for its control panel after streaming\n"
        "  --driver NAME      the registered ASIO driver to open (default the first)\n"
        "  --library PATH     the ASIO library to register when none is (default next to this program)\n"
        "  --loop-delay N     the embedded interface's loop delay in frames (default 48)\n"
        "  --socket PATH      use the machine serving at PATH\n"
        "  --embedded         start an embedded machine even when one serves at the default socket\n"
        "  --log FILE         append the embedded machine's full log to FILE\n"
        "  --verbose          print the embedded machine's log as it comes\n",
        sim::kDefaultProduct);
}

bool parse(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the following argument and moves i past it, or gives null at the end of the list.
        // An option lacking its value then fails its own test and falls through to the error
        // branch. The following argument is taken whatever it looks like, even if it starts with
        // dashes.
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (a == "--product" && (v = next())) o->machine.product = v;
        else if (a == "--full-speed") o->machine.fullSpeed = true;
        else if (a == "--rate" && (v = next())) o->session.rate = std::atof(v) > 0 ? std::atof(v) : -1;
        else if (a == "--mode" && (v = next())) o->machine.performanceMode = static_cast<uint32_t>(std::atoi(v));
        else if (a == "--seconds" && (v = next())) o->session.seconds = std::atof(v);
        else if (a == "--channels" && (v = next())) o->session.channels = std::atoi(v);
        else if (a == "--play" && (v = next())) o->session.playFile = v;
        else if (a == "--record" && (v = next())) o->session.recordFile = v;
        else if (a == "--panel") o->session.controlPanel = true;
        else if (a == "--driver" && (v = next())) o->session.driverName = v;
        else if (a == "--library" && (v = next())) o->session.libraryPath = v;
        else if (a == "--loop-delay" && (v = next())) o->machine.loopDelay = static_cast<uint32_t>(std::atoi(v));
        else if (a == "--socket" && (v = next())) o->socket = v;
        else if (a == "--embedded") o->embedded = true;
        else if (a == "--log" && (v = next())) o->machine.logFile = v;
        else if (a == "--verbose") o->machine.echoLog = true;
        else if (a == "--help" || a == "-h") {
            usage();
            // Leaves at once with success; returning false would make main exit with 2.
            std::exit(0);
        } else {
            std::fprintf(stderr, "qb17-host: unknown or incomplete argument '%s'\n", a.c_str());
            usage();
            return false;
        }
    }
    // Checked once after the loop, so the order of the options does not matter. Rate 0 and mode 0
    // pass, being the defaults for options not given.
    if (o->session.seconds <= 0 || o->session.channels <= 0 || o->session.rate < 0 || o->machine.performanceMode > 6) {
        std::fprintf(stderr, "qb17-host: seconds, channels and rate must be positive, the mode 1 to 6\n");
        return false;
    }
    return true;
}

// Whether a machine answers at the socket.
bool machineServes(const std::string& path) {
    sockaddr_un addr{};
    // Equal length is refused too, because the terminating zero needs a byte. The zeroed structure
    // supplies that byte after the copy.
    if (path.size() >= sizeof addr.sun_path) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Only a listening server accepts the connection; a socket file left behind by a dead process
    // refuses it. Nothing is sent, and the connection is closed straight away.
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

std::string programFolder() {
    char path[4096];
    // readlink writes no terminating zero, so the string is built from the returned length. Going
    // by the executable rather than the working directory finds the library wherever the program
    // is started from.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    std::string p(path, static_cast<size_t>(n));
    // "/opt/qb/qb17-host" becomes "/opt/qb".
    return p.substr(0, p.find_last_of('/'));
}

// Runs after the fork, so what it writes into the options changes the child's copy only. The
// duration goes back through audioSeconds, which the caller sends over the pipe.
int hostInChild(const host::MachineFacts& facts, void* context, double* audioSeconds) {
    auto* o = static_cast<Options*>(context);
    // The path has to be set before runSession, which would otherwise not be directed to the
    // embedded machine's private socket.
    win32::setMachineSocketPath(facts.socket);
    o->session.wireBits = facts.wireBits;
    o->session.loopbackExpected = true;
    // The embedded interface was given this same delay, so the session has a known figure to hold
    // its measurement against.
    o->session.deviceLoopDelay = o->machine.loopDelay;
    host::SessionResult r = host::runSession(o->session);
    *audioSeconds = r.audioSeconds;
    return r.exitCode;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    // Defaults go in before parse, so that an option on the command line replaces them.
    o.machine.product = sim::kDefaultProduct;
    o.session.libraryPath = programFolder() + "/qb17asio_x64.so";
    if (!parse(argc, argv, &o)) return 2;
    // Output sent to a file or pipe would otherwise be held in large blocks. Flushing at each line
    // keeps the lines of parent and child, which share stdout, close to the order they were
    // printed in.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string running = o.socket.empty() ? plat::ipc::defaultSocketPath() : o.socket;
    // --embedded wins over everything, even a given --socket. A named socket is taken without
    // probing here, while the default one counts only if a machine answers on it.
    if (!o.embedded && (!o.socket.empty() || machineServes(running))) {
        // Matters for a named socket: a dead one is reported as an error instead of quietly
        // starting an embedded machine.
        if (!machineServes(running)) {
            std::fprintf(stderr, "qb17-host: no machine serves at %s\n", running.c_str());
            return 1;
        }
        std::printf("using the machine at %s\n", running.c_str());
        win32::setMachineSocketPath(running);
        // On this path loopbackExpected, deviceLoopDelay and wireBits keep their defaults, as
        // nothing is known here about how that machine's interface is wired.
        return host::runSession(o.session).exitCode;
    }
    // Passing the address of o is enough: the call returns only after the child has ended, and the
    // child works on its own copy of this stack frame.
    return host::runWithEmbeddedMachine(o.machine, hostInChild, &o);
}
