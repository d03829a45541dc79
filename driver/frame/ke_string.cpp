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

// The digits come from the run-time library, which also terminates them;
// a value that does not fit leaves the string empty.
void KeUnicodeString::assignDecimal(ULONG value) {
    clearBuffer();
    if (mString.Buffer) RtlIntegerToUnicodeString(value, 10, &mString);
}

void KeUnicodeString::assignHex(ULONG value) {
    clearBuffer();
    if (mString.Buffer) RtlIntegerToUnicodeString(value, 16, &mString);
}
