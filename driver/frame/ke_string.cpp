#include "driver/frame/ke_string.h"

#include "driver/frame/ke_pool.h"

void KeUnicodeString::allocate(size_t characters) {
    size_t bytes = characters * 2 + 8;
    if (bytes > 65535) bytes = 65535;
    mString.Length = 0;
    mString.Buffer = static_cast<WCHAR*>(poolAllocZeroed(bytes));
    mString.MaximumLength = mString.Buffer ? static_cast<USHORT>(bytes) : 0;
}

void KeUnicodeString::free() {
    poolFree(mString.Buffer, mString.MaximumLength);
    mString.Buffer = nullptr;
    mString.Length = 0;
    mString.MaximumLength = 0;
}

// An append fits only when the terminator still fits after it: the text is
// handed on as a zero-terminated string (registry paths).
void KeUnicodeString::append(const WCHAR* text) {
    if (!mString.Buffer || !text) return;
    size_t units = 0;
    while (text[units]) ++units;
    if (mString.Length + (units + 1) * sizeof(WCHAR) > mString.MaximumLength) return;
    RtlAppendUnicodeToString(&mString, text);
}

void KeUnicodeString::appendString(const UNICODE_STRING* text) {
    if (!mString.Buffer || !text || !text->Buffer) return;
    if (mString.Length + text->Length + sizeof(WCHAR) > mString.MaximumLength) return;
    RtlAppendUnicodeStringToString(&mString, text);
}

void KeUnicodeString::clearBuffer() {
    if (mString.Buffer) memset(mString.Buffer, 0, mString.MaximumLength);
    mString.Length = 0;
}

void KeUnicodeString::assign(const WCHAR* text) {
    clearBuffer();
    append(text);
}

namespace {
void digits(ULONG value, ULONG base, WCHAR* out) {
    WCHAR tmp[16];
    int n = 0;
    do {
        ULONG d = value % base;
        tmp[n++] = static_cast<WCHAR>(d < 10 ? u'0' + d : u'A' + d - 10);
        value /= base;
    } while (value);
    for (int i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
    out[n] = 0;
}
}  // namespace

void KeUnicodeString::assignDecimal(ULONG value) {
    WCHAR text[16];
    digits(value, 10, text);
    assign(text);
}

void KeUnicodeString::assignHex(ULONG value) {
    WCHAR text[16];
    digits(value, 16, text);
    assign(text);
}
