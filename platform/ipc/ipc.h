// What crosses the Unix-domain socket between the machine and a user
// process: typed messages with a binary payload and at most one file
// descriptor. A process has one main connection (its identity, taken from
// the socket's peer credentials, and the machine's own messages to it) and
// one connection per thread that calls the machine. A thread connection is a
// socket pair whose one end the process passes over its main connection, so
// it can only join the process that passed it. On a thread connection the
// client sends a request and reads until the reply; before the reply the
// machine may send notices (map this view) or call back (share this range).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace plat::ipc {

enum class Msg : uint32_t {
    // Client to machine.
    HelloMain = 1,          // {view window base, view window length} -> {status} + process page fd
    JoinThread,             // main connection: {thread token (0: a new thread), tid} + the thread's socket;
                            // answered on that socket: {status, thread handle, apc word}
    CreateThreadObject,     // {} -> {status, thread handle, thread token}
    EndThread,              // {thread token}: the thread ended
    CreateFile,             // {access, path} -> {status, handle}
    CloseHandle,            // {handle} -> {status}
    DeviceIoControl,        // {handle, code, in bytes, out length, out bytes} -> {status, information, out bytes}
    CreateEvent,            // {manual, initial} -> {status, handle, word index}
    SetEvent,               // {handle} -> {status}
    ResetEvent,             // {handle} -> {status}
    Wait,                   // {handles, wait all, timeout ms (-1: none), alertable} -> {status, apcs}
    FetchApcs,              // {} -> {apcs}
    SetThreadPriority,      // {handle, priority} -> {status}
    GetThreadPriority,      // {handle} -> {status, priority}
    ListInterfaces,         // {guid, device instance id (empty: any)} -> {status, count, {path, device instance} * count}
    ClockPage,              // main connection: {} -> {status} + clock page fd (read-only)
    Sleep,                  // {ms, alertable} -> {status, apcs}
    ViewUnmapped,           // {address}: an UnmapView notice has been carried out
    // Named objects.
    CreateMutex,            // {initial owner, name (empty: none)} -> {status, handle, existed}
    ReleaseMutex,           // {handle} -> {status}
    // The registry. A root is a key handle or a predefined key (HKEY_LOCAL_MACHINE...).
    RegOpenKey,             // {root, sub-key, access, create} -> {status, handle, disposition}
    RegSetValue,            // {key, name, type, data} -> {status}
    RegQueryValue,          // {key, name} -> {status, type, data}
    RegEnumKey,             // {key, index} -> {status, name}
    RegDeleteKey,           // {key, sub-key} -> {status}
    // The window station.
    CreateWindow,           // {class, title, style} -> {status, window}
    DestroyWindow,          // {window} -> {status}
    FindWindow,             // {class given, class, title given, title} -> {status, window}
    PostMessage,            // {window (0: the calling thread), message, wParam, lParam} -> {status}
    GetMessage,             // {window filter, first, last, remove, wait}
                            //   -> {status, window, message, wParam, lParam, sent, answer token (0: none)}
    ShowWindow,             // {window, command} -> {status, was visible}
    SetWindowPos,           // {window, insert after, flags} -> {status}
    SetForegroundWindow,    // {window} -> {status}
    WindowState,            // {window (0: the foreground one)} -> {status, window, visible, iconic, zoomed, topmost}
    SetWindowText,          // {window, text} -> {status}
    SendMessage,            // {window of another thread, message, wParam, lParam} -> {status, result}
    ReplyMessage,           // {answer token, result} -> {status}
    // Processes and the system.
    CreateProcess,          // {program, command line, folder, environment, flags} -> {status, process, thread, pid}
    GetExitCodeProcess,     // {handle} -> {status, code}
    GetWindowsDirectory,    // {} -> {status, path}
    DebugOutput,            // {text bytes} -> {status}
    // The configuration manager.
    CmGetDeviceId,          // {device instance} -> {status, device instance id}
    CmGetParent,            // {device instance} -> {status, parent device instance}
    // Machine to client, on the main connection.
    ApcQueued = 100,        // {thread token}
    PriorityChanged,        // {thread token, priority}
    // Machine to client: notices, on a thread connection during a request or
    // on the main connection; carried out in order, before the reply.
    MapView = 150,          // {address, offset, length, read only} + fd: map at the address, in the view window
    UnmapView,              // {address, length}: give the range back to the window, then ViewUnmapped
    // Machine to client, a call on a thread connection during a request.
    CbShareRange = 160,     // {address, length} -> {status, offset of address in the fd} + fd
    // Replies.
    Reply = 200,
    CbReply,
};

struct Header {
    uint32_t type;
    uint32_t length;  // payload bytes
};

// The largest payload either side sends or accepts.
constexpr uint32_t kMaxPayload = 1u << 20;

// Sends one message; false when the peer is gone, or when `timeoutMs` (>= 0)
// passes before the socket took all of it.
bool send(int socket, Msg type, const std::vector<uint8_t>& payload, int fd = -1, int timeoutMs = -1);
// Receives one message; false at end of stream, on a malformed message, or
// when `timeoutMs` (>= 0) passes first. `fd` receives the first passed
// descriptor or -1; any further one is closed.
bool receive(int socket, Msg* type, std::vector<uint8_t>* payload, int* fd, int timeoutMs = -1);

// Payload encoding: little-endian plain values, byte blobs and UTF-16 texts
// with a 32-bit length in front.
class Writer {
public:
    template <class T>
    Writer& put(const T& v) {
        append(&v, sizeof(T));
        return *this;
    }
    Writer& bytes(const void* data, size_t n);
    Writer& text(const std::u16string& s);
    const std::vector<uint8_t>& data() const { return mBytes; }

private:
    void append(const void* data, size_t n);

    std::vector<uint8_t> mBytes;
};

// Reads what a Writer wrote; every read is bounded by the payload, and a read
// past its end marks the reader failed and yields zeros.
class Reader {
public:
    explicit Reader(const std::vector<uint8_t>& bytes) : mBytes(bytes) {}
    template <class T>
    T get() {
        T v{};
        if (mPos + sizeof(T) > mBytes.size()) {
            mFailed = true;
            return v;
        }
        memcpy(&v, mBytes.data() + mPos, sizeof(T));
        mPos += sizeof(T);
        return v;
    }
    std::vector<uint8_t> bytes();
    std::u16string text();
    bool failed() const { return mFailed; }

private:
    const std::vector<uint8_t>& mBytes;
    size_t mPos = 0;
    bool mFailed = false;
};

// Where the machine listens: QB17_MACHINE_SOCKET when set, else a socket in
// a per-user directory under the temporary directory.
std::string defaultSocketPath();

// One user APC for the client to run.
struct ApcCall {
    uint64_t routine;
    uint64_t context;
    uint64_t argument1;
    uint64_t argument2;
};

// The process page shared by the machine and one user process: word 0 is the
// page's signal generation, the other words are event states and thread
// records that the machine hands out by index.
constexpr size_t kProcessPageBytes = 4096;
constexpr uint32_t kProcessPageWords = kProcessPageBytes / 4;

// Sets a signal word of a process page and wakes its waiters in every
// process, then bumps and wakes the page's generation word, on which a
// thread waiting for several words sleeps.
void signalWord(volatile uint32_t* word, uint32_t value);
// Sleeps while `*word` still holds `seen`, at most `timeout100ns` (< 0: no
// limit), or until a wake; the caller reads the word again.
void waitWord(volatile uint32_t* word, uint32_t seen, int64_t timeout100ns);
// The generation word of the process page that holds `word`.
volatile uint32_t* pageGeneration(const volatile void* word);
// Bumps a word and wakes its waiters (a generation word).
void bumpWord(volatile uint32_t* word);
// The clock page the machine shares with every process (read-only there).
struct ClockPage {
    uint32_t virtualMode;         // 1: the machine runs on the virtual clock
    uint32_t reserved;
    int64_t realBootMonotonicNs;  // CLOCK_MONOTONIC at the machine's boot
    int64_t virtualNow;           // 100 ns units, updated as virtual time moves
    int64_t bootSystemTime;       // 100 ns units since 1601
};

// Appends UTF-16 text (up to its zero, or `maxUnits` units when that is not
// negative) to `out` as UTF-8, pairs of surrogates as one character.
void appendUtf8(std::string& out, const char16_t* s, long maxUnits = -1);

}  // namespace plat::ipc
