// Power and system control of the function device object.
#include "driver/frame/kernel_device.h"

// The request is completed here as not implemented; no lower driver is called.
NTSTATUS RKKernelDevice::DISPProcessPowerIrp(PDEVICE_OBJECT, PIRP irp) {
    DbgPrint("ALERT RKKernelDevice::DISPProcessPowerIrp - power handling is not available in this build\n");
    // PoStartNextPowerIrp comes before the completion, because once completed the IRP must not be
    // touched again.
    PoStartNextPowerIrp(irp);
    return completeIrp(irp, STATUS_NOT_IMPLEMENTED);
}

NTSTATUS RKKernelDevice::DISPProcessSysControlIrp(PDEVICE_OBJECT, PIRP irp) {
    DbgPrint("ALERT RKKernelDevice::DISPProcessSysControlIrp - system control is not available in this build\n");
    return completeIrp(irp, STATUS_NOT_IMPLEMENTED);
}
