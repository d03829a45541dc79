// REG_DWORD and REG_BINARY access under absolute registry paths
// (\REGISTRY\...). PASSIVE_LEVEL. Failures are logged and replaced by the
// default or a false result; nothing is retried.
#pragma once

#include "platform/kernel/wdm.h"

// The REG_DWORD value, or the default when it is missing, of another type or
// size, or the key cannot be read.
ULONG registryGetLong(const WCHAR* keyPath, const WCHAR* valueName, ULONG defaultValue);
// Creates the path's last key when it is missing (its parent must exist).
void registrySetLong(const WCHAR* keyPath, const WCHAR* valueName, ULONG value);
void registryWriteBinary(const WCHAR* keyPath, const WCHAR* valueName, const void* data, ULONG length);
// True when a REG_BINARY of exactly `size` bytes was copied to `destination`;
// the destination is untouched otherwise.
bool registryReadBinary(const WCHAR* keyPath, const WCHAR* valueName, void* destination, ULONG size);
// The per-value routine of registryReadBinary: the context is the expected
// size, the entry context the destination.
NTSTATUS reg_query_binary(PWSTR valueName, ULONG valueType, PVOID valueData, ULONG valueLength, PVOID context,
                          PVOID entryContext);
