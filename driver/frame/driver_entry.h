// The driver's load and unload path.
#pragma once

#include "platform/kernel/wdm.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
void DriverUnload(PDRIVER_OBJECT driver);
void initDriverObject(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);
void initDispatchTable(PDRIVER_OBJECT driver);
// Deletes a key with all its sub-keys (absolute path, zero-terminated).
void deleteRegistryKeyTree(const WCHAR* path);

// Fixed key paths used at load.
extern const WCHAR kServiceKeyFixedPath[];
extern const WCHAR kParametersKeyPath[];
// The same with a trailing backslash, the base of the per-device sub-keys.
extern const WCHAR kParametersKeyPathWithBackslash[];
extern const WCHAR kParametersMmeKeyPath[];
// The service-key value that an installer sets while its run is in progress;
// read at load and by each new device.
extern const WCHAR kDriverSetupActiveValue[];
