// Basic types, status codes and records of the kernel substitute, with the
// Windows names and values that the driver's code expects.
#pragma once

#include <cstddef>
#include <cstdint>

using UCHAR = uint8_t;
using PUCHAR = UCHAR*;
using USHORT = uint16_t;
using PUSHORT = USHORT*;
using ULONG = uint32_t;
using PULONG = ULONG*;
using LONG = int32_t;
using PLONG = LONG*;
using CHAR = char;
using SHORT = int16_t;
using ULONG64 = uint64_t;
using LONG64 = int64_t;
using ULONGLONG = uint64_t;
using LONGLONG = int64_t;
using ULONG_PTR = uintptr_t;
using PULONG_PTR = ULONG_PTR*;
using LONG_PTR = intptr_t;
using SIZE_T = size_t;
using BOOLEAN = uint8_t;
using PBOOLEAN = BOOLEAN*;
using BOOL = int32_t;
using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using WCHAR = char16_t;
using PWCH = WCHAR*;
using PWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using PSTR = char*;
using PCSTR = const char*;
using PVOID = void*;
using HANDLE = void*;
using PHANDLE = HANDLE*;
using NTSTATUS = int32_t;
using KIRQL = UCHAR;
using PKIRQL = KIRQL*;
using KPRIORITY = LONG;
using ACCESS_MASK = ULONG;
using KPROCESSOR_MODE = int8_t;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

// The sign bit decides: STATUS_PENDING (0x103) passes, while the error 0xC0000005 and the warning
// 0x80000005 are both negative and fail.
#define NT_SUCCESS(s) (static_cast<NTSTATUS>(s) >= 0)
// True only when the top two bits are both set: 0xC0000005 >> 30 is 3, but 0x80000005 >> 30 is 2.
// A warning therefore fails NT_SUCCESS without being an NT_ERROR.
#define NT_ERROR(s) ((static_cast<ULONG>(s) >> 30) == 3)

// Objects one wait may name, in kernel and in user mode alike.
constexpr ULONG MAXIMUM_WAIT_OBJECTS = 64;

// Status codes. Informational and success codes are positive.
constexpr NTSTATUS STATUS_SUCCESS = 0;
// As on Windows, a satisfied wait for one of several objects returns this value plus the object's
// index. With MAXIMUM_WAIT_OBJECTS at 64 the results run from 0 to 63, below STATUS_ABANDONED at
// 128.
constexpr NTSTATUS STATUS_WAIT_0 = 0;
constexpr NTSTATUS STATUS_ABANDONED = 0x80;
constexpr NTSTATUS STATUS_USER_APC = 0xC0;
constexpr NTSTATUS STATUS_ALERTED = 0x101;
// Positive, so NT_SUCCESS accepts a wait that timed out; a caller that needs to know must compare
// with this value.
constexpr NTSTATUS STATUS_TIMEOUT = 0x102;
// Also passes NT_SUCCESS although the operation is not complete, so it has to be tested for by
// name before results are used.
constexpr NTSTATUS STATUS_PENDING = 0x103;
constexpr NTSTATUS STATUS_MORE_ENTRIES = 0x105;
// Keeps the 32-bit pattern while making it signed: 0xC0000005 becomes -1073741819, the negative
// value that NT_SUCCESS relies on.
#define NTS(v) static_cast<NTSTATUS>(static_cast<ULONG>(v))
constexpr NTSTATUS STATUS_BUFFER_OVERFLOW = NTS(0x80000005);
constexpr NTSTATUS STATUS_DEVICE_BUSY = NTS(0x80000011);
constexpr NTSTATUS STATUS_NO_MORE_ENTRIES = NTS(0x8000001A);
constexpr NTSTATUS STATUS_UNSUCCESSFUL = NTS(0xC0000001);
constexpr NTSTATUS STATUS_NOT_IMPLEMENTED = NTS(0xC0000002);
constexpr NTSTATUS STATUS_INVALID_INFO_CLASS = NTS(0xC0000003);
constexpr NTSTATUS STATUS_INFO_LENGTH_MISMATCH = NTS(0xC0000004);
constexpr NTSTATUS STATUS_ACCESS_VIOLATION = NTS(0xC0000005);
constexpr NTSTATUS STATUS_INVALID_HANDLE = NTS(0xC0000008);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = NTS(0xC000000D);
constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = NTS(0xC000000E);
constexpr NTSTATUS STATUS_NO_SUCH_FILE = NTS(0xC000000F);
constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = NTS(0xC0000010);
constexpr NTSTATUS STATUS_MORE_PROCESSING_REQUIRED = NTS(0xC0000016);
constexpr NTSTATUS STATUS_NO_MEMORY = NTS(0xC0000017);
constexpr NTSTATUS STATUS_ACCESS_DENIED = NTS(0xC0000022);
constexpr NTSTATUS STATUS_BUFFER_TOO_SMALL = NTS(0xC0000023);
constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH = NTS(0xC0000024);
constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = NTS(0xC0000033);
constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = NTS(0xC0000034);
constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = NTS(0xC0000035);
constexpr NTSTATUS STATUS_OBJECT_PATH_NOT_FOUND = NTS(0xC000003A);
constexpr NTSTATUS STATUS_SHARING_VIOLATION = NTS(0xC0000043);
constexpr NTSTATUS STATUS_MUTANT_NOT_OWNED = NTS(0xC0000046);
constexpr NTSTATUS STATUS_THREAD_IS_TERMINATING = NTS(0xC000004B);
constexpr NTSTATUS STATUS_DELETE_PENDING = NTS(0xC0000056);
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = NTS(0xC000009A);
constexpr NTSTATUS STATUS_DEVICE_DATA_ERROR = NTS(0xC000009C);
constexpr NTSTATUS STATUS_DEVICE_NOT_CONNECTED = NTS(0xC000009D);
constexpr NTSTATUS STATUS_DEVICE_NOT_READY = NTS(0xC00000A3);
constexpr NTSTATUS STATUS_IO_TIMEOUT = NTS(0xC00000B5);
constexpr NTSTATUS STATUS_NOT_SUPPORTED = NTS(0xC00000BB);
constexpr NTSTATUS STATUS_REQUEST_NOT_ACCEPTED = NTS(0xC00000D0);
constexpr NTSTATUS STATUS_INTERNAL_ERROR = NTS(0xC00000E5);
constexpr NTSTATUS STATUS_INVALID_USER_BUFFER = NTS(0xC00000E8);
constexpr NTSTATUS STATUS_INVALID_PARAMETER_1 = NTS(0xC00000EF);
constexpr NTSTATUS STATUS_INVALID_PARAMETER_2 = NTS(0xC00000F0);
constexpr NTSTATUS STATUS_INVALID_PARAMETER_3 = NTS(0xC00000F1);
constexpr NTSTATUS STATUS_PROCESS_IS_TERMINATING = NTS(0xC000010A);
constexpr NTSTATUS STATUS_NAME_TOO_LONG = NTS(0xC0000106);
constexpr NTSTATUS STATUS_TOO_MANY_OPENED_FILES = NTS(0xC000011F);
constexpr NTSTATUS STATUS_CANCELLED = NTS(0xC0000120);
constexpr NTSTATUS STATUS_CANNOT_DELETE = NTS(0xC0000121);
constexpr NTSTATUS STATUS_FILE_CLOSED = NTS(0xC0000128);
constexpr NTSTATUS STATUS_INVALID_LEVEL = NTS(0xC0000148);
constexpr NTSTATUS STATUS_REGISTRY_CORRUPT = NTS(0xC000014C);
constexpr NTSTATUS STATUS_KEY_DELETED = NTS(0xC000017C);
constexpr NTSTATUS STATUS_INVALID_DEVICE_STATE = NTS(0xC0000184);
constexpr NTSTATUS STATUS_IO_DEVICE_ERROR = NTS(0xC0000185);
constexpr NTSTATUS STATUS_INVALID_BUFFER_SIZE = NTS(0xC0000206);
constexpr NTSTATUS STATUS_NOT_FOUND = NTS(0xC0000225);
constexpr NTSTATUS STATUS_DEVICE_REMOVED = NTS(0xC00002B6);
constexpr NTSTATUS STATUS_POWER_STATE_INVALID = NTS(0xC00002D3);
#undef NTS

// Two views of the same 8 bytes, with the low half first as on a little-endian machine. A QuadPart
// of 0x100000002 reads as LowPart 2 and HighPart 1; the sign lives in HighPart, so -1 gives
// LowPart 0xFFFFFFFF and HighPart -1.
union LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;
using PHYSICAL_ADDRESS = LARGE_INTEGER;

struct GUID {
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
inline bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}
using LPGUID = GUID*;
using LPCGUID = const GUID*;

// The braced text of a GUID with upper-case digits,
// "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}": 38 units and a zero into `out`.
inline void guidText(const GUID& guid, char16_t* out) {
    static const char hex[] = "0123456789ABCDEF";
    size_t n = 0;
    // Writes the lowest `digits` hex digits of `v`, highest first: put(0x1A2B, 4) shifts by 12, 8,
    // 4 and 0 and writes 1, A, 2, B. Leading zeros are kept, which is what makes the text length
    // fixed.
    auto put = [&](uint64_t v, int digits) {
        for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out[n++] = static_cast<char16_t>(hex[(v >> shift) & 0xF]);
    };
    out[n++] = u'{';
    put(guid.Data1, 8);
    out[n++] = u'-';
    put(guid.Data2, 4);
    out[n++] = u'-';
    put(guid.Data3, 4);
    out[n++] = u'-';
    // The first two bytes of Data4 form the fourth group and the other six the last one, in stored
    // order, whereas Data1 to Data3 are printed as numbers.
    put(guid.Data4[0], 2);
    put(guid.Data4[1], 2);
    out[n++] = u'-';
    for (int i = 2; i < 8; ++i) put(guid.Data4[i], 2);
    out[n++] = u'}';
    // The terminator goes to index 38, so `out` needs room for 39 units.
    out[n] = 0;
}

// Counted UTF-16 string; lengths in bytes, not necessarily terminated.
struct UNICODE_STRING {
    // For "abc" this is 6, and MaximumLength is 8 if the buffer also has room for a terminator.
    // Being 16 bits wide, it limits a string to 32767 units.
    USHORT Length;
    USHORT MaximumLength;
    PWCH Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;

struct ANSI_STRING {
    USHORT Length;
    USHORT MaximumLength;
    PSTR Buffer;
};
using PANSI_STRING = ANSI_STRING*;

// As on Windows, lists are circular: the head is an entry too, and in an empty list both of its
// links point to the head itself.
struct LIST_ENTRY {
    LIST_ENTRY* Flink;
    LIST_ENTRY* Blink;
};
using PLIST_ENTRY = LIST_ENTRY*;

struct IO_STATUS_BLOCK {
    // Status shares the first four bytes of Pointer, so storing one overwrites the other and only
    // one of them is meaningful at a time.
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    ULONG_PTR Information;
};
using PIO_STATUS_BLOCK = IO_STATUS_BLOCK*;

// IRQL levels.
constexpr KIRQL PASSIVE_LEVEL = 0;
constexpr KIRQL LOW_LEVEL = 0;
constexpr KIRQL APC_LEVEL = 1;
// As on Windows, code running at this level or above must not block in a wait.
constexpr KIRQL DISPATCH_LEVEL = 2;
constexpr KIRQL HIGH_LEVEL = 15;

// Processor modes.
constexpr KPROCESSOR_MODE KernelMode = 0;
constexpr KPROCESSOR_MODE UserMode = 1;

// Access rights.
constexpr ACCESS_MASK DELETE = 0x00010000;
constexpr ACCESS_MASK SYNCHRONIZE = 0x00100000;
constexpr ACCESS_MASK STANDARD_RIGHTS_REQUIRED = 0x000F0000;
// The generic rights are separate bits, and the handle check in ObReferenceObjectByHandle compares
// bits as they stand. A handle granted only GENERIC_ALL does not cover EVENT_MODIFY_STATE there;
// specific rights have to be in the granted mask.
constexpr ACCESS_MASK GENERIC_READ = 0x80000000;
constexpr ACCESS_MASK GENERIC_WRITE = 0x40000000;
constexpr ACCESS_MASK GENERIC_EXECUTE = 0x20000000;
constexpr ACCESS_MASK GENERIC_ALL = 0x10000000;
// The low 16 bits belong to the object type: the value 1 is a different right for an event, a
// thread and a key, so a mask means something only together with its type.
constexpr ACCESS_MASK EVENT_QUERY_STATE = 0x0001;
constexpr ACCESS_MASK EVENT_MODIFY_STATE = 0x0002;
// STANDARD_RIGHTS_REQUIRED (0xF0000), SYNCHRONIZE (0x100000) and the two low event bits.
constexpr ACCESS_MASK EVENT_ALL_ACCESS = 0x1F0003;
constexpr ACCESS_MASK THREAD_TERMINATE = 0x0001;
constexpr ACCESS_MASK THREAD_SET_CONTEXT = 0x0010;
constexpr ACCESS_MASK THREAD_SET_INFORMATION = 0x0020;
constexpr ACCESS_MASK THREAD_QUERY_INFORMATION = 0x0040;
constexpr ACCESS_MASK THREAD_SET_LIMITED_INFORMATION = 0x0400;
constexpr ACCESS_MASK THREAD_QUERY_LIMITED_INFORMATION = 0x0800;
constexpr ACCESS_MASK THREAD_ALL_ACCESS = 0x1FFFFF;
constexpr ACCESS_MASK KEY_QUERY_VALUE = 0x0001;
constexpr ACCESS_MASK KEY_SET_VALUE = 0x0002;
constexpr ACCESS_MASK KEY_CREATE_SUB_KEY = 0x0004;
constexpr ACCESS_MASK KEY_ENUMERATE_SUB_KEYS = 0x0008;
constexpr ACCESS_MASK KEY_READ = 0x20019;
constexpr ACCESS_MASK KEY_WRITE = 0x20006;
constexpr ACCESS_MASK KEY_ALL_ACCESS = 0xF003F;

// Registry value types, the same for the kernel and for user mode.
constexpr ULONG REG_NONE = 0;
constexpr ULONG REG_SZ = 1;
constexpr ULONG REG_EXPAND_SZ = 2;
constexpr ULONG REG_BINARY = 3;
constexpr ULONG REG_DWORD = 4;
constexpr ULONG REG_MULTI_SZ = 7;
constexpr ULONG REG_QWORD = 11;
// Dispositions of a key create.
constexpr ULONG REG_CREATED_NEW_KEY = 1;
constexpr ULONG REG_OPENED_EXISTING_KEY = 2;

// Object attributes, as InitializeObjectAttributes fills them.
constexpr ULONG OBJ_INHERIT = 0x00000002;
constexpr ULONG OBJ_CASE_INSENSITIVE = 0x00000040;
constexpr ULONG OBJ_OPENIF = 0x00000080;
constexpr ULONG OBJ_KERNEL_HANDLE = 0x00000200;

struct OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
};
using POBJECT_ATTRIBUTES = OBJECT_ATTRIBUTES*;

// Stores the pointers without copying what they refer to, so the name string and the security
// descriptor must stay valid for as long as the attributes are in use.
inline void InitializeObjectAttributes(POBJECT_ATTRIBUTES p, PUNICODE_STRING name, ULONG attributes,
                                       HANDLE root, PVOID security) {
    p->Length = sizeof(OBJECT_ATTRIBUTES);
    p->RootDirectory = root;
    p->Attributes = attributes;
    p->ObjectName = name;
    p->SecurityDescriptor = security;
    p->SecurityQualityOfService = nullptr;
}

// The current process's pseudo-handle.
#define NtCurrentProcess() (reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)))
// Neither pseudo-handle can collide with a table handle: those are multiples of 4, while -1 and -2
// have low bits set.
#define NtCurrentThread() (reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-2)))

// These expand to the C library calls, which this header does not declare; a file that uses them
// must include <cstring>.
#define RtlZeroMemory(d, n) memset((d), 0, (n))
// The length comes before the fill value, the reverse of memset's order.
#define RtlFillMemory(d, n, v) memset((d), (v), (n))
// The ranges must not overlap, as for memcpy; RtlMoveMemory handles overlapping ones.
#define RtlCopyMemory(d, s, n) memcpy((d), (s), (n))
#define RtlMoveMemory(d, s, n) memmove((d), (s), (n))
#define RtlEqualMemory(a, b, n) (memcmp((a), (b), (n)) == 0)

#define UNREFERENCED_PARAMETER(p) (void)(p)
