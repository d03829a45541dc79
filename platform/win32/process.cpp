// Process creation and the Windows directory, carried out by the machine.
#include <cstring>

#include "platform/win32/machine_client.h"
#include "platform/win32/text.h"
#include "platform/win32/windows.h"

// Carries process creation, exit codes and the Windows directory as single requests to the
// machine. Each call writes its arguments in a fixed order, sends them through machineRequest, and
// reads the reply from the start again, stepping over the status that it already has. Failures go
// through failWith, which turns the status into the thread's last error.
extern char** environ;

using plat::ipc::Msg;
using plat::ipc::Reader;
using plat::ipc::Writer;

namespace {
constexpr NTSTATUS kStatusNotADirectory = static_cast<NTSTATUS>(0xC0000103u);

BOOL failWith(NTSTATUS s) {
    SetLastError(s == kStatusNotADirectory ? ERROR_DIRECTORY : RtlNtStatusToDosError(s));
    return FALSE;
}
}  // namespace

BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES,
                    BOOL inheritHandles, DWORD creationFlags, LPVOID environment, LPCWSTR currentDirectory,
                    LPSTARTUPINFOW startupInfo, LPPROCESS_INFORMATION info) {
    if (!applicationName || !startupInfo || !info) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (inheritHandles || environment) {
        SetLastError(ERROR_NOT_SUPPORTED);  // handle inheritance and own environments are not carried
        return FALSE;
    }
    Writer w;
    w.text(applicationName).text(win32::text(commandLine)).text(win32::text(currentDirectory));
    uint32_t count = 0;
    // The count goes ahead of the strings, so the list is walked twice and must not change between
    // the two passes.
    for (char** e = environ; e && *e; ++e) ++count;
    w.put<uint32_t>(count);
    for (char** e = environ; e && *e; ++e) w.bytes(*e, strlen(*e));
    w.put<uint32_t>(creationFlags);
    std::vector<uint8_t> reply;
    NTSTATUS s;
    // The status is set even when there is no machine, so failWith has a value to translate in
    // both cases.
    if (!win32::machineRequest(Msg::CreateProcess, w, &reply, &s) || !NT_SUCCESS(s)) return failWith(s);
    Reader r(reply);
    r.get<int32_t>();
    info->hProcess = reinterpret_cast<HANDLE>(r.get<uint64_t>());
    info->hThread = reinterpret_cast<HANDLE>(r.get<uint64_t>());
    info->dwProcessId = r.get<uint32_t>();
    info->dwThreadId = info->dwProcessId;  // the main thread's id is the process id
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL GetExitCodeProcess(HANDLE process, LPDWORD exitCode) {
    if (!exitCode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Writer w;
    w.put<uint64_t>(reinterpret_cast<uint64_t>(process));
    std::vector<uint8_t> reply;
    NTSTATUS s;
    if (!win32::machineRequest(Msg::GetExitCodeProcess, w, &reply, &s) || !NT_SUCCESS(s)) return failWith(s);
    Reader r(reply);
    r.get<int32_t>();
    *exitCode = static_cast<DWORD>(r.get<int32_t>());
    return TRUE;
}

UINT GetWindowsDirectoryW(LPWSTR buffer, UINT size) {
    std::vector<uint8_t> reply;
    NTSTATUS s;
    if (!win32::machineRequest(Msg::GetWindowsDirectory, Writer(), &reply, &s) || !NT_SUCCESS(s)) {
        failWith(s);
        return 0;
    }
    Reader r(reply);
    r.get<int32_t>();
    std::u16string path = r.text();
    if (r.failed()) {
        SetLastError(ERROR_GEN_FAILURE);
        return 0;
    }
    // For a path of 10 units, size 10 copies nothing and returns 11, the size needed; size 11
    // takes the terminator too and returns 10.
    if (!buffer || size < path.size() + 1) return static_cast<UINT>(path.size() + 1);
    memcpy(buffer, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
    return static_cast<UINT>(path.size());
}

UINT GetWindowsDirectoryA(LPSTR buffer, UINT size) {
    WCHAR wide[MAX_PATH];
    UINT n = GetWindowsDirectoryW(wide, MAX_PATH);
    // At MAX_PATH or more the wide buffer was not filled, and n is already the size the caller
    // needs.
    if (n == 0 || n >= MAX_PATH) return n;
    if (!buffer || size < n + 1) return n + 1;
    // The loop runs up to and including n, so the terminator is copied too.
    for (UINT i = 0; i <= n; ++i) buffer[i] = wide[i] < 0x80 ? static_cast<char>(wide[i]) : '?';
    return n;
}
