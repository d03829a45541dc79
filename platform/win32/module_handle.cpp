#include "platform/win32/module_handle.h"

namespace {
constexpr DWORD kErrorModNotFound = 126;
char gProgramImage;  // stands for the program's module: a unique, stable address
}  // namespace

HMODULE GetModuleHandleA(LPCSTR moduleName) {
    if (!moduleName) return &gProgramImage;
    SetLastError(kErrorModNotFound);
    return nullptr;
}
