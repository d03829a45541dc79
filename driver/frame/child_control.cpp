// Internal device control of the child devices.
#include "driver/frame/kernel_device.h"

NTSTATUS RKKernelDevice::DISPInternalDeviceControl(PDEVICE_OBJECT, PIRP irp) {
    DbgPrint("ALERT RKKernelDevice::DISPInternalDeviceControl - child devices are not available in this build\n");
    return completeIrp(irp, STATUS_NOT_IMPLEMENTED, 0);
}
