// A stand-in for the control panel in the tests: it starts as the panel
// does (the single-instance guard, then a main window titled with the
// guard's name), answers the activation message as the panel's window
// procedure does, and ends when its window is closed. With "minimized" it
// minimises its window once it is up, so that a restore can be seen.
#include <cstring>

#include "common/single_instance.h"
#include "tests/clients/client_output.h"

using client_output::say;

namespace {

LRESULT panelProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == activationMessageId()) {
        if (wParam != 1) {
            ShowWindow(window, SW_SHOWMINIMIZED);
        } else if (IsIconic(window)) {
            ShowWindow(window, SW_RESTORE);
        } else {
            ShowWindow(window, SW_RESTORE);
            ShowWindow(window, SW_SHOW);
            SetWindowPos(window, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
            SetWindowPos(window, HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
            SetForegroundWindow(window);
        }
        say("activated", static_cast<long long>(wParam));
    } else if (message == WM_DESTROY) {
        PostQuitMessage(0);
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

int main(int argc, char** argv) {
    bool minimized = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "minimized") == 0) minimized = true;
    HANDLE guard = nullptr;
    if (probeSingleInstance(&guard, 0)) {
        say("gave-way", "yes");
        return 0;
    }
    WNDCLASSW cls{};
    cls.lpfnWndProc = panelProcedure;
    cls.lpszClassName = u"PanelStandIn";
    RegisterClassW(&cls);
    HWND window = CreateWindowExW(0, cls.lpszClassName, kSingleInstanceName, WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0,
                                  100, 100, nullptr, nullptr, nullptr, nullptr);
    if (!window) {
        say("window-error", static_cast<long long>(GetLastError()));
        return 1;
    }
    if (minimized) ShowWindow(window, SW_MINIMIZE);
    say("ready", static_cast<long long>(reinterpret_cast<uintptr_t>(window)));
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
    if (guard) CloseHandle(guard);
    say("exit", "yes");
    return 0;
}
