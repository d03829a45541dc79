// The I/O manager's side that the machine uses: driver objects, device
// interfaces, opening files and sending requests on behalf of a process.
// Driver code uses io.h only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/kernel/io.h"

// The I/O manager's records behind DEVICE_OBJECT::Impl and FILE_OBJECT::Impl.
struct DeviceImpl {
    PDEVICE_OBJECT attachedTo = nullptr;  // the device below this one in its stack
    bool deletePending = false;           // IoDeleteDevice ran; freed when nothing holds it
    bool permanentReferenceDropped = false;
    void* devnode = nullptr;              // the Plug and Play node of the stack
    std::u16string instancePath;          // PDOs: e.g. USB\VID_0A12&PID_0001\6&0&1
    std::vector<std::u16string> hardwareIds;
    DEVICE_POWER_STATE powerState = PowerDeviceD0;
};

struct FileImpl {
    PDEVICE_OBJECT device = nullptr;  // the device the file was opened on (top of the stack)
    bool opened = false;              // IRP_MJ_CREATE succeeded
    bool cleanedUp = false;           // IRP_MJ_CLEANUP sent (last handle closed)
    bool closed = false;              // IRP_MJ_CLOSE sent (last reference gone)
};

namespace plat {

// True on a thread while the I/O manager keeps its own verifier records of
// a call (IoCallDriver): what it allocates then is the machine's, not the
// calling driver's. For tests that count a driver's allocations.
bool inIoVerifierBookkeeping();

// Creates a driver object and runs its entry routine at PASSIVE_LEVEL with
// the service key path; returns the entry's status. On failure the object is
// freed and *driver is null.
NTSTATUS ioLoadDriver(const std::u16string& name, const std::u16string& serviceKeyPath, PDRIVER_INITIALIZE entry,
                      PDRIVER_OBJECT* driver);
// Runs DriverUnload and frees the driver object. Device objects of the driver
// that still exist are reported.
void ioUnloadDriver(PDRIVER_OBJECT driver);

// Device interfaces registered with IoRegisterDeviceInterface.
struct DeviceInterfaceInfo {
    GUID interfaceClass;
    std::u16string symbolicLink;  // \??\USB#VID_...#{guid}
    PDEVICE_OBJECT pdo;
    bool enabled;
};
std::vector<DeviceInterfaceInfo> ioDeviceInterfaces(const GUID* interfaceClass, bool enabledOnly);
// Finds the enabled interface whose link (compared case-insensitively, with
// \??\ or \\?\ in front) is the start of `path`; the rest of `path` is the
// file name. Returns the top device of the PDO's stack, referenced, or null.
PDEVICE_OBJECT ioResolveInterfacePath(const std::u16string& path, std::u16string* fileName);
// Called when an interface is enabled or disabled (the machine broadcasts it).
void ioSetInterfaceListener(std::function<void(const DeviceInterfaceInfo&)> listener);
// Drops every interface registered on a PDO (the PDO is going away).
void ioForgetInterfaces(PDEVICE_OBJECT pdo);

// Opens a file on `device` (the top of a stack) with IRP_MJ_CREATE, in the
// current process's context. The file references the device until closed.
NTSTATUS ioCreateFile(PDEVICE_OBJECT device, const std::u16string& fileName, KPROCESSOR_MODE mode,
                      PFILE_OBJECT* file);
// For a file the caller holds without a handle: IRP_MJ_CLEANUP now, then the
// caller's reference goes; IRP_MJ_CLOSE follows when the last reference
// (the caller's, or a request's still in flight) is gone. A file in a handle
// table gets the same through ZwClose of its last handle.
NTSTATUS ioCloseFile(PFILE_OBJECT file);
// A device-control request on the file, with the transfer of the code's
// method: METHOD_BUFFERED allocates a system buffer of max(in, out) bytes,
// copies the input in and, unless the status is an error, Information bytes
// (at most `outLength`) back. Waits for completion.
NTSTATUS ioDeviceControl(PFILE_OBJECT file, ULONG code, const void* input, ULONG inputLength, void* output,
                         ULONG outputLength, ULONG_PTR* information, KPROCESSOR_MODE mode, bool internal = false);
// Called with the device whenever a file on it closes; the PnP manager uses
// it to send a pending REMOVE after the last close.
void ioSetFileClosedListener(std::function<void(PDEVICE_OBJECT device)> listener);
// Files open on the device.
LONG ioOpenFileCount(PDEVICE_OBJECT device);

// Cancels every request the I/O manager has in flight for the thread (its
// IRP list); a user thread's end does this, so that a dying process's
// pending requests end before its handles are closed.
void ioCancelThreadIrps(KTHREAD* thread);

// Marks a bus driver's child as a PnP device object with its identity.
void ioSetDeviceIdentity(PDEVICE_OBJECT pdo, const std::u16string& instancePath,
                         const std::vector<std::u16string>& hardwareIds);
// Its instance path; empty for a device object that is no PnP device object.
std::u16string ioDeviceInstancePath(PDEVICE_OBJECT pdo);
// The bottom (PDO) of the stack the device belongs to.
PDEVICE_OBJECT ioStackBottom(PDEVICE_OBJECT device);
PDEVICE_OBJECT ioStackTop(PDEVICE_OBJECT device);

// Sends an IRP built by `prepare` to the top of the stack at PASSIVE_LEVEL
// and waits for it: the IRP's status starts as `initialStatus` (Plug and Play
// requests start as STATUS_NOT_SUPPORTED). Returns the final status and
// Information.
NTSTATUS ioSendSynchronous(PDEVICE_OBJECT top, NTSTATUS initialStatus,
                           const std::function<void(PIO_STACK_LOCATION)>& prepare, ULONG_PTR* information);

}  // namespace plat
