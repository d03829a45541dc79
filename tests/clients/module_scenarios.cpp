// The module loader and COM seen from a user process: a real shared object
// loaded through a path written in another case, its exports by name and by
// ordinal, its load count and DllMain, the built-in system modules, and the
// ASIO library as a COM server: its exports, its registration and its
// object created through the registry.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "asio/driver_registration.h"
#include "asio/iasio.h"
#include "asio/rk_asio_driver.h"
#include "common/asio_driver_name.h"
#include "platform/com/combaseapi.h"
#include "platform/win32/windows.h"
#include "tests/clients/client_output.h"
#include "tests/clients/module_scenarios.h"

namespace {

using client_output::say;

// Only the letters A to Z change; other bytes, such as those of a UTF-8 path, stay as they are.
// The copy leaves the caller's string in its own case for later comparison.
std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

// Whether the call gave something, and the last error it left.
std::string resultAndError(const void* result) {
    // Read before any string is built, since the allocations below could change it. The error is
    // not reset before the call under test, so after a success the number is whatever was there
    // earlier.
    DWORD error = GetLastError();
    return std::string(result ? "1 " : "0 ") + std::to_string(error);
}
std::string handleAndError(HMODULE h) { return resultAndError(h); }
std::string procAndError(FARPROC p) { return resultAndError(reinterpret_cast<const void*>(p)); }

// Serves as the export of a module that exists only as a table, registered in systemModules.
int sevenFromTable() { return 7; }

// args: the module's path (with upper-case letters), a folder with two
// files that differ only in case, a file that is no shared object.
int loader(int argc, char** argv) {
    // 2 stands for missing arguments; 1, further down, for a module that could not be loaded.
    if (argc < 3) return 2;
    std::string path = argv[0];
    // The file's real name has upper-case letters, so this load has to match it without regard to
    // case. The file-name check below then compares with the real spelling, not with the one asked
    // for here.
    HMODULE h = LoadLibraryA(lower(path).c_str());
    say("load-lower", handleAndError(h));
    if (!h) return 1;
    say("by-module-name", GetModuleHandleA("QB17TEST.DLL") == h ? "1" : "0");
    say("by-name-no-extension", GetModuleHandleA("qb17test") == h ? "1" : "0");
    say("by-path", GetModuleHandleA(lower(path).c_str()) == h ? "1" : "0");
    char name[MAX_PATH] = {};
    DWORD n = GetModuleFileNameA(h, name, MAX_PATH);
    say("file-name", std::string(name) == path && n == path.size() ? "real" : name);
    // Five characters cannot hold the path. The rest of the buffer still holds the path from the
    // call before, so a cut without a terminator would show as a longer text.
    n = GetModuleFileNameA(h, name, 5);
    // Taken at once, before building the output line can change it.
    DWORD shortError = GetLastError();
    say("file-name-short", std::to_string(n) + " " + std::to_string(shortError) + " " + name);
    WCHAR wide[MAX_PATH] = {};
    n = GetModuleFileNameW(h, wide, MAX_PATH);
    // The count is tested first, so n - 1 is a valid index when it is used. Bytes and UTF-16 units
    // only agree in number for an ASCII path, which this check therefore needs.
    say("file-name-wide", n == path.size() && wide[n - 1] == static_cast<WCHAR>(path.back()) ? "1" : "0");

    using Add = int (*)(int, int);
    using SetError = void (*)(DWORD);
    using Self = HMODULE (*)();
    auto add = reinterpret_cast<Add>(GetProcAddress(h, "TestModuleAdd"));
    // The module adds 1000 for each attach it counted, so 2 + 3 gives 1005 when its DllMain ran
    // exactly once before this call; -1 means the export was not found.
    say("add", add ? add(2, 3) : -1);
    say("ordinal-1", reinterpret_cast<FARPROC>(add) == GetProcAddress(h, MAKEINTRESOURCEA(1)) ? "same" : "other");
    // The module's name table has a null entry here, between two ordinals that exist.
    say("ordinal-2", procAndError(GetProcAddress(h, MAKEINTRESOURCEA(2))));
    auto setError = reinterpret_cast<SetError>(GetProcAddress(h, MAKEINTRESOURCEA(3)));
    // The module sets the error and the next line reads it from the program, so 4321 comes back
    // only if both share one last error. Nothing may be called in between.
    if (setError) setError(4321);
    say("module-set-error", GetLastError());
    // One past the end: the module's table starts at ordinal 1 and has three entries.
    say("ordinal-4", GetProcAddress(h, MAKEINTRESOURCEA(4)) ? "1" : "0");
    // The module uses this routine but does not define it. A dlsym lookup also searches a
    // library's dependencies, so this and the malloc lookup show whether such names pass for the
    // module's own exports.
    say("imported", GetProcAddress(h, "OutputDebugStringA") ? "1" : "0");
    say("libc", GetProcAddress(h, "malloc") ? "1" : "0");
    // This export is not in the ordinal table, so it can be reached by name only. It returns the
    // handle DllMain was given.
    auto self = reinterpret_cast<Self>(GetProcAddress(h, "TestModuleSelf"));
    say("dllmain-handle", self && self() == h ? "1" : "0");

    // A second load is counted: the first free keeps it, the second unloads.
    say("by-name-load", LoadLibraryA("qb17test.dll") == h ? "same" : "other");
    say("free-1", FreeLibrary(h));
    say("after-free-1", GetModuleHandleA("qb17test.dll") == h ? "loaded" : "gone");
    // A marker in the debug output: the module's detach message belongs after it, which shows that
    // the first free did not run the detach.
    OutputDebugStringA("second free follows\n");
    say("free-2", FreeLibrary(h));
    say("after-free-2", GetModuleHandleA("qb17test.dll") ? "loaded" : "gone");
    // From here on h is stale and serves only as a value to hand to the loader; nothing here calls
    // through it, nor through the routines fetched from it.
    say("proc-after-free", procAndError(GetProcAddress(h, "TestModuleAdd")));
    // Kept in a variable because the operands of + have no fixed order: in a single expression the
    // error could be read before the free ran.
    BOOL freed = FreeLibrary(h);
    say("free-again", std::to_string(freed) + " " + std::to_string(GetLastError()));

    // DllMain looks for this variable on attach and returns FALSE when it is there. It is removed
    // right after the load, so that later loads in this process are not refused as well.
    setenv("QB17_TEST_MODULE_REFUSE", "1", 1);
    say("refused", handleAndError(LoadLibraryA(path.c_str())));
    unsetenv("QB17_TEST_MODULE_REFUSE");
    say("refused-gone", GetModuleHandleA("qb17test.dll") ? "loaded" : "gone");

    say("missing", handleAndError(LoadLibraryA("/nonexistent/qb17/none.dll")));
    // With two files that differ only in case, a search that ignores case has no single answer
    // unless one of them is spelled exactly like this.
    say("ambiguous", handleAndError(LoadLibraryA((std::string(argv[1]) + "/TWIN.SO").c_str())));
    say("not-an-image", handleAndError(LoadLibraryA(argv[2])));
    say("empty", handleAndError(LoadLibraryA("")));
    return 0;
}

int systemModules(int, char**) {
    HMODULE k = GetModuleHandleA("KERNEL32.DLL");
    say("kernel32", k ? "1" : "0");
    say("load-kernel32", LoadLibraryA("kernel32") == k ? "same" : "other");
    // k is used for lookups again below, so the built-in module has to outlast this free.
    say("free-kernel32", std::to_string(FreeLibrary(k)) + (GetModuleHandleA("kernel32.dll") == k ? " kept" : " gone"));
    say("proc", GetProcAddress(k, "GetProcAddress") == win32::exportOf(&GetProcAddress) ? "1" : "0");
    say("unknown-proc", procAndError(GetProcAddress(k, "NoSuchRoutine")));
    // Asked before the registration below, so that finding the module afterwards can only be due
    // to it.
    say("unregistered", GetModuleHandleA("cfgtest.dll") ? "1" : "0");
    // Name, ordinal and address of one export; the lookups by name and by ordinal 7 should both
    // reach it and print "7 7".
    win32::registerSystemModule("cfgtest.dll", {{"Seven", 7, win32::exportOf(&sevenFromTable)}});
    HMODULE c = LoadLibraryA("CfgTest.dll");
    using Seven = int (*)();
    auto byName = reinterpret_cast<Seven>(GetProcAddress(c, "Seven"));
    auto byOrdinal = reinterpret_cast<Seven>(GetProcAddress(c, MAKEINTRESOURCEA(7)));
    say("registered", std::to_string(byName ? byName() : -1) + " " + std::to_string(byOrdinal ? byOrdinal() : -1));
    char name[MAX_PATH];
    GetModuleFileNameA(nullptr, name, MAX_PATH);
    say("program", GetModuleHandleA(nullptr) && std::string(name).find("qb17_user_client") != std::string::npos ? "1" : "0");
    return 0;
}

int messageBox(int, char**) {
    say("ok", MessageBoxA(nullptr, "Register Server failed ! (-101)", "QB17 ASIO", MB_OK));
    // MB_DEFBUTTON2 makes No the default button, so a default answer is IDNO (7) here and not
    // IDYES (6).
    say("yes-no-second", MessageBoxA(nullptr, "Replace?", "Question", MB_YESNO | MB_DEFBUTTON2));
    say("wide", MessageBoxW(nullptr, u"Wide text", u"Wide", MB_OKCANCEL));
    return 0;
}

// The cast keeps a failure code, which is negative, at eight digits: E_NOINTERFACE reads 80004002.
std::string hex(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(hr));
    return text;
}

// {11111111-2222-3333-4444-555555555555}
constexpr CLSID kOtherClass = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};

using GetClassObject = HRESULT (*)(REFCLSID, REFIID, void**);
using Plain = HRESULT (*)();

// The library's exports, loaded from the path given: ordinals against
// names, the class objects, the unload query with objects and locks.
int comServer(int argc, char** argv) {
    if (argc < 1) return 2;
    HMODULE m = LoadLibraryA(argv[0]);
    say("load", m ? "1" : std::to_string(GetLastError()));
    if (!m) return 1;
    // The order matters: the name at index i - 1 is expected at ordinal i. Five matches print
    // 11111, and a 0 marks the place of a wrong or absent export.
    static const char* const names[] = {"DllRegisterServer", "DllUnregisterServer", "DllCanUnloadNow",
                                        "DllGetClassObject", "lu_GetAsioDriverVersion"};
    std::string ordinals;
    for (WORD i = 1; i <= 5; ++i) {
        FARPROC byName = GetProcAddress(m, names[i - 1]);
        ordinals += byName && byName == GetProcAddress(m, MAKEINTRESOURCEA(i)) ? "1" : "0";
    }
    say("ordinals", ordinals);
    auto version = reinterpret_cast<int32_t (*)()>(GetProcAddress(m, "lu_GetAsioDriverVersion"));
    say("version", hex(version ? version() : 0));
    auto get = reinterpret_cast<GetClassObject>(GetProcAddress(m, "DllGetClassObject"));
    auto canUnload = reinterpret_cast<Plain>(GetProcAddress(m, "DllCanUnloadNow"));
    if (!get || !canUnload) return 1;

    // Two requests that fit the class object, then one with a foreign class and one with an
    // interface id meant for the driver object, not for its factory.
    struct Case {
        const char* key;
        const CLSID* clsid;
        const IID* iid;
    } cases[] = {
        {"get-factory", &CLSID_RKAsioDriver, &IID_IClassFactory},
        {"get-unknown", &CLSID_RKAsioDriver, &IID_IUnknown},
        {"get-other-class", &kOtherClass, &IID_IClassFactory},
        {"get-other-interface", &CLSID_RKAsioDriver, &CLSID_RKAsioDriver},
    };
    for (const Case& c : cases) {
        // Starts as its own address, so "null" in the output proves that the call cleared it. A
        // failing call must do so, because any value other than null is used as an object below.
        IUnknown* out = reinterpret_cast<IUnknown*>(&out);
        HRESULT hr = get(*c.clsid, *c.iid, reinterpret_cast<void**>(&out));
        // A factory's count is 1: one AddRef makes it 2.
        std::string count = out ? std::to_string(out->AddRef()) : "null";
        if (out) {
            // One release for the AddRef above and one for the reference the call handed out; the
            // unload queries further down would otherwise count a leftover factory.
            out->Release();
            out->Release();
        }
        say(c.key, hex(hr) + " " + count);
    }
    say("get-null-out", hex(get(CLSID_RKAsioDriver, IID_IClassFactory, nullptr)));

    IClassFactory* factory = nullptr;
    get(CLSID_RKAsioDriver, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    // The factory is still held at this point, so the answer also shows whether a live factory
    // alone keeps the library in use.
    say("unload-idle", hex(canUnload()));
    factory->LockServer(TRUE);
    say("unload-locked", hex(canUnload()));
    factory->LockServer(FALSE);
    say("unload-unlocked", hex(canUnload()));
    IASIO* asio = nullptr;
    HRESULT hr = factory->CreateInstance(nullptr, CLSID_RKAsioDriver, reinterpret_cast<void**>(&asio));
    say("create", hex(hr));
    say("unload-object", hex(canUnload()));
    // Preset to something other than null, to see whether the failed call clears it.
    void* none = &none;
    hr = factory->CreateInstance(nullptr, kOtherClass, &none);
    say("create-unknown-interface", hex(hr) + (none ? " set" : " null"));
    say("unload-after-failed", hex(canUnload()));  // the object of the failed query is gone
    if (asio) {
        char name[32] = {};
        asio->getDriverName(name);
        say("driver-name", name);
        asio->Release();
    }
    say("unload-released", hex(canUnload()));
    // The factory's code lives in the library, so its last release has to come before the library
    // is freed.
    factory->Release();
    FreeLibrary(m);
    return 0;
}

// The registration exports, run `argv[1]` times in a row each:
// "register", "unregister", or both.
int comRegister(int argc, char** argv) {
    // The path and at least one action are needed. Each argument after the path is one call, made
    // in the order given, so the same action can be repeated or mixed with the other.
    if (argc < 2) return 2;
    HMODULE m = LoadLibraryA(argv[0]);
    if (!m) return 1;
    std::string results;
    for (int i = 1; i < argc; ++i) {
        // Any word other than "register" unregisters.
        const char* name = std::string(argv[i]) == "register" ? "DllRegisterServer" : "DllUnregisterServer";
        auto run = reinterpret_cast<Plain>(GetProcAddress(m, name));
        // Results are signed decimals separated by spaces: two calls that return S_OK give "0 0".
        // -99 marks an export that was not found.
        results += (results.empty() ? "" : " ") + std::to_string(run ? run() : -99);
    }
    say("results", results);
    FreeLibrary(m);
    return 0;
}

// Registration from a process where the library is not loaded.
int registerUnloaded(int, char**) {
    say("register", registerDriverClass(CLSID_RKAsioDriver, "qb17asio_x64.dll", getAsioDriverName(),
                                        getAsioDriverName(), "Apartment"));
    // Takes the same class id, module name and driver name as the registration, so that it
    // addresses the entries just made.
    say("unregister", unregisterDriverClass(CLSID_RKAsioDriver, "qb17asio_x64.dll", getAsioDriverName()));
    return 0;
}

// An ASIO host's way to the driver: the class id from the registry, the
// object through COM asking for the class id as the interface.
int comCreate(int, char**) {
    IASIO* asio = nullptr;
    // Tried before CoInitialize on purpose: COM requires a thread to be initialised first.
    say("uninitialised", hex(CoCreateInstance(CLSID_RKAsioDriver, nullptr, CLSCTX_INPROC_SERVER, CLSID_RKAsioDriver,
                                              reinterpret_cast<void**>(&asio))));
    say("init", hex(CoInitialize(nullptr)));
    say("init-nested", hex(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    say("init-other-mode", hex(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    // Balances the nested initialisation only. The attempt with the other mode fails and so needs
    // no uninitialise of its own; the first one is closed at the end.
    CoUninitialize();
    say("other-class", hex(CoCreateInstance(kOtherClass, nullptr, CLSCTX_INPROC_SERVER, kOtherClass,
                                            reinterpret_cast<void**>(&asio))));
    // The driver runs inside the caller's process, so a request limited to a separate server
    // process should find nothing.
    say("local-only", hex(CoCreateInstance(CLSID_RKAsioDriver, nullptr, CLSCTX_LOCAL_SERVER, CLSID_RKAsioDriver,
                                           reinterpret_cast<void**>(&asio))));
    // This scenario does not register the class itself, so a registration must already be in
    // place.
    HRESULT hr = CoCreateInstance(CLSID_RKAsioDriver, nullptr, CLSCTX_INPROC_SERVER, CLSID_RKAsioDriver,
                                  reinterpret_cast<void**>(&asio));
    say("create", hex(hr));
    say("loaded", GetModuleHandleA("qb17asio_x64.dll") ? "1" : "0");
    if (asio) {
        char name[32] = {};
        asio->getDriverName(name);
        say("driver-name", name);
        say("version", hex(asio->getDriverVersion()));
        asio->Release();
    }
    // COM asks each library whether it can be unloaded, so the object has to be released before
    // this for the library to go.
    CoFreeUnusedLibraries();
    say("after-free-unused", GetModuleHandleA("qb17asio_x64.dll") ? "loaded" : "gone");
    hr = CoCreateInstance(CLSID_RKAsioDriver, nullptr, CLSCTX_INPROC_SERVER, CLSID_RKAsioDriver,
                          reinterpret_cast<void**>(&asio));
    say("create-again", hex(hr));
    // Released before CoUninitialize, which may unload the library that holds the object's code.
    if (asio) asio->Release();
    CoUninitialize();
    say("after-uninit", GetModuleHandleA("qb17asio_x64.dll") ? "loaded" : "gone");
    return 0;
}

// The braced text of class ids both ways.
int guidText(int, char**) {
    WCHAR text[40];
    // Braces, dashes and 32 digits make 38 characters; with the terminator that is 39, which fits
    // in 40. The later buffer of 38 is thus one too short.
    say("length", StringFromGUID2(CLSID_RKAsioDriver, text, 40));
    std::string narrow;
    for (WCHAR* c = text; *c; ++c) narrow += static_cast<char>(*c);
    say("text", narrow);
    say("short-buffer", StringFromGUID2(CLSID_RKAsioDriver, text, 38));
    CLSID back{};
    // Written again because the call with the short buffer may have changed the text.
    StringFromGUID2(CLSID_RKAsioDriver, text, 40);
    for (WCHAR* c = text; *c; ++c)
        if (*c >= u'A' && *c <= u'F') *c = static_cast<WCHAR>(*c + 32);  // lower case reads the same
    HRESULT hr = CLSIDFromString(text, &back);
    say("round-trip", hex(hr) + (back == CLSID_RKAsioDriver ? " same" : " other"));
    // In turn: no braces, a digit missing, a G among the hex digits, a plus for the first dash, a
    // character after the closing brace, and an empty text.
    for (const char16_t* bad : {u"8C0A6E3D-51F4-4B9A-9E27-3D61B0C4A7F2", u"{8C0A6E3D-51F4-4B9A-9E27-3D61B0C4A7F}",
                                u"{8C0A6E3D-51F4-4B9A-9E27-3D61B0C4A7FG}", u"{8C0A6E3D+51F4-4B9A-9E27-3D61B0C4A7F2}",
                                u"{8C0A6E3D-51F4-4B9A-9E27-3D61B0C4A7F2}x", u""}) {
        // Set anew for each text, so that "cleared" can only come from this call and not from the
        // one before.
        back = CLSID_RKAsioDriver;
        hr = CLSIDFromString(bad, &back);
        say("bad", hex(hr) + (back == GUID_NULL ? " cleared" : " kept"));
    }
    IID iid{};
    say("iid-bad", hex(IIDFromString(u"{nope}", &iid)));
    return 0;
}

struct Row {
    const char* name;
    int (*run)(int argc, char** argv);
};

// A scenario can be started only if it has a row here; its name must be unique, since the first
// match is the one that runs.
const Row kScenarios[] = {
    {"loader", loader},
    {"system-modules", systemModules},
    {"message-box", messageBox},
    {"com-server", comServer},
    {"com-register", comRegister},
    {"register-unloaded", registerUnloaded},
    {"com-create", comCreate},
    {"guid-text", guidText},
};

}  // namespace

// *result is written only when a row matches and keeps its old value otherwise, so callers must
// look at the return value first.
bool runModuleScenario(const std::string& name, int argc, char** argv, int* result) {
    for (const Row& row : kScenarios)
        if (name == row.name) {
            *result = row.run(argc, argv);
            return true;
        }
    return false;
}
