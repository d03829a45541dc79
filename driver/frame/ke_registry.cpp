/*
 * Reads and writes single values through the run-time library's registry routines. Reads build a
 * two-entry query table whose zeroed second entry ends it, and pass a temporary pool copy of the
 * key path that is freed before returning. A DWORD is stored directly by the library, whereas
 * binary data goes through reg_query_binary, which checks type and length before copying.
 */
#include "driver/frame/ke_registry.h"

#include "driver/frame/ke_string.h"

ULONG registryGetLong(const WCHAR* keyPath, const WCHAR* valueName, ULONG defaultValue) {
    KeUnicodeString path;
    path.allocate(512);
    path.assign(keyPath);
    ULONG result = defaultValue;
    // A separate copy, because the library reads the default from here while it writes to
    // `result`; a missing value thus succeeds with the default.
    ULONG defaultData = defaultValue;
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
    table[0].Name = const_cast<PWSTR>(valueName);
    table[0].EntryContext = &result;
    table[0].DefaultType = REG_DWORD;
    table[0].DefaultData = &defaultData;
    table[0].DefaultLength = sizeof(ULONG);
    NTSTATUS status = RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, path.buffer(), table, nullptr, nullptr);
    if (!NT_SUCCESS(status)) {
        // Puts the default back, so that a failed query cannot leave anything else in `result`.
        result = defaultValue;
        DbgPrint("WARNING registryGetLong failed %ws %ws default:%d\n", keyPath, valueName, defaultValue);
    }
    path.free();
    return result;
}

// The caller gets no status; a failed write shows only in the log.
void registrySetLong(const WCHAR* keyPath, const WCHAR* valueName, ULONG value) {
    NTSTATUS status =
        RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, keyPath, valueName, REG_DWORD, &value, sizeof(ULONG));
    if (!NT_SUCCESS(status))
        DbgPrint("WARNING registrySetLong failed %ws %ws value:%d error:%08X\n", keyPath, valueName, value, status);
}

void registryWriteBinary(const WCHAR* keyPath, const WCHAR* valueName, const void* data, ULONG length) {
    NTSTATUS status = RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, keyPath, valueName, REG_BINARY,
                                            const_cast<void*>(data), length);
    if (NT_SUCCESS(status)) return;
    DbgPrint("WARNING registryWriteBinary failed %ws %ws len:%d error:%08X\n", keyPath, valueName, length, status);
    if (status == STATUS_INVALID_PARAMETER)
        DbgPrint("...RegValue not written - STATUS_INVALID_PARAMETER\n");
    else if (status == STATUS_OBJECT_NAME_NOT_FOUND)
        DbgPrint("...RegValue not written - STATUS_OBJECT_NAME_NOT_FOUND\n");
    else
        DbgPrint("...RegValue not written\n");
}

NTSTATUS reg_query_binary(PWSTR valueName, ULONG valueType, PVOID valueData, ULONG valueLength, PVOID context,
                          PVOID entryContext) {
    // The context is not a pointer to anything: it carries the expected byte count itself.
    auto size = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(context));
    if (!entryContext) return STATUS_INVALID_PARAMETER;
    DbgPrint("reg_query_binary dest:%p max:%d\n", entryContext, size);
    // The length must match exactly, not merely fit: with 16 bytes expected, a stored 12 or 20 is
    // refused before the copy. The error status ends the query and comes back from
    // RtlQueryRegistryValues, which makes registryReadBinary answer false.
    if (!valueData || valueLength != size || valueType != REG_BINARY) {
        DbgPrint("reg_query_binary %ws %d %p %d %p %p\n", valueName, valueType, valueData, valueLength, context,
                 entryContext);
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    memcpy(entryContext, valueData, size);
    return STATUS_SUCCESS;
}

bool registryReadBinary(const WCHAR* keyPath, const WCHAR* valueName, void* destination, ULONG size) {
    KeUnicodeString path;
    path.allocate(512);
    path.assign(keyPath);
    RTL_QUERY_REGISTRY_TABLE table[2] = {};
    // No direct flag is set here, so the library calls this routine with the value instead of
    // storing it at EntryContext itself.
    table[0].QueryRoutine = reg_query_binary;
    table[0].Name = const_cast<PWSTR>(valueName);
    table[0].EntryContext = destination;
    table[0].DefaultType = REG_BINARY;
    NTSTATUS status = RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, path.buffer(), table,
                                             reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(size)), nullptr);
    // Freed before the status is examined, so both the failing and the successful return are
    // covered.
    path.free();
    if (!NT_SUCCESS(status)) {
        DbgPrint("WARNING registryReadBinary failed %ws %ws status:%08X\n", keyPath, valueName, status);
        return false;
    }
    DbgPrint("registryReadBinary status:%08X\n", status);
    return true;
}
