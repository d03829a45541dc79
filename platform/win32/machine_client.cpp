#include "platform/win32/machine_client.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/ipc/process_maps.h"

namespace win32 {

using plat::ipc::Msg;
using plat::ipc::Reader;
using plat::ipc::Writer;

namespace {

struct SharedRange {
    uintptr_t start;
    size_t length;
    int fd;
};

struct ClientProcess {
    std::mutex lock;
    bool tried = false;
    // Set once the page and the clock are in place; read without
    // the lock by every call that only needs to know the process is connected.
    std::atomic<bool> connected{false};
    std::string path;
    std::string connectedPath;  // where the main connection went
    int mainFd = -1;
    std::mutex sendLock;  // writes on the main connection, from any thread
    // Reserved at the first connection, kept for the process's life: the
    // machine places its views of driver memory here.
    uint8_t* window = nullptr;
    volatile uint32_t* page = nullptr;
    const plat::ipc::ClockPage* clock = nullptr;
    std::thread service;
    std::map<uint64_t, LocalEvent> events;
    std::vector<SharedRange> shared;
    uint64_t generation = 1;  // bumped by a disconnect, so thread links reconnect
};

ClientProcess& P() {
    static auto* p = new ClientProcess;
    return *p;
}

struct ThreadLink {
    int fd = -1;
    uint64_t generation = 0;
    HANDLE handle = nullptr;
    uint32_t apcWord = 0;
    uint32_t apcSeen = 0;
    ~ThreadLink() {
        if (fd >= 0) close(fd);
    }
};

thread_local ThreadLink tLink;
// Set by CreateThread's start wrapper: the machine made this thread's object.
thread_local uint64_t tPendingToken = 0;

int connectTo(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        close(fd);
        return -1;
    }
    strcpy(addr.sun_path, path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

constexpr size_t kViewWindowBytes = 256u << 20;

bool inWindow(uint64_t address, uint64_t length) {
    auto base = reinterpret_cast<uint64_t>(P().window);
    return base && address >= base && length <= kViewWindowBytes && address - base <= kViewWindowBytes - length;
}

// The machine's notices: a view of driver memory mapped at the address it
// chose in the window, or given back to the window. Answered (an unmap) on
// the socket the notice came on.
void carryOutNotice(int sock, Msg type, Reader& r, int fd) {
    if (type == Msg::MapView) {
        uint64_t address = r.get<uint64_t>();
        uint64_t offset = r.get<uint64_t>();
        uint64_t length = r.get<uint64_t>();
        bool readOnly = r.get<uint8_t>() != 0;
        if (!r.failed() && fd >= 0 && inWindow(address, length))
            mmap(reinterpret_cast<void*>(address), length, readOnly ? PROT_READ : PROT_READ | PROT_WRITE,
                 MAP_SHARED | MAP_FIXED, fd, static_cast<off_t>(offset));
    } else if (type == Msg::UnmapView) {
        uint64_t address = r.get<uint64_t>();
        uint64_t length = r.get<uint64_t>();
        if (r.failed() || !inWindow(address, length)) return;
        mmap(reinterpret_cast<void*>(address), length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE,
             -1, 0);
        Writer w;
        w.put<uint64_t>(address);
        if (sock == P().mainFd) {
            std::lock_guard<std::mutex> g(P().sendLock);
            plat::ipc::send(sock, Msg::ViewUnmapped, w.data());
        } else {
            plat::ipc::send(sock, Msg::ViewUnmapped, w.data());
        }
    }
}

}  // namespace

// A range being moved onto a shared file is read-only for the move; a write
// of another thread to it faults, waits here until the move is done and is
// then retried on the new pages, so that no write is lost. Any other fault
// goes to the handler there was before.
namespace {

std::atomic<uintptr_t> gMoveStart{0};
std::atomic<uintptr_t> gMoveEnd{0};
std::atomic<uint64_t> gMoveSequence{0};  // odd while a move runs
thread_local uint64_t tRetriedSequence = ~uint64_t{0};
struct sigaction gPreviousSegv;

void onMoveFault(int signal, siginfo_t* info, void* context) {
    auto a = reinterpret_cast<uintptr_t>(info->si_addr);
    uint64_t sequence = gMoveSequence.load(std::memory_order_acquire);
    if (a >= gMoveStart.load(std::memory_order_acquire) && a < gMoveEnd.load(std::memory_order_acquire) &&
        tRetriedSequence != (sequence | 1)) {
        // Once per move and thread: a second fault there is a real one.
        tRetriedSequence = sequence | 1;
        while (gMoveSequence.load(std::memory_order_acquire) & 1) sched_yield();
        return;
    }
    if (gPreviousSegv.sa_flags & SA_SIGINFO) {
        gPreviousSegv.sa_sigaction(signal, info, context);
    } else if (gPreviousSegv.sa_handler != SIG_DFL && gPreviousSegv.sa_handler != SIG_IGN) {
        gPreviousSegv.sa_handler(signal);
    } else {
        // The default action: put it back and let the fault happen again.
        sigaction(SIGSEGV, &gPreviousSegv, nullptr);
    }
}

void installMoveFaultHandler() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction a {};
        a.sa_sigaction = onMoveFault;
        a.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&a.sa_mask);
        sigaction(SIGSEGV, &a, &gPreviousSegv);
    });
}

}  // namespace

namespace {

// Whether the record's pages are still its file's: the process may have
// unmapped them since (a freed block, a trimmed heap) and mapped others there.
bool stillShared(const SharedRange& s, const std::vector<plat::ProcessMapping>& maps) {
    struct stat st {};
    if (fstat(s.fd, &st) != 0) return false;
    uintptr_t at = s.start;
    for (const plat::ProcessMapping& m : maps) {
        if (at >= s.start + s.length) break;
        if (m.end <= at || m.start > at) continue;
        if (m.inode != st.st_ino || m.major != major(st.st_dev) || m.minor != minor(st.st_dev) ||
            m.offset + (at - m.start) != at - s.start)
            return false;
        at = m.end;
    }
    return at >= s.start + s.length;
}

}  // namespace

// Moves the pages of [address, +length) onto a shared-memory file in place,
// so that the machine's view and this process's are the same pages; a range
// already moved is passed again by its file while its pages are still there.
// Called under the process lock, so one move runs at a time.
int32_t shareRange(uintptr_t address, size_t length, int* fdOut, uint64_t* offsetOut) {
    if (length == 0 || !rangeAccessible(reinterpret_cast<void*>(address), length, true)) return -1;
    uintptr_t start = address & ~uintptr_t(4095);
    uintptr_t end = (address + length + 4095) & ~uintptr_t(4095);
    ClientProcess& p = P();
    std::lock_guard<std::mutex> g(p.lock);
    if (!p.shared.empty()) {
        const std::vector<plat::ProcessMapping> maps = plat::processMappings(getpid());
        std::erase_if(p.shared, [&](const SharedRange& s) {
            if (stillShared(s, maps)) return false;
            close(s.fd);
            return true;
        });
    }
    for (auto& s : p.shared)
        if (start >= s.start && end <= s.start + s.length) {
            *fdOut = dup(s.fd);
            *offsetOut = address - s.start;
            return *fdOut >= 0 ? 0 : -1;
        }
    size_t n = end - start;
    int fd = memfd_create("qb17-user-range", MFD_CLOEXEC);
    if (fd < 0) return -1;
    if (ftruncate(fd, static_cast<off_t>(n)) != 0) {
        close(fd);
        return -1;
    }
    installMoveFaultHandler();
    gMoveStart.store(start, std::memory_order_release);
    gMoveEnd.store(end, std::memory_order_release);
    gMoveSequence.fetch_add(1, std::memory_order_acq_rel);  // odd: moving
    // Read-only from here: every write made before is in the pages copied,
    // every write after waits for the new pages.
    bool moved = mprotect(reinterpret_cast<void*>(start), n, PROT_READ) == 0;
    // Whole pages are copied, bytes around the range included: the raw system
    // call, since a sanitizer's pwrite would take them for an overrun.
    moved = moved && syscall(SYS_pwrite64, fd, reinterpret_cast<void*>(start), n, 0) == static_cast<long>(n);
    // The raw system call here too: the pages keep their contents, which
    // ThreadSanitizer's mmap would take for a write racing every other thread.
    void* m = moved ? reinterpret_cast<void*>(syscall(SYS_mmap, start, n, PROT_READ | PROT_WRITE,
                                                      MAP_SHARED | MAP_FIXED, fd, 0))
                    : MAP_FAILED;
    if (m == MAP_FAILED) mprotect(reinterpret_cast<void*>(start), n, PROT_READ | PROT_WRITE);
    gMoveSequence.fetch_add(1, std::memory_order_acq_rel);  // even: done
    if (m == MAP_FAILED) {
        close(fd);
        return -1;
    }
    p.shared.push_back({start, n, fd});
    *fdOut = dup(fd);
    *offsetOut = address - start;
    return *fdOut >= 0 ? 0 : -1;
}

namespace {

// A call or a notice of the machine during a request of this thread.
void answerMachine(int sock, Msg type, const std::vector<uint8_t>& payload, int fd) {
    Reader r(payload);
    if (type != Msg::CbShareRange) {
        carryOutNotice(sock, type, r, fd);
        if (fd >= 0) close(fd);
        return;
    }
    Writer w;
    int fdOut = -1;
    uint64_t address = r.get<uint64_t>();
    uint64_t length = r.get<uint64_t>();
    uint64_t offset = 0;
    int32_t status = r.failed() ? -1 : shareRange(address, length, &fdOut, &offset);
    w.put<int32_t>(status).put<uint64_t>(offset);
    if (fd >= 0) close(fd);
    plat::ipc::send(sock, Msg::CbReply, w.data(), fdOut);
    if (fdOut >= 0) close(fdOut);
}

// A connection made in `generation` failed. Unless the process dropped it
// itself (a disconnect since), the machine ended it: the process ends now,
// before the thread that saw it acts on a failed request (an unanswered wait
// for a thread would let its caller free what that thread still runs in).
void connectionLost(uint64_t generation) {
    ClientProcess& p = P();
    std::string path;
    {
        std::lock_guard<std::mutex> g(p.lock);
        if (generation != p.generation) return;
        path = p.connectedPath;
    }
    // The first thread to see it ends the process; any other waits for that.
    static std::mutex ending;
    ending.lock();
    const std::string line = "qb17: the connection to the machine at " + path + " was lost; the process ends\n";
    std::fflush(stdout);
    ssize_t written = write(STDERR_FILENO, line.data(), line.size());
    (void)written;
    _exit(kMachineGoneExitCode);
}

void serviceLoop(int fd, uint64_t generation) {
    for (;;) {
        Msg type;
        std::vector<uint8_t> payload;
        int passed = -1;
        if (!plat::ipc::receive(fd, &type, &payload, &passed)) break;
        Reader r(payload);
        carryOutNotice(fd, type, r, passed);
        if (passed >= 0) close(passed);
    }
    connectionLost(generation);
}

bool connectProcess() {
    ClientProcess& p = P();
    if (p.connected.load(std::memory_order_acquire)) return true;
    std::lock_guard<std::mutex> g(p.lock);
    if (p.tried) return p.connected.load(std::memory_order_relaxed);
    p.tried = true;
    std::string path = p.path.empty() ? plat::ipc::defaultSocketPath() : p.path;
    int fd = connectTo(path);
    if (fd < 0) return false;
    if (!p.window) {
        void* w = mmap(nullptr, kViewWindowBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        p.window = w == MAP_FAILED ? nullptr : static_cast<uint8_t*>(w);
    }
    Writer hello;
    hello.put<uint64_t>(reinterpret_cast<uint64_t>(p.window)).put<uint64_t>(p.window ? kViewWindowBytes : 0);
    Msg type;
    std::vector<uint8_t> reply;
    int pageFd = -1;
    if (!plat::ipc::send(fd, Msg::HelloMain, hello.data()) || !plat::ipc::receive(fd, &type, &reply, &pageFd) ||
        pageFd < 0) {
        if (pageFd >= 0) close(pageFd);
        close(fd);
        return false;
    }
    Reader r(reply);
    int32_t status = r.get<int32_t>();
    void* page = mmap(nullptr, plat::ipc::kProcessPageBytes, PROT_READ | PROT_WRITE, MAP_SHARED, pageFd, 0);
    close(pageFd);
    if (status != 0 || r.failed() || page == MAP_FAILED) {
        if (page != MAP_FAILED) munmap(page, plat::ipc::kProcessPageBytes);
        close(fd);
        return false;
    }
    p.page = static_cast<volatile uint32_t*>(page);
    int clockFd = -1;
    if (!plat::ipc::send(fd, Msg::ClockPage, {}) || !plat::ipc::receive(fd, &type, &reply, &clockFd) || clockFd < 0) {
        close(fd);
        return false;
    }
    void* clock = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, clockFd, 0);
    close(clockFd);
    if (clock == MAP_FAILED) {
        close(fd);
        return false;
    }
    p.clock = static_cast<const plat::ipc::ClockPage*>(clock);
    p.mainFd = fd;
    p.connectedPath = path;
    p.connected.store(true, std::memory_order_release);
    p.service = std::thread(serviceLoop, fd, p.generation);
    p.service.detach();
    return true;
}

ThreadLink* link() {
    if (!connectProcess()) return nullptr;
    ClientProcess& p = P();
    if (tLink.fd >= 0 && tLink.generation == p.generation) return &tLink;
    const uint64_t generation = p.generation;
    if (tLink.fd >= 0) close(tLink.fd);
    tLink = ThreadLink{};
    // The thread's own socket pair: one end goes to the machine over the
    // main connection, which makes the thread this process's.
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return nullptr;
    int fd = pair[0];
    Writer join;
    join.put<uint64_t>(tPendingToken).put<uint64_t>(static_cast<uint64_t>(syscall(SYS_gettid)));
    tPendingToken = 0;
    bool sent;
    {
        std::lock_guard<std::mutex> g(p.sendLock);
        sent = plat::ipc::send(p.mainFd, Msg::JoinThread, join.data(), pair[1]);
    }
    close(pair[1]);
    Msg type;
    std::vector<uint8_t> reply;
    int passed = -1;
    if (!sent || !plat::ipc::receive(fd, &type, &reply, &passed)) {
        close(fd);
        connectionLost(generation);
        return nullptr;
    }
    if (passed >= 0) close(passed);
    Reader r(reply);
    int32_t status = r.get<int32_t>();
    tLink.handle = reinterpret_cast<HANDLE>(r.get<uint64_t>());
    tLink.apcWord = r.get<uint32_t>();
    if (status != 0 || r.failed()) {
        close(fd);
        return nullptr;
    }
    tLink.fd = fd;
    tLink.generation = generation;
    tLink.apcSeen = tLink.apcWord ? p.page[tLink.apcWord] : 0;
    return &tLink;
}

}  // namespace

void setPendingThreadToken(uint64_t token) { tPendingToken = token; }

void setMachineSocketPath(const std::string& path) {
    std::lock_guard<std::mutex> g(P().lock);
    P().path = path;
}

bool machineConnected() { return connectProcess(); }

void disconnectMachine() {
    ClientProcess& p = P();
    std::lock_guard<std::mutex> g(p.lock);
    if (p.mainFd >= 0) {
        shutdown(p.mainFd, SHUT_RDWR);
        close(p.mainFd);
    }
    p.mainFd = -1;
    p.tried = false;
    p.connected.store(false, std::memory_order_release);
    p.events.clear();
    p.generation++;
    if (tLink.fd >= 0) close(tLink.fd);
    tLink = ThreadLink{};
}

bool machineCall(Msg type, const Writer& request, std::vector<uint8_t>* reply) {
    // Refused before it is sent: the connection stays sound.
    if (request.data().size() > plat::ipc::kMaxPayload) return false;
    ThreadLink* l = link();
    if (!l) return false;
    if (!plat::ipc::send(l->fd, type, request.data())) {
        connectionLost(l->generation);
        return false;
    }
    for (;;) {
        Msg t;
        int fd = -1;
        if (!plat::ipc::receive(l->fd, &t, reply, &fd)) {
            connectionLost(l->generation);
            return false;
        }
        if (t == Msg::Reply) {
            if (fd >= 0) close(fd);
            return true;
        }
        answerMachine(l->fd, t, *reply, fd);
    }
}

bool machineRequest(Msg type, const Writer& request, std::vector<uint8_t>* reply, NTSTATUS* status) {
    if (!machineCall(type, request, reply)) {
        *status = STATUS_DEVICE_NOT_CONNECTED;
        return false;
    }
    Reader r(*reply);
    *status = r.get<int32_t>();
    if (r.failed()) *status = STATUS_UNSUCCESSFUL;
    return true;
}

bool virtualClock() { return connectProcess() && P().clock->virtualMode != 0; }

int64_t machineNow() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    int64_t ns = static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    if (!connectProcess()) return ns / 100;
    const auto* c = P().clock;
    if (c->virtualMode) return __atomic_load_n(&c->virtualNow, __ATOMIC_ACQUIRE);
    return (ns - c->realBootMonotonicNs) / 100;
}

volatile uint32_t* processPage() { return connectProcess() ? P().page : nullptr; }

uint32_t threadApcWord() {
    ThreadLink* l = link();
    return l ? l->apcWord : 0;
}

uint32_t& threadApcSeen() { return tLink.apcSeen; }

HANDLE threadHandle() {
    ThreadLink* l = link();
    return l ? l->handle : nullptr;
}

size_t runApcs(Reader& r) {
    uint32_t n = r.get<uint32_t>();
    size_t ran = 0;
    for (uint32_t i = 0; i < n && !r.failed(); ++i) {
        plat::ipc::ApcCall call{r.get<uint64_t>(), r.get<uint64_t>(), r.get<uint64_t>(), r.get<uint64_t>()};
        if (r.failed() || !call.routine) break;
        auto routine = reinterpret_cast<void (*)(void*, void*, void*)>(call.routine);
        routine(reinterpret_cast<void*>(call.context), reinterpret_cast<void*>(call.argument1),
                reinterpret_cast<void*>(call.argument2));
        ++ran;
    }
    return ran;
}

size_t fetchAndRunApcs() {
    ThreadLink* l = link();
    if (!l) return 0;
    l->apcSeen = P().page[l->apcWord];
    std::vector<uint8_t> reply;
    if (!machineCall(Msg::FetchApcs, Writer(), &reply)) return 0;
    Reader r(reply);
    r.get<int32_t>();
    return runApcs(r);
}

bool localEvent(HANDLE handle, LocalEvent* event) {
    std::lock_guard<std::mutex> g(P().lock);
    auto it = P().events.find(reinterpret_cast<uint64_t>(handle));
    if (it == P().events.end()) return false;
    *event = it->second;
    return true;
}

void rememberEvent(HANDLE handle, LocalEvent event) {
    std::lock_guard<std::mutex> g(P().lock);
    P().events[reinterpret_cast<uint64_t>(handle)] = event;
}

void forgetHandle(HANDLE handle) {
    std::lock_guard<std::mutex> g(P().lock);
    P().events.erase(reinterpret_cast<uint64_t>(handle));
}

bool rangeAccessible(const void* address, size_t length, bool write) {
    return plat::processOwnsRange(getpid(), reinterpret_cast<uint64_t>(address), length, write);
}

}  // namespace win32
