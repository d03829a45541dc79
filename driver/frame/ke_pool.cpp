/*
 * Wraps the kernel pool routines so that callers get zeroed memory or null, never an exception.
 * The plain helpers use untagged memory, while KePoolBuffer pairs each tagged allocation with a
 * free under the same tag.
 */
#include "driver/frame/ke_pool.h"

#include <cstring>

void* poolAlloc(size_t size) { return ExAllocatePool(NonPagedPoolNx, size); }

void* poolAlloc(size_t size, int, int) { return poolAlloc(size); }

void poolFree(void* p, size_t) {
    if (p) ExFreePool(p);
}

void* poolAllocZeroed(size_t size) {
    if (size == 0) size = 1;
    void* p = poolAlloc(size);
    if (p) memset(p, 0, size);
    return p;
}

KePoolBuffer::KePoolBuffer(size_t size, ULONG tag) : mTag(tag) {
    mData = ExAllocatePoolWithTag(NonPagedPoolNx, size ? size : 1, tag);
    if (!mData) return;
    // Set only after the allocation succeeds, so a failed buffer reports size 0; a requested size
    // of 0 still yields a non-null one-byte block.
    mSize = size;
    memset(mData, 0, size);
}

KePoolBuffer& KePoolBuffer::operator=(KePoolBuffer&& other) noexcept {
    if (this == &other) return *this;
    // Must run before mTag is overwritten, since the old block is freed under its own tag.
    reset();
    mData = std::exchange(other.mData, nullptr);
    mSize = std::exchange(other.mSize, 0);
    mTag = std::exchange(other.mTag, 0);
    return *this;
}

void KePoolBuffer::reset() {
    if (mData) ExFreePoolWithTag(mData, mTag);
    mData = nullptr;
    mSize = 0;
}

void* pagedAlloc(size_t size) {
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) return nullptr;
    return ExAllocatePool(PagedPool, size);
}

char* wideToAnsiCopy(const WCHAR* text, USHORT* length, ULONG* size) {
    if (length) *length = 0;
    if (size) *size = 0;
    if (!text) return nullptr;
    size_t units = 0;
    while (text[units]) ++units;
    // Two bytes per UTF-16 unit, terminator included, leave room for double-byte code pages: "AB"
    // takes (2 + 1) * 2 = 6 bytes, and `length` then also receives 6, not 2.
    ULONG bytes = static_cast<ULONG>((units + 1) * sizeof(WCHAR));
    // MaximumLength is 16 bits wide: 32766 units need 65534 bytes and pass, 32767 need 65536 and
    // are refused.
    if (bytes > 0xFFFF) return nullptr;
    char* copy = static_cast<char*>(poolAllocZeroed(bytes));
    if (!copy) return nullptr;
    UNICODE_STRING source;
    RtlInitUnicodeString(&source, text);
    ANSI_STRING target;
    target.Buffer = copy;
    target.Length = 0;
    target.MaximumLength = static_cast<USHORT>(bytes);
    if (!NT_SUCCESS(RtlUnicodeStringToAnsiString(&target, &source, FALSE))) {
        poolFree(copy, bytes);
        return nullptr;
    }
    if (length) *length = target.MaximumLength;
    if (size) *size = bytes;
    return copy;
}
