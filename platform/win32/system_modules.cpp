// The built-in system modules of a user process: the routines of the
// substitute that code may reach through LoadLibrary and GetProcAddress, by
// the module Windows keeps them in. A routine that is not reached that way
// needs no row.
#include "platform/win32/cfgmgr32.h"
#include "platform/win32/windows.h"

namespace win32 {

std::vector<std::pair<const char*, std::vector<SystemExport>>> builtInSystemModules() {
    return {
        {"kernel32.dll",
         {
             {"LoadLibraryA", 0, exportOf(&LoadLibraryA)},
             {"LoadLibraryW", 0, exportOf(&LoadLibraryW)},
             {"FreeLibrary", 0, exportOf(&FreeLibrary)},
             {"GetProcAddress", 0, exportOf(&GetProcAddress)},
             {"GetModuleHandleW", 0, exportOf(&GetModuleHandleW)},
             {"GetModuleFileNameW", 0, exportOf(&GetModuleFileNameW)},
             {"OutputDebugStringA", 0, exportOf(&OutputDebugStringA)},
         }},
        {"cfgmgr32.dll",
         {
             {"CM_Get_Device_IDA", 0, exportOf(&CM_Get_Device_IDA)},
             {"CM_Get_Parent", 0, exportOf(&CM_Get_Parent)},
         }},
        {"user32.dll",
         {
             {"MessageBoxA", 0, exportOf(&MessageBoxA)},
             {"MessageBoxW", 0, exportOf(&MessageBoxW)},
         }},
    };
}

}  // namespace win32
