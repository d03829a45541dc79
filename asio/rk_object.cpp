/*
 * Supplies neutral defaults and deletes an object with its last reference.
 */
#include "asio/rk_object.h"

int RKObject::compare(const RKObject*) const { return 0; }

void RKObject::hook(int, int) {}

bool RKObject::matches(const void*) const { return true; }

void RKObject::release() {
    if (--mCount == 0) delete this;
}
