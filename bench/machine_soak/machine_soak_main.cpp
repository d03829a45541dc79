// The machine's soak: a machine on the real clock with the default
// interface plugged, serving a number of client processes (16 by default)
// for a while (10 minutes by default). Each client opens the device, maps
// its shared memory, registers for notifications and makes control
// requests, in sessions of random length; the soak kills a random client
// now and then and starts another in its place. At the end it reports the
// requests served, their latency (p50, p99), and the machine's memory and
// descriptors at the start and at the end.
//
//   qb17_machine_soak [--seconds N] [--clients N]
//   qb17_machine_soak --successive N   (N clients one after another, each
//                                       exiting with its file, view and
//                                       registration open)
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/control_interface.h"
#include "common/driver_shared_memory.h"
#include "driver/frame/driver_entry.h"
#include "driver/frame/kernel_device.h"
#include "platform/kernel/debug_sink.h"
#include "platform/kernel/io_manager.h"
#include "platform/kernel/pool.h"
#include "platform/kernel/registry_store.h"
#include "platform/machine/machine.h"
#include "platform/machine/machine_server.h"
#include "platform/win32/windows.h"
#include "sim/default_interface.h"

// One binary plays both sides: main runs the machine inside its own process and starts copies of
// itself, whose first argument picks a client role. The clients get the machine's socket path
// through their environment, and the long-running ones send latencies back as lines of text over a
// pipe on standard output. Between polls of those pipes the parent feeds a histogram of fixed size
// and kills and replaces clients. Pool allocations are counted before the machine is built and
// again after it shuts down, and a difference makes the exit status 1.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The client: sessions of open, map, register and control requests until
// killed. Latencies go to standard output in microseconds, a line of them
// every 100 ms.
int runClient(const std::string& devicePath, unsigned seed) {
    // The seed sets the lengths of this client's sessions, so clients with different seeds drift
    // apart instead of opening and closing in step.
    std::mt19937 random(seed);
    std::u16string path(devicePath.begin(), devicePath.end());
    std::vector<long> pending;
    auto last = Clock::now();
    auto flush = [&](bool force) {
        if (!force && Clock::now() - last < std::chrono::milliseconds(100)) return;
        // A line looks like "r 12 340" and a newline. The leading letter matters to the reader:
        // strtol skips white space, newlines included, so without the letter it would run on from
        // one line into the next.
        std::string line = "r";
        for (long us : pending) line += " " + std::to_string(us);
        line += "\n";
        // The write fails once the parent is gone and the read end is closed. The parent ignores
        // SIGPIPE and spawned children inherit that, so the failure comes back as an error and the
        // client ends here instead of looping on alone.
        if (write(1, line.data(), line.size()) < 0) std::exit(1);
        pending.clear();
        last = Clock::now();
    };
    // The sample is taken before flush runs, so time spent blocked on a full pipe never counts as
    // request latency. A request that fails is timed like one that succeeds.
    auto timed = [&](auto&& request) {
        auto begin = Clock::now();
        bool ok = request();
        pending.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begin).count());
        flush(false);
        return ok;
    };
    for (;;) {
        HANDLE h = INVALID_HANDLE_VALUE;
        timed([&] {
            h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                            nullptr);
            return h != INVALID_HANDLE_VALUE;
        });
        if (h == INVALID_HANDLE_VALUE) {
            Sleep(10);  // every slot taken for now
            continue;
        }
        DWORD returned = 0;
        // The filled structure travels in the output buffer of the call, with no input buffer; the
        // registration below is passed the same way.
        LuIOCTL map{sizeof(LuIOCTL), LUIOCTL_MAP_SHARED_MEMORY, LUIOCTL_MEMORY_TYPE_DRIVER_SM, RK_DRIVER_SM_MAPPED_BYTES,
                    0};
        timed([&] { return DeviceIoControl(h, RKIOCTL_GENERIC_REQUEST, nullptr, 0, &map, sizeof map, &returned, nullptr); });
        HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        REGISTER_APC_REQUEST reg{0, reinterpret_cast<uint64_t>(GetCurrentThread()), reinterpret_cast<uint64_t>(event)};
        timed([&] { return DeviceIoControl(h, RKIOCTL_REGISTER_APC_Notify, nullptr, 0, &reg, sizeof reg, &returned, nullptr); });
        // Both bounds are included, so a session that opens the device yields 8 to 203 samples:
        // the open, the map, the registration and 5 to 200 notification requests.
        int requests = std::uniform_int_distribution<int>(5, 200)(random);
        for (int i = 0; i < requests; ++i) {
            RK_NOTIFICATION_ANSWER answer{};
            timed([&] {
                return DeviceIoControl(h, RKIOCTL_GET_NOTIFICATION, nullptr, 0, &answer, sizeof answer, &returned, nullptr);
            });
        }
        CloseHandle(event);
        CloseHandle(h);
    }
}

// A client that opens, maps and registers, then exits with all of it open.
int runCycleClient(const std::string& devicePath) {
    std::u16string path(devicePath.begin(), devicePath.end());
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return 1;
    DWORD returned = 0;
    LuIOCTL map{sizeof(LuIOCTL), LUIOCTL_MAP_SHARED_MEMORY, LUIOCTL_MEMORY_TYPE_DRIVER_SM, RK_DRIVER_SM_MAPPED_BYTES, 0};
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    REGISTER_APC_REQUEST reg{0, reinterpret_cast<uint64_t>(GetCurrentThread()), reinterpret_cast<uint64_t>(event)};
    // The registration is tried only if the mapping succeeded. Nothing is closed on the way out,
    // whatever the result, and the exit status is what the parent counts as success or failure.
    bool ok = DeviceIoControl(h, RKIOCTL_GENERIC_REQUEST, nullptr, 0, &map, sizeof map, &returned, nullptr) &&
              DeviceIoControl(h, RKIOCTL_REGISTER_APC_Notify, nullptr, 0, &reg, sizeof reg, &returned, nullptr);
    return ok ? 0 : 1;
}

// Request latencies in fixed buckets (1 us up to 100 ms, then 1 ms up to
// 10 s), made before the run, so measuring costs the machine's process no
// memory as it goes.
class LatencyHistogram {
public:
    // Both tables get their full size here and never grow. The coarse one is indexed by whole
    // milliseconds from zero, so its first 100 buckets stay empty, as those times go to the fine
    // table.
    LatencyHistogram() : mFine(100000, 0), mCoarse(10000, 0) {}
    // 250 us goes to fine bucket 250, and 123456 us to coarse bucket 123. Anything of 10 s or more
    // lands in the last coarse bucket, 9999, while mMax still keeps its exact value.
    void add(long us) {
        if (us < 0) us = 0;
        if (us < 100000)
            mFine[static_cast<size_t>(us)]++;
        else
            mCoarse[std::min<size_t>(static_cast<size_t>(us / 1000), mCoarse.size() - 1)]++;
        mCount++;
        mMax = std::max(mMax, us);
    }
    uint64_t count() const { return mCount; }
    long max() const { return mMax; }
    // Walks the buckets from the shortest time up until more than rank samples have been passed.
    // With 200 samples and p = 0.5 the rank is 100, so the answer is the bucket of the 101st
    // shortest. Coarse results are rounded down to the millisecond: 123456 us reads as 123000.
    // With no samples the loops find nothing and mMax, still 0, is returned.
    long percentile(double p) const {
        uint64_t rank = static_cast<uint64_t>(p * static_cast<double>(mCount));
        uint64_t seen = 0;
        for (size_t i = 0; i < mFine.size(); ++i)
            if ((seen += mFine[i]) > rank) return static_cast<long>(i);
        for (size_t i = 0; i < mCoarse.size(); ++i)
            if ((seen += mCoarse[i]) > rank) return static_cast<long>(i * 1000);
        return mMax;
    }

private:
    std::vector<uint64_t> mFine;
    std::vector<uint64_t> mCoarse;
    uint64_t mCount = 0;
    long mMax = 0;
};

// The parent's hold on one child. Nothing is released by a destructor, so whoever ends a client
// must reap pid and close out. A read can stop in the middle of a line, and partial keeps that
// tail until the rest arrives.
struct Client {
    pid_t pid = -1;
    int out = -1;
    std::string partial;
};

Client spawnClient(const std::string& self, const std::string& socket, const std::string& devicePath, unsigned seed,
                   const char* mode = "--client") {
    Client c;
    int fds[2];
    // Close-on-exec keeps both ends out of every other client. The copy made onto descriptor 1
    // does not carry the flag, so it alone survives into the child.
    if (pipe2(fds, O_CLOEXEC) != 0) return c;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<std::string> env = {"QB17_MACHINE_SOCKET=" + socket};
    // An inherited entry for the socket is dropped, so the child sees just the one set above. The
    // 20 is the length of the name with its equals sign.
    for (char** e = environ; *e; ++e)
        if (strncmp(*e, "QB17_MACHINE_SOCKET=", 20) != 0) env.push_back(*e);
    std::vector<char*> envp, argv;
    // The pointers refer to the strings' own storage, so they are collected only after the vector
    // is complete; a later push_back could move the strings and leave them dangling.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {self, mode, devicePath, std::to_string(seed)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&c.pid, self.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write end, or reading from the pipe would never report end of
    // file after the child dies, and the draining loop in main would block.
    close(fds[1]);
    c.out = fds[0];
    return c;
}

struct Resources {
    size_t pool = 0;  // outstanding pool allocations
    size_t logKb = 0;   // the driver log the machine keeps (a bounded ring)
    size_t heapKb = 0;  // bytes the machine's heap has handed out and not taken back
    long rssKb = 0;
    long trimmedRssKb = 0;  // once the heap has given its free pages back
    long sizeKb = 0;
    int descriptors = 0;
    int threads = 0;
};

// The machine lives in this process, so the process-wide figures cover it and the soak's own code
// together.
Resources machineResources() {
    Resources r;
    r.pool = plat::poolOutstanding();
    r.heapKb = mallinfo2().uordblks / 1024;
    r.logKb = plat::debugSink().text().size() / 1024;
    // Each call also refreshes the address space and thread count, so those two come from the
    // second reading, after the trim.
    auto read = [&](long* rss) {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmRSS:", 0) == 0) *rss = std::stol(line.substr(6));
            if (line.rfind("VmSize:", 0) == 0) r.sizeKb = std::stol(line.substr(7));
            if (line.rfind("Threads:", 0) == 0) r.threads = std::stoi(line.substr(8));
        }
    };
    read(&r.rssKb);
    // Returns free heap pages to the system, which separates memory really in use from memory the
    // allocator merely keeps. It also means that each report leaves the process trimmed.
    malloc_trim(0);
    read(&r.trimmedRssKb);
    // F_GETFD fails on a number that is not open, so this counts the open descriptors below 65536
    // without opening one itself.
    for (int fd = 0; fd < 65536; ++fd)
        if (fcntl(fd, F_GETFD) >= 0) r.descriptors++;
    return r;
}

void printResources(const char* when, const Resources& r) {
    std::printf(
        "machine at %-5s: RSS %ld kB (%ld kB with free heap pages given back), heap in use %zu kB, address space %ld kB, "
        "%d descriptors, %d threads, %zu pool allocations, %zu kB of log kept\n",
        when, r.rssKb, r.trimmedRssKb, r.heapKb, r.sizeKb, r.descriptors, r.threads, r.pool, r.logKb);
}

}  // namespace

int main(int argc, char** argv) {
    // The client roles are settled before anything else, so a child never builds a machine of its
    // own.
    if (argc >= 4 && std::string(argv[1]) == "--client") return runClient(argv[2], static_cast<unsigned>(std::atoi(argv[3])));
    if (argc >= 3 && std::string(argv[1]) == "--cycle") return runCycleClient(argv[2]);
    double seconds = 600;
    int clients = 16;
    int successive = 0;
    // Options are read in pairs of name and value. An unknown name is skipped together with its
    // value, and a last name without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--seconds") seconds = std::atof(argv[i + 1]);
        else if (a == "--clients") clients = std::atoi(argv[i + 1]);
        else if (a == "--successive") successive = std::atoi(argv[i + 1]);
    }
    signal(SIGPIPE, SIG_IGN);
    std::string self = "/proc/self/exe";
    char resolved[4096];
    ssize_t n = readlink("/proc/self/exe", resolved, sizeof resolved - 1);
    // readlink does not terminate the string, so the length it returns is used.
    if (n > 0) self.assign(resolved, static_cast<size_t>(n));
    // The process id in the path keeps soaks that run side by side apart.
    std::string socket = "/tmp/qb17-soak-" + std::to_string(getpid()) + "/machine.sock";

    // Taken before the machine exists, so the comparison at the end covers everything from its
    // construction to its shutdown.
    size_t poolBefore = plat::poolOutstanding();
    plat::MachineOptions options;
    options.clock = plat::ClockMode::Real;
    options.socketPath = socket;
    LatencyHistogram latencies;
    int kills = 0, started = 0;
    Resources atStart, atEnd;
    {
        plat::Machine machine(options);
        std::u16string key = u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\Services\\HARLIX_QB17";
        plat::registry().createKeyPath(key);
        // Written before loadDriver, so the value is already there when the driver's entry routine
        // runs.
        plat::registry().setDword(key, u"FWUPDATER", 1);
        if (machine.loadDriver(u"HARLIX_QB17", DriverEntry) != STATUS_SUCCESS) return 1;
        plat::usb::Port* port = machine.plug(sim::makeDefaultInterface());
        std::string devicePath;
        for (auto& i : plat::ioDeviceInterfaces(&RK_DEVICE_INTERFACE_GUID, true)) {
            std::u16string p = i.symbolicLink;
            // Turns the kernel form of the link into the Win32 form that CreateFileW takes,
            // swapping the four-character prefix. The path is narrowed to pass as an argument and
            // the client widens it again character by character, which holds for ASCII.
            if (p.rfind(u"\\??\\", 0) == 0) p = u"\\\\?\\" + p.substr(4);
            for (char16_t c : p) devicePath += static_cast<char>(c);
        }
        // The device is plugged but no client has started yet; the end figures are taken in the
        // same state.
        atStart = machineResources();
        printResources("start", atStart);
        std::fflush(stdout);
        if (successive > 0) {
            // One client after another, each leaving its file, view and
            // registration for the rundown.
            int failed = 0;
            for (int i = 1; i <= successive; ++i) {
                Client c = spawnClient(self, socket, devicePath, i, "--cycle");
                int status = 0;
                waitpid(c.pid, &status, 0);
                close(c.out);
                // Death by a signal counts as a failure, as does a non-zero exit status.
                failed += !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
                // Gives the machine up to 10 s to see the process gone, so that clients do not
                // pile up while their rundown is pending.
                plat::machineServerWaitForNoProcesses(10000);
                // A run of 2500 clients reports after 100, 1000 and 2000.
                if (i == 100 || i % 1000 == 0) {
                    char when[32];
                    std::snprintf(when, sizeof when, "%d", i);
                    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
                    printResources(when, machineResources());
                    std::fflush(stdout);
                }
            }
            std::printf("successive clients %d, %d failed\n", successive, failed);
            machine.unplug(port);
            machine.shutdown();
            size_t poolAfter = plat::poolOutstanding();
            std::printf("pool balance: %zu allocations outstanding\n", poolAfter - poolBefore);
            return failed == 0 && poolAfter == poolBefore ? 0 : 1;
        }

        // The fixed seed repeats the same draws of victims and intervals from run to run, though
        // real timing still decides what each client is doing when it is killed.
        std::mt19937 random(12345);
        std::vector<Client> pool;
        for (int i = 0; i < clients; ++i) pool.push_back(spawnClient(self, socket, devicePath, ++started));
        auto end = Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
        auto nextKill = Clock::now() + std::chrono::milliseconds(200);
        // Ten reports over the run, at most one a minute.
        auto reportEvery = std::chrono::seconds(std::clamp(static_cast<long>(seconds / 10), 10L, 60L));
        // A 600 s run reports every 60 s; a 30 s run every 10 s, not every 3.
        auto nextReport = Clock::now() + reportEvery;
        // Does a single read, which blocks if the pipe is empty and still open, so it is called
        // only after poll has flagged the pipe or once the client is dead. It returns false at end
        // of file or on an error. From "r 12 340", a newline and "r 5" it records 12 and 340 and
        // keeps "r 5" for the next read.
        auto take = [&](Client& c) {
            char buf[65536];
            ssize_t got = read(c.out, buf, sizeof buf);
            if (got <= 0) return false;
            c.partial.append(buf, static_cast<size_t>(got));
            size_t nl;
            while ((nl = c.partial.find('\n')) != std::string::npos) {
                const char* p = c.partial.c_str() + 1;
                char* e;
                for (long v = std::strtol(p, &e, 10); e != p; v = std::strtol(p, &e, 10)) {
                    latencies.add(v);
                    p = e;
                }
                c.partial.erase(0, nl + 1);
            }
            return true;
        };
        while (Clock::now() < end) {
            // Built afresh each turn, because a replaced client has a new descriptor. Entry i
            // belongs to pool[i], which holds since replacement happens only after the results are
            // used.
            std::vector<pollfd> fds;
            for (auto& c : pool) fds.push_back({c.out, POLLIN, 0});
            // The timeout bounds the wait, so the kill, report and end times are still checked
            // when no client writes.
            poll(fds.data(), fds.size(), 50);
            for (size_t i = 0; i < pool.size(); ++i)
                if (fds[i].revents & (POLLIN | POLLHUP)) take(pool[i]);
            if (Clock::now() >= nextKill) {
                // A random client dies at a random moment and another takes its place.
                nextKill = Clock::now() + std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 400)(random));
                Client& victim = pool[std::uniform_int_distribution<size_t>(0, pool.size() - 1)(random)];
                kill(victim.pid, SIGKILL);
                waitpid(victim.pid, nullptr, 0);
                // Lines written before the kill are still in the pipe, so they are read up to end
                // of file before it is closed. An unfinished last line is dropped with the old
                // entry.
                while (take(victim)) {
                }
                close(victim.out);
                kills++;
                // The victim is a reference into the pool, so the newcomer takes over the same
                // slot and the number of clients stays constant. Each start gets the next number
                // as its seed: with 16 clients the first replacement has seed 17.
                victim = spawnClient(self, socket, devicePath, ++started);
            }
            if (Clock::now() >= nextReport) {
                nextReport += reportEvery;
                Resources r = machineResources();
                std::printf("... %llu requests, %d kills, %d processes live, ",
                            static_cast<unsigned long long>(latencies.count()), kills, plat::machineServerProcessCount());
                printResources("now", r);
                std::fflush(stdout);
            }
        }
        // These final kills are not added to the count, so the number started equals the clients
        // plus the kills reported.
        for (auto& c : pool) {
            kill(c.pid, SIGKILL);
            waitpid(c.pid, nullptr, 0);
            close(c.out);
        }
        if (!plat::machineServerWaitForNoProcesses(30000)) std::printf("processes still connected after 30 s\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // finished connection threads joined
        // Measured before the device is unplugged, so that a difference from the start figures
        // comes from having served clients and not from the teardown.
        atEnd = machineResources();
        machine.unplug(port);
        machine.shutdown();
    }
    std::printf("clients %d, %.0f s, %d started, %d killed\n", clients, seconds, started, kills);
    // The rate uses the requested duration, held to at least 1 s so that a run of zero seconds
    // does not divide by zero.
    std::printf("requests served %llu (%.0f/s), latency p50 %ld us, p99 %ld us, max %ld us\n",
                static_cast<unsigned long long>(latencies.count()), latencies.count() / std::max(seconds, 1.0),
                latencies.percentile(0.50), latencies.percentile(0.99), latencies.max());
    printResources("start", atStart);
    printResources("end", atEnd);
    // The machine has been shut down and destroyed by the end of the block above, so what is still
    // outstanding here outlived it.
    size_t poolAfter = plat::poolOutstanding();
    std::printf("pool balance: %zu allocations outstanding\n", poolAfter - poolBefore);
    return poolAfter == poolBefore ? 0 : 1;
}
