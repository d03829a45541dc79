// The library's entry point and exports: registration, the class objects
// and the unload query. The exports are by name and by ordinal 1 to 5, as
// the export directory below gives them.
#include <cstdio>
#include <cstring>
#include <new>

#include "asio/asio_registry.h"
#include "asio/class_factory.h"
#include "asio/driver_registration.h"
#include "asio/rk_asio_driver.h"
#include "common/asio_driver_name.h"

namespace {

// Registration looks the module up by this name, so a library loaded under another file name ends
// in REGERR_MODULE_HANDLE.
constexpr const char* kModuleName = "qb17asio_x64.dll";

HMODULE gModule = nullptr;

// A registration failure is shown to the user; the export then answers -1.
int reportFailure(const char* format, int result) {
    // `format` must take exactly one int, the REGERR code; longer text is cut at 127 characters.
    char text[128] = {};
    std::snprintf(text, sizeof text, format, result);
    MessageBoxA(nullptr, text, getAsioDriverName(), MB_OK);
    return -1;
}

}  // namespace

extern "C" {

// A const object at namespace scope has internal linkage in C++; this earlier extern declaration
// makes the definition visible outside.
extern const char* const kExportNames[];
const char* const kExportNames[] = {"DllRegisterServer", "DllUnregisterServer", "DllCanUnloadNow", "DllGetClassObject",
                                    "lu_GetAsioDriverVersion"};
extern const IMAGE_EXPORT_DIRECTORY ModuleExports;
const IMAGE_EXPORT_DIRECTORY ModuleExports = {kModuleName, 1, 5, kExportNames};

BOOL DllMain(HINSTANCE module, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        // Ends the notifications for thread start and exit, which this entry point would ignore.
        DisableThreadLibraryCalls(module);
        gModule = module;
        callFactoryInitRoutines(TRUE);
    } else if (reason == DLL_PROCESS_DETACH) {
        callFactoryInitRoutines(FALSE);
    }
    return TRUE;
}

HRESULT DllRegisterServer() {
    // The result is not needed: registerDriverClass checks for this key again and tries to create
    // it when it is missing.
    AsioRegistry::createKey(kAsioKeyPath);
    int result = registerDriverClass(CLSID_RKAsioDriver, kModuleName, getAsioDriverName(), getAsioDriverName(),
                                     "Apartment");
    // 0 is S_OK, and the -1 of reportFailure is negative, so FAILED() holds for it.
    return result ? reportFailure("Register Server failed ! (%d)", result) : 0;
}

HRESULT DllUnregisterServer() {
    int result = unregisterDriverClass(CLSID_RKAsioDriver, kModuleName, getAsioDriverName());
    return result ? reportFailure("Unregister Server failed ! (%d)", result) : 0;
}

// Either count alone keeps the library loaded: no locks but one live driver object still gives
// S_FALSE.
HRESULT DllCanUnloadNow() { return serverLockCount() > 0 || CBaseObject::objectCount() != 0 ? S_FALSE : S_OK; }

HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    // Checked before the class id, so a wrong interface answers E_NOINTERFACE even for an unknown
    // class.
    if (iid != IID_IUnknown && iid != IID_IClassFactory) return E_NOINTERFACE;
    for (int i = 0; i < g_cTemplates; ++i) {
        if (!g_Templates[i].isClassId(clsid)) continue;
        auto* factory = new (std::nothrow) CClassFactory(&g_Templates[i]);
        if (!factory) return E_OUTOFMEMORY;
        // A factory starts at 0; this reference belongs to the caller, whose last Release deletes
        // the factory.
        factory->AddRef();
        *object = static_cast<IClassFactory*>(factory);
        return S_OK;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}
}
