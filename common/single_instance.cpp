#include "common/single_instance.h"

namespace {
constexpr UINT kPanelActivate = WM_USER + 12;
}

UINT activationMessageId() { return kPanelActivate; }

bool probeSingleInstance(HANDLE* mutex, LPARAM lParam) {
    if (mutex) *mutex = nullptr;
    HANDLE h = CreateMutexW(nullptr, FALSE, kSingleInstanceName);
    bool existed = h && GetLastError() == ERROR_ALREADY_EXISTS;
    if (existed) {
        // Only a window with the exact title makes this start give way: a
        // panel that has no window yet, or cannot be posted to, runs beside it.
        HWND running = FindWindowW(nullptr, kSingleInstanceName);
        if (running && PostMessageW(running, kPanelActivate, 1, lParam)) {
            CloseHandle(h);
            return true;
        }
    }
    if (mutex)
        *mutex = h;
    else if (h)
        CloseHandle(h);
    return false;
}
