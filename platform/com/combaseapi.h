// The COM runtime of a user process: apartments by thread, in-process
// servers found through HKEY_CLASSES_ROOT\CLSID\{...}\InprocServer32 and
// loaded by the module loader, their class factories, and the text forms of
// class ids. Only in-process servers exist here; an object is created on the
// calling thread whatever its registered threading model.
#pragma once

#include "platform/win32/objbase.h"

using REFGUID = const GUID&;

// The factory of a class, as a server's DllGetClassObject hands it out.
struct IClassFactory : IUnknown {
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) = 0;
    virtual HRESULT LockServer(BOOL lock) = 0;

protected:
    ~IClassFactory() = default;
};

// {00000001-0000-0000-C000-000000000046}
inline constexpr IID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154);
constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0);
constexpr HRESULT CO_E_CLASSSTRING = static_cast<HRESULT>(0x800401F3);
constexpr HRESULT CO_E_ERRORINDLL = static_cast<HRESULT>(0x800401F9);

constexpr HRESULT HRESULT_FROM_WIN32(DWORD error) {
    return error == 0 ? 0 : static_cast<HRESULT>((error & 0xFFFF) | 0x80070000u);
}

constexpr DWORD COINIT_MULTITHREADED = 0x0;
constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_ALL = 0x17;

// The exports an in-process server offers.
using LPFNGETCLASSOBJECT = HRESULT (*)(REFCLSID clsid, REFIID iid, void** object);
using LPFNCANUNLOADNOW = HRESULT (*)();

// S_OK at a thread's first call, S_FALSE at a nested one (each needs its
// CoUninitialize), RPC_E_CHANGED_MODE for the other apartment kind.
HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit);
HRESULT CoInitialize(LPVOID reserved);
// The last CoUninitialize of the last initialised thread frees every server
// the runtime loaded (their DllMain is told of detach).
void CoUninitialize();
// On an initialised thread: the server registered for the class is loaded
// (once; later calls reuse it) and its DllGetClassObject asked. A class not
// registered, or only for another context, gives REGDB_E_CLASSNOTREG; a
// server that does not load, HRESULT_FROM_WIN32 of the loader's error; one
// without DllGetClassObject, CO_E_ERRORINDLL.
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, LPVOID serverInfo, REFIID iid, void** object);
// The class's factory asked for the object, then released.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object);
// Frees the loaded servers whose DllCanUnloadNow answers S_OK.
void CoFreeUnusedLibraries();

// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" with upper-case digits: 39
// characters with the zero; 0 when `size` is smaller.
int StringFromGUID2(REFGUID guid, LPWSTR text, int size);
// The braced form only (no program ids); CO_E_CLASSSTRING for anything
// else, with the class id cleared.
HRESULT CLSIDFromString(LPCWSTR text, CLSID* clsid);
HRESULT IIDFromString(LPCWSTR text, IID* iid);
inline bool IsEqualGUID(REFGUID a, REFGUID b) { return a == b; }
