/*
 * Loads and unloads the driver. DriverEntry sets the diagnostic sink, fills in the driver object
 * and keeps a copy of the service key path, which it then needs to read the setup flag. If that
 * flag is set, the Parameters key is deleted with everything below it, by a recursion between
 * deleteRegistryKeyTree and deleteSubKeys. Requests that arrive later go straight to the
 * RKKernelDevice routines entered in the dispatch table.
 */
#include "driver/frame/driver_entry.h"

#include "common/asio_driver_name.h"
#include "common/diag_print.h"
#include "driver/convert/converter_sets.h"
#include "driver/frame/ke_registry.h"
#include "driver/frame/ke_string.h"
#include "driver/frame/kernel_device.h"

// Zero-terminated copy of the path the system passed in. It stays empty when there was no path or
// it did not fit.
WCHAR gServiceKeyPath[1024];

const WCHAR kServiceKeyFixedPath[] = u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\SERVICES\\HARLIX_QB17";
const WCHAR kParametersKeyPath[] =
    u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\SERVICES\\HARLIX_QB17\\Parameters";
const WCHAR kParametersKeyPathWithBackslash[] =
    u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\SERVICES\\HARLIX_QB17\\Parameters\\";
const WCHAR kParametersMmeKeyPath[] =
    u"\\REGISTRY\\Machine\\System\\CurrentControlSet\\SERVICES\\HARLIX_QB17\\Parameters\\MME";
const WCHAR kDriverSetupActiveValue[] = u"DRIVERSETUPACTIVE";

namespace {

constexpr const char* kVersionText = "v2.9.64.0";
// The fixed part of KEY_BASIC_INFORMATION takes 16 bytes, leaving 520 for the name. As a record
// must stay below 536 bytes, names of up to 259 characters pass.
constexpr ULONG kBasicInfoBuffer = 536;
constexpr ULONG kJoinedPathBytes = 2048;

void diagToDebugger(const char* format, va_list args) { vDbgPrint(format, args); }

// Enumerates sub-key `index` into the zeroed buffer; true when the record is
// whole and shorter than the buffer, so the name is terminated.
bool enumerateSubKey(HANDLE key, ULONG index, UCHAR* buffer) {
    memset(buffer, 0, kBasicInfoBuffer);
    ULONG length = 0;
    NTSTATUS status = ZwEnumerateKey(key, index, KeyBasicInformation, buffer, kBasicInfoBuffer, &length);
    return NT_SUCCESS(status) && length < kBasicInfoBuffer;
}

// Index order matters: with sub-keys A, B and C, deleting index 0 first would move B to 0, and a
// step on to index 1 would miss it.
void deleteSubKeys(HANDLE key, const WCHAR* parentPath) {
    UCHAR buffer[kBasicInfoBuffer];
    ULONG count = 0;
    while (enumerateSubKey(key, count, buffer)) ++count;
    // From the last index down, so a deletion never shifts an index still to visit.
    for (ULONG i = count; i-- > 0;) {
        if (!enumerateSubKey(key, i, buffer)) continue;
        const auto* info = reinterpret_cast<const KEY_BASIC_INFORMATION*>(buffer);
        WCHAR joinedBuffer[kJoinedPathBytes / sizeof(WCHAR)];
        memset(joinedBuffer, 0, sizeof joinedBuffer);
        UNICODE_STRING joined;
        joined.Buffer = joinedBuffer;
        joined.Length = 0;
        // Room is kept for the terminator: a name that fills the buffer is skipped.
        joined.MaximumLength = sizeof joinedBuffer - sizeof(WCHAR);
        // Each append fails when the result would exceed MaximumLength, so a path that is too long
        // is never cut short and used to delete some other key.
        if (NT_SUCCESS(RtlAppendUnicodeToString(&joined, parentPath)) &&
            NT_SUCCESS(RtlAppendUnicodeToString(&joined, u"\\")) &&
            NT_SUCCESS(RtlAppendUnicodeToString(&joined, info->Name)))
            deleteRegistryKeyTree(joinedBuffer);
    }
}

}  // namespace

// Works depth first, because ZwDeleteKey refuses a key that still has sub-keys. A key that cannot
// be opened, such as one that does not exist, is silently left.
void deleteRegistryKeyTree(const WCHAR* path) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key = nullptr;
    if (!NT_SUCCESS(ZwOpenKey(&key, KEY_ALL_ACCESS, &attributes))) return;
    deleteSubKeys(key, path);
    // A key that still has a sub-key (one was skipped) stays.
    ZwDeleteKey(key);
    ZwClose(key);
}

// Major functions not entered here keep the I/O manager's default, which fails the request with
// STATUS_INVALID_DEVICE_REQUEST.
void initDispatchTable(PDRIVER_OBJECT driver) {
    if (!driver) return;
    driver->DriverExtension->AddDevice = RKKernelDevice::DISPAddDevice;
    driver->MajorFunction[IRP_MJ_CREATE] = RKKernelDevice::DISPCreate;
    driver->MajorFunction[IRP_MJ_CLOSE] = RKKernelDevice::DISPClose;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = RKKernelDevice::DISPIOCTL;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = RKKernelDevice::DISPInternalDeviceControl;
    driver->MajorFunction[IRP_MJ_POWER] = RKKernelDevice::DISPProcessPowerIrp;
    driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = RKKernelDevice::DISPProcessSysControlIrp;
    driver->MajorFunction[IRP_MJ_PNP] = RKKernelDevice::DISPProcessPnPIrp;
}

void initDriverObject(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    memset(gServiceKeyPath, 0, sizeof gServiceKeyPath);
    if (driver) {
        driver->DriverUnload = DriverUnload;
        initDispatchTable(driver);
    }
    if (!registryPath || !registryPath->Buffer) return;
    // Length counts bytes, not characters. The limit is 2048 - 2 = 2046, so the last WCHAR of the
    // zeroed array stays 0 and terminates the copy.
    if (registryPath->Length > sizeof gServiceKeyPath - sizeof(WCHAR)) {
        // Longer than the copy can hold with its terminator: no service key.
        DbgPrint("ALERT initDriverObject - registry path of %d bytes does not fit\n", registryPath->Length);
        return;
    }
    memcpy(gServiceKeyPath, registryPath->Buffer, registryPath->Length);
}

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    diagSetSink(diagToDebugger);
    DbgPrint("DriverEntry %s (USB) %s built:%s - %s\n", getAsioDriverName(), kVersionText, __DATE__, __TIME__);
    initDriverObject(driver, registryPath);
    selectConverterSet(0);
    // Must come after initDriverObject, which fills gServiceKeyPath, and before the writes below:
    // two of them go to the Parameters key and its MME sub-key, and a later deletion would take
    // them away again.
    if (registryGetLong(gServiceKeyPath, kDriverSetupActiveValue, 0) != 0) deleteRegistryKeyTree(kParametersKeyPath);
    registrySetLong(kServiceKeyFixedPath, u"Check", 0);
    registrySetLong(kParametersKeyPath, u"Check", 0);
    registrySetLong(kParametersMmeKeyPath, u"Check", 0);
    // Results of the registry steps are not looked at, so a failure there does not keep the driver
    // from loading.
    return STATUS_SUCCESS;
}

void DriverUnload(PDRIVER_OBJECT) {
    DbgPrint("UNLOAD %s (USB) %s built:%s - %s\n", getAsioDriverName(), kVersionText, __DATE__, __TIME__);
    diagSetSink(nullptr);
}
