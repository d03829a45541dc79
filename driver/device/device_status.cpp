// The device object's status: the recorded hardware failure and the check
// that the device still answers.
#include "driver/device/rk_device.h"
#include "driver/device/usb_control.h"

void RKDevice::onHardwareDeviceFailure(NTSTATUS status) {
    if (mDriverSetupActive) {
        DbgPrint("RKDevice::onHardwareDeviceFailure - ignore during installation\n");
        return;
    }
    if (mbDeviceHardwareFailure && mHardwareFailureStatus == STATUS_DEVICE_NOT_CONNECTED) return;
    mbDeviceHardwareFailure = 1;
    mHardwareFailureStatus = status;
}

void RKDevice::checkDeviceConnected() {
    if (hasHardwareFailure()) return;
    UCHAR descriptor[18];
    NTSTATUS status = readDeviceDescriptor(m_cKernelDevice, descriptor);
    DbgPrint("RKDevice::checkDeviceConnected - readDeviceDescriptor ntStatus:%08X\n", status);
    if (!NT_SUCCESS(status)) onHardwareDeviceFailure(status);
}

