// A growable array of reference-counted objects in insertion order. The
// collection holds one reference on each item: add takes it, remove,
// removeAll and the destructor give it back. Not for concurrent use.
#pragma once

#include <cstdint>

#include "asio/rk_object.h"

class RKCollection : public RKObject {
public:
    RKCollection();
    ~RKCollection() override;
    RKCollection(const RKCollection&) = delete;
    RKCollection& operator=(const RKCollection&) = delete;

    virtual int32_t count() const;              // slot 4
    virtual void ignore(void*);                 // slot 5: takes a pointer, does nothing
    virtual bool add(RKObject* item);           // slot 6: false for null or beyond the limit
    virtual void remove(RKObject* item);        // slot 7
    virtual void removeAll();                   // slot 8
    virtual int32_t indexOfKey(const void* key) const;    // slot 9
    virtual RKObject* findByKey(const void* key) const;   // slot 10
    virtual bool contains(const RKObject* item) const;    // slot 11
    virtual int32_t indexOf(const RKObject* item) const;  // slot 12

    // The item, or null for an index outside [0, count).
    RKObject* at(int32_t index) const;
    // Replaces the array by a zeroed one of n slots (n not above the
    // capacity: capacity + 5); false when it cannot be allocated.
    bool grow(int32_t n);
    int32_t capacity() const { return mCapacity; }

    static constexpr int32_t kInitialCapacity = 5;
    // No doubling from here: a collection holds at most 40,960 items.
    static constexpr int32_t kCapacityLimit = 32767;

private:
    int32_t mCapacity = 0;
    int32_t mCount = 0;
    RKObject** mItems = nullptr;
};
