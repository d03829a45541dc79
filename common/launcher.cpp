/*
 * Starts programs and can wait for their exit. openControlPanel first probes for a running panel
 * and launches one through launchProgram only when none answers.
 */
#include "common/launcher.h"

#include <cstdio>
#include <string>

#include "common/single_instance.h"
#include "platform/win32/text.h"

namespace {

constexpr size_t kMaxArguments = 259;
constexpr DWORD kPollMs = 50;

// The drive and folder part of a path, with its last separator.
std::u16string folderOf(const std::u16string& path) {
    // "C:\a\b.exe" gives "C:\a\" and "C:b.exe" gives "C:". A bare name gives an empty string, and
    // the child then inherits the caller's current directory.
    size_t slash = path.find_last_of(u"\\/");
    if (slash != std::u16string::npos) return path.substr(0, slash + 1);
    size_t colon = path.find(u':');
    return colon != std::u16string::npos ? path.substr(0, colon + 1) : std::u16string();
}

void waitPumpingPaint(HANDLE process) {
    for (;;) {
        DWORD r = WaitForSingleObject(process, 0);
        // Anything but a timeout ends the loop, so a failed wait does not poll forever.
        if (r != WAIT_TIMEOUT) return;
        // The filter takes paint messages only, so posted input stays queued until the caller
        // pumps again.
        MSG message;
        while (PeekMessageW(&message, nullptr, WM_PAINT, WM_PAINT, PM_REMOVE)) DispatchMessageW(&message);
        Sleep(kPollMs);
    }
}

}  // namespace

bool launchProgram(const char* program, const char* arguments, bool wait, bool pump) {
    if (!program) return false;
    std::u16string path = win32::widen(program);
    std::u16string folder = folderOf(path);
    std::u16string commandLine = win32::widen(arguments);
    if (commandLine.size() > kMaxArguments) commandLine.resize(kMaxArguments);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // CreateProcessW may write into the command line, so it gets the local string's mutable
    // buffer.
    if (!CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_NEW_PROCESS_GROUP,
                        nullptr, folder.empty() ? nullptr : folder.c_str(), &startup, &info))
        return false;
    if (wait && info.hProcess) {
        if (pump)
            waitPumpingPaint(info.hProcess);
        else
            WaitForSingleObject(info.hProcess, INFINITE);
    }
    // Closing the handles does not end the program; it runs on when no wait was asked for.
    if (info.hThread) CloseHandle(info.hThread);
    if (info.hProcess) CloseHandle(info.hProcess);
    return true;
}

bool openControlPanel(HWND host) {
    if (probeSingleInstance(nullptr, reinterpret_cast<LPARAM>(host))) return true;
    char windows[MAX_PATH];
    UINT n = GetWindowsDirectoryA(windows, sizeof windows);
    // The call returns 0 on failure and the needed size when the buffer is too small.
    if (n == 0 || n >= sizeof windows) return false;
    std::string program = std::string(windows) + "\\" + kPanelFolder + "\\" + kPanelProgram;
    char arguments[64];
    if (host) std::snprintf(arguments, sizeof arguments, "/w%p", static_cast<void*>(host));
    return launchProgram(program.c_str(), host ? arguments : nullptr, true, false);
}
