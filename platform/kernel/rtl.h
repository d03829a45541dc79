// Run-time library routines of the kernel substitute: counted strings and the
// registry query and write routines.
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
// others to '?'.
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING target, PCUNICODE_STRING source, BOOLEAN allocate);
void RtlFreeUnicodeString(PUNICODE_STRING s);
// The system's upper-case mapping of one code unit (ASCII, Latin-1, Latin
// Extended-A, Greek, Cyrillic, full-width Latin); other units map to
// themselves. Case-insensitive comparisons here and in the registry use it.
WCHAR RtlUpcaseUnicodeChar(WCHAR c);
void RtlFreeAnsiString(PANSI_STRING s);
NTSTATUS RtlStringFromGUID(const GUID& guid, PUNICODE_STRING target);  // "{XXXXXXXX-XXXX-...}", allocated

// Registry value types.
constexpr ULONG REG_NONE = 0;
constexpr ULONG REG_SZ = 1;
constexpr ULONG REG_EXPAND_SZ = 2;
constexpr ULONG REG_BINARY = 3;
constexpr ULONG REG_DWORD = 4;
constexpr ULONG REG_MULTI_SZ = 7;
constexpr ULONG REG_QWORD = 11;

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

// Walks the table (ended by an entry with neither routine nor DIRECT flag
// nor name). The direct form writes only a 4-byte REG_DWORD into
// EntryContext; any other type or size is STATUS_OBJECT_TYPE_MISMATCH and
// writes nothing. The routine form calls the routine with the value, or with
// the default when the value is missing and the default type is not REG_NONE;
// a routine's failure ends the walk with its status. A missing key is
// STATUS_OBJECT_NAME_NOT_FOUND.
NTSTATUS RtlQueryRegistryValues(ULONG relativeTo, PCWSTR path, PRTL_QUERY_REGISTRY_TABLE table, PVOID context,
                                PVOID environment);
// Creates the path's last key when it is missing; its parent must exist.
NTSTATUS RtlWriteRegistryValue(ULONG relativeTo, PCWSTR path, PCWSTR valueName, ULONG valueType, PVOID valueData,
                               ULONG valueLength);
NTSTATUS RtlDeleteRegistryValue(ULONG relativeTo, PCWSTR path, PCWSTR valueName);
