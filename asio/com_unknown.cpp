// The library's object count and the non-delegating IUnknown.
#include "asio/com_unknown.h"

#include <algorithm>

namespace {
// Constant-initialised, so it is ready before the constructor of any static object runs.
std::atomic<LONG> gObjectCount{0};
}  // namespace

CBaseObject::CBaseObject() { gObjectCount.fetch_add(1); }
CBaseObject::~CBaseObject() { gObjectCount.fetch_sub(1); }
LONG CBaseObject::objectCount() { return gObjectCount.load(); }

// The outer object is kept without a reference: it owns this one, and a counted pointer back would
// keep both alive.
CUnknown::CUnknown(const WCHAR*, IUnknown* outer, HRESULT*) : mInner(this), mOwner(outer ? outer : &mInner) {}

CUnknown::~CUnknown() = default;

HRESULT CUnknown::NonDelegatingQueryInterface(REFIID iid, void** object) {
    if (!object) return E_POINTER;
    if (iid == IID_IUnknown) return getInterface(&mInner, object);
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG CUnknown::NonDelegatingAddRef() {
    LONG count = mCount.fetch_add(1) + 1;
    return static_cast<ULONG>(std::max<LONG>(count, 1));
}

ULONG CUnknown::NonDelegatingRelease() {
    LONG count = mCount.fetch_sub(1) - 1;
    if (count == 0) {
        // If the destructor takes and drops a reference, the count goes 1, 2, 1 and does not reach
        // 0 a second time.
        mCount.store(1);
        delete this;
        return 0;
    }
    return static_cast<ULONG>(std::max<LONG>(count, 1));
}

HRESULT CUnknown::getInterface(IUnknown* iface, void** object) {
    if (!object) return E_POINTER;
    *object = iface;
    // Counted through `iface` itself, so for mInner it raises this object's own count even when
    // aggregated.
    iface->AddRef();
    return S_OK;
}
