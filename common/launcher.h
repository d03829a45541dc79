// Starting programs from the ASIO library: the control panel, which lives as
// kPanelProgram in the folder kPanelFolder directly below the Windows
// directory (the installer puts it there).
#pragma once

#include "platform/win32/windows.h"

inline constexpr char kPanelFolder[] = "Harlix";
inline constexpr char kPanelProgram[] = "CPLHarlix_QB17";

// Starts `program` (a full path) in its own folder, in a new process group,
// with the caller's environment and `arguments` (at most 259 characters,
// null for none) as its whole command line. With `wait` it returns when the
// program has exited: with `pump` it polls every 50 ms and dispatches the
// calling thread's paint messages meanwhile, else it blocks. False when the
// program cannot start. The process and thread handles are closed.
bool launchProgram(const char* program, const char* arguments, bool wait, bool pump);

// Brings a running panel to the front (true at once), or starts the panel
// with "/w<host>" and returns only when it has exited. Called on an ASIO
// host's thread, which stays blocked meanwhile.
bool openControlPanel(HWND host);
