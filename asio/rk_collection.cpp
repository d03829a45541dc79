/*
 * Items sit packed at the front of a heap array, so each lookup is a linear scan of the first
 * mCount slots and a removal moves the later items down by one index. Lookups by key and by
 * pointer both end in an index, with -1 for no match, which at turns into null. A failed
 * allocation leaves the array as it was and makes add return false.
 */
#include "asio/rk_collection.h"

#include <climits>
#include <cstring>
#include <new>

RKCollection::RKCollection() {
    mItems = new (std::nothrow) RKObject*[kInitialCapacity]();
    mCapacity = mItems ? kInitialCapacity : 0;
}

RKCollection::~RKCollection() {
    removeAll();
    delete[] mItems;
}

int32_t RKCollection::count() const { return mCount; }

void RKCollection::ignore(void*) {}

bool RKCollection::grow(int32_t n) {
    // After a failed first allocation the capacity is 0 and doubling gives 0 again; here it
    // becomes 5, so a later add can still succeed.
    if (n == 0 || n <= mCapacity) n = mCapacity + 5;
    auto* items = new (std::nothrow) RKObject*[static_cast<size_t>(n)]();
    if (!items) return false;
    if (mCount) memcpy(items, mItems, sizeof(RKObject*) * static_cast<size_t>(mCount));
    delete[] mItems;
    mItems = items;
    mCapacity = n;
    return true;
}

bool RKCollection::add(RKObject* item) {
    if (!item) return false;
    if (mCount == mCapacity) {
        if (mCapacity >= kCapacityLimit) return false;
        // Capacities run 5, 10, 20 and on to 20480 and 40960; the last is past the limit, so the
        // next growth is refused.
        int32_t doubled = mCapacity > INT32_MAX / 2 ? kCapacityLimit : 2 * mCapacity;
        if (!grow(doubled)) return false;
    }
    mItems[mCount++] = item;
    item->addRef();
    return true;
}

void RKCollection::remove(RKObject* item) {
    int32_t i = indexOf(item);
    if (i < 0) return;
    memmove(mItems + i, mItems + i + 1, sizeof(RKObject*) * static_cast<size_t>(mCount - i - 1));
    mItems[--mCount] = nullptr;
    // Released last, when the item is out of the array, because this may delete it.
    item->release();
}

void RKCollection::removeAll() {
    // Cleared first: a released item's destructor may look at the collection.
    int32_t n = mCount;
    RKObject** items = mItems;
    mCount = 0;
    for (int32_t i = 0; i < n; ++i) {
        RKObject* item = items[i];
        items[i] = nullptr;
        if (item) item->release();
    }
    if (items && mCapacity) memset(items, 0, sizeof(RKObject*) * static_cast<size_t>(mCapacity));
}

int32_t RKCollection::indexOfKey(const void* key) const {
    if (!key) return -1;
    for (int32_t i = 0; i < mCount; ++i)
        if (mItems[i] && mItems[i]->matches(key)) return i;
    return -1;
}

RKObject* RKCollection::findByKey(const void* key) const { return at(indexOfKey(key)); }

bool RKCollection::contains(const RKObject* item) const { return indexOf(item) >= 0; }

int32_t RKCollection::indexOf(const RKObject* item) const {
    if (!item) return -1;
    for (int32_t i = 0; i < mCount; ++i)
        if (mItems[i] == item) return i;
    return -1;
}

RKObject* RKCollection::at(int32_t index) const {
    if (index < 0 || index >= mCount) return nullptr;
    return mItems[index];
}
