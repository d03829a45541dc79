// The host program's session in a test process: it registers the library,
// creates and initialises the driver, sets the rate, streams in loopback and
// reports, as qb17-host does against its embedded machine.
#include "tests/clients/host_session_scenarios.h"

#include <cstdlib>

#include "tests/clients/client_output.h"
#include "tools/host/asio_session.h"

namespace {

// host-session LIBRARY RATE SECONDS WIRE-BITS LOOP-DELAY
int hostSession(int argc, char** argv) {
    if (argc < 5) return 2;
    host::SessionOptions o;
    o.libraryPath = argv[0];
    o.rate = std::atof(argv[1]);
    o.seconds = std::atof(argv[2]);
    const uint32_t wireBits = static_cast<uint32_t>(std::atoi(argv[3]));
    o.wireBits = [wireBits] { return wireBits; };
    o.deviceLoopDelay = std::atoll(argv[4]);
    o.loopbackExpected = true;
    host::SessionResult r = host::runSession(o);
    client_output::say("exit", r.exitCode);
    return 0;
}

}  // namespace

bool runHostSessionScenario(const std::string& name, int argc, char** argv, int* result) {
    if (name != "host-session") return false;
    *result = hostSession(argc, argv);
    return true;
}
