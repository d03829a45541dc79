// Device control of the function device object.
#include "driver/frame/kernel_device.h"

NTSTATUS RKKernelDevice::DISPIOCTL(PDEVICE_OBJECT, PIRP irp) {
    DbgPrint("ALERT RKKernelDevice::DISPIOCTL - control codes are not available in this build\n");
    irp->IoStatus.Status = STATUS_NOT_IMPLEMENTED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_NOT_IMPLEMENTED;
}
