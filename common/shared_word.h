// Words of memory that another process may change while we run (shared
// rings and client blocks) are read and written through atomic references:
// the layout stays a plain struct, and every value is read exactly once into
// a local before it is checked and used.
#pragma once

#include <atomic>

template <class T>
T sharedLoad(const T& field, std::memory_order order = std::memory_order_relaxed) {
    return std::atomic_ref<T>(const_cast<T&>(field)).load(order);
}

template <class T>
void sharedStore(T& field, T value, std::memory_order order = std::memory_order_relaxed) {
    std::atomic_ref<T>(field).store(value, order);
}
