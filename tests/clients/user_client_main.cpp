// A user process for the tests: it connects to the machine named by
// QB17_MACHINE_SOCKET, runs one scenario and prints what it saw, one fact a
// line ("key value"), so the test that started it can check them.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/client_shared_memory.h"
#include "common/control_interface.h"
#include "common/driver_shared_memory.h"
#include "platform/win32/windows.h"
#include "tests/clients/client_output.h"
#include "tests/clients/asio_device_scenarios.h"
#include "tests/clients/loopback_client.h"
#include "tests/clients/host_session_scenarios.h"
#include "tests/clients/hub_probe_scenarios.h"
#include "tests/clients/timestamp_filter_scenarios.h"
#include "tests/clients/asio_driver_scenarios.h"
#include "tests/clients/device_manager_scenarios.h"
#include "tests/clients/module_scenarios.h"
#include "tests/clients/user_mode_scenarios.h"
#include "tests/clients/window_scenarios.h"

namespace {

// The driver's device interface class.
constexpr GUID kInterfaceClass = {0x6a3c1f52, 0x94d1, 0x4b7e, {0xa6, 0x18, 0x2f, 0x5d, 0x0c, 0x71, 0xe9, 0x43}};

std::string narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

using client_output::say;

std::vector<std::u16string> interfacePaths() {
    std::vector<std::u16string> out;
    HDEVINFO set = SetupDiGetClassDevsW(&kInterfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return out;
    for (DWORD i = 0;; ++i) {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &kInterfaceClass, i, &data)) break;
        DWORD needed = 0;
        // First call: the size only.
        SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &needed, nullptr);
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
        std::vector<uint8_t> buffer(needed);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer.data());
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (!SetupDiGetDeviceInterfaceDetailW(set, &data, detail, needed, nullptr, nullptr)) break;
        out.push_back(detail->DevicePath);
    }
    SetupDiDestroyDeviceInfoList(set);
    return out;
}

HANDLE openDevice(const std::u16string& suffix) {
    auto paths = interfacePaths();
    if (paths.empty()) {
        say("open", "no-device");
        return INVALID_HANDLE_VALUE;
    }
    HANDLE h = CreateFileW((paths[0] + suffix).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        say("open-error", GetLastError());
    else
        say("open", "ok");
    return h;
}

int scenarioList() {
    auto paths = interfacePaths();
    for (auto& p : paths) say("path", narrow(p));
    say("count", static_cast<long long>(paths.size()));
    return 0;
}

int scenarioEvents() {
    HANDLE manual = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE automatic = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    say("created", manual && automatic ? "yes" : "no");
    say("timeout", WaitForSingleObject(manual, 50) == WAIT_TIMEOUT ? "yes" : "no");
    SetEvent(manual);
    SetEvent(automatic);
    say("manual-1", WaitForSingleObject(manual, 0));
    say("manual-2", WaitForSingleObject(manual, 0));
    say("auto-1", WaitForSingleObject(automatic, 0));
    say("auto-2", WaitForSingleObject(automatic, 0) == WAIT_TIMEOUT ? "timeout" : "signalled");
    HANDLE both[2] = {automatic, manual};
    say("any", WaitForMultipleObjects(2, both, FALSE, 0));
    ResetEvent(manual);
    say("reset", WaitForSingleObject(manual, 0) == WAIT_TIMEOUT ? "yes" : "no");
    CloseHandle(manual);
    CloseHandle(automatic);
    say("closed-wait", WaitForSingleObject(manual, 0) == WAIT_FAILED ? "failed" : "other");
    return 0;
}

struct ThreadArgs {
    HANDLE event;
};

DWORD signalLater(LPVOID p) {
    auto* a = static_cast<ThreadArgs*>(p);
    Sleep(20);
    SetEvent(a->event);
    return 0;
}

int scenarioThread() {
    ThreadArgs args{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    LARGE_INTEGER start, end;
    QueryPerformanceCounter(&start);
    HANDLE t = CreateThread(nullptr, 0, signalLater, &args, 0, nullptr);
    say("thread", t ? "yes" : "no");
    say("event", WaitForSingleObject(args.event, 5000));
    say("thread-end", WaitForSingleObject(t, 5000));
    QueryPerformanceCounter(&end);
    say("elapsed-ms-at-least-20", (end.QuadPart - start.QuadPart) >= 20 * 10000 ? "yes" : "no");
    CloseHandle(t);
    CloseHandle(args.event);
    return 0;
}

int scenarioOpen(const char* suffix) {
    std::u16string s;
    for (const char* p = suffix; *p; ++p) s += static_cast<char16_t>(*p);
    HANDLE h = openDevice(s);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    return 0;
}

// The request that maps the driver's shared memory into this process.
LuIOCTL mapRequest() {
    return {sizeof(LuIOCTL), LUIOCTL_MAP_SHARED_MEMORY, LUIOCTL_MEMORY_TYPE_DRIVER_SM, RK_DRIVER_SM_MAPPED_BYTES, 0};
}

// Opens a plain file, maps the shared memory and reads the version word.
int scenarioMap(bool alsoWrite) {
    HANDLE h = openDevice(u"");
    if (h == INVALID_HANDLE_VALUE) return 1;
    LuIOCTL rec = mapRequest();
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(h, RKIOCTL_GENERIC_REQUEST, nullptr, 0, &rec, sizeof rec, &returned, nullptr);
    say("map", ok ? "ok" : "failed");
    say("returned", returned);
    if (!ok || !rec.mResult) return 1;
    auto* head = reinterpret_cast<volatile RkDriverSMHead*>(rec.mResult);
    say("version", head->version);
    say("ring-channels", head->input.mChannelsPerFrame);
    LuIOCTL again = mapRequest();
    DeviceIoControl(h, RKIOCTL_GENERIC_REQUEST, nullptr, 0, &again, sizeof again, &returned, nullptr);
    say("same-address", again.mResult == rec.mResult ? "yes" : "no");
    if (alsoWrite) {
        say("writing", "now");
        head->version = 1;  // the view is read-only: this faults
        say("wrote", "yes");
    }
    CloseHandle(h);
    return 0;
}

// Registers an event and an APC for notifications, then reports each that arrives.
std::vector<ULONG_PTR> gApcContexts;
void apcRoutine(void* context, void*, void*) { gApcContexts.push_back(reinterpret_cast<ULONG_PTR>(context)); }

int scenarioNotify(bool byApc) {
    HANDLE h = openDevice(u"");
    if (h == INVALID_HANDLE_VALUE) return 1;
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    REGISTER_APC_REQUEST reg{};
    reg.mUserContext = byApc ? 5 : 0;
    reg.mThreadHandle = reinterpret_cast<uint64_t>(GetCurrentThread());
    reg.mEventOrRoutine = byApc ? reinterpret_cast<uint64_t>(&apcRoutine) : reinterpret_cast<uint64_t>(event);
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(h, RKIOCTL_REGISTER_APC_Notify, nullptr, 0, &reg, sizeof reg, &returned, nullptr);
    say("registered", ok ? "yes" : "no");
    say("ready", "yes");
    // The test posts notifications now; wait for the first.
    if (byApc) {
        DWORD r = SleepEx(10000, TRUE);
        say("sleep", r == WAIT_IO_COMPLETION ? "apc" : "timeout");
        for (ULONG_PTR c : gApcContexts) say("apc-context", static_cast<long long>(c));
    } else {
        DWORD r = WaitForSingleObject(event, 10000);
        say("event", r == WAIT_OBJECT_0 ? "signalled" : "timeout");
    }
    RK_NOTIFICATION_ANSWER answer{};
    ok = DeviceIoControl(h, RKIOCTL_GET_NOTIFICATION, nullptr, 0, &answer, sizeof answer, &returned, nullptr);
    say("bits", answer.mBits);
    say("value", answer.mValue);
    DeviceIoControl(h, RKIOCTL_GET_NOTIFICATION, nullptr, 0, &answer, sizeof answer, &returned, nullptr);
    say("bits-after", answer.mBits);
    CloseHandle(event);
    CloseHandle(h);
    return 0;
}

// Opens, maps and registers, says it is ready and waits to be killed.
int scenarioHold() {
    HANDLE h = openDevice(u"");
    if (h != INVALID_HANDLE_VALUE) {
        LuIOCTL rec = mapRequest();
        DWORD returned = 0;
        DeviceIoControl(h, RKIOCTL_GENERIC_REQUEST, nullptr, 0, &rec, sizeof rec, &returned, nullptr);
        HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        REGISTER_APC_REQUEST reg{0, reinterpret_cast<uint64_t>(GetCurrentThread()), reinterpret_cast<uint64_t>(event)};
        DeviceIoControl(h, RKIOCTL_REGISTER_APC_Notify, nullptr, 0, &reg, sizeof reg, &returned, nullptr);
        REGISTER_APC_REQUEST bs{7, reinterpret_cast<uint64_t>(GetCurrentThread()),
                                reinterpret_cast<uint64_t>(&apcRoutine)};
        DeviceIoControl(h, RKIOCTL_REGISTER_APC_BS, nullptr, 0, &bs, sizeof bs, &returned, nullptr);
        say("mapped", rec.mResult ? "yes" : "no");
    }
    say("ready", "yes");
    for (;;) pause();
}

// Opens, maps and registers (what every session of the driver does first).
HANDLE openMapRegister(HANDLE* event) {
    HANDLE h = openDevice(u"");
    if (h == INVALID_HANDLE_VALUE) return h;
    LuIOCTL rec = mapRequest();
    DWORD returned = 0;
    BOOL mapped = DeviceIoControl(h, RKIOCTL_GENERIC_REQUEST, nullptr, 0, &rec, sizeof rec, &returned, nullptr);
    say("mapped", mapped && rec.mResult ? "yes" : "no");
    *event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    REGISTER_APC_REQUEST reg{0, reinterpret_cast<uint64_t>(GetCurrentThread()), reinterpret_cast<uint64_t>(*event)};
    BOOL registered = DeviceIoControl(h, RKIOCTL_REGISTER_APC_Notify, nullptr, 0, &reg, sizeof reg, &returned, nullptr);
    say("registered", registered ? "yes" : "no");
    return h;
}

// Opens, maps and registers, and exits without closing anything.
int scenarioCycle() {
    HANDLE event = nullptr;
    HANDLE h = openMapRegister(&event);
    return h == INVALID_HANDLE_VALUE ? 1 : 0;
}

// Opens, maps and registers, tells its handle, then waits for SIGUSR1 and
// makes a control request on the file: another process's attempts on the
// handle meanwhile must have left it alone.
int scenarioServe() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    HANDLE event = nullptr;
    HANDLE h = openMapRegister(&event);
    if (h == INVALID_HANDLE_VALUE) return 1;
    say("handle", static_cast<long long>(reinterpret_cast<uintptr_t>(h)));
    say("ready", "yes");
    int signal = 0;
    sigwait(&set, &signal);
    RK_NOTIFICATION_ANSWER answer{};
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(h, RKIOCTL_GET_NOTIFICATION, nullptr, 0, &answer, sizeof answer, &returned, nullptr);
    say("after", ok ? "ok" : "failed");
    say("close", CloseHandle(h) ? "ok" : "failed");
    return 0;
}

DWORD waitForever(LPVOID event) {
    WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
    return 0;
}

// A thread in an infinite non-alertable wait and the main thread in an
// infinite sleep: only the process's end ends them.
int scenarioWaitForever() {
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, waitForever, event, 0, nullptr);
    say("thread", thread ? "yes" : "no");
    // Let the thread reach its wait first.
    WaitForSingleObject(thread, 50);
    say("ready", "yes");
    Sleep(INFINITE);
    return 0;
}

// A streaming client as the ASIO library is one: a plain file with the shared
// memory mapped, a \IO_ASIO file, its own block attached with a run request,
// then its buffer event registered. Blocks it cannot hand over are refused
// first. With `hold` it then waits to be killed; otherwise it waits for its
// buffer event and reports what it found.
int scenarioStream(bool hold) {
    HANDLE plain = openDevice(u"");
    HANDLE asio = openDevice(u"\\IO_ASIO");
    if (plain == INVALID_HANDLE_VALUE || asio == INVALID_HANDLE_VALUE) return 1;
    LuIOCTL rec = mapRequest();
    DWORD returned = 0;
    DeviceIoControl(plain, RKIOCTL_GENERIC_REQUEST, nullptr, 0, &rec, sizeof rec, &returned, nullptr);
    auto* head = reinterpret_cast<const volatile RkDriverSMHead*>(rec.mResult);
    say("mapped", head ? "yes" : "no");
    if (!head) return 1;
    uint32_t pid = static_cast<uint32_t>(getpid());
    say("client-id", DeviceIoControl(asio, RKIOCTL_SET_CLIENT_ID, nullptr, 0, &pid, sizeof pid, &returned, nullptr)
                         ? "set"
                         : "refused");

    auto attach = [&](uint8_t run, const void* address) {
        CLIENT_ATTACH_REQUEST request{};
        request.mRun = run;
        request.mAddress = reinterpret_cast<uint64_t>(address);
        BOOL ok = DeviceIoControl(asio, RKIOCTL_ATTACH_CLIENT_BUFFER, nullptr, 0, &request, sizeof request, &returned,
                                  nullptr);
        return ok ? 0L : static_cast<long>(GetLastError());
    };
    // The shared memory view is read-only; the other address is nobody's.
    say("attach-view", attach(1, const_cast<RkDriverSMHead*>(head)));
    say("attach-unmapped", attach(1, reinterpret_cast<void*>(uintptr_t{0x10000})));

    auto* block = new RkClientSM;
    memset(static_cast<void*>(block), 0, sizeof *block);
    block->mTriggerFrames = 64;
    say("attach", attach(1, block));
    say("pos-after-attach", static_cast<long long>(static_cast<int32_t>(block->rtsFramePosIn)));
    say("channels", block->output.mChannelsPerFrame);
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    REGISTER_APC_REQUEST reg{0, reinterpret_cast<uint64_t>(GetCurrentThread()), reinterpret_cast<uint64_t>(event)};
    say("registered", DeviceIoControl(asio, RKIOCTL_REGISTER_APC_BS, nullptr, 0, &reg, sizeof reg, &returned,
                                      nullptr)
                          ? "yes"
                          : "no");
    __atomic_store_n(&block->mTriggerTime, uint64_t{0}, __ATOMIC_RELEASE);
    __atomic_store_n(&block->mClientReady, 1u, __ATOMIC_RELEASE);
    say("ready", "yes");
    if (hold)
        for (;;) pause();

    // Without a timeout: the machine's clock may run on while the test acts.
    DWORD r = WaitForSingleObject(event, INFINITE);
    say("event", r == WAIT_OBJECT_0 ? "signalled" : "failed");
    const uint32_t position = __atomic_load_n(&block->rtsFramePosIn, __ATOMIC_ACQUIRE);
    say("pos", position);
    say("readable", head->input.mWritePos - position);
    say("trigger-time", __atomic_load_n(&block->mTriggerTime, __ATOMIC_ACQUIRE) ? "stamped" : "zero");
    say("detach", attach(0, block));
    CloseHandle(event);
    CloseHandle(asio);
    CloseHandle(plain);
    delete block;  // only once the driver let go of it
    return 0;
}

// Closes a handle value it was given (one of the machine's own, say).
int scenarioClose(const char* value) {
    auto h = reinterpret_cast<HANDLE>(std::strtoull(value, nullptr, 0));
    BOOL ok = CloseHandle(h);
    say("close", ok ? 0 : static_cast<long long>(GetLastError()));
    return 0;
}

// Maps the driver's shared memory read-only and tries to make it writable:
// by mprotect, and by mapping the view's file again through /proc.
int scenarioMapTamper() {
    HANDLE h = openDevice(u"");
    if (h == INVALID_HANDLE_VALUE) return 1;
    LuIOCTL rec = mapRequest();
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(h, RKIOCTL_GENERIC_REQUEST, nullptr, 0, &rec, sizeof rec, &returned, nullptr);
    if (!ok || !rec.mResult) {
        say("map", "failed");
        return 1;
    }
    auto* head = reinterpret_cast<volatile RkDriverSMHead*>(rec.mResult);
    uint32_t version = head->version;
    say("version", version);
    uintptr_t page = static_cast<uintptr_t>(rec.mResult) & ~uintptr_t(4095);
    bool writable = mprotect(reinterpret_cast<void*>(page), 4096, PROT_READ | PROT_WRITE) == 0;
    say("mprotect", writable ? "ok" : "refused");
    if (writable) head->version = version + 1;
    // The view's file, opened again by its mapping.
    bool remapped = false;
    char path[96];
    std::snprintf(path, sizeof path, "/proc/self/map_files/%lx-%lx", static_cast<unsigned long>(page),
                  static_cast<unsigned long>(page + 4096));
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        void* again = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (again != MAP_FAILED) {
            remapped = true;
            static_cast<volatile RkDriverSMHead*>(again)->version = version + 2;
            munmap(again, 4096);
        }
        close(fd);
    }
    say("remap", remapped ? "ok" : "refused");
    say("version-after", head->version);
    CloseHandle(h);
    return 0;
}

// A wait over an event and a thread that the machine carries, woken when
// another thread sets the event here.
DWORD setAfterAWhile(LPVOID event) {
    Sleep(50);
    SetEvent(static_cast<HANDLE>(event));
    return 0;
}

int scenarioMixedWait() {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE neverSet = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE sleeper = CreateThread(nullptr, 0, waitForever, neverSet, 0, nullptr);
    HANDLE setter = CreateThread(nullptr, 0, setAfterAWhile, event, 0, nullptr);
    HANDLE both[2] = {sleeper, event};
    say("mixed", WaitForMultipleObjects(2, both, FALSE, 10000));
    SetEvent(neverSet);
    WaitForSingleObject(sleeper, 10000);
    WaitForSingleObject(setter, 10000);
    for (HANDLE x : {event, neverSet, sleeper, setter}) CloseHandle(x);
    return 0;
}

DWORD returnSeven(LPVOID) { return 7; }

int scenarioExitCode() {
    HANDLE t = CreateThread(nullptr, 0, returnSeven, nullptr, 0, nullptr);
    DWORD code = 0;
    say("wait", WaitForSingleObject(t, 10000));
    say("exit-code", GetExitCodeThread(t, &code) ? static_cast<long long>(code) : -1);
    CloseHandle(t);
    return 0;
}

// Streams against an interface in loopback for argv[0] seconds of machine
// time, with buffers of argv[1] frames (64 by default), the signal of
// generation argv[2] (0 by default) and the output kept argv[3] frames ahead
// (the client's own lead by default), and reports what came back.
int scenarioLoopback(int argc, char** argv) {
    loopback_client::Options o;
    if (argc > 0) o.seconds = std::atof(argv[0]);
    if (argc > 1) o.triggerFrames = static_cast<uint32_t>(std::atoi(argv[1]));
    if (argc > 2) o.generation = static_cast<uint32_t>(std::atoi(argv[2]));
    if (argc > 3) o.leadFrames = static_cast<uint32_t>(std::atoi(argv[3]));
    loopback_client::Report r;
    bool ok = loopback_client::run(o, r, [](const char* step) { say(step, "yes"); });
    say("attach", ok ? "ok" : "failed");
    say("attach-position", r.attachPosition);
    say("gap", static_cast<long long>(r.firstHeard - r.attachPosition));
    say("latency", r.latencyFrames);
    say("silent-before", static_cast<long long>(r.silentBefore));
    say("earlier-before", static_cast<long long>(r.earlierBefore));
    say("verified", static_cast<long long>(r.verified));
    say("silent-after", static_cast<long long>(r.silentAfter));
    say("mismatched", static_cast<long long>(r.mismatched));
    say("skipped", static_cast<long long>(r.skipped));
    say("first-loss", r.firstLoss);
    say("repeated", static_cast<long long>(r.repeated));
    say("periods", static_cast<long long>(r.periods));
    say("stamped", static_cast<long long>(r.stamped));
    say("notifications", static_cast<long long>(r.notifications));
    say("notification-bits", r.notificationBits);
    say("reattached", static_cast<long long>(r.reattached));
    say("unheard", static_cast<long long>(r.unheard));
    say("ended", r.ended);
    std::vector<int64_t> trips = r.roundTrips;
    std::sort(trips.begin(), trips.end());
    say("round-trips", static_cast<long long>(trips.size()));
    say("round-trip-least", trips.empty() ? -1 : trips.front());
    say("round-trip-most", trips.empty() ? -1 : trips.back());
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: qb17_user_client scenario [arguments]\n");
        return 2;
    }
    // A test process that dies (a sanitizer halting it) takes its client along.
    pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) return 3;
    // Line by line, so that a test can act on what a scenario printed while it runs.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string s = argv[1];
    int result = 0;
    if (runUserModeScenario(s, argc - 2, argv + 2, &result)) return result;
    if (runAsioDeviceScenario(s, argc - 2, argv + 2, &result)) return result;
    if (runWindowScenario(s, argc - 2, argv + 2, &result)) return result;
    if (runTimestampFilterScenario(s, argc - 2, argv + 2, &result)) return result;
    if (runHubProbeScenario(s, argc - 2, argv + 2, &result)) return result;
    if (runAsioDriverScenario(s, argc - 2, argv + 2, &result)) return result;
    if (runDeviceManagerScenario(s, argc - 2, argv + 2, &result)) return result;
    if (runModuleScenario(s, argc - 2, argv + 2, &result)) return result;
    if (runHostSessionScenario(s, argc - 2, argv + 2, &result)) return result;
    if (s == "list") return scenarioList();
    if (s == "events") return scenarioEvents();
    if (s == "thread") return scenarioThread();
    if (s == "open") return scenarioOpen(argc > 2 ? argv[2] : "");
    if (s == "map") return scenarioMap(false);
    if (s == "map-write") return scenarioMap(true);
    if (s == "notify-event") return scenarioNotify(false);
    if (s == "notify-apc") return scenarioNotify(true);
    if (s == "hold") return scenarioHold();
    if (s == "cycle") return scenarioCycle();
    if (s == "serve") return scenarioServe();
    if (s == "wait-forever") return scenarioWaitForever();
    if (s == "stream") return scenarioStream(false);
    if (s == "stream-hold") return scenarioStream(true);
    if (s == "loopback") return scenarioLoopback(argc - 2, argv + 2);
    if (s == "close") return scenarioClose(argc > 2 ? argv[2] : "0");
    if (s == "map-tamper") return scenarioMapTamper();
    if (s == "mixed-wait") return scenarioMixedWait();
    if (s == "exit-code") return scenarioExitCode();
    std::fprintf(stderr, "qb17_user_client: unknown scenario %s\n", s.c_str());
    return 2;
}
