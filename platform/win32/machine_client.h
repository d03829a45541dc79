// The user process's link to the machine: the main connection (identity, the
// shared process page, the clock page, and the machine's own messages, read
// by a service thread) and one connection per thread that calls the machine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ipc/ipc.h"
#include "platform/kernel/nt.h"

namespace win32 {

// The socket the process connects to on first use; the default is
// plat::ipc::defaultSocketPath(). Set before the first call.
void setMachineSocketPath(const std::string& path);
// Whether the process reaches a machine (connecting if needed).
bool machineConnected();
// Drops the connections (as an exit would) so that a later call connects
// again; for test programs that run several scenarios.
void disconnectMachine();

// A process cannot outlive its machine, as a Windows process cannot outlive
// its kernel: once a connection it made is lost (the machine ended, was
// killed, or ran the process down) the process ends at once with this exit
// code and a line on standard error, before any thread acts on a request
// that failed for it.
constexpr int kMachineGoneExitCode = 69;

// Sends a request on the calling thread's connection and answers the
// machine's calls back until the reply; false when there is no machine (or
// the request is too long to send). A lost connection ends the process.
bool machineCall(plat::ipc::Msg type, const plat::ipc::Writer& request, std::vector<uint8_t>* reply);
// A request whose reply starts with a status: false, with
// STATUS_DEVICE_NOT_CONNECTED, when there is no machine; a reply too short
// for the status gives STATUS_UNSUCCESSFUL.
bool machineRequest(plat::ipc::Msg type, const plat::ipc::Writer& request, std::vector<uint8_t>* reply,
                    NTSTATUS* status);

bool virtualClock();
int64_t machineNow();  // 100 ns units since the machine's boot

// The shared process page and the calling thread's APC word in it.
volatile uint32_t* processPage();
uint32_t threadApcWord();
// Runs the APCs of a reply ({count, calls}); returns how many ran.
size_t runApcs(plat::ipc::Reader& reply);
// Fetches and runs the APCs queued to the calling thread.
size_t fetchAndRunApcs();
// The APC word's value when the thread last fetched its APCs.
uint32_t& threadApcSeen();
// The real handle of the calling thread in the machine (for the pseudo-handle).
HANDLE threadHandle();
// Called by a thread that CreateThread started, before its first call: its
// connection takes over the thread object the machine made under this token.
void setPendingThreadToken(uint64_t token);

// Events whose word lives in the process page, known by their handle.
struct LocalEvent {
    uint32_t index;
    bool manual;
};
bool localEvent(HANDLE handle, LocalEvent* event);
void rememberEvent(HANDLE handle, LocalEvent event);
void forgetHandle(HANDLE handle);

// Whether [address, address + length) is mapped in this process with read
// (and, when asked, write) access.
bool rangeAccessible(const void* address, size_t length, bool write);

// Moves the pages of [address, +length) (whole pages) onto a shared-memory
// file in place, as the machine asks when the driver locks them: the
// process's view and the machine's are then the same pages. A write another
// thread makes meanwhile is kept. Gives a duplicate of the file's descriptor
// and the address's offset in it; 0, or -1 when the range is not the
// process's own writable memory.
int32_t shareRange(uintptr_t address, size_t length, int* fd, uint64_t* offset);

// Tells ThreadSanitizer that what this thread did comes before a wait that
// returns for `object` (a released mutex, a set event); called before the
// request that signals it.
void objectSignalled(HANDLE object);

}  // namespace win32
