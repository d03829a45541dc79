// The base of the library's reference-counted objects (strings,
// collections, the device classes). Counts are plain integers: a shared
// object's count changes under the lock of the structure that owns it, or on
// its one owning thread.
#pragma once

#include <cstdint>

class RKObject {
public:
    RKObject() = default;
    RKObject(const RKObject&) : mCount(0) {}  // a copy starts without references
    RKObject& operator=(const RKObject&) { return *this; }

    // Slot 0: ordering against another object; the base has none (0).
    virtual int compare(const RKObject* other) const;
    // Slot 1: no class overrides it.
    virtual void hook(int, int);
    // Slot 2.
    virtual ~RKObject() = default;
    // Slot 3: whether the object answers to `key`; RKCollection::indexOfKey
    // asks it. The base answers to every key.
    virtual bool matches(const void* key) const;

    void addRef() { ++mCount; }
    // Drops one reference; the last one deletes the object.
    void release();
    int32_t referenceCount() const { return mCount; }

private:
    int32_t mCount = 0;
};
