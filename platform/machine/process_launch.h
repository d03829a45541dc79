// CreateProcess for user processes: the machine starts a program that its
// folder map knows as a real process (which connects to this machine like
// any user process) and hands the creator a process handle and a thread
// handle. Both are signalled once the program has exited and its rundown in
// the machine has finished, so a creator that waits sees every handle of the
// program closed, as on Windows.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ipc/ipc.h"

namespace plat {

void onCreateProcess(ipc::Reader& request, ipc::Writer& reply);
void onGetExitCodeProcess(ipc::Reader& request, ipc::Writer& reply);

void launchesSetSocket(const std::string& socketPath);
void launchProcessConnected(uint32_t pid);
void launchProcessRanDown(uint32_t pid);
// Ends the programs still running (SIGKILL), waits for them and drops the
// machine's references; at server stop.
void launchesStop();

}  // namespace plat
