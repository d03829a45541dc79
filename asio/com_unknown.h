// The reference-counted COM base of the library's objects. CBaseObject
// counts the library's live objects (DllCanUnloadNow reads the count);
// CUnknown is the non-delegating IUnknown side of COM aggregation: an object
// created inside an outer one answers its IUnknown calls through the outer
// object, and the outer object reaches the inner one through the
// non-delegating side.
//
// Ownership: an object starts with a count of 0; whoever creates it takes
// the first reference (the class factory does) and the last
// NonDelegatingRelease deletes it. Counts change with interlocked
// operations, so any thread may add and drop references.
#pragma once

#include <atomic>

#include "platform/win32/objbase.h"

class CBaseObject {
public:
    CBaseObject();
    ~CBaseObject();
    CBaseObject(const CBaseObject&) = delete;
    CBaseObject& operator=(const CBaseObject&) = delete;

    // The library's live objects.
    static LONG objectCount();
};

class CUnknown : public CBaseObject {
public:
    // The name is not kept. `outer` is the aggregating object, or null.
    // `result` is the creator's status variable; this part never fails.
    CUnknown(const WCHAR* name, IUnknown* outer, HRESULT* result);
    virtual ~CUnknown();

    // IID_IUnknown gives the non-delegating side (with a reference);
    // anything else clears `*object` and answers E_NOINTERFACE. A derived
    // class answers its own interfaces and passes the rest on here.
    virtual HRESULT NonDelegatingQueryInterface(REFIID iid, void** object);
    // The larger of the new count and 1.
    virtual ULONG NonDelegatingAddRef();
    // At 0 the count is set back to 1 (a release during destruction cannot
    // delete again) and the object deletes itself, answering 0; else the
    // larger of the count and 1.
    virtual ULONG NonDelegatingRelease();

    // The outer object when aggregated, else this object's non-delegating
    // side: where a derived class sends its IUnknown calls.
    IUnknown* getOwner() const { return mOwner; }
    // The non-delegating side as an interface pointer.
    IUnknown* nonDelegatingUnknown() { return &mInner; }
    // `*object` receives `iface` with a reference; E_POINTER for a null out.
    static HRESULT getInterface(IUnknown* iface, void** object);

    LONG referenceCount() const { return mCount.load(); }

private:
    // The non-delegating side seen as IUnknown: its three operations are
    // this object's NonDelegating ones.
    struct Inner final : IUnknown {
        CUnknown* self;
        explicit Inner(CUnknown* s) : self(s) {}
        HRESULT QueryInterface(REFIID iid, void** object) override { return self->NonDelegatingQueryInterface(iid, object); }
        ULONG AddRef() override { return self->NonDelegatingAddRef(); }
        ULONG Release() override { return self->NonDelegatingRelease(); }
    };

    Inner mInner;
    IUnknown* mOwner;
    std::atomic<LONG> mCount{0};
};
