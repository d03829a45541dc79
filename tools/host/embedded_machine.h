// The machine the host program starts when none is running: the driver
// loaded, one simulated interface plugged in loopback, serving user
// processes on a socket of its own. It runs in the host program's parent
// process; the ASIO host runs in a child process, so that kernel side and
// user side cross for real.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace host {

struct MachineOptions {
    std::string product;       // a catalogue name
    bool fullSpeed = false;
    uint32_t performanceMode = 0;  // 0: the driver's own
    uint32_t loopDelay = 48;   // the interface's loop delay in frames: 1 ms at 48 kHz
    std::string logFile;
    bool echoLog = false;
};

// What the machine tells the host before it starts.
struct MachineFacts {
    std::string socket;
    // The resolution of the wire at the time of asking (the narrower of the
    // stream's input and output): the format follows the rate the host sets.
    std::function<uint32_t()> wireBits;
};

// The host's part, in the child: its exit code and the seconds of audio it
// streamed.
using HostRoutine = int (*)(const MachineFacts& facts, void* context, double* audioSeconds);

// Boots the machine, then runs `host` in a child process with the facts;
// the child's exit code, or 1 when the machine did not come up or the pool
// was not balanced after it.
int runWithEmbeddedMachine(const MachineOptions& options, HostRoutine host, void* context);

}  // namespace host
