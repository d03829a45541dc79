/*
 * Starts Linux programs on behalf of user processes and tracks them until they are gone.
 * onCreateProcess checks the request, spawns the program and records a Launch that has one body
 * for the process handle, one for the thread handle and a watcher thread. The handles are
 * signalled when two things have both happened: the watcher has seen the exit, and the count of
 * connected machine records is zero. These may come in either order, so both paths end in
 * signalLocked. The launch list is shared under one lock, and finished launches are collected at
 * the next creation or at stop.
 */
#include "platform/machine/process_launch.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "platform/kernel/clock.h"
#include "platform/kernel/ke.h"
#include "platform/kernel/object_manager.h"
#include "platform/kernel/process.h"
#include "platform/machine/folder_map.h"

namespace plat {
namespace {

constexpr ACCESS_MASK kProcessAllAccess = 0x001FFFFF;
constexpr ACCESS_MASK kProcessQueryInformation = 0x0400;
constexpr uint32_t kCreateNewProcessGroup = 0x00000200;
// Reported by onGetExitCodeProcess until signalLocked stores the real code. The codes watch
// produces are -1 or 0 to 255, so an ended program is not taken for a running one.
constexpr int32_t kStillActive = 259;
constexpr NTSTATUS kStatusNotADirectory = static_cast<NTSTATUS>(0xC0000103u);
constexpr size_t kMaxEnvironmentBytes = 1u << 20;
constexpr size_t kMaxPathChars = 32767;

// A started program as its handles see it: signalled when it has gone.
struct ProgramBody {
    // First in the body, since a wait on the handle takes the start of the body for a dispatcher
    // header.
    KEVENT exited;
    uint32_t pid;
    // Atomic because onGetExitCodeProcess reads it without the launch lock.
    std::atomic<int32_t> exitCode;
};

// newProgram builds the body with placement new, so its destructor has to be called by hand.
void programDelete(void* body) { static_cast<ProgramBody*>(body)->~ProgramBody(); }

OBJECT_TYPE* registerWaitable(const char* name) {
    OBJECT_TYPE* t = obRegisterType({name, programDelete, nullptr});
    registerWaitableUserType(t);
    return t;
}
// A type apart from the primary thread's, so that onGetExitCodeProcess, which asks for this one,
// turns a thread handle down.
OBJECT_TYPE* processType() {
    static OBJECT_TYPE* t = registerWaitable("Process");
    return t;
}
// The program's first thread: on Linux it lives as long as the process.
OBJECT_TYPE* primaryThreadType() {
    static OBJECT_TYPE* t = registerWaitable("PrimaryThread");
    return t;
}

// The watcher holds a bare pointer to its Launch, so the object must keep its address and outlive
// the join; the list therefore stores unique_ptr. The exit state and the connection count change
// under the launch lock.
struct Launch {
    pid_t pid = -1;
    ProgramBody* process = nullptr;  // referenced until signalled
    ProgramBody* thread = nullptr;
    bool exited = false;
    int exitCode = 0;
    int connected = 0;  // machine records of the program not yet run down
    bool signalled = false;
    std::thread watcher;
};

struct Launches {
    std::mutex lock;
    std::string socketPath;
    std::vector<std::unique_ptr<Launch>> all;
};

// Left allocated for good, so that a watcher still running at exit finds the lock intact.
Launches& L() {
    static auto* l = new Launches;
    return *l;
}

// Once the program has exited and the machine has run it down.
void signalLocked(Launch* l) {
    if (!l->exited || l->connected > 0 || l->signalled) return;
    l->signalled = true;
    // Both codes are in place, and the thread is signalled before its process:
    // a waiter woken by the process finds the thread ended with the same code.
    l->process->exitCode = l->exitCode;
    l->thread->exitCode = l->exitCode;
    for (ProgramBody* b : {l->thread, l->process}) KeSetEvent(&b->exited, 0, FALSE);
    // Gives up the launch's references. A body with no open handle may be deleted here, so neither
    // pointer may be used afterwards; the signalled flag keeps a second call from getting this
    // far.
    for (ProgramBody* b : {l->thread, l->process}) ObDereferenceObject(b);
}

// Runs on the launch's own thread. It waits without the lock, since the wait can last as long as
// the program does, and takes the lock just to record the result.
void watch(Launch* l) {
    int status = 0;
    pid_t r;
    {
        IdleScope idle;
        do {
            r = waitpid(l->pid, &status, 0);
        } while (r < 0 && errno == EINTR);
    }
    std::lock_guard<std::mutex> g(L().lock);
    l->exited = true;
    // An exit with 3 gives 3, death by SIGKILL (9) gives 128 + 9 = 137, and a failed waitpid gives
    // -1.
    l->exitCode = r < 0 ? -1 : WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    signalLocked(l);
}

// Returns a body whose one reference the Launch keeps until signalling, or null when no object
// could be made. A notification event stays set, so a wait begun after the exit is satisfied as
// well.
ProgramBody* newProgram(OBJECT_TYPE* type, uint32_t pid) {
    void* mem = obCreateObject(type, sizeof(ProgramBody));
    if (!mem) return nullptr;
    auto* b = new (mem) ProgramBody{};
    KeInitializeEvent(&b->exited, NotificationEvent, FALSE);
    b->pid = pid;
    b->exitCode = kStillActive;
    return b;
}

// D:\tools\run.exe gives D:\tools; a path without any slash gives an empty string.
std::u16string folderOf(const std::u16string& path) {
    size_t slash = path.find_last_of(u"\\/");
    return slash == std::u16string::npos ? std::u16string() : path.substr(0, slash);
}

// The program gets its own path as argv[0] and the whole command line, unsplit, as argv[1]; an
// empty command line is left out.
NTSTATUS spawn(const std::string& program, const std::string& folder, const std::string& commandLine,
               const std::vector<std::string>& environment, uint32_t flags, pid_t* pid) {
    std::vector<std::string> env;
    // A socket setting passed on by the creator is dropped, so that the one added below is the
    // sole entry of that name.
    for (const auto& e : environment)
        if (e.rfind("QB17_MACHINE_SOCKET=", 0) != 0) env.push_back(e);
    {
        std::lock_guard<std::mutex> g(L().lock);
        env.push_back("QB17_MACHINE_SOCKET=" + L().socketPath);  // the program reaches this machine
    }
    std::vector<char*> envp, argv;
    // The pointers are taken once env is complete: a later push_back could move the strings and
    // leave these dangling.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = program, arg1 = commandLine;
    argv.push_back(arg0.data());
    if (!arg1.empty()) argv.push_back(arg1.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Blocked and ignored signals would otherwise carry over into the program, so it starts with
    // an empty mask and default actions.
    short spawnFlags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    if (flags & kCreateNewProcessGroup) {
        spawnFlags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 makes the program the leader of a new group whose id is its own pid.
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, spawnFlags);
    int e = posix_spawn(pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself, so e is tested and not errno.
    if (e == ENOENT) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (e == EACCES) return STATUS_ACCESS_DENIED;
    return e == 0 ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

// Sends the four fields of a successful reply with the last three zeroed, so that the client reads
// one layout.
void putFailure(ipc::Writer& w, NTSTATUS s) { w.put<int32_t>(s).put<uint64_t>(0).put<uint64_t>(0).put<uint32_t>(0); }

// Clears *ok on a NUL or a non-ASCII character but does not set it, so the caller must start it as
// true.
std::string narrow(const std::u16string& s, bool* ok) {
    std::string out;
    for (char16_t c : s) {
        if (c == 0 || c >= 0x80) *ok = false;
        out += static_cast<char>(c);
    }
    return out;
}

// Programs that have exited and been signalled leave the list; their
// watchers have nothing left to do but return.
void reapFinished() {
    std::vector<std::unique_ptr<Launch>> done;
    {
        std::lock_guard<std::mutex> g(L().lock);
        auto& all = L().all;
        for (auto it = all.begin(); it != all.end();)
            if ((*it)->exited && (*it)->signalled) {
                done.push_back(std::move(*it));
                it = all.erase(it);
            } else {
                ++it;
            }
    }
    // Destroying a std::thread that is still joinable terminates the process, so the join must
    // come before done goes out of scope.
    for (auto& l : done) l->watcher.join();
}

}  // namespace

void launchesSetSocket(const std::string& socketPath) {
    processType();
    primaryThreadType();
    std::lock_guard<std::mutex> g(L().lock);
    L().socketPath = socketPath;
}

void onCreateProcess(ipc::Reader& r, ipc::Writer& w) {
    std::u16string program = r.text();
    std::u16string commandLine = r.text();
    std::u16string folder = r.text();
    uint32_t count = r.get<uint32_t>();
    std::vector<std::string> environment;
    size_t envBytes = 0;
    // An entry costs its length plus one, so "A=1" counts 4 bytes. The entry that crosses the
    // limit is still read; then the loop ends and the request is refused below.
    for (uint32_t i = 0; i < count && !r.failed() && envBytes <= kMaxEnvironmentBytes; ++i) {
        std::vector<uint8_t> e = r.bytes();
        envBytes += e.size() + 1;
        environment.emplace_back(e.begin(), e.end());
    }
    uint32_t flags = r.get<uint32_t>();
    if (r.failed() || envBytes > kMaxEnvironmentBytes || program.size() > kMaxPathChars ||
        commandLine.size() > kMaxPathChars || folder.size() > kMaxPathChars)
        return putFailure(w, STATUS_INVALID_PARAMETER);
    for (const auto& e : environment)
        if (e.find('\0') != std::string::npos || e.find('=') == std::string::npos)
            return putFailure(w, STATUS_INVALID_PARAMETER);

    // The program by its Windows path: no extension is added, a name the
    // folder map does not lead to a file of is not found.
    std::string linuxProgram = folderMapToLinux(program);
    struct stat st {};
    if (linuxProgram.empty() || stat(linuxProgram.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return putFailure(w, STATUS_OBJECT_NAME_NOT_FOUND);
    if (access(linuxProgram.c_str(), X_OK) != 0) return putFailure(w, STATUS_ACCESS_DENIED);
    std::string linuxFolder = folderMapToLinux(folder.empty() ? folderOf(program) : folder);
    if (linuxFolder.empty() || stat(linuxFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return putFailure(w, kStatusNotADirectory);
    bool plain = true;
    std::string line = narrow(commandLine, &plain);
    if (!plain) return putFailure(w, STATUS_INVALID_PARAMETER);

    reapFinished();
    pid_t pid = -1;
    NTSTATUS s = spawn(linuxProgram, linuxFolder, line, environment, flags, &pid);
    if (!NT_SUCCESS(s)) return putFailure(w, s);

    auto l = std::make_unique<Launch>();
    l->pid = pid;
    l->process = newProgram(processType(), static_cast<uint32_t>(pid));
    l->thread = newProgram(primaryThreadType(), static_cast<uint32_t>(pid));
    HANDLE hp = nullptr, ht = nullptr;
    s = l->process && l->thread ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    if (NT_SUCCESS(s)) s = obInsertHandle(l->process, kProcessAllAccess, false, &hp);
    if (NT_SUCCESS(s)) s = obInsertHandle(l->thread, 0x001FFFFF, false, &ht);
    Launch* raw = l.get();
    {
        std::lock_guard<std::mutex> g(L().lock);
        L().all.push_back(std::move(l));
        // The watcher exists even when the handles could not be made: the
        // program runs and is reaped either way.
        if (!raw->process || !raw->thread) {
            if (raw->process) ObDereferenceObject(raw->process);
            if (raw->thread) ObDereferenceObject(raw->thread);
            // Without both bodies there is nothing to signal. Setting the flag makes signalLocked
            // return early and lets reapFinished collect the launch after the exit.
            raw->signalled = true;
        }
        // Started under the lock that watch needs to record the exit, so reapFinished cannot find
        // the launch finished before the watcher is assigned, even if the program ends at once.
        raw->watcher = std::thread(watch, raw);
    }
    if (!NT_SUCCESS(s)) {
        if (hp) ObCloseHandle(hp, UserMode);
        if (ht) ObCloseHandle(ht, UserMode);
        return putFailure(w, s);
    }
    w.put<int32_t>(STATUS_SUCCESS)
        .put<uint64_t>(reinterpret_cast<uint64_t>(hp))
        .put<uint64_t>(reinterpret_cast<uint64_t>(ht))
        .put<uint32_t>(static_cast<uint32_t>(pid));
}

void onGetExitCodeProcess(ipc::Reader& r, ipc::Writer& w) {
    auto handle = reinterpret_cast<HANDLE>(r.get<uint64_t>());
    PVOID body = nullptr;
    NTSTATUS s = r.failed() ? STATUS_INVALID_PARAMETER
                            : ObReferenceObjectByHandle(handle, kProcessQueryInformation, processType(), UserMode,
                                                        &body, nullptr);
    int32_t code = 0;
    if (NT_SUCCESS(s)) {
        code = static_cast<ProgramBody*>(body)->exitCode;
        ObDereferenceObject(body);
    }
    w.put<int32_t>(s).put<int32_t>(code);
}

// One program may hold several records, hence a count. A signalled launch is skipped because its
// pid may since belong to another program.
void launchProcessConnected(uint32_t pid) {
    std::lock_guard<std::mutex> g(L().lock);
    for (auto& l : L().all)
        if (l->pid == static_cast<pid_t>(pid) && !l->signalled) l->connected++;
}

// If the program exits with one record left, watch finds connected at 1 and does not signal; the
// rundown then lowers it to 0 and signals here. If the rundown comes first, this call finds exited
// false and watch signals later.
void launchProcessRanDown(uint32_t pid) {
    std::lock_guard<std::mutex> g(L().lock);
    for (auto& l : L().all)
        if (l->pid == static_cast<pid_t>(pid) && l->connected > 0) {
            l->connected--;
            signalLocked(l.get());
        }
}

void launchesStop() {
    std::vector<std::unique_ptr<Launch>> all;
    {
        std::lock_guard<std::mutex> g(L().lock);
        for (auto& l : L().all)
            if (!l->exited) kill(l->pid, SIGKILL);
        all.swap(L().all);
    }
    // Joined without the lock, because a watcher has to take it before it can return.
    for (auto& l : all) {
        IdleScope idle;
        l->watcher.join();
    }
    std::lock_guard<std::mutex> g(L().lock);
    for (auto& l : all) {
        // The launches have left the list, so a later rundown can no longer find them; the count
        // is forced to zero to let signalLocked finish those still waiting for one.
        l->connected = 0;
        signalLocked(l.get());
    }
}

}  // namespace plat
