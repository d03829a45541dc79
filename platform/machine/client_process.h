// The machine's records of the user processes it serves.
//
// A ProcessRecord is made when a process's main connection says hello and is
// owned by shared pointers: the main connection, each thread connection and
// each user event whose word lives in the process page hold one, so the
// page, its descriptor and the kernel's process go when the last of them
// lets go. The process is identified by its socket's peer credentials; a
// thread connection belongs to the process whose main connection passed it.
//
// A ThreadConn is one thread connection: made at the join, served by one
// machine thread that runs each request in the user thread's context, and
// freed by that thread when the connection ends or its process runs down.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/ipc/ipc.h"
#include "platform/ipc/process_maps.h"
#include "platform/kernel/process.h"

namespace plat {

// A range of the process's view window that the machine maps driver memory
// into; the process reserved the window at its hello.
struct View {
    uint64_t address;
    size_t length;
};

struct ThreadConn;

struct ProcessRecord {
    ~ProcessRecord();

    Process* process = nullptr;  // the kernel's record, released with this one
    pid_t pid = 0;               // from the socket's peer credentials
    int mainFd = -1;      // -1 once closed; changed under both sendLock and lock
    std::mutex sendLock;  // writes on the main connection
    int pageFd = -1;
    volatile uint32_t* page = nullptr;
    uint64_t windowBase = 0;  // the view window the process reserved
    uint64_t windowLength = 0;

    std::mutex lock;  // the fields below
    bool wordUsed[ipc::kProcessPageWords] = {};
    std::vector<ThreadConn*> threads;
    std::map<uint64_t, KTHREAD*> pendingThreads;  // made for CreateThread, not yet joined
    uint64_t nextThreadToken = 1;
    std::vector<View> views;      // mapped in the window
    std::vector<View> unmapping;  // unmap sent, not yet confirmed: not reused
    bool alive = true;            // false from the start of the rundown
    int requestsInFlight = 0;     // requests being served; the rundown waits for none
    std::condition_variable requestsDone;
};

struct ThreadConn {
    int fd = -1;
    std::shared_ptr<ProcessRecord> proc;
    KTHREAD* thread = nullptr;  // referenced while the connection lives
    uint32_t apcWord = 0;
    // Machine memory that stands for the caller's buffers during a request:
    // the probe routines accept it as the process's user space.
    std::vector<std::pair<const uint8_t*, size_t>> shadows;
    bool broken = false;  // the client failed to answer in time or went away
};

// The live record of a kernel process, or null.
std::shared_ptr<ProcessRecord> recordOf(Process* process);

// The connection whose request the calling machine thread serves, or null.
ThreadConn* currentConnection();

// How long the machine waits on a client that has to answer or take a
// message before it counts as gone.
constexpr int kClientAnswerMs = 2000;

// A notice may be sent while the driver holds a lock: it goes only if the
// socket takes it at once.
constexpr int kNoticeMs = 0;

// Sends on a thread connection within the bound; a failure marks it broken.
bool sendToThread(ThreadConn* c, ipc::Msg type, const ipc::Writer& w, int fd = -1, int timeoutMs = kClientAnswerMs);
// Sends on the main connection within the bound; a client that does not take
// it is treated as gone (its connections are shut down).
bool sendToMain(ProcessRecord* p, ipc::Msg type, const ipc::Writer& w, int fd = -1, int timeoutMs = kClientAnswerMs);
// Shuts down every connection of the process: its serving threads see the
// end and the rundown follows.
void disconnectProcess(ProcessRecord* p);

void reply(ThreadConn* c, const ipc::Writer& w);
void replyStatus(ThreadConn* c, NTSTATUS status);

// The requests of a thread connection: one row per message type, each
// handler run in the calling thread's and process's context and answering
// with exactly one Reply.
using RequestHandler = void (*)(ThreadConn* c, ipc::Reader& r);
struct RequestRow {
    ipc::Msg type;
    RequestHandler handler;
};
const RequestRow* findRequest(ipc::Msg type);
// Messages a client sends on a thread connection that expect no reply (the
// confirmation of a notice); false for any other type.
bool handleNotice(ThreadConn* c, ipc::Msg type, ipc::Reader& r);

// Words of the process page, handed out to events and thread records.
uint32_t allocateWord(ProcessRecord* p);
void releaseWord(ProcessRecord* p, uint32_t index);

// The user-memory hooks of the memory manager for client processes.
void installClientMemoryHooks();
void removeClientMemoryHooks();
// The process's ownsRange: the request's own buffers, or what its maps say.
bool clientOwnsRange(Process* self, const void* address, size_t length, bool write);
// Confirms an UnmapView notice: the range may be handed out again.
void viewUnmapped(ProcessRecord* p, uint64_t address);

}  // namespace plat
