// The library's class factory and the template table it is driven by: one
// entry per creatable class (the table has one, the ASIO driver object),
// filled by static initialisation before the library's entry point runs.
//
// Ownership: DllGetClassObject creates a factory with one reference for the
// caller; the factory deletes itself at its last Release. Factories are not
// counted as objects; LockServer counts in the server lock count instead.
// The factory's own count and the lock count are plain integers, as COM
// calls a factory from the apartment that asked for it.
#pragma once

#include "asio/com_unknown.h"
#include "platform/com/combaseapi.h"

struct RKFactoryTemplate {
    using CreateRoutine = CUnknown* (*)(IUnknown* outer, HRESULT* result);
    using InitRoutine = void (*)(BOOL attach, const CLSID* clsid);

    const WCHAR* name;
    const CLSID* clsid;
    CreateRoutine create;
    InitRoutine init;  // or null

    bool isClassId(REFCLSID id) const;
    CUnknown* createInstance(IUnknown* outer, HRESULT* result) const { return create(outer, result); }
};

// The table and its size.
extern RKFactoryTemplate g_Templates[];
extern const int g_cTemplates;

// Every template's init routine that is set, with the flag and its class id.
void callFactoryInitRoutines(BOOL attach);

// The server lock count that LockServer changes.
LONG serverLockCount();

class CClassFactory final : public IClassFactory {
public:
    explicit CClassFactory(const RKFactoryTemplate* classTemplate) : mTemplate(classTemplate) {}

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    // With an outer object only IID_IUnknown may be asked for. The new
    // object's creation reference is dropped after the query, so a failed
    // query deletes it.
    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override;
    HRESULT LockServer(BOOL lock) override;

private:
    ~CClassFactory() = default;

    const RKFactoryTemplate* mTemplate;
    LONG mCount = 0;
};
