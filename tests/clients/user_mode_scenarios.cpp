/*
 * Holds a table of named test scenarios and the lookup that runs one of them inside a test
 * process. Each scenario drives Win32 calls or library classes in a fixed order and reports what
 * came back through say, as a key and a value. Nothing is judged here: apart from 2 for a missing
 * argument a scenario returns 0 even when a call in it fails, so the outcome has to be read from
 * the output. The scenarios share no variables, but mutexHold and mutexWait can meet in two
 * processes through a mutex name given to both.
 */
#include "tests/clients/user_mode_scenarios.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "asio/asio_registry.h"
#include "asio/mutex.h"
#include "asio/rk_stopwatch.h"
#include "common/launcher.h"
#include "common/single_instance.h"
#include "platform/win32/windows.h"
#include "tests/clients/client_output.h"

using client_output::say;

namespace {

// Widens byte by byte without decoding, so only ASCII text comes out right. A null pointer gives
// an empty string.
std::u16string wide(const char* s) {
    std::u16string out;
    for (; s && *s; ++s) out += static_cast<char16_t>(*s);
    return out;
}

// Keeps the low byte of each UTF-16 unit, which is enough for the ASCII key names the registry
// scenario enumerates.
std::string narrow(const WCHAR* s) {
    std::string out;
    for (; s && *s; ++s) out += static_cast<char>(*s);
    return out;
}

// Abandoned is kept apart from object because both give the caller ownership, but abandoned also
// tells that the previous owner ended without releasing. WAIT_FAILED falls to the default.
const char* waitName(DWORD r) {
    switch (r) {
    case WAIT_OBJECT_0: return "object";
    case WAIT_ABANDONED_0: return "abandoned";
    case WAIT_TIMEOUT: return "timeout";
    default: return "failed";
    }
}

// Creates the named mutex owned, says so and waits to be killed: in its
// message queue, so that on the virtual clock time moves meanwhile.
int mutexHold(int argc, char** argv) {
    if (argc < 1) return 2;
    std::u16string name = wide(argv[0]);
    // TRUE asks for ownership at creation and counts only when this call makes the mutex. For a
    // name that exists already the flag is ignored and the handle refers to the existing object.
    HANDLE h = CreateMutexW(nullptr, TRUE, name.c_str());
    say("created", h ? "yes" : "no");
    say("existed", GetLastError() == ERROR_ALREADY_EXISTS ? "yes" : "no");
    // Another handle to the same name from this process: one object.
    HANDLE again = CreateMutexW(nullptr, FALSE, name.c_str());
    say("again-existed", GetLastError() == ERROR_ALREADY_EXISTS ? "yes" : "no");
    say("again-wait", waitName(WaitForSingleObject(again, 0)));  // the owner may wait again
    say("ready", "yes");
    MSG message;
    // Messages are taken and dropped without dispatch. The loop ends on WM_QUIT (0) and on an
    // error (-1); a process killed here still owns the mutex, so a waiter elsewhere gets it as
    // abandoned.
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    }
    return 0;
}

// Opens the named mutex, waits for it (ms), then releases it twice.
int mutexWait(int argc, char** argv) {
    if (argc < 2) return 2;
    std::u16string name = wide(argv[0]);
    HANDLE h = CreateMutexW(nullptr, FALSE, name.c_str());
    say("existed", GetLastError() == ERROR_ALREADY_EXISTS ? "yes" : "no");
    // The cast lets the argument -1 become 0xFFFFFFFF, which is INFINITE.
    DWORD r = WaitForSingleObject(h, static_cast<DWORD>(atoi(argv[1])));
    say("wait", waitName(r));
    // An abandoned mutex is owned after the wait just as a normally acquired one, so both results
    // call for a release.
    if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED_0) {
        say("release", ReleaseMutex(h) ? "ok" : "failed");
        // One successful wait took one level of ownership and the first release gave it back, so
        // this call has nothing left to release. Its result is stored first so that the error code
        // is read right after it.
        BOOL second = ReleaseMutex(h);
        say("release-again", second ? "ok" : std::to_string(GetLastError()));
    }
    CloseHandle(h);
    return 0;
}

// The library's Mutex: nesting on one thread, its effect on a second.
int mutexNesting(int, char**) {
    Mutex none;
    // Tries lock on an object for which create was never called.
    say("no-handle", none.lock(0));
    Mutex m;
    say("create", m.create("RKDeviceMutex_7", false, false) ? 1 : 0);
    say("create-again", m.create("RKDeviceMutex_7", false, false) ? 1 : 0);
    Mutex other;
    // Differs from the two calls above only in the last argument, and comes after m has created
    // the same name.
    say("fail-if-exists", other.create("RKDeviceMutex_7", false, true) ? 1 : 0);
    // Runs the step on a new thread and joins it before returning, so the steps never overlap and
    // the captured references stay valid. Win32 mutexes belong to threads, so each new thread
    // starts without ownership of what the main thread locked.
    auto onOtherThread = [&](auto step) {
        int r = 0;
        std::thread t([&] { r = step(); });
        t.join();
        return r;
    };
    say("first", m.lock(-1));
    say("nested", m.lock(-1));
    say("other-while-nested", onOtherThread([&] { return m.lock(0); }));
    // A thread that does not own it cannot unlock it.
    onOtherThread([&] {
        m.unlock();
        return 0;
    });
    m.unlock();  // the inner level only
    // Two locks and one unlock leave the main thread with one level, so the mutex should still be
    // taken for others.
    say("other-after-inner-unlock", onOtherThread([&] { return m.lock(0); }));
    m.unlock();  // the outer one releases
    // The helper thread unlocks before it ends; otherwise it would leave the mutex abandoned.
    say("other-after-outer-unlock", onOtherThread([&] {
            int r = m.lock(1000);
            m.unlock();
            return r;
        }));
    m.close();
    say("after-close", m.lock(0));
    return 0;
}

// The variable starts at 0 and the third argument is 99, so the printed number tells an untouched
// variable from one that received the 99.
void printDword(const AsioRegistry& reg, const char* name) {
    uint32_t v = 0;
    bool ok = reg.getDword(name, &v, 99);
    say((std::string("dword-") + name).c_str(), std::to_string(ok) + " " + std::to_string(v));
}

// The string starts as "keep" to show whether a call that finds nothing leaves it, empties it or
// puts "default" in it. The length after the bar exposes bytes that c_str would not show.
void printString(const AsioRegistry& reg, const char* name) {
    RKString s("keep");
    bool ok = reg.getString(name, &s, "default");
    say((std::string("string-") + name).c_str(),
        std::to_string(ok) + " " + s.c_str() + "|" + std::to_string(s.length()));
}

// The accessor against values the test stored under SOFTWARE\ASIO\Test.
int asioRegistry(int, char**) {
    AsioRegistry reg("software\\asio\\TEST");  // names compare case-insensitively
    for (const char* name : {"D", "Sz", "Q", "Short", "Missing"}) printDword(reg, name);
    for (const char* name : {"Bin", "NoZero", "Big", "Limit", "Sz", "Missing"}) printString(reg, name);
    say("set-dword", reg.setDword("Written", 0x12345678));
    // Read back in decimal: 0x12345678 prints as 305419896.
    printDword(reg, "Written");
    say("set-string", reg.setString("Text", "hello"));
    printString(reg, "Text");
    AsioRegistry missing("SOFTWARE\\ASIO\\Missing");
    printDword(missing, "D");
    printString(missing, "D");
    AsioRegistry empty("");
    printString(empty, "D");
    printDword(empty, "D");
    AsioRegistry* sub = reg.openSubKey("Settings");
    say("sub-path", sub->path().c_str());
    say("sub-set", sub->setDword("PerformanceMode", 3));  // makes the sub-key
    printDword(*sub, "PerformanceMode");
    // The accessor from openSubKey belongs to the caller.
    delete sub;
    say("create-key", AsioRegistry::createKey("SOFTWARE\\ASIO\\Created\\Deep"));
    return 0;
}

// The Win32 registry calls the accessor stands on.
int registry(int, char**) {
    HKEY k = nullptr;
    DWORD disposition = 0;
    // Missing parent keys are made on the way. The disposition is 1 for a new key and 2 for one
    // that was there, so the same path in lower case below should print 2.
    LSTATUS s = RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Reg\\A\\B", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                                &disposition);
    say("create", std::to_string(s) + " " + std::to_string(disposition));
    RegCloseKey(k);
    s = RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"software\\reg\\a\\b", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                        &disposition);
    say("create-again", std::to_string(s) + " " + std::to_string(disposition));
    const BYTE data[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    say("set", RegSetValueExW(k, u"V", 0, REG_BINARY, data, sizeof data));
    DWORD type = 0, size = 0;
    // A null data pointer asks only for type and size: for the ten bytes above, type 3
    // (REG_BINARY) and size 10. The lower-case value name also tests that case is ignored.
    s = RegQueryValueExW(k, u"v", nullptr, &type, nullptr, &size);
    say("size-only", std::to_string(s) + " " + std::to_string(type) + " " + std::to_string(size));
    BYTE small[4];
    // The size is both input and output, so it is set again before each read. With room for 4 of
    // 10 bytes the call should report ERROR_MORE_DATA and put the needed 10 in size.
    size = sizeof small;
    type = 0;
    s = RegQueryValueExW(k, u"V", nullptr, &type, small, &size);
    say("small", std::to_string(s) + " " + std::to_string(type) + " " + std::to_string(size));
    BYTE full[16] = {};
    size = sizeof full;
    s = RegQueryValueExW(k, u"V", nullptr, &type, full, &size);
    // full[9] is the last stored byte, 10, so a complete read prints "0 10 10".
    say("full", std::to_string(s) + " " + std::to_string(size) + " " + std::to_string(full[9]));
    size = sizeof full;
    say("missing-value", RegQueryValueExW(k, u"Nope", nullptr, &type, full, &size));
    RegCloseKey(k);

    HKEY a = nullptr;
    say("open", RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Reg\\A", 0, KEY_READ, &a));
    HKEY c = nullptr;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Reg\\A\\C", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &c, nullptr);
    RegCloseKey(c);
    for (DWORD i = 0;; ++i) {
        WCHAR name[64];
        // Must be reset on each pass, because the call replaces the capacity with the length of
        // the name, terminator not counted.
        DWORD n = 64;
        s = RegEnumKeyExW(a, i, name, &n, nullptr, nullptr, nullptr, nullptr);
        if (s != ERROR_SUCCESS) {
            say("enum-end", s);
            break;
        }
        say("enum", narrow(name) + " " + std::to_string(n));
    }
    // One unit has room for the terminator alone, so even a one-letter key name cannot fit.
    WCHAR tiny[1];
    DWORD n = 1;
    say("enum-short", RegEnumKeyExW(a, 0, tiny, &n, nullptr, nullptr, nullptr, nullptr));
    RegCloseKey(a);
    say("open-missing", RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Reg\\Z", 0, KEY_READ, &a));
    // RegDeleteKeyW refuses a key that still has sub-keys, and A holds B and C here. B has none
    // and can go.
    say("delete-parent", RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Reg\\A"));
    say("delete-leaf", RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Reg\\A\\B"));
    // A value that is a kernel handle of the machine is no key of this process.
    auto kernelHandle = reinterpret_cast<HKEY>(static_cast<uintptr_t>(0xFFFFFFFF80000004ull));
    say("kernel-handle", RegOpenKeyExW(kernelHandle, u"", 0, KEY_READ, &a));
    // Left open on purpose: the process's exit closes it.
    RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Reg", 0, KEY_READ, &a);
    return 0;
}

int stopwatch(int, char**) {
    {
        // Never started; the block makes its destructor run before the timed part begins.
        RKStopwatch silent;
        Sleep(3);
    }
    RKStopwatch timed;
    timed.start("stopwatch-test", 0);
    Sleep(5);
    say("lap", static_cast<long long>(timed.lap()));
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    Sleep(2);
    // Counted from the reading taken after the lap, so it covers the 2 ms sleep but not the 5 ms
    // one before it.
    say("since", static_cast<long long>(timed.elapsedSince(t.QuadPart)));
    RKStopwatch high;
    high.start("stopwatch-high", 1000000);
    return 0;
}

int openPanel(int argc, char**) {
    // Any argument at all selects a made-up window handle as the host; without one the host is
    // null.
    HWND host = argc > 0 ? reinterpret_cast<HWND>(0x1234) : nullptr;
    say("calling", "yes");
    bool ok = openControlPanel(host);
    say("result", ok ? 1 : 0);
    if (!ok) say("error", static_cast<long long>(GetLastError()));
    return 0;
}

int createProcess(int argc, char** argv) {
    if (argc < 1) return 2;
    std::u16string program = wide(argv[0]);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    BOOL ok = CreateProcessW(program.c_str(), nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
    say("created", ok ? "yes" : std::to_string(GetLastError()));
    if (!ok) return 0;
    DWORD code = 0;
    // Asked while the child may still run: the code is then STILL_ACTIVE (259), and the real one
    // is read after the wait.
    GetExitCodeProcess(pi.hProcess, &code);
    say("code-running", static_cast<long long>(code));
    say("wait", waitName(WaitForSingleObject(pi.hProcess, INFINITE)));
    // Once the process has ended its first thread has too, so a wait of 0 ms is enough.
    say("thread-wait", waitName(WaitForSingleObject(pi.hThread, 0)));
    GetExitCodeProcess(pi.hProcess, &code);
    say("code", static_cast<long long>(code));
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return 0;
}

int launch(int argc, char** argv) {
    if (argc < 1) return 2;
    bool pump = argc > 1 && std::strcmp(argv[1], "pump") == 0;
    say("result", launchProgram(argv[0], nullptr, true, pump) ? 1 : 0);
    return 0;
}

// Posts the activation message with the given wParam to the running panel.
int activate(int argc, char** argv) {
    // The search goes by window title alone, with any class accepted.
    HWND panel = FindWindowW(nullptr, kSingleInstanceName);
    say("found", panel ? "yes" : "no");
    if (!panel) return 0;
    WPARAM w = argc > 0 ? static_cast<WPARAM>(atoi(argv[0])) : 1;
    // Posting only queues the message; success does not mean that the panel has handled it.
    say("posted", PostMessageW(panel, activationMessageId(), w, 0) ? "yes" : "no");
    return 0;
}

int windowsDirectory(int, char**) {
    char dir[MAX_PATH];
    UINT n = GetWindowsDirectoryA(dir, sizeof dir);
    say("windows", n ? dir : "(failed)");
    // With a buffer too small the call returns the size it needs, terminator included: 11 for
    // C:\Windows.
    say("short", static_cast<long long>(GetWindowsDirectoryA(dir, 2)));
    OutputDebugStringA("user process says hello\n");
    return 0;
}

struct Row {
    const char* name;
    int (*run)(int argc, char** argv);
};

const Row kScenarios[] = {
    {"mutex-hold", mutexHold},     {"mutex-wait", mutexWait},         {"mutex-nesting", mutexNesting},
    {"asio-registry", asioRegistry}, {"registry", registry},          {"stopwatch", stopwatch},
    {"open-panel", openPanel},     {"create-process", createProcess}, {"launch", launch},
    {"activate", activate},        {"windows-directory", windowsDirectory},
};

}  // namespace

// Names must match exactly. The result is written only when a scenario ran, so the caller must
// look at the returned bool first. argv[0] has to be the scenario's first own argument, not the
// program name.
bool runUserModeScenario(const std::string& name, int argc, char** argv, int* result) {
    for (const Row& row : kScenarios)
        if (name == row.name) {
            *result = row.run(argc, argv);
            return true;
        }
    return false;
}
