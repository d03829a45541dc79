// Run-time library routines of the kernel substitute: counted strings and the
// registry query and write routines.
//
// The append routines answer STATUS_BUFFER_TOO_SMALL and leave the target as
// it was when the text does not fit; they, RtlCopyUnicodeString and
// RtlIntegerToUnicodeString write a terminator when there is room after the
// text. RtlIntegerToUnicodeString takes base 0 (10), 2, 8, 10 or 16
// (upper-case digits) and needs room for the digits and a terminator
// (STATUS_BUFFER_OVERFLOW otherwise, target unchanged).
#pragma once

#include "platform/kernel/nt.h"

// Strings. Buffers that the routines allocate come from pool and are freed
// with RtlFreeUnicodeString / RtlFreeAnsiString.
void RtlInitUnicodeString(PUNICODE_STRING target, PCWSTR source);
void RtlInitAnsiString(PANSI_STRING target, PCSTR source);
NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING target, PCWSTR source);
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING target, PCUNICODE_STRING source);
void RtlCopyUnicodeString(PUNICODE_STRING target, PCUNICODE_STRING source);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive);
LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN caseInsensitive);
NTSTATUS RtlIntegerToUnicodeString(ULONG value, ULONG base, PUNICODE_STRING target);
// The system's ANSI conversion: code units below 0x100 map to themselves,
// others to '?'. With allocate the buffer (length + 1 bytes) comes from paged
// pool. Without it, a target whose MaximumLength cannot hold the text and its
// terminator receives what fits ahead of the terminator and the answer is
// STATUS_BUFFER_OVERFLOW; the terminator is always written when
// MaximumLength is not 0.
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING target, PCUNICODE_STRING source, BOOLEAN allocate);
void RtlFreeUnicodeString(PUNICODE_STRING s);
void RtlFreeAnsiString(PANSI_STRING s);
NTSTATUS RtlStringFromGUID(const GUID& guid, PUNICODE_STRING target);  // "{XXXXXXXX-XXXX-...}", allocated
// The system's upper-case mapping of one code unit (ASCII, Latin-1, Latin
// Extended-A, Greek, Cyrillic, full-width Latin); other units map to
// themselves. Case-insensitive comparisons here and in the registry use it.
WCHAR RtlUpcaseUnicodeChar(WCHAR c);

// RtlQueryRegistryValues and RtlWriteRegistryValue.
constexpr ULONG RTL_REGISTRY_ABSOLUTE = 0;
constexpr ULONG RTL_REGISTRY_SERVICES = 1;
constexpr ULONG RTL_REGISTRY_CONTROL = 2;
constexpr ULONG RTL_REGISTRY_HANDLE = 0x40000000;
constexpr ULONG RTL_REGISTRY_OPTIONAL = 0x80000000;

constexpr ULONG RTL_QUERY_REGISTRY_SUBKEY = 0x00000001;
constexpr ULONG RTL_QUERY_REGISTRY_TOPKEY = 0x00000002;
constexpr ULONG RTL_QUERY_REGISTRY_REQUIRED = 0x00000004;
constexpr ULONG RTL_QUERY_REGISTRY_NOVALUE = 0x00000008;
constexpr ULONG RTL_QUERY_REGISTRY_NOEXPAND = 0x00000010;
constexpr ULONG RTL_QUERY_REGISTRY_DIRECT = 0x00000020;
constexpr ULONG RTL_QUERY_REGISTRY_DELETE = 0x00000040;
constexpr ULONG RTL_QUERY_REGISTRY_TYPECHECK = 0x00000100;

using PRTL_QUERY_REGISTRY_ROUTINE = NTSTATUS (*)(PWSTR valueName, ULONG valueType, PVOID valueData,
                                                 ULONG valueLength, PVOID context, PVOID entryContext);

struct RTL_QUERY_REGISTRY_TABLE {
    PRTL_QUERY_REGISTRY_ROUTINE QueryRoutine;
    ULONG Flags;
    PWSTR Name;
    PVOID EntryContext;
    ULONG DefaultType;
    PVOID DefaultData;
    ULONG DefaultLength;
};
using PRTL_QUERY_REGISTRY_TABLE = RTL_QUERY_REGISTRY_TABLE*;

// Walks the table (ended by an entry with neither routine nor name nor a
// DIRECT, SUBKEY or TOPKEY flag). PASSIVE_LEVEL only (a bug check
// above it). relativeTo is RTL_REGISTRY_ABSOLUTE (path is
// \REGISTRY\...), SERVICES or CONTROL (path below CurrentControlSet\Services
// or \Control), or RTL_REGISTRY_HANDLE (path is an open key handle), each
// optionally with RTL_REGISTRY_OPTIONAL: a missing key is then success with
// nothing read. A missing key is STATUS_OBJECT_NAME_NOT_FOUND otherwise.
//
// The direct form writes only a 4-byte REG_DWORD into EntryContext; any other
// type or size is STATUS_OBJECT_TYPE_MISMATCH and writes nothing. For a
// missing value it copies the default when DefaultType is REG_DWORD with
// DefaultLength 4, else leaves the destination (REQUIRED then fails with
// STATUS_OBJECT_NAME_NOT_FOUND).
//
// The routine form calls the routine with the value, or with the default
// when the value is missing and the default type is not REG_NONE (a null
// DefaultData arrives as data null, length 0; a zero DefaultLength of a
// string type means the terminated text). Without NOEXPAND a REG_MULTI_SZ
// arrives one string at a time as REG_SZ, a REG_EXPAND_SZ as REG_SZ. A null
// Name calls the routine for every value of the key (NOVALUE: once with
// nulls when there is none). A routine's failure ends the walk with its
// status.
//
// SUBKEY switches to the key Name below the path (not below the previous
// sub-key) for the following entries, TOPKEY back to the path's key; with a
// routine such an entry also reads every value of its key. DELETE removes
// the named value after it was read. The environment argument is not used.
NTSTATUS RtlQueryRegistryValues(ULONG relativeTo, PCWSTR path, PRTL_QUERY_REGISTRY_TABLE table, PVOID context,
                                PVOID environment);
// Creates the path's last key when it is missing; its parent must exist
// (STATUS_OBJECT_NAME_NOT_FOUND otherwise). A null value name is the key's
// unnamed value.
NTSTATUS RtlWriteRegistryValue(ULONG relativeTo, PCWSTR path, PCWSTR valueName, ULONG valueType, PVOID valueData,
                               ULONG valueLength);
NTSTATUS RtlDeleteRegistryValue(ULONG relativeTo, PCWSTR path, PCWSTR valueName);
