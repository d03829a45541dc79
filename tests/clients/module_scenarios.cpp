// The module loader seen from a user process: a real shared object loaded
// through a path written in another case, its exports by name and by
// ordinal, its load count and DllMain, and the built-in system modules.
#include <cstdlib>
#include <string>

#include "platform/win32/windows.h"
#include "tests/clients/client_output.h"
#include "tests/clients/module_scenarios.h"

namespace {

using client_output::say;

std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

// Whether the call gave something, and the last error it left.
std::string resultAndError(const void* result) {
    DWORD error = GetLastError();
    return std::string(result ? "1 " : "0 ") + std::to_string(error);
}
std::string handleAndError(HMODULE h) { return resultAndError(h); }
std::string procAndError(FARPROC p) { return resultAndError(reinterpret_cast<const void*>(p)); }

int sevenFromTable() { return 7; }

// args: the module's path (with upper-case letters), a folder with two
// files that differ only in case, a file that is no shared object.
int loader(int argc, char** argv) {
    if (argc < 3) return 2;
    std::string path = argv[0];
    HMODULE h = LoadLibraryA(lower(path).c_str());
    say("load-lower", handleAndError(h));
    if (!h) return 1;
    say("by-module-name", GetModuleHandleA("QB17TEST.DLL") == h ? "1" : "0");
    say("by-name-no-extension", GetModuleHandleA("qb17test") == h ? "1" : "0");
    say("by-path", GetModuleHandleA(lower(path).c_str()) == h ? "1" : "0");
    char name[MAX_PATH] = {};
    DWORD n = GetModuleFileNameA(h, name, MAX_PATH);
    say("file-name", std::string(name) == path && n == path.size() ? "real" : name);
    n = GetModuleFileNameA(h, name, 5);
    DWORD shortError = GetLastError();
    say("file-name-short", std::to_string(n) + " " + std::to_string(shortError) + " " + name);
    WCHAR wide[MAX_PATH] = {};
    n = GetModuleFileNameW(h, wide, MAX_PATH);
    say("file-name-wide", n == path.size() && wide[n - 1] == static_cast<WCHAR>(path.back()) ? "1" : "0");

    using Add = int (*)(int, int);
    using SetError = void (*)(DWORD);
    using Self = HMODULE (*)();
    auto add = reinterpret_cast<Add>(GetProcAddress(h, "TestModuleAdd"));
    say("add", add ? add(2, 3) : -1);
    say("ordinal-1", reinterpret_cast<FARPROC>(add) == GetProcAddress(h, MAKEINTRESOURCEA(1)) ? "same" : "other");
    say("ordinal-2", procAndError(GetProcAddress(h, MAKEINTRESOURCEA(2))));
    auto setError = reinterpret_cast<SetError>(GetProcAddress(h, MAKEINTRESOURCEA(3)));
    if (setError) setError(4321);
    say("module-set-error", GetLastError());
    say("ordinal-4", GetProcAddress(h, MAKEINTRESOURCEA(4)) ? "1" : "0");
    say("imported", GetProcAddress(h, "OutputDebugStringA") ? "1" : "0");
    say("libc", GetProcAddress(h, "malloc") ? "1" : "0");
    auto self = reinterpret_cast<Self>(GetProcAddress(h, "TestModuleSelf"));
    say("dllmain-handle", self && self() == h ? "1" : "0");

    // A second load is counted: the first free keeps it, the second unloads.
    say("by-name-load", LoadLibraryA("qb17test.dll") == h ? "same" : "other");
    say("free-1", FreeLibrary(h));
    say("after-free-1", GetModuleHandleA("qb17test.dll") == h ? "loaded" : "gone");
    OutputDebugStringA("second free follows\n");
    say("free-2", FreeLibrary(h));
    say("after-free-2", GetModuleHandleA("qb17test.dll") ? "loaded" : "gone");
    say("proc-after-free", procAndError(GetProcAddress(h, "TestModuleAdd")));
    BOOL freed = FreeLibrary(h);
    say("free-again", std::to_string(freed) + " " + std::to_string(GetLastError()));

    setenv("QB17_TEST_MODULE_REFUSE", "1", 1);
    say("refused", handleAndError(LoadLibraryA(path.c_str())));
    unsetenv("QB17_TEST_MODULE_REFUSE");
    say("refused-gone", GetModuleHandleA("qb17test.dll") ? "loaded" : "gone");

    say("missing", handleAndError(LoadLibraryA("/nonexistent/qb17/none.dll")));
    say("ambiguous", handleAndError(LoadLibraryA((std::string(argv[1]) + "/TWIN.SO").c_str())));
    say("not-an-image", handleAndError(LoadLibraryA(argv[2])));
    say("empty", handleAndError(LoadLibraryA("")));
    return 0;
}

int systemModules(int, char**) {
    HMODULE k = GetModuleHandleA("KERNEL32.DLL");
    say("kernel32", k ? "1" : "0");
    say("load-kernel32", LoadLibraryA("kernel32") == k ? "same" : "other");
    say("free-kernel32", std::to_string(FreeLibrary(k)) + (GetModuleHandleA("kernel32.dll") == k ? " kept" : " gone"));
    say("proc", GetProcAddress(k, "GetProcAddress") == win32::exportOf(&GetProcAddress) ? "1" : "0");
    say("unknown-proc", procAndError(GetProcAddress(k, "NoSuchRoutine")));
    say("unregistered", GetModuleHandleA("cfgtest.dll") ? "1" : "0");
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
    say("yes-no-second", MessageBoxA(nullptr, "Replace?", "Question", MB_YESNO | MB_DEFBUTTON2));
    say("wide", MessageBoxW(nullptr, u"Wide text", u"Wide", MB_OKCANCEL));
    return 0;
}

struct Row {
    const char* name;
    int (*run)(int argc, char** argv);
};

const Row kScenarios[] = {
    {"loader", loader},
    {"system-modules", systemModules},
    {"message-box", messageBox},
};

}  // namespace

bool runModuleScenario(const std::string& name, int argc, char** argv, int* result) {
    for (const Row& row : kScenarios)
        if (name == row.name) {
            *result = row.run(argc, argv);
            return true;
        }
    return false;
}
