// Module handles of the process. No module loader is built yet: only the
// program's own image is known.
#pragma once

#include "platform/win32/windows.h"

// Null gives the program's module; a name fails with ERROR_MOD_NOT_FOUND.
HMODULE GetModuleHandleA(LPCSTR moduleName);
