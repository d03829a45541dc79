// Modules of a user process: shared objects that LoadLibrary maps, with
// their DllMain told of attach and detach, and the built-in system modules
// whose exports the user-mode substitute itself provides. A loaded module's
// imports of Win32 routines bind to the process's own substitute, so the
// module and its host share one machine connection, one set of windows and
// one last-error value. Included by windows.h.
#pragma once

#include <initializer_list>
#include <utility>
#include <vector>

// An export's address, cast to its real type by the caller (declared without
// a result, the type a cast between routine types may go through).
using FARPROC = void (*)();
using INT_PTR = LONG_PTR;

constexpr DWORD DLL_PROCESS_DETACH = 0;
constexpr DWORD DLL_PROCESS_ATTACH = 1;
constexpr DWORD DLL_THREAD_ATTACH = 2;
constexpr DWORD DLL_THREAD_DETACH = 3;

constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;
constexpr DWORD ERROR_DLL_INIT_FAILED = 1114;

// An ordinal where GetProcAddress takes a name: the high bits are zero.
#define MAKEINTRESOURCEA(ordinal) (reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(static_cast<WORD>(ordinal))))

// What a module's image says of itself, as an image's export directory does:
// the name the loader knows it by and its exports by ordinal (`names[i]` has
// ordinal `base + i`; a null entry is a gap). A module publishes it under
// the symbol `ModuleExports`; one without it is known by its file name and
// exports by name only. The module's DllMain, when it has one, is the symbol
// `DllMain` with the signature DLLMAIN.
struct IMAGE_EXPORT_DIRECTORY {
    const char* moduleName;
    DWORD base;
    DWORD count;
    const char* const* names;
};
using DLLMAIN = BOOL (*)(HINSTANCE module, DWORD reason, LPVOID reserved);

// A file name without a folder is looked for among the loaded and the system
// modules (".dll" is added when it has no extension), then in the program's
// folder. A path names the file; when it does not exist as written, its
// components are matched without regard to case, as Windows' file system
// would (an ambiguous match is refused). A module loaded again is counted,
// and its DllMain runs only at the first load and the last free. A DllMain
// that answers FALSE to attach is told of detach and the load fails with
// ERROR_DLL_INIT_FAILED; a missing import gives ERROR_PROC_NOT_FOUND.
HMODULE LoadLibraryA(LPCSTR fileName);
HMODULE LoadLibraryW(LPCWSTR fileName);
BOOL FreeLibrary(HMODULE module);
// By name, or by ordinal (MAKEINTRESOURCEA). Only the module's own exports.
FARPROC GetProcAddress(HMODULE module, LPCSTR procName);
// Null gives the program's module. A name matches a loaded or system module
// by its module name or its file name, without regard to case; no load.
HMODULE GetModuleHandleA(LPCSTR moduleName);
HMODULE GetModuleHandleW(LPCWSTR moduleName);
// The module's full path (the program's for null). A buffer too small gets
// the path cut to size - 1 characters and a zero, answers size and sets
// ERROR_INSUFFICIENT_BUFFER. 0 for an unknown module.
DWORD GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size);
DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);
// Thread attach and detach are never sent here; the call is accepted for a
// loaded module.
BOOL DisableThreadLibraryCalls(HMODULE module);

namespace win32 {

// One export of a built-in system module; ordinal 0 is by name only.
struct SystemExport {
    const char* name;
    WORD ordinal;
    FARPROC proc;
};

// Adds exports to the built-in system module of that name (created at the
// first call), e.g. registerSystemModule("cfgmgr32.dll", {...}). System
// modules are always loaded: LoadLibrary counts nothing for them and
// FreeLibrary leaves them. A name already exported keeps its first routine.
void registerSystemModule(const char* moduleName, std::initializer_list<SystemExport> exports);

// The system modules every process has, with the exports that code finding
// them by name reaches; the table lives in system_modules.cpp.
std::vector<std::pair<const char*, std::vector<SystemExport>>> builtInSystemModules();

template <typename F>
FARPROC exportOf(F* routine) {
    return reinterpret_cast<FARPROC>(routine);
}

}  // namespace win32
