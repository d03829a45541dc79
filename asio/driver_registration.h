// Registration of the driver class with COM and of the driver with ASIO
// hosts, and the registry routines it is built from. Each routine opens the
// keys it needs and closes them again. Called by DllRegisterServer and
// DllUnregisterServer on the caller's thread.
#pragma once

#include "platform/com/combaseapi.h"
#include "platform/win32/windows.h"

// Results of registerDriverClass and unregisterDriverClass (0 = success).
constexpr int REGERR_MODULE_HANDLE = -101;  // the module is not loaded in the process
constexpr int REGERR_MODULE_PATH = -102;    // the module's file name is empty
constexpr int REGERR_CLSID_STRING = -103;   // the class id cannot be turned into text
constexpr int REGERR_CLSID_CONVERT = -104;  // the text does not convert to 8 bits in 100 bytes

constexpr const char* kAsioKeyPath = "SOFTWARE\\ASIO";  // below HKEY_LOCAL_MACHINE

// The class key below HKCR\CLSID (kept when it already leads to this
// module's path, else replaced) and the driver key below SOFTWARE\ASIO
// (always replaced, with everything below it). Failed writes after the class
// id text is made do not change the result.
int registerDriverClass(REFCLSID clsid, const char* moduleName, const char* driverName, const char* description,
                        const char* threadingModel);
// Deletes both trees where they exist; 0 also when nothing was registered.
int unregisterDriverClass(REFCLSID clsid, const char* moduleName, const char* driverName);

// -1 for a null path; 1 when the key opens; 0 otherwise.
int registryKeyExists(HKEY root, const char* path);
// 0 when `name` below `parentPath` exists or was created; -1 otherwise.
int createRegistrySubKey(HKEY root, const char* parentPath, const char* name);
// REG_SZ into an existing key (null value name: the default value), its
// terminating zero counted in the size as REG_SZ requires; -1 when the key
// does not open or the write fails.
int setRegistryString(HKEY root, const char* path, const char* valueName, const char* text);
// A REG_SZ value read as 8-bit text, only when it fits `size` bytes with its
// zero; 0 when it was read.
int queryRegistryValue(HKEY root, const char* path, const char* valueName, char* buffer, DWORD size);
// Deletes `name` below `parentPath` with all its sub-keys, the deepest
// first; 0 when there was something to delete.
int deleteRegistryTree(HKEY root, const char* parentPath, const char* name);
