// Counted-string routines of the kernel substitute. They run at any IRQL
// except where they allocate (paged pool, so PASSIVE_LEVEL or APC_LEVEL);
// they take no lock.
#include <algorithm>
#include <cstring>

#include "platform/kernel/ex.h"
#include "platform/kernel/rtl.h"

namespace {

constexpr ULONG kStringTag = 0x53727453;  // "StrS"
// Largest even byte count a USHORT can hold, so a length capped by it never splits a WCHAR.
constexpr size_t kMaxUnicodeBytes = 0xFFFE;

// Counts units up to the terminator. A null pointer counts as empty, which is how
// RtlAppendUnicodeToString turns a null source into an append of zero bytes.
size_t unitsOf(PCWSTR s) {
    size_t n = 0;
    if (s)
        while (s[n]) ++n;
    return n;
}

// The upper-case table: ranges whose units move by `delta`, for every unit
// (step 1) or every second unit starting at `first` (step 2).
struct UpcaseRange {
    WCHAR first;
    WCHAR last;
    int step;
    // Signed, because an upper-case form can lie above its lower-case one.
    int delta;
};
// The ranges must not overlap, since the first one that contains a unit decides the result. Gaps
// are deliberate: 0x00F7, the division sign, sits between two Latin-1 ranges and maps to itself.
constexpr UpcaseRange kUpcase[] = {
    {0x0061, 0x007A, 1, -0x20},   // a-z
    {0x00E0, 0x00F6, 1, -0x20},   // Latin-1 à-ö
    {0x00F8, 0x00FE, 1, -0x20},   // Latin-1 ø-þ
    {0x00FF, 0x00FF, 1, 0x79},    // ÿ -> Ÿ (U+0178)
    {0x0101, 0x012F, 2, -1},      // Latin Extended-A pairs
    {0x0133, 0x0137, 2, -1},
    {0x013A, 0x0148, 2, -1},
    {0x014B, 0x0177, 2, -1},
    {0x017A, 0x017E, 2, -1},
    {0x03AC, 0x03AC, 1, -0x26},   // Greek tonos
    {0x03AD, 0x03AF, 1, -0x25},
    {0x03B1, 0x03C1, 1, -0x20},   // Greek α-ρ
    {0x03C2, 0x03C2, 1, -0x1F},   // final sigma -> Σ
    {0x03C3, 0x03CB, 1, -0x20},   // Greek σ-ϋ
    {0x03CC, 0x03CC, 1, -0x40},
    {0x03CD, 0x03CE, 1, -0x3F},
    {0x0430, 0x044F, 1, -0x20},   // Cyrillic а-я
    {0x0450, 0x045F, 1, -0x50},   // Cyrillic ѐ-џ
    {0xFF41, 0xFF5A, 1, -0x20},   // full-width a-z
};

// The terminator is not counted in Length. A text that fills the buffer stays unterminated, so
// readers must go by Length.
void terminateIfRoom(PUNICODE_STRING s) {
    if (s->Buffer && s->Length + sizeof(WCHAR) <= s->MaximumLength) s->Buffer[s->Length / sizeof(WCHAR)] = 0;
}

// Shared tail of both append routines. The target is checked before the empty case, so a malformed
// target fails even when there is nothing to append.
NTSTATUS appendUnits(PUNICODE_STRING target, const WCHAR* units, size_t bytes) {
    if (!target || target->Length > target->MaximumLength || (target->MaximumLength && !target->Buffer))
        return STATUS_INVALID_PARAMETER;
    if (bytes == 0) return STATUS_SUCCESS;
    // The sum is formed in size_t and cannot wrap at 16 bits. Passing this test also proves that
    // the new Length fits a USHORT.
    if (size_t(target->Length) + bytes > target->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
    // memmove rather than memcpy, because the source may lie in the target's own buffer, as when a
    // string is appended to itself.
    memmove(reinterpret_cast<char*>(target->Buffer) + target->Length, units, bytes);
    target->Length = static_cast<USHORT>(target->Length + bytes);
    terminateIfRoom(target);
    return STATUS_SUCCESS;
}

// A null Buffer is acceptable as long as Length is 0.
bool validCounted(PCUNICODE_STRING s) { return s && (s->Length == 0 || s->Buffer); }

}  // namespace

WCHAR RtlUpcaseUnicodeChar(WCHAR c) {
    // Shortcut that relies on the table starting at 0x61; a range added below that would never be
    // reached.
    if (c < 0x61) return c;
    for (const auto& r : kUpcase) {
        if (c < r.first || c > r.last) continue;
        // In a step 2 range the units between the lower-case ones are already upper case. 0x0103
        // is 2 past 0x0101 and becomes 0x0102, while 0x0102 is 1 past it and is returned as it is.
        if ((c - r.first) % r.step) return c;
        return static_cast<WCHAR>(c + r.delta);
    }
    return c;
}

void RtlInitUnicodeString(PUNICODE_STRING target, PCWSTR source) {
    if (!target) return;
    // The text is not copied: the string points at the caller's buffer, which must outlive it.
    target->Buffer = const_cast<PWCH>(source);
    if (!source) {
        target->Length = target->MaximumLength = 0;
        return;
    }
    size_t bytes = unitsOf(source) * sizeof(WCHAR);
    // Leaves room for the terminator in MaximumLength: Length stops at 0xFFFC, so MaximumLength is
    // at most 0xFFFE. Longer text is cut without notice.
    if (bytes > kMaxUnicodeBytes - sizeof(WCHAR)) bytes = kMaxUnicodeBytes - sizeof(WCHAR);
    target->Length = static_cast<USHORT>(bytes);
    target->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
}

void RtlInitAnsiString(PANSI_STRING target, PCSTR source) {
    if (!target) return;
    target->Buffer = const_cast<PSTR>(source);
    if (!source) {
        target->Length = target->MaximumLength = 0;
        return;
    }
    size_t n = strlen(source);
    // Keeps n + 1 within a USHORT.
    if (n > 0xFFFE) n = 0xFFFE;
    target->Length = static_cast<USHORT>(n);
    target->MaximumLength = static_cast<USHORT>(n + 1);
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING target, PCWSTR source) {
    return appendUnits(target, source, unitsOf(source) * sizeof(WCHAR));
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING target, PCUNICODE_STRING source) {
    if (!validCounted(source)) return STATUS_INVALID_PARAMETER;
    // Drops the odd byte of a malformed Length, so 5 bytes append as 4.
    return appendUnits(target, source->Buffer, source->Length & ~1u);
}

// Gives no sign of truncation; a caller that cares must compare the lengths itself.
void RtlCopyUnicodeString(PUNICODE_STRING target, PCUNICODE_STRING source) {
    if (!target || (target->MaximumLength && !target->Buffer)) return;
    if (!validCounted(source)) {
        target->Length = 0;
        return;
    }
    // Copies whole units only: a 10-byte source and a MaximumLength of 7 give 6 bytes, and then no
    // terminator fits.
    size_t n = std::min<size_t>(source->Length, target->MaximumLength) & ~size_t{1};
    if (n) memmove(target->Buffer, source->Buffer, n);
    target->Length = static_cast<USHORT>(n);
    terminateIfRoom(target);
}

// Orders by code unit value, not by any language's rules. Null or malformed strings compare as
// empty, and when one text is a prefix of the other the shorter sorts first.
LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive) {
    size_t la = validCounted(a) ? a->Length / 2 : 0, lb = validCounted(b) ? b->Length / 2 : 0;
    size_t n = std::min(la, lb);
    for (size_t i = 0; i < n; ++i) {
        WCHAR x = a->Buffer[i], y = b->Buffer[i];
        if (caseInsensitive) {
            x = RtlUpcaseUnicodeChar(x);
            y = RtlUpcaseUnicodeChar(y);
        }
        if (x != y) return static_cast<LONG>(x) - static_cast<LONG>(y);
    }
    return static_cast<LONG>(la) - static_cast<LONG>(lb);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive) {
    size_t la = validCounted(a) ? a->Length / 2 : 0, lb = validCounted(b) ? b->Length / 2 : 0;
    // Upper-casing maps one unit to one unit, so texts of different length cannot be equal and
    // need no scan.
    return la == lb && RtlCompareUnicodeString(a, b, caseInsensitive) == 0;
}

NTSTATUS RtlIntegerToUnicodeString(ULONG value, ULONG base, PUNICODE_STRING target) {
    if (base == 0) base = 10;
    if (base != 2 && base != 8 && base != 10 && base != 16) return STATUS_INVALID_PARAMETER;
    if (!target || (target->MaximumLength && !target->Buffer)) return STATUS_INVALID_PARAMETER;
    // Base 2 is the longest case, with 32 digits for a 32-bit value.
    WCHAR digits[33];
    size_t n = 0;
    // Digits come out lowest first, and the loop runs at least once so that 0 yields "0". For 26
    // in base 16 it stores 'A', then '1', and the copy below reverses them to "1A".
    do {
        ULONG d = value % base;
        digits[n++] = static_cast<WCHAR>(d < 10 ? u'0' + d : u'A' + d - 10);
        value /= base;
    } while (value);
    // The digits and a terminator must fit, as on the system.
    if ((n + 1) * sizeof(WCHAR) > target->MaximumLength) return STATUS_BUFFER_OVERFLOW;
    for (size_t i = 0; i < n; ++i) target->Buffer[i] = digits[n - 1 - i];
    target->Buffer[n] = 0;
    target->Length = static_cast<USHORT>(n * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING target, PCUNICODE_STRING source, BOOLEAN allocate) {
    if (!target || !validCounted(source)) return STATUS_INVALID_PARAMETER;
    size_t units = source->Length / sizeof(WCHAR);
    NTSTATUS status = STATUS_SUCCESS;
    if (allocate) {
        if (units + 1 > 0xFFFF) return STATUS_INVALID_PARAMETER_2;
        auto* buffer = static_cast<PSTR>(ExAllocatePoolWithTag(PagedPool, units + 1, kStringTag));
        if (!buffer) return STATUS_NO_MEMORY;
        // The previous Buffer is overwritten, not freed.
        target->Buffer = buffer;
        target->MaximumLength = static_cast<USHORT>(units + 1);
    } else {
        if (target->MaximumLength && !target->Buffer) return STATUS_INVALID_PARAMETER;
        // The system converts what fits ahead of the terminator and says so.
        if (units >= target->MaximumLength) {
            // Without this exit the subtraction below would go under zero, and there is no byte
            // for a terminator.
            if (target->MaximumLength == 0) return STATUS_BUFFER_OVERFLOW;
            units = target->MaximumLength - 1u;
            status = STATUS_BUFFER_OVERFLOW;
        }
    }
    for (size_t i = 0; i < units; ++i) {
        WCHAR c = source->Buffer[i];
        // Works unit by unit, so a surrogate pair becomes two question marks.
        target->Buffer[i] = c < 0x100 ? static_cast<char>(c) : '?';
    }
    target->Buffer[units] = 0;
    target->Length = static_cast<USHORT>(units);
    return status;
}

// Only for buffers that came from pool. A string set up by RtlInitUnicodeString points at the
// caller's text and must not be passed here. Clearing the fields makes a second call on the same
// string harmless.
void RtlFreeUnicodeString(PUNICODE_STRING s) {
    if (!s) return;
    if (s->Buffer) ExFreePool(s->Buffer);
    s->Buffer = nullptr;
    s->Length = s->MaximumLength = 0;
}

void RtlFreeAnsiString(PANSI_STRING s) {
    if (!s) return;
    if (s->Buffer) ExFreePool(s->Buffer);
    s->Buffer = nullptr;
    s->Length = s->MaximumLength = 0;
}

NTSTATUS RtlStringFromGUID(const GUID& guid, PUNICODE_STRING target) {
    if (!target) return STATUS_INVALID_PARAMETER;
    // 32 hex digits, 4 hyphens and 2 braces.
    constexpr size_t kUnits = 38;  // {8-4-4-4-12}
    auto* buffer = static_cast<PWCH>(ExAllocatePoolWithTag(PagedPool, (kUnits + 1) * sizeof(WCHAR), kStringTag));
    // The target is still untouched at this point, so a failed allocation leaves it as it was.
    if (!buffer) return STATUS_NO_MEMORY;
    guidText(guid, buffer);
    target->Buffer = buffer;
    target->Length = static_cast<USHORT>(kUnits * sizeof(WCHAR));
    target->MaximumLength = static_cast<USHORT>((kUnits + 1) * sizeof(WCHAR));
    return STATUS_SUCCESS;
}
