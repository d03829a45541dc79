/*
 * Keeps referenced objects in a packed array, where each entry accounts for one reference. Plain
 * removal and clearing only drop references; the AndDelete forms also destroy objects that end up
 * unreferenced.
 */
#include "driver/frame/ke_ref.h"

// Duplicates are accepted, and each entry takes its own reference.
bool KeRefList::add(KeRefObject* object) {
    if (!object || mCount >= kCapacity) return false;
    object->addRef();
    mItems[mCount++] = object;
    return true;
}

int KeRefList::indexOf(const KeRefObject* object) const {
    for (int i = 0; i < mCount; ++i)
        if (mItems[i] == object) return i;
    return -1;
}

KeRefObject* KeRefList::remove(KeRefObject* object) {
    if (!object) return nullptr;
    int i = indexOf(object);
    if (i < 0) return nullptr;
    object->release();
    // Closes the gap to keep the order: removing B from A, B, C leaves A, C and a null third slot.
    // With duplicates only the first match goes.
    for (; i + 1 < mCount; ++i) mItems[i] = mItems[i + 1];
    mItems[--mCount] = nullptr;
    return object;
}

void KeRefList::removeAndDelete(KeRefObject* object) {
    KeRefObject* removed = remove(object);
    if (removed && removed->isUnreferenced()) delete removed;
}

bool KeRefList::contains(const KeRefObject* object) const { return object && indexOf(object) >= 0; }

KeRefObject* KeRefList::get(int index) const {
    if (index < 0 || index >= mCount) return nullptr;
    return mItems[index];
}

void KeRefList::clear() {
    for (int i = 0; i < mCount; ++i) mItems[i]->release();
    for (auto& item : mItems) item = nullptr;
    mCount = 0;
}

void KeRefList::clearAndDelete() {
    for (int i = 0; i < mCount; ++i) {
        KeRefObject* item = mItems[i];
        item->release();
        // An object listed twice survives its first entry and is deleted at the second, provided
        // nothing else holds it.
        if (item->isUnreferenced()) delete item;
    }
    for (auto& item : mItems) item = nullptr;
    mCount = 0;
}
