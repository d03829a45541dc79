// Registry key routines of the kernel substitute.
#pragma once

#include <cstddef>

#include "platform/kernel/nt.h"
#include "platform/kernel/ob.h"

// The object type of key handles, for ObReferenceObjectByHandle.
extern POBJECT_TYPE* CmKeyObjectType;

constexpr NTSTATUS STATUS_CHILD_MUST_BE_VOLATILE = static_cast<NTSTATUS>(0xC0000181u);

enum KEY_INFORMATION_CLASS { KeyBasicInformation = 0, KeyNodeInformation = 1, KeyFullInformation = 2 };
enum KEY_VALUE_INFORMATION_CLASS {
    KeyValueBasicInformation = 0,
    KeyValueFullInformation = 1,
    KeyValuePartialInformation = 2,
};

struct KEY_BASIC_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG NameLength;  // bytes
    WCHAR Name[1];
};

// Class text follows the name at ClassOffset.
struct KEY_NODE_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG ClassOffset;
    ULONG ClassLength;  // bytes
    ULONG NameLength;   // bytes
    WCHAR Name[1];
};

struct KEY_FULL_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG ClassOffset;
    ULONG ClassLength;
    ULONG SubKeys;
    ULONG MaxNameLen;
    ULONG MaxClassLen;
    ULONG Values;
    ULONG MaxValueNameLen;
    ULONG MaxValueDataLen;
    WCHAR Class[1];
};

struct KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];
};

struct KEY_VALUE_BASIC_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG NameLength;
    WCHAR Name[1];
};

// Data starts at DataOffset, after the name, 8-byte aligned.
struct KEY_VALUE_FULL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataOffset;
    ULONG DataLength;
    ULONG NameLength;
    WCHAR Name[1];
};

static_assert(offsetof(KEY_BASIC_INFORMATION, NameLength) == 12 && offsetof(KEY_BASIC_INFORMATION, Name) == 16);
static_assert(offsetof(KEY_NODE_INFORMATION, NameLength) == 20 && offsetof(KEY_NODE_INFORMATION, Name) == 24);
static_assert(offsetof(KEY_FULL_INFORMATION, SubKeys) == 20 && offsetof(KEY_FULL_INFORMATION, Class) == 44);
static_assert(offsetof(KEY_VALUE_BASIC_INFORMATION, Name) == 12);
static_assert(offsetof(KEY_VALUE_PARTIAL_INFORMATION, DataLength) == 8 &&
              offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data) == 12);
static_assert(offsetof(KEY_VALUE_FULL_INFORMATION, NameLength) == 16 && offsetof(KEY_VALUE_FULL_INFORMATION, Name) == 20);

constexpr ULONG REG_OPTION_NON_VOLATILE = 0;
constexpr ULONG REG_OPTION_VOLATILE = 1;
constexpr ULONG REG_OPTION_CREATE_LINK = 2;
constexpr ULONG REG_OPTION_BACKUP_RESTORE = 4;
constexpr ULONG REG_OPTION_OPEN_LINK = 8;

// Every routine here runs at PASSIVE_LEVEL only: above it, a bug check. Each operation checks the handle's granted access
// (query and value enumeration KEY_QUERY_VALUE, set and delete value
// KEY_SET_VALUE, key enumeration KEY_ENUMERATE_SUB_KEYS, creating a sub-key
// relative to a handle KEY_CREATE_SUB_KEY, ZwDeleteKey DELETE): otherwise
// STATUS_ACCESS_DENIED. Generic rights map to KEY_READ, KEY_WRITE and
// KEY_ALL_ACCESS.
//
// Paths are absolute (\REGISTRY\Machine\...) or relative to RootDirectory (an
// empty name opens RootDirectory's key again); names compare
// case-insensitively. A doubled or trailing backslash, a relative name without
// RootDirectory or an absolute one with it is STATUS_OBJECT_NAME_INVALID.
// OBJ_KERNEL_HANDLE puts the handle into the system table.
NTSTATUS ZwOpenKey(PHANDLE key, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes);
NTSTATUS ZwCreateKey(PHANDLE key, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, ULONG titleIndex,
                     PUNICODE_STRING keyClass, ULONG options, PULONG disposition);
// KeyBasicInformation: a buffer shorter than the fixed part is
// STATUS_BUFFER_TOO_SMALL, one that cuts the name STATUS_BUFFER_OVERFLOW (the
// fixed part and what fits of the name are written), an index past the last
// sub-key STATUS_NO_MORE_ENTRIES; ResultLength receives the full size.
NTSTATUS ZwEnumerateKey(HANDLE key, ULONG index, KEY_INFORMATION_CLASS cls, PVOID info, ULONG length,
                        PULONG resultLength);
// The same size answers for every class, for keys and values: Length below
// the fixed part is STATUS_BUFFER_TOO_SMALL (nothing written), one that cuts
// the variable part STATUS_BUFFER_OVERFLOW with the fixed part written (and,
// for the basic classes and the full value class, what fits of the name).
NTSTATUS ZwQueryKey(HANDLE key, KEY_INFORMATION_CLASS cls, PVOID info, ULONG length, PULONG resultLength);
NTSTATUS ZwEnumerateValueKey(HANDLE key, ULONG index, KEY_VALUE_INFORMATION_CLASS cls, PVOID info, ULONG length,
                             PULONG resultLength);
// Fails with STATUS_CANNOT_DELETE while the key has sub-keys. The handle stays
// open and must still be closed; other operations on it answer
// STATUS_KEY_DELETED.
NTSTATUS ZwDeleteKey(HANDLE key);
NTSTATUS ZwQueryValueKey(HANDLE key, PUNICODE_STRING valueName, KEY_VALUE_INFORMATION_CLASS cls, PVOID info,
                         ULONG length, PULONG resultLength);
NTSTATUS ZwSetValueKey(HANDLE key, PUNICODE_STRING valueName, ULONG titleIndex, ULONG type, PVOID data,
                       ULONG size);
NTSTATUS ZwDeleteValueKey(HANDLE key, PUNICODE_STRING valueName);
// Nothing to write back: the machine saves the whole store to its file.
NTSTATUS ZwFlushKey(HANDLE key);
