// A module the loader tests load into a user process: its DllMain and its
// exports say through the process's own substitute what they saw, so the
// test sees that the module's imports bind to the process that loaded it.
#include <cstdlib>
#include <string>

#include "platform/win32/windows.h"

namespace {
int attaches = 0;
HMODULE self = nullptr;
}  // namespace

extern "C" {

// Ordinal 1 and 3; ordinal 2 is a gap.
extern const char* const kTestModuleNames[] = {"TestModuleAdd", nullptr, "TestModuleSetError"};
extern const IMAGE_EXPORT_DIRECTORY ModuleExports = {"qb17test.dll", 1, 3, kTestModuleNames};

BOOL DllMain(HINSTANCE module, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        self = module;
        ++attaches;
        DisableThreadLibraryCalls(module);
        char path[MAX_PATH] = {};
        GetModuleFileNameA(module, path, MAX_PATH);
        std::string line = "test module attach " + std::to_string(attaches) + " handle-matches " +
                           (GetModuleHandleA("qb17test.dll") == module ? "1" : "0") + "\n";
        OutputDebugStringA(line.c_str());
        return getenv("QB17_TEST_MODULE_REFUSE") ? FALSE : TRUE;
    }
    if (reason == DLL_PROCESS_DETACH) OutputDebugStringA("test module detach\n");
    return TRUE;
}

int TestModuleAdd(int a, int b) { return a + b + attaches * 1000; }

void TestModuleSetError(DWORD error) { SetLastError(error); }

HMODULE TestModuleSelf() { return self; }
}
