// Internal device control of the child devices.
#include "driver/frame/kernel_device.h"

NTSTATUS RKKernelDevice::DISPInternalDeviceControl(PDEVICE_OBJECT, PIRP irp) {
    DbgPrint("ALERT RKKernelDevice::DISPInternalDeviceControl - child devices are not available in this build\n");
    irp->IoStatus.Status = STATUS_NOT_IMPLEMENTED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_NOT_IMPLEMENTED;
}
