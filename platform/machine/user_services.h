// The machine's services to user processes beyond files, events and threads:
// named objects, the registry, the window station, process creation and
// debug output. The socket server's request table hands each such request
// to its handler (which answers into a Writer) on the machine thread that
// serves the calling user thread, in that thread's and its process's
// context (KeGetCurrentThread, currentProcess), at PASSIVE_LEVEL with no
// lock held; a request may wait there (a message, a process) as a user
// thread waits in the kernel, until the thread ends.
// Every object a service hands out is a handle in the process's table, so
// the process's rundown closes it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/ipc/ipc.h"

namespace plat {

struct Process;

// Debugger output of a user process, into the machine's log; the Windows
// directory. The other services' requests are in their own headers.
void onDebugOutput(ipc::Reader& request, ipc::Writer& reply);
void onGetWindowsDirectory(ipc::Reader& request, ipc::Writer& reply);

// Called by the socket server: a process connected (its main connection is
// up), and a process's rundown has finished (every handle closed).
void userServicesProcessConnected(Process* process, uint32_t pid);
void userServicesProcessRanDown(Process* process, uint32_t pid);
// Called at server start (the socket its programs are to reach) and stop:
// stop ends the programs the machine started that still run and drops what
// the services keep.
void userServicesStart(const std::string& socketPath);
void userServicesStop();

}  // namespace plat
