// The machine's service to user processes: a Unix-domain socket (mode 0600,
// clients of another user refused) on which each connected process gets its
// own handle table, and the rundown of a process that goes away for whatever
// reason, as Windows runs it at process exit.
#pragma once

#include <string>

namespace plat {

// Starts listening; false with a message when the socket cannot be made.
bool machineServerStart(const std::string& socketPath, std::string* error);
// Stops listening and runs down every connected process.
void machineServerStop();
bool machineServerRunning();
const std::string& machineServerSocketPath();
// Processes connected now.
int machineServerProcessCount();
// Waits until no process is connected (a client's exit has been run down).
bool machineServerWaitForNoProcesses(int timeoutMs);

}  // namespace plat
