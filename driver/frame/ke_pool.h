// Pool helpers of the driver: untagged non-paged allocations, zeroed object
// memory and the ANSI copy of a UTF-16 text.
#pragma once

#include <new>
#include <utility>

#include "platform/kernel/wdm.h"

// Non-paged memory, or null.
void* poolAlloc(size_t size);
void* poolAlloc(size_t size, int unused1, int unused2);
// Frees; a null pointer is ignored.
void poolFree(void* p, size_t size);
// Non-paged memory filled with zeros; a size of 0 is taken as 1.
void* poolAllocZeroed(size_t size);
// Paged memory below DISPATCH_LEVEL, else null.
void* pagedAlloc(size_t size);
// A newly allocated, zeroed 8-bit copy of a zero-terminated UTF-16 text, or
// null. `size` receives the allocation size, `length` the converted string's
// capacity; both are 0 on failure.
char* wideToAnsiCopy(const WCHAR* text, USHORT* length, ULONG* size);

// A pool tag from its four characters as a pool dump shows them ("QBmx").
constexpr ULONG poolTag(const char (&text)[5]) {
    return static_cast<ULONG>(static_cast<unsigned char>(text[0])) |
           static_cast<ULONG>(static_cast<unsigned char>(text[1])) << 8 |
           static_cast<ULONG>(static_cast<unsigned char>(text[2])) << 16 |
           static_cast<ULONG>(static_cast<unsigned char>(text[3])) << 24;
}

// An owned, zeroed non-paged pool buffer that remembers its size and tag and
// gives itself back when it goes; move-only. Empty when the allocation
// failed. Whoever holds it owns it; it holds no lock.
class KePoolBuffer {
public:
    KePoolBuffer() = default;
    KePoolBuffer(size_t size, ULONG tag);
    ~KePoolBuffer() { reset(); }
    KePoolBuffer(KePoolBuffer&& other) noexcept { *this = std::move(other); }
    KePoolBuffer& operator=(KePoolBuffer&& other) noexcept;
    KePoolBuffer(const KePoolBuffer&) = delete;
    KePoolBuffer& operator=(const KePoolBuffer&) = delete;

    // Frees the buffer (tag checked) and leaves this empty.
    void reset();
    explicit operator bool() const { return mData != nullptr; }
    void* get() const { return mData; }
    template <class T>
    T* as() const {
        return static_cast<T*>(mData);
    }
    size_t size() const { return mSize; }
    ULONG tag() const { return mTag; }

private:
    void* mData = nullptr;
    size_t mSize = 0;
    ULONG mTag = 0;
};

// Driver objects are created in zeroed non-paged pool: `new` on a class that
// derives from this takes its memory from poolAllocZeroed, and `delete` gives
// it back.
struct KePoolObject {
    static void* operator new(size_t size) noexcept { return poolAllocZeroed(size); }
    static void operator delete(void* p) noexcept { poolFree(p, 0); }
    static void operator delete(void* p, size_t size) noexcept { poolFree(p, size); }
};
