// A counted UTF-16 string whose buffer it owns (non-paged pool), used to
// build registry paths and value names. The buffer is zeroed when allocated
// and on every assign, so the text is always terminated while it is shorter
// than the capacity.
#pragma once

#include "platform/kernel/wdm.h"

class KeUnicodeString {
public:
    // A zeroed buffer of 2n + 8 bytes (at most 65,535), length 0; on failure
    // capacity 0 and no buffer.
    void allocate(size_t characters);
    void free();
    // Append when both the buffer and the text are present; an append that
    // does not fit with its terminator leaves the string as it was.
    void append(const WCHAR* text);
    void appendString(const UNICODE_STRING* text);
    void assign(const WCHAR* text);
    void assignDecimal(ULONG value);
    void assignHex(ULONG value);  // upper-case digits, no leading zeros, no prefix

    const WCHAR* buffer() const { return mString.Buffer; }
    USHORT length() const { return mString.Length; }
    USHORT capacity() const { return mString.MaximumLength; }
    UNICODE_STRING* unicode() { return &mString; }

private:
    void clearBuffer();
    UNICODE_STRING mString{0, 0, nullptr};
};
