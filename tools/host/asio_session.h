// The host program's user-process side: what an ASIO host does on Windows.
// It lists the drivers registered under SOFTWARE\ASIO (registering the
// library first when none is), creates the chosen one through COM asking for
// its class id as the interface, initialises it with its own window and
// pumps that thread's messages while it streams, queries the channels,
// latencies, buffer sizes and rates, creates the buffers, starts, streams,
// stops, disposes of the buffers and releases the driver; then it checks what
// came back in loopback and reports.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace host {

struct SessionOptions {
    std::string libraryPath;  // registered when no ASIO driver is
    std::string driverName;   // empty: the first registered
    double rate = 0;          // 0: 48000 Hz, or a rate the driver has when it cannot run at that
    double seconds = 3;
    int channels = 2;         // inputs and outputs, each up to what the device has
    std::string playFile;     // WAV played on the outputs instead of the test signal
    std::string recordFile;   // WAV the inputs are written to
    bool controlPanel = false;
    // The wire's resolution, asked once the stream has run, when the machine
    // can tell it (0: it cannot); without it the resolution is inferred.
    std::function<uint32_t()> wireBits;
    bool loopbackExpected = false;
    long long deviceLoopDelay = -1;  // the interface's own loop delay when known
};

struct SessionResult {
    int exitCode = 1;
    double audioSeconds = 0;
    bool resetAsked = false;  // the driver wants to be released and created anew
};

SessionResult runSession(const SessionOptions& options);

}  // namespace host
