// Create and close of the function device object.
#include "driver/frame/kernel_device.h"

NTSTATUS RKKernelDevice::DISPCreate(PDEVICE_OBJECT, PIRP irp) {
    // Client files come with the open-files build step.
    DbgPrint("ALERT RKKernelDevice::DISPCreate - client files are not available in this build\n");
    irp->IoStatus.Status = STATUS_NOT_IMPLEMENTED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS RKKernelDevice::DISPClose(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}
