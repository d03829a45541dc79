// The class factory and the one-entry template table.
#include "asio/class_factory.h"

#include <cstring>
#include <new>

#include "asio/rk_asio_driver.h"
#include "common/asio_driver_name.h"

namespace {

// Changed by LockServer; while it is above 0, DllCanUnloadNow answers S_FALSE.
LONG gServerLocks = 0;

const WCHAR* driverNameW() { return getAsioDriverNameW(); }

CUnknown* createAsioDriverObject(IUnknown* outer, HRESULT* result) { return RKAsioDriver::createInstance(outer, result); }

}  // namespace

RKFactoryTemplate g_Templates[1];
// Bounds each loop over the table, so it must match the array's size.
const int g_cTemplates = 1;

namespace {
// Fills the table before anything of the library runs.
struct InitFactoryTemplates {
    // The null init routine makes callFactoryInitRoutines pass over this entry.
    InitFactoryTemplates() { g_Templates[0] = {driverNameW(), &CLSID_RKAsioDriver, &createAsioDriverObject, nullptr}; }
} initFactoryTemplates;
}  // namespace

bool RKFactoryTemplate::isClassId(REFCLSID id) const { return std::memcmp(clsid, &id, sizeof(CLSID)) == 0; }

void callFactoryInitRoutines(BOOL attach) {
    for (int i = 0; i < g_cTemplates; ++i)
        if (g_Templates[i].init) g_Templates[i].init(attach, g_Templates[i].clsid);
}

LONG serverLockCount() { return gServerLocks; }

HRESULT CClassFactory::QueryInterface(REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (iid != IID_IUnknown && iid != IID_IClassFactory) return E_NOINTERFACE;
    *object = static_cast<IClassFactory*>(this);
    AddRef();
    return S_OK;
}

ULONG CClassFactory::AddRef() { return static_cast<ULONG>(++mCount); }

ULONG CClassFactory::Release() {
    if (--mCount == 0) {
        // mCount is gone after this, hence the literal 0.
        delete this;
        return 0;
    }
    return static_cast<ULONG>(mCount);
}

HRESULT CClassFactory::CreateInstance(IUnknown* outer, REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    // An outer object must get the non-delegating side to control the inner object's lifetime, and
    // only IID_IUnknown yields that side.
    if (outer && iid != IID_IUnknown) return E_NOINTERFACE;
    HRESULT hr = S_OK;
    CUnknown* created = mTemplate->createInstance(outer, &hr);
    if (!created) return E_OUTOFMEMORY;
    // No reference has been taken at this point, so the object is deleted directly instead of
    // released.
    if (FAILED(hr)) {
        delete created;
        return hr;
    }
    // The count goes from 0 to 1 here, to 2 in a successful query and back to 1 at the release,
    // which leaves the caller's reference. Without this step the release after a failed query
    // would take it to -1 and delete nothing.
    created->NonDelegatingAddRef();
    hr = created->NonDelegatingQueryInterface(iid, object);
    created->NonDelegatingRelease();
    return hr;
}

HRESULT CClassFactory::LockServer(BOOL lock) {
    gServerLocks += lock ? 1 : -1;
    return S_OK;
}
