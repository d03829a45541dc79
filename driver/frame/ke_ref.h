// Interlocked counters and the reference-counted base of the driver's listed
// objects, with the 64-slot list that holds one reference per member.
#pragma once

#include "driver/frame/ke_pool.h"

// A 32-bit count changed only by interlocked increment and decrement.
class KeAtomicCounter {
public:
    virtual ~KeAtomicCounter() = default;
    void clear() { mCount = 0; }
    LONG increment() { return InterlockedIncrement(&mCount); }
    LONG decrement() { return InterlockedDecrement(&mCount); }
    LONG value() const { return __atomic_load_n(&mCount, __ATOMIC_SEQ_CST); }

private:
    volatile LONG mCount = 0;
};

// A byte flag that one thread writes and others read without a lock (the
// streaming flags that completion routines read to decide whether to
// re-arm): each read and each write is one atomic access, so a reader sees
// the old value or the new one. Reads and writes as a plain UCHAR.
class KeAtomicFlag {
public:
    KeAtomicFlag(UCHAR value = 0) : mValue(value) {}
    KeAtomicFlag(const KeAtomicFlag& other) : mValue(other) {}
    KeAtomicFlag& operator=(UCHAR value) {
        __atomic_store_n(&mValue, value, __ATOMIC_RELEASE);
        return *this;
    }
    KeAtomicFlag& operator=(const KeAtomicFlag& other) { return *this = static_cast<UCHAR>(other); }
    operator UCHAR() const { return __atomic_load_n(&mValue, __ATOMIC_ACQUIRE); }

private:
    UCHAR mValue;
};

// Reference counts are plain: every list and reference of one device changes
// under that device's dispatch mutex, or on a single thread.
class KeRefObject : public KePoolObject {
public:
    KeRefObject() = default;
    KeRefObject(const KeRefObject&) = delete;
    KeRefObject& operator=(const KeRefObject&) = delete;
    virtual ~KeRefObject() = default;
    virtual bool isUnreferenced() const { return mReferenceCount <= 0; }

    void addRef() { ++mReferenceCount; }
    // Never deletes; the owner of the last reference decides.
    void release() { --mReferenceCount; }
    LONG referenceCount() const { return mReferenceCount; }

private:
    LONG mReferenceCount = 0;
};

// At most 64 members in insertion order, each holding one reference.
class KeRefList : public KeRefObject {
public:
    static constexpr int kCapacity = 64;

    ~KeRefList() override { clearAndDelete(); }

    bool add(KeRefObject* object);
    KeRefObject* remove(KeRefObject* object);
    void removeAndDelete(KeRefObject* object);
    bool contains(const KeRefObject* object) const;
    KeRefObject* get(int index) const;
    int count() const { return mCount; }
    void clear();
    void clearAndDelete();

private:
    int indexOf(const KeRefObject* object) const;

    int mCount = 0;
    KeRefObject* mItems[kCapacity] = {};
};
