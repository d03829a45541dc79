// The control panel's single-instance guard, built into the panel (at its
// start) and the ASIO library (before it starts a panel): a named mutex and
// the exact title of the running panel's main window, both
// kSingleInstanceName. A running panel is told to come forward with the
// activation message.
#pragma once

#include "platform/win32/windows.h"

inline constexpr char16_t kSingleInstanceName[] = u"Harlix Rotaline";

// WM_PANEL_ACTIVATE (WM_USER + 12): wParam 1 restores the running panel and
// brings it to the front, any other value minimises it; lParam carries the
// sender's window or 0 and is not used.
UINT activationMessageId();

// True when another panel runs and was posted the activation message (the
// caller then quits); the mutex handle is closed. False otherwise: the
// caller holds the guard's handle, handed back through `mutex` or closed at
// once when `mutex` is null. Created, not owned: the guard stands while a
// handle to its name is open.
bool probeSingleInstance(HANDLE* mutex, LPARAM lParam);
