#include "platform/machine/machine_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/ipc/ipc.h"
#include "platform/kernel/clock.h"
#include "platform/kernel/dbg.h"
#include "platform/kernel/object_manager.h"
#include "platform/kernel/process.h"
#include "platform/machine/client_process.h"
#include "platform/machine/user_services.h"

namespace plat {
namespace {

using ipc::Msg;
using ipc::Reader;
using ipc::Writer;

// What the machine gives its clients at most. Past a limit a client is
// refused with STATUS_REQUEST_NOT_ACCEPTED and the others carry on.
constexpr size_t kMaxConnections = 512;  // every socket, said hello or not
constexpr int kMaxProcesses = 64;
constexpr size_t kMaxThreadsPerProcess = 64;
constexpr int kHelloMs = 5000;                     // a connection says hello within this
constexpr uint64_t kMaxViewWindow = 1ull << 30;  // the view window a process may reserve

struct Server {
    std::mutex lock;
    std::condition_variable changed;
    std::string path;
    int listenFd = -1;
    int stopPipe[2] = {-1, -1};
    int spareFd = -1;  // given up to refuse a client when descriptors run out
    bool running = false;
    std::thread acceptThread;
    // One machine thread per connection; a finished one is joined by the
    // accept loop.
    std::map<uint64_t, std::thread> workers;
    std::vector<uint64_t> finishedWorkers;
    uint64_t nextWorker = 1;
    std::set<int> openConnections;  // every socket being served, shut down at stop
    std::map<Process*, std::weak_ptr<ProcessRecord>> records;  // processes whose main connection is served
    // Processes that still have a connection; one counts as gone once its
    // rundown is over and its last thread connection has let go.
    std::map<ProcessRecord*, int> connections;
    int clockFd = -1;
    int clockReadOnlyFd = -1;  // what clients get: they cannot map it writable
    ipc::ClockPage* clock = nullptr;
};

Server& S() {
    static auto* s = new Server;
    return *s;
}

thread_local ThreadConn* tConn = nullptr;

// Runs `work` on a machine thread of its own; false when the thread cannot
// be made.
bool startWorker(std::function<void()> work) {
    Server& s = S();
    std::lock_guard<std::mutex> g(s.lock);
    uint64_t id = s.nextWorker++;
    try {
        // Busy from its first instruction, so virtual time waits for it.
        s.workers.emplace(id, clockThread([work = std::move(work), id] {
                              work();
                              std::lock_guard<std::mutex> g(S().lock);
                              S().finishedWorkers.push_back(id);
                          }));
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void reapWorkers() {
    std::vector<std::thread> done;
    {
        std::lock_guard<std::mutex> g(S().lock);
        for (uint64_t id : S().finishedWorkers) {
            auto it = S().workers.find(id);
            if (it == S().workers.end()) continue;
            done.push_back(std::move(it->second));
            S().workers.erase(it);
        }
        S().finishedWorkers.clear();
    }
    IdleScope idle;
    for (auto& t : done) t.join();
}

void closeConnection(int fd) {
    {
        std::lock_guard<std::mutex> g(S().lock);
        S().openConnections.erase(fd);
    }
    close(fd);
}

void connectionEnded(ProcessRecord* p) {
    std::lock_guard<std::mutex> g(S().lock);
    auto it = S().connections.find(p);
    if (it != S().connections.end() && --it->second == 0) {
        S().connections.erase(it);
        S().changed.notify_all();
    }
}

// Told when a user APC is queued: wakes the thread through its APC word.
void onApcQueued(KTHREAD* thread) {
    Process* process = threadProcess(thread);
    std::shared_ptr<ProcessRecord> p = process ? recordOf(process) : nullptr;
    if (!p) return;
    std::lock_guard<std::mutex> g(p->lock);
    for (ThreadConn* c : p->threads)
        if (c->thread == thread && c->apcWord) ipc::signalWord(&p->page[c->apcWord], p->page[c->apcWord] + 1);
}

// Waits for the next message from a client. The machine-side thread only
// listens here: the user thread it serves counts as running, which its own
// record says.
bool receiveMessage(int fd, Msg* type, std::vector<uint8_t>* payload, int* passed, int timeoutMs = -1) {
    IdleScope idle;
    return ipc::receive(fd, type, payload, passed, timeoutMs);
}

// One request in the thread's and its process's context. False once the
// process is being run down: nothing of it acts any more.
bool serveRequest(ThreadConn* c, Msg type, const std::vector<uint8_t>& payload) {
    ProcessRecord* p = c->proc.get();
    {
        std::lock_guard<std::mutex> g(p->lock);
        if (!p->alive) return false;
        // A process whose main connection has gone is dying, though its
        // rundown may not have begun: nothing it sent is served. (The socket
        // is closed only after the rundown, which clears `alive` first.)
        pollfd main{p->mainFd, POLLRDHUP, 0};
        if (poll(&main, 1, 0) > 0 && (main.revents & (POLLRDHUP | POLLHUP | POLLERR))) return false;
        p->requestsInFlight++;
    }
    {
        UserThreadContext threadContext(c->thread);
        ProcessContext processContext(p->process);
        tConn = c;
        Reader r(payload);
        if (!handleNotice(c, type, r)) {
            const RequestRow* row = findRequest(type);
            if (row) {
                row->handler(c, r);
            } else {
                DbgPrint("ALERT machine: request %u is not known\n", static_cast<unsigned>(type));
                replyStatus(c, STATUS_INVALID_DEVICE_REQUEST);
            }
        }
        tConn = nullptr;
    }
    std::lock_guard<std::mutex> g(p->lock);
    if (--p->requestsInFlight == 0) p->requestsDone.notify_all();
    return true;
}

void serveThread(ThreadConn* c, HANDLE handle) {
    Writer hello;
    hello.put<int32_t>(STATUS_SUCCESS).put<uint64_t>(reinterpret_cast<uint64_t>(handle)).put<uint32_t>(c->apcWord);
    bool ok = sendToThread(c, Msg::Reply, hello);
    while (ok && !c->broken) {
        Msg type;
        std::vector<uint8_t> payload;
        int passed = -1;
        if (!receiveMessage(c->fd, &type, &payload, &passed)) break;
        if (passed >= 0) close(passed);  // no request carries a descriptor
        if (!serveRequest(c, type, payload)) break;
    }
    std::shared_ptr<ProcessRecord> p = c->proc;
    endUserThread(c->thread);
    {
        std::lock_guard<std::mutex> g(p->lock);
        auto& v = p->threads;
        v.erase(std::remove(v.begin(), v.end(), c), v.end());
    }
    releaseWord(p.get(), c->apcWord);
    ObDereferenceObject(c->thread);
    closeConnection(c->fd);
    delete c;
    connectionEnded(p.get());
}

void refuseThread(int fd, NTSTATUS status) {
    Writer w;
    w.put<int32_t>(status).put<uint64_t>(0).put<uint32_t>(0);
    ipc::send(fd, Msg::Reply, w.data(), -1, kClientAnswerMs);
    close(fd);
}

// A thread of the process joins with the socket it passed over the main
// connection; its hello is answered on that socket.
void joinThread(const std::shared_ptr<ProcessRecord>& p, const std::vector<uint8_t>& payload, int fd) {
    Reader r(payload);
    uint64_t threadToken = r.get<uint64_t>();
    uint64_t tid = r.get<uint64_t>();
    if (r.failed() || fd < 0) {
        if (fd >= 0) close(fd);
        return;
    }
    bool full;
    {
        std::lock_guard<std::mutex> g(S().lock);
        full = S().openConnections.size() >= kMaxConnections;
        if (!full) {
            S().openConnections.insert(fd);
            S().connections[p.get()]++;
        }
    }
    if (full) {
        DbgPrint("ALERT machine: a thread of process %d was refused: %zu connections are open\n",
                 static_cast<int>(p->pid), kMaxConnections);
        return refuseThread(fd, STATUS_REQUEST_NOT_ACCEPTED);
    }
    auto refuse = [&](NTSTATUS status) {
        {
            std::lock_guard<std::mutex> g(S().lock);
            S().openConnections.erase(fd);
        }
        refuseThread(fd, status);
        connectionEnded(p.get());
    };
    KTHREAD* kt = nullptr;
    HANDLE h = nullptr;
    {
        std::lock_guard<std::mutex> g(p->lock);
        if (!p->alive) return refuse(STATUS_PROCESS_IS_TERMINATING);
        if (p->threads.size() >= kMaxThreadsPerProcess) {
            DbgPrint("ALERT machine: a thread of process %d was refused: it has %zu threads\n",
                     static_cast<int>(p->pid), kMaxThreadsPerProcess);
            return refuse(STATUS_REQUEST_NOT_ACCEPTED);
        }
        if (threadToken) {
            auto it = p->pendingThreads.find(threadToken);
            if (it != p->pendingThreads.end()) {
                kt = it->second;
                p->pendingThreads.erase(it);
            }
        }
    }
    if (!threadToken) kt = createUserThread(p->process, tid, &h, true);
    if (!kt) return refuse(STATUS_INVALID_PARAMETER);
    bindUserThreadHost(kt, tid);
    auto* c = new ThreadConn;
    c->fd = fd;
    c->proc = p;
    c->thread = kt;
    c->apcWord = allocateWord(p.get());
    {
        std::lock_guard<std::mutex> g(p->lock);
        p->threads.push_back(c);
    }
    if (!startWorker([c, h] { serveThread(c, h); })) {
        DbgPrint("ALERT machine: no thread could be started for a thread of process %d\n", static_cast<int>(p->pid));
        {
            std::lock_guard<std::mutex> g(p->lock);
            auto& v = p->threads;
            v.erase(std::remove(v.begin(), v.end(), c), v.end());
        }
        endUserThread(kt);
        releaseWord(p.get(), c->apcWord);
        ObDereferenceObject(kt);
        delete c;
        refuse(STATUS_INSUFFICIENT_RESOURCES);
    }
}

// The process went away: Windows' process exit. Its threads end first, so
// that every wait they are in returns; once no request of it is being
// served, its handles are closed and its views forgotten.
void runDown(ProcessRecord* p) {
    std::vector<KTHREAD*> pending;
    std::vector<KTHREAD*> running;
    {
        std::lock_guard<std::mutex> g(p->lock);
        p->alive = false;
        for (auto& [token, kt] : p->pendingThreads) pending.push_back(kt);
        p->pendingThreads.clear();
        for (ThreadConn* c : p->threads) {
            shutdown(c->fd, SHUT_RDWR);
            ObReferenceObject(c->thread);
            running.push_back(c->thread);
        }
    }
    for (KTHREAD* kt : running) {
        endUserThread(kt);
        ObDereferenceObject(kt);
    }
    for (KTHREAD* kt : pending) {
        endUserThread(kt);
        ObDereferenceObject(kt);
    }
    {
        IdleScope idle;
        std::unique_lock<std::mutex> g(p->lock);
        p->requestsDone.wait(g, [p] { return p->requestsInFlight == 0; });
    }
    runDownUserProcess(p->process);
    userServicesProcessRanDown(p->process, static_cast<uint32_t>(p->pid));
    std::lock_guard<std::mutex> g(p->lock);
    if (!p->views.empty())
        DbgPrint("ALERT machine: %zu views of process %d left at its exit\n", p->views.size(), static_cast<int>(p->pid));
    p->views.clear();
    p->unmapping.clear();
}

void serveMain(const std::shared_ptr<ProcessRecord>& p) {
    for (;;) {
        Msg type;
        std::vector<uint8_t> payload;
        int passed = -1;
        if (!receiveMessage(p->mainFd, &type, &payload, &passed)) break;
        if (type == Msg::JoinThread) {
            joinThread(p, payload, passed);
            continue;
        }
        if (passed >= 0) close(passed);
        if (type == Msg::ClockPage) {
            Writer w;
            w.put<int32_t>(STATUS_SUCCESS);
            sendToMain(p.get(), Msg::Reply, w, S().clockReadOnlyFd);
        } else if (type == Msg::ViewUnmapped) {
            Reader r(payload);
            uint64_t address = r.get<uint64_t>();
            if (!r.failed()) viewUnmapped(p.get(), address);
        } else {
            DbgPrint("ALERT machine: main-connection message %u is not known\n", static_cast<unsigned>(type));
        }
    }
    runDown(p.get());
    int fd;
    {
        // Both locks: senders read it under the one, disconnects under the other.
        std::lock_guard<std::mutex> send(p->sendLock);
        std::lock_guard<std::mutex> g(p->lock);
        fd = p->mainFd;
        p->mainFd = -1;
    }
    {
        std::lock_guard<std::mutex> g(S().lock);
        S().records.erase(p->process);
    }
    closeConnection(fd);
    connectionEnded(p.get());
}

bool peerCredentials(int fd, ucred* cred) {
    socklen_t len = sizeof *cred;
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, cred, &len) == 0 && cred->uid == getuid();
}

void refuseMain(int fd, NTSTATUS status) {
    Writer w;
    w.put<int32_t>(status);
    ipc::send(fd, Msg::Reply, w.data(), -1, kClientAnswerMs);
}

// Serves a process from its hello to its rundown; true once the main
// connection has been served (and closed), false when it was refused.
bool onHelloMain(int fd, pid_t pid, const std::vector<uint8_t>& payload) {
    Reader r(payload);
    uint64_t windowBase = r.get<uint64_t>();
    uint64_t windowLength = r.get<uint64_t>();
    if (r.failed()) return false;
    bool full;
    {
        std::lock_guard<std::mutex> g(S().lock);
        full = S().records.size() >= static_cast<size_t>(kMaxProcesses);
    }
    if (full) {
        DbgPrint("ALERT machine: process %d was refused: %d processes are connected\n", static_cast<int>(pid),
                 kMaxProcesses);
        refuseMain(fd, STATUS_REQUEST_NOT_ACCEPTED);
        return false;
    }
    auto rec = std::make_shared<ProcessRecord>();
    rec->pid = pid;
    rec->mainFd = fd;
    // A window the process reserved: page-aligned, bounded and not wrapping.
    if (windowBase && windowBase % 4096 == 0 && windowLength % 4096 == 0 && windowLength <= kMaxViewWindow &&
        windowBase <= UINT64_MAX - windowLength) {
        rec->windowBase = windowBase;
        rec->windowLength = windowLength;
    }
    rec->pageFd = memfd_create("qb17-process-page", MFD_CLOEXEC);
    void* page = MAP_FAILED;
    if (rec->pageFd >= 0 && ftruncate(rec->pageFd, ipc::kProcessPageBytes) == 0)
        page = mmap(nullptr, ipc::kProcessPageBytes, PROT_READ | PROT_WRITE, MAP_SHARED, rec->pageFd, 0);
    if (page == MAP_FAILED) {
        refuseMain(fd, STATUS_INSUFFICIENT_RESOURCES);
        return false;
    }
    rec->page = static_cast<volatile uint32_t*>(page);
    rec->process = createUserProcess(static_cast<uint32_t>(pid));
    rec->process->ownsRange = clientOwnsRange;
    {
        std::lock_guard<std::mutex> g(S().lock);
        S().records[rec->process] = rec;
        S().connections[rec.get()] = 1;
    }
    userServicesProcessConnected(rec->process, static_cast<uint32_t>(pid));
    Writer w;
    w.put<int32_t>(STATUS_SUCCESS);
    // A hello that cannot be answered shuts the connection down: serving
    // then runs the process down at once.
    sendToMain(rec.get(), Msg::Reply, w, rec->pageFd);
    serveMain(rec);
    return true;
}

// The first message of a connection says what it is; only a main connection
// may start one: a thread joins through its process's main connection.
void serveConnection(int fd) {
    ucred cred{};
    if (!peerCredentials(fd, &cred)) {
        DbgPrint("ALERT machine: a client of another user was refused\n");
        return closeConnection(fd);
    }
    Msg type;
    std::vector<uint8_t> payload;
    int passed = -1;
    bool ok = receiveMessage(fd, &type, &payload, &passed, kHelloMs);
    if (passed >= 0) close(passed);
    if (ok && type == Msg::HelloMain && onHelloMain(fd, cred.pid, payload)) return;
    closeConnection(fd);
}

// Accepting when descriptors have run out: the spare one is given up so the
// waiting client can be taken and refused, then taken back.
void refuseForLackOfDescriptors() {
    Server& s = S();
    if (s.spareFd >= 0) close(s.spareFd);
    int fd = accept4(s.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
        refuseMain(fd, STATUS_INSUFFICIENT_RESOURCES);
        close(fd);
    }
    s.spareFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    DbgPrint("ALERT machine: a client was refused: the machine has no descriptors left\n");
}

void acceptLoop() {
    Server& s = S();
    for (;;) {
        reapWorkers();
        pollfd fds[2] = {{s.listenFd, POLLIN, 0}, {s.stopPipe[0], POLLIN, 0}};
        int n = poll(fds, 2, 1000);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (fds[1].revents & POLLIN)) break;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = accept4(s.listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE) refuseForLackOfDescriptors();
            continue;
        }
        bool full;
        {
            std::lock_guard<std::mutex> g(s.lock);
            full = s.openConnections.size() >= kMaxConnections;
            if (!full) s.openConnections.insert(fd);
        }
        if (full) {
            DbgPrint("ALERT machine: a client was refused: %zu connections are open\n", kMaxConnections);
            refuseMain(fd, STATUS_REQUEST_NOT_ACCEPTED);
            close(fd);
            continue;
        }
        if (!startWorker([fd] { serveConnection(fd); })) {
            DbgPrint("ALERT machine: a client was refused: no thread could be started for it\n");
            refuseMain(fd, STATUS_INSUFFICIENT_RESOURCES);
            closeConnection(fd);
        }
    }
}

}  // namespace

ProcessRecord::~ProcessRecord() {
    if (page) munmap(const_cast<uint32_t*>(page), ipc::kProcessPageBytes);
    if (pageFd >= 0) close(pageFd);
    if (process) releaseUserProcess(process);
}

ThreadConn* currentConnection() { return tConn; }

std::shared_ptr<ProcessRecord> recordOf(Process* process) {
    std::lock_guard<std::mutex> g(S().lock);
    auto it = S().records.find(process);
    return it == S().records.end() ? nullptr : it->second.lock();
}

bool sendToThread(ThreadConn* c, Msg type, const Writer& w, int fd, int timeoutMs) {
    if (c->broken) return false;
    if (ipc::send(c->fd, type, w.data(), fd, timeoutMs)) return true;
    c->broken = true;
    return false;
}

bool sendToMain(ProcessRecord* p, Msg type, const Writer& w, int fd, int timeoutMs) {
    bool ok;
    {
        std::lock_guard<std::mutex> g(p->sendLock);
        ok = p->mainFd >= 0 && ipc::send(p->mainFd, type, w.data(), fd, timeoutMs);
    }
    if (!ok) disconnectProcess(p);
    return ok;
}

void disconnectProcess(ProcessRecord* p) {
    std::lock_guard<std::mutex> g(p->lock);
    if (p->mainFd >= 0) shutdown(p->mainFd, SHUT_RDWR);
    for (ThreadConn* c : p->threads) shutdown(c->fd, SHUT_RDWR);
}

void reply(ThreadConn* c, const Writer& w) { sendToThread(c, Msg::Reply, w); }

void replyStatus(ThreadConn* c, NTSTATUS status) {
    Writer w;
    w.put<int32_t>(status);
    reply(c, w);
}

uint32_t allocateWord(ProcessRecord* p) {
    std::lock_guard<std::mutex> g(p->lock);
    for (uint32_t i = 1; i < ipc::kProcessPageWords; ++i)
        if (!p->wordUsed[i]) {
            p->wordUsed[i] = true;
            p->page[i] = 0;
            return i;
        }
    return 0;
}

void releaseWord(ProcessRecord* p, uint32_t index) {
    if (index == 0 || index >= ipc::kProcessPageWords) return;
    std::lock_guard<std::mutex> g(p->lock);
    p->wordUsed[index] = false;
}

bool machineServerStart(const std::string& socketPath, std::string* error) {
    Server& s = S();
    if (s.running) return true;
    std::string dir = socketPath.substr(0, socketPath.find_last_of('/'));
    if (!dir.empty()) {
        mkdir(dir.c_str(), 0700);
        struct stat st {};
        if (stat(dir.c_str(), &st) != 0 || st.st_uid != getuid()) {
            if (error) *error = "the socket directory " + dir + " is not the user's own";
            return false;
        }
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof addr.sun_path) {
        if (error) *error = "the socket path is too long: " + socketPath;
        return false;
    }
    strcpy(addr.sun_path, socketPath.c_str());
    unlink(socketPath.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    mode_t old = umask(0177);  // the socket is created 0600
    int b = fd >= 0 ? bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) : -1;
    umask(old);
    if (b != 0 || listen(fd, 64) != 0) {
        if (error) *error = "cannot listen at " + socketPath + ": " + strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    chmod(socketPath.c_str(), 0600);
    s.clockFd = memfd_create("qb17-clock", MFD_CLOEXEC);
    if (s.clockFd < 0 || ftruncate(s.clockFd, 4096) != 0) {
        if (error) *error = "cannot make the clock page";
        close(fd);
        return false;
    }
    s.clock = static_cast<ipc::ClockPage*>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, s.clockFd, 0));
    // Clients get the page through a read-only open of it: no client can map
    // it writable or write it.
    std::string self = "/proc/self/fd/" + std::to_string(s.clockFd);
    s.clockReadOnlyFd = open(self.c_str(), O_RDONLY | O_CLOEXEC);
    if (s.clock == MAP_FAILED || s.clockReadOnlyFd < 0) {
        if (error) *error = "cannot make the clock page";
        close(fd);
        return false;
    }
    s.clock->virtualMode = clockMode() == ClockMode::Virtual ? 1 : 0;
    s.clock->realBootMonotonicNs = clockRealBootMonotonicNs();
    s.clock->bootSystemTime = clockBootSystemTime();
    clockPublishTo(&s.clock->virtualNow);
    if (pipe2(s.stopPipe, O_CLOEXEC) != 0) {
        close(fd);
        return false;
    }
    s.spareFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    s.listenFd = fd;
    s.path = socketPath;
    s.running = true;
    installClientMemoryHooks();
    setUserApcListener(onApcQueued);
    userServicesStart(socketPath);
    s.acceptThread = std::thread(acceptLoop);
    return true;
}

void machineServerStop() {
    Server& s = S();
    if (!s.running) return;
    if (write(s.stopPipe[1], "x", 1) < 0) {
    }
    {
        IdleScope idle;
        s.acceptThread.join();
    }
    close(s.listenFd);
    unlink(s.path.c_str());
    {
        // Every connection ends as if its process had gone.
        std::lock_guard<std::mutex> g(s.lock);
        for (int fd : s.openConnections) shutdown(fd, SHUT_RDWR);
    }
    // Workers may start others (thread joins) until their main connection
    // ends: join until none is left.
    for (;;) {
        std::map<uint64_t, std::thread> workers;
        {
            std::lock_guard<std::mutex> g(s.lock);
            workers.swap(s.workers);
            s.finishedWorkers.clear();
        }
        if (workers.empty()) break;
        IdleScope idle;
        for (auto& [id, t] : workers) t.join();
    }
    userServicesStop();
    clockPublishTo(nullptr);
    setUserApcListener(nullptr);
    removeClientMemoryHooks();
    s.records.clear();
    s.connections.clear();
    munmap(s.clock, 4096);
    close(s.clockFd);
    close(s.clockReadOnlyFd);
    if (s.spareFd >= 0) close(s.spareFd);
    s.spareFd = -1;
    close(s.stopPipe[0]);
    close(s.stopPipe[1]);
    s.running = false;
}

bool machineServerRunning() { return S().running; }
const std::string& machineServerSocketPath() { return S().path; }

int machineServerProcessCount() {
    std::lock_guard<std::mutex> g(S().lock);
    return static_cast<int>(S().connections.size());
}

bool machineServerWaitForNoProcesses(int timeoutMs) {
    std::unique_lock<std::mutex> g(S().lock);
    IdleScope idle;
    return S().changed.wait_for(g, std::chrono::milliseconds(timeoutMs), [] { return S().connections.empty(); });
}

}  // namespace plat
